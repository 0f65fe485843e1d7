/*
 * Passes each libFuzzer input unchanged to Datagram, which aborts on a mismatch.
 */
#include "pkg/sipstack/sip/parser/fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sipstack::sip::parser::fuzz::Datagram(data, size);
}
