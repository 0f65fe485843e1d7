// Fuzz entry of the RTP codec: any input either fails cleanly or, once parsed, writes back to
// the very same bytes (padding octets other than the count are written as zeros).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/sipua/media/rtp/packet.h"

extern "C" int RtpFuzzOne(const uint8_t* data, size_t size) {
  namespace rtp = sipua::media::rtp;
  const std::span<const uint8_t> input(data, size);
  auto packet = rtp::Parse(input);
  if (!packet) return 0;
  auto bytes = rtp::Marshal(*packet);
  if (!bytes || bytes->size() != size) std::abort();
  const std::size_t end = size - packet->PaddingSize;
  for (std::size_t i = 0; i < end; ++i) {
    if ((*bytes)[i] != data[i]) std::abort();
  }
  auto again = rtp::Parse(*bytes);
  if (!again || again->PaddingSize != packet->PaddingSize || again->Payload.size() != packet->Payload.size()) std::abort();
  return 0;
}

#ifdef RTP_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return RtpFuzzOne(data, size); }
#endif
