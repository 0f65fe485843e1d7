#pragma once
// The local identity of the requests this side places (INVITE, OPTIONS, REGISTER): its
// address, display name, optional digest credentials, routes and Contact.
//
// Credentials are secret: no formatter, log line or error text of a profile prints the
// password or HA1.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/sipstack/sip/uri.h"

namespace sipua::stack {
class SipStack;
}

namespace sipua::account {

namespace sip = sipstack::sip;

struct AuthInfo {
  std::string AuthUser;
  std::string Realm;
  std::string Password;
  std::string Ha1;

  // "AuthInfo<user=... realm=...>": never the password nor HA1.
  std::string String() const;
};

struct Profile {
  sip::Uri URI;
  std::string DisplayName;
  std::optional<account::AuthInfo> AuthInfo;
  std::uint32_t Expires = 0;
  // "<urn:uuid:...>" with the angle brackets and double quotes it is written with; "nil"
  // leaves "+sip.instance" out.
  std::string InstanceID;
  std::vector<sip::Uri> Routes;
  std::optional<sip::Uri> ContactURI;
  std::map<std::string, std::string> ContactParams;

  // The Contact of requests built from the profile: ContactURI (else URI), "+sip.instance"
  // and the ContactParams.
  sip::Address Contact() const;
  // "Profile<uri=... display_name=... auth=...>": never the password.
  std::string String() const;
};

// With a stack, ContactURI is sip:USER@HOST:PORT;transport=T of the stack's listener of the
// URI's transport (udp without one).
Profile NewProfile(const sip::Uri& uri, std::string display_name, std::optional<AuthInfo> auth,
                   std::uint32_t expires, const stack::SipStack* stack);

}  // namespace sipua::account

template <>
struct fmt::formatter<sipua::account::AuthInfo> : fmt::formatter<std::string_view> {
  auto format(const sipua::account::AuthInfo& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<sipua::account::Profile> : fmt::formatter<std::string_view> {
  auto format(const sipua::account::Profile& p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
