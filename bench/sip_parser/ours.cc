#include "bench/sip_parser/peers.h"
#include "pkg/sipstack/sip/parser/message_parser.h"

namespace bench {

bool ParseOurs(std::string_view text, void (*check)(const Fields&)) {
  static sipstack::sip::parser::PacketParser parser;
  auto msg = parser.ParseMessage(text);
  if (!msg) return false;
  const auto& m = **msg;
  // The match keys are views into the message, as the transaction layer reads them.
  const sipstack::sip::MatchKeys keys = m.ReadMatchKeys();
  auto length = m.ContentLength();
  if (keys.call_id.empty() || !keys.cseq || keys.via_branch.empty() || keys.from_tag.empty() || !length) return false;
  Fields f;
  f.call_id = keys.call_id;
  f.cseq = *keys.cseq;
  f.content_length = length->Number();
  f.branch = keys.via_branch;
  f.from_tag = keys.from_tag;
  check(f);
  return true;
}

}  // namespace bench
