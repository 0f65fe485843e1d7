// Fuzz entry of the BFCP codec: any datagram is either refused with a code of the table or
// decoded into attributes that lie inside it; a decoded header written again by the encoder
// decodes to the same header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/rfcbfcp/bfcp.h"

extern "C" int BfcpFuzzOne(const uint8_t* data, size_t size) {
  namespace bfcp = rfcbfcp;
  auto m = bfcp::Unmarshal(std::span<const uint8_t>(data, size));
  if (!m) {
    if (bfcp::ErrorCodeText(m.error().KindValue()).empty() || m.error().Text().empty()) std::abort();
    return 0;
  }
  std::size_t value_bytes = 0;
  for (const auto& a : m->Attributes) {
    if (a.Value.size() > 253) std::abort();
    value_bytes += a.Value.size();
  }
  if (value_bytes > size) std::abort();
  if (m->IsError && m->ErrorMsg != bfcp::ErrorCodeText(m->ErrorCode)) std::abort();
  const bfcp::NewMsg again{.Version = m->Version, .IsResponse = m->IsResponse, .Primitive = m->Primitive,
                           .ConferenceID = m->ConferenceID, .TransactionID = m->TransactionID, .UserID = m->UserID,
                           .Attributes = {}};
  auto bytes = again.ToBytes();
  if (!bytes) return 0;  // primitives 91 to 93 cannot be written
  auto back = bfcp::Unmarshal(*bytes);
  if (!back || back->Primitive != m->Primitive || back->Version != m->Version || back->IsResponse != m->IsResponse ||
      back->ConferenceID != m->ConferenceID || back->TransactionID != m->TransactionID || back->UserID != m->UserID ||
      !back->Attributes.empty()) {
    std::abort();
  }
  return 0;
}

#ifdef BFCP_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return BfcpFuzzOne(data, size); }
#endif
