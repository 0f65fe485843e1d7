/*
 * Adapts sofia-sip and oSIP to one common shape: parse a whole message, read five fields, pass
 * them to a callback, free the message. The string fields are views into memory the parsed message
 * owns, so the callback runs before the release and must not keep them. InitPeers has to run
 * before the first oSIP parse.
 */
#include "bench/sip_parser/peers.h"

#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>

#include <cstdlib>

namespace bench {

void InitPeers() { parser_init(); }

bool ParseSofia(std::string_view text, void (*check)(const Fields&)) {
  msg_t* msg = msg_make(sip_default_mclass(), 0, text.data(), static_cast<ssize_t>(text.size()));
  if (msg == nullptr) return false;
  sip_t const* sip = sip_object(msg);
  bool ok = sip != nullptr && sip->sip_call_id && sip->sip_cseq && sip->sip_via && sip->sip_from &&
            sip->sip_content_length;
  if (ok) {
    Fields f;
    f.call_id = sip->sip_call_id->i_id;
    f.cseq = sip->sip_cseq->cs_seq;
    // A string_view cannot be built from a null pointer, so an absent branch becomes an empty view
    // and the message still counts as parsed.
    f.branch = sip->sip_via->v_branch ? sip->sip_via->v_branch : "";
    f.from_tag = sip->sip_from->a_tag ? sip->sip_from->a_tag : "";
    f.content_length = sip->sip_content_length->l_length;
    check(f);
  }
  msg_destroy(msg);
  return ok;
}

bool ParseOsip(std::string_view text, void (*check)(const Fields&)) {
  osip_message_t* sip = nullptr;
  osip_message_init(&sip);
  bool ok = osip_message_parse(sip, text.data(), text.size()) == 0;
  if (ok) {
    Fields f;
    osip_call_id_t* cid = osip_message_get_call_id(sip);
    osip_cseq_t* cseq = osip_message_get_cseq(sip);
    osip_via_t* via = nullptr;
    osip_message_get_via(sip, 0, &via);
    osip_generic_param_t* branch = nullptr;
    if (via != nullptr) osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
    osip_generic_param_t* tag = nullptr;
    if (sip->from != nullptr) osip_from_get_tag(sip->from, &tag);
    // Unlike the sofia-sip path, a missing branch or tag parameter is a refusal here.
    ok = cid && cid->number && cseq && branch && tag && sip->content_length;
    if (ok) {
      f.call_id = cid->number;
      // oSIP keeps the CSeq number and content length as text, so converting them is part of the
      // measured cost.
      f.cseq = static_cast<uint32_t>(std::strtoul(cseq->number, nullptr, 10));
      f.branch = branch->gvalue ? branch->gvalue : "";
      f.from_tag = tag->gvalue ? tag->gvalue : "";
      f.content_length = static_cast<uint32_t>(std::strtoul(sip->content_length->value, nullptr, 10));
      check(f);
    }
  }
  osip_message_free(sip);
  return ok;
}

}  // namespace bench
