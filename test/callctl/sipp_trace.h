#pragma once
// Tests only: reading SIPp's message trace (-trace_msg).

#include <map>
#include <set>
#include <string>

namespace callctl {

// The BYEs that SIPp received, by Call-ID: the Via line of each (a retransmission keeps it, so
// a set of one is one BYE).
inline std::map<std::string, std::set<std::string>> ByesIn(const std::string& trace) {
  std::map<std::string, std::set<std::string>> byes;
  for (auto at = trace.find("message received"); at != std::string::npos; at = trace.find("message received", at + 1)) {
    const auto start = trace.find("\n\n", at);
    if (start == std::string::npos || trace.compare(start + 2, 4, "BYE ") != 0) continue;
    const std::string message = trace.substr(start + 2, trace.find("\n\n", start + 2) - start - 2);
    auto header = [&](const std::string& name) {
      const auto h = message.find("\n" + name + ": ");
      return h == std::string::npos ? std::string() : message.substr(h + 1, message.find('\n', h + 1) - h - 1);
    };
    byes[header("Call-ID")].insert(header("Via"));
  }
  return byes;
}

}  // namespace callctl
