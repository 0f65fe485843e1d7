#pragma once
// Test helper: datagrams decoded by tshark (through a pcap that text2pcap writes), one row of
// named fields per datagram.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace sipua::media::rtp::testing {

namespace fs = std::filesystem;
using Row = std::map<std::string, std::string>;

inline std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  *status = ::pclose(pipe);
  return out;
}

// Each datagram as one UDP packet to `port` in a pcap, decoded as `proto`; one row of the
// named fields per datagram, repeated fields joined by ",".
inline std::vector<Row> Tshark(const std::vector<std::vector<std::uint8_t>>& datagrams, const std::string& proto, int port,
                        const std::vector<std::string>& fields) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("rtp-tshark-{}-{}", ::getpid(), proto);
  fs::create_directories(dir);
  {
    std::ofstream dump(dir / "dump.txt");
    for (const auto& d : datagrams) {
      for (std::size_t i = 0; i < d.size(); i += 16) {
        dump << fmt::format("{:06x}", i);
        for (std::size_t j = i; j < std::min(d.size(), i + 16); ++j) dump << fmt::format(" {:02x}", d[j]);
        dump << "\n";
      }
      dump << "\n";
    }
  }
  int status = -1;
  Run(fmt::format("text2pcap -q -u {0},{0} '{1}' '{2}'", port, (dir / "dump.txt").string(), (dir / "out.pcap").string()),
      &status);
  EXPECT_EQ(status, 0) << "text2pcap failed (is wireshark-common installed?)";
  std::string command = fmt::format("tshark -r '{}' -d udp.port=={},{} -T fields -E occurrence=a -E aggregator=, -E separator='|'",
                                    (dir / "out.pcap").string(), port, proto);
  for (const auto& f : fields) command += " -e " + f;
  const std::string out = Run(command, &status);
  EXPECT_EQ(status, 0) << "tshark failed";
  fs::remove_all(dir);
  std::vector<Row> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Row row;
    std::size_t start = 0;
    for (const auto& f : fields) {
      const std::size_t bar = line.find('|', start);
      row[f] = line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      start = bar == std::string::npos ? line.size() : bar + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace sipua::media::rtp::testing
