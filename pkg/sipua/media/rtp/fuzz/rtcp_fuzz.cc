// Fuzz entry of the RTCP codec: any input either fails cleanly or decodes to packets that,
// when they can be written, read back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/sipua/media/rtp/rtcp.h"

extern "C" int RtcpFuzzOne(const uint8_t* data, size_t size) {
  namespace rtcp = sipua::media::rtp::rtcp;
  auto packets = rtcp::Unmarshal(std::span<const uint8_t>(data, size));
  if (!packets) return 0;
  for (const auto& p : *packets) {
    (void)rtcp::Describe(p);
    (void)rtcp::DestinationSSRC(p);
  }
  // Decoded packets lose their padding, which may leave a body that is not whole words.
  auto bytes = rtcp::MarshalCompound(*packets);
  if (!bytes) return 0;
  auto again = rtcp::Unmarshal(*bytes);
  if (!again || *again != *packets) std::abort();
  return 0;
}

#ifdef RTP_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return RtcpFuzzOne(data, size); }
#endif
