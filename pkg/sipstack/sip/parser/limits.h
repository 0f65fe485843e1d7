#pragma once
// Fixed bounds on what one received message may make the parser hold: a peer that announces
// a huge body or sends endless header lines gets a clear error, never unbounded memory.

#include <cstddef>

namespace sipstack::sip::parser {

struct Limits {
  // One header line, its continuation lines included. Real lines stay far below this; the
  // longest seen in practice are Via and Record-Route lines of a few hundred bytes.
  size_t max_line_bytes = 16 * 1024;
  // Start line plus header block, up to and including the blank line.
  size_t max_head_bytes = 64 * 1024;
  // Header lines of one message.
  size_t max_headers = 256;
  // The body length a message may announce (or, in a datagram, carry).
  size_t max_body_bytes = 1024 * 1024;
};

}  // namespace sipstack::sip::parser
