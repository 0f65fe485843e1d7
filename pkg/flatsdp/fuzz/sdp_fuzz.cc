// Fuzz entry of the SDP reader and writer: any input must either fail cleanly or read back,
// after one write, to a description that writes the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/flatsdp/reader.h"
#include "pkg/flatsdp/writer.h"

extern "C" int FlatSdpFuzzOne(const uint8_t* data, size_t size) {
  auto first = flatsdp::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  auto text = flatsdp::Write(*first);
  if (!text) std::abort();  // whatever the reader accepts must be writable
  if (text->size() > flatsdp::kMaxTextBytes) return 0;  // CRLF and defaults may grow it
  auto second = flatsdp::Parse(*text);
  if (!second) std::abort();
  auto again = flatsdp::Write(*second);
  if (!again || *again != *text) std::abort();
  return 0;
}

#ifdef FLATSDP_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FlatSdpFuzzOne(data, size); }
#endif
