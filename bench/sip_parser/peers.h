#pragma once
// Each parser under test parses one whole message and reads the same five fields, so the
// comparison measures what a SIP stack does with every message it receives.

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

struct Fields {
  std::string_view call_id;
  uint32_t cseq = 0;
  std::string_view branch;
  std::string_view from_tag;
  uint32_t content_length = 0;
};

// Each returns false when the parser refused the message; `check` receives the fields while
// the parsed message is still alive.
bool ParseSofia(std::string_view text, void (*check)(const Fields&));
bool ParseOsip(std::string_view text, void (*check)(const Fields&));
bool ParseOurs(std::string_view text, void (*check)(const Fields&));

void InitPeers();

}  // namespace bench
