/*
 * Supplies tests with a ready INVITE, the URI and Via it is made of, and a reader for the top
 * branch. Invite builds its headers through SipUri and Via, which tests also call directly for
 * messages of their own.
 */
#pragma once
// Builders of typical messages for the message-model tests.

#include <memory>
#include <string>

#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"

namespace sipstack::sip::testing {

inline Uri SipUri(std::string host, MaybeString user = std::nullopt, MaybePort port = std::nullopt) {
  Uri u;
  u.SetUser(std::move(user));
  u.SetHost(std::move(host));
  u.SetPort(port);
  // Both lists are present but empty: Equals tells an absent list from an empty one and Clone
  // fills in absent ones, so only this way does a URI equal its clone.
  u.SetUriParams(Params());
  u.SetHeaders(Params());
  return u;
}

inline std::shared_ptr<ViaHeader> Via(std::string transport, std::string host, MaybePort port, Params params) {
  return std::make_shared<ViaHeader>(
      std::vector<ViaHop>{ViaHop{"SIP", "2.0", std::move(transport), std::move(host), port, std::move(params)}});
}

// An INVITE from alice to bob over UDP with one Via.
inline RequestPtr Invite(std::string branch = "z9hG4bK.invite1") {
  // The empty id makes NewRequest assign a fresh one. Tag, Call-ID and CSeq are fixed, so two
  // calls with one branch differ only in that id.
  return NewRequest("", "INVITE", SipUri("biloxi.example.com", "bob"), "SIP/2.0",
                    {Via("UDP", "pc33.atlanta.example.com", 5060, Params({{"branch", branch}})),
                     std::make_shared<MaxForwards>(70),
                     std::make_shared<ToHeader>("Bob", SipUri("biloxi.example.com", "bob"), Params()),
                     std::make_shared<FromHeader>("Alice", SipUri("atlanta.example.com", "alice"),
                                                  Params({{"tag", "1928301774"}})),
                     std::make_shared<CallID>("a84b4c76e66710@pc33.atlanta.example.com"),
                     std::make_shared<CSeq>(314159, "INVITE"),
                     std::make_shared<ContactHeader>(std::nullopt, SipUri("pc33.atlanta.example.com", "alice"),
                                                     Params())},
                    "", {});
}

// The branch of the top Via, or the empty text.
inline std::string TopBranch(const Message& m) {
  auto hop = m.ViaHop();
  if (!hop || !hop->params) return "";
  auto b = hop->params->Get("branch");
  // The outer test asks whether the parameter is there, the inner whether it has a value; a bare
  // ";branch" gives the empty text.
  return b && *b ? **b : "";
}

}  // namespace sipstack::sip::testing
