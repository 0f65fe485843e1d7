#include "bench/sip_parser/peers.h"
#include "pkg/sipstack/sip/parser/message_parser.h"

namespace bench {

bool ParseOurs(std::string_view text, void (*check)(const Fields&)) {
  static sipstack::sip::parser::PacketParser parser;
  auto msg = parser.ParseMessage(text);
  if (!msg) return false;
  const auto& m = **msg;
  auto call_id = m.CallID();
  auto cseq = m.CSeq();
  auto hop = m.ViaHop();
  auto from = m.From();
  auto length = m.ContentLength();
  if (!call_id || !cseq || !hop || !from || !length || !hop->params || !from->params) return false;
  // Get hands out copies; the fields are read through views into the parsed message instead.
  Fields f;
  f.call_id = call_id->Text();
  f.cseq = cseq->seq_no;
  f.content_length = length->Number();
  auto branch = hop->params->Get("branch");
  auto tag = from->params->Get("tag");
  if (!branch || !*branch || !tag || !*tag) return false;
  f.branch = **branch;
  f.from_tag = **tag;
  check(f);
  return true;
}

}  // namespace bench
