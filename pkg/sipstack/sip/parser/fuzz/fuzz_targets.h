#pragma once
// The bodies of the parser's fuzz targets, shared by the libFuzzer binaries and by the test
// that replays the saved corpus in every build.

#include <cstddef>
#include <cstdint>

namespace sipstack::sip::parser::fuzz {

// One datagram through the datagram parser; a parsed message is printed.
int Datagram(const uint8_t* data, size_t size);
// The bytes through the stream parser in pieces whose sizes the first byte chooses; the
// results must equal those of one whole write.
int Stream(const uint8_t* data, size_t size);
// One header line.
int HeaderLine(const uint8_t* data, size_t size);
// A URI, an address and a host-port.
int UriText(const uint8_t* data, size_t size);

}  // namespace sipstack::sip::parser::fuzz
