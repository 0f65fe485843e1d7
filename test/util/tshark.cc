/*
 * Writes datagrams as a text dump, has text2pcap wrap them in UDP and reads tshark's field output
 * back into rows. Both programs work on files in a scratch folder that lives until the function
 * returns. A non-zero status from the first ends the run before the second starts.
 */
#include "test/util/tshark.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include "test/util/files.h"

namespace testutil {
namespace {

// One block per datagram, in the offset form text2pcap reads.
std::string HexDump(const std::vector<std::string>& datagrams) {
  std::string out;
  for (const auto& d : datagrams) {
    for (std::size_t i = 0; i < d.size(); i += 16) {
      // The offset restarts at 000000 for each datagram, which tells text2pcap that a new packet
      // begins; 20 bytes give lines at 000000 and 000010.
      out += fmt::format("{:06x}", i);
      for (std::size_t j = i; j < std::min(d.size(), i + 16); ++j) {
        out += fmt::format(" {:02x}", static_cast<unsigned char>(d[j]));
      }
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  *status = -1;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  // `*status` is still -1 here, so a pipe that could not be opened reads as a failure.
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  *status = ::pclose(pipe);
  return out;
}

common::Result<std::vector<TsharkRow>> Tshark(const std::vector<std::string>& datagrams, const std::string& proto,
                                              int port, const std::vector<std::string>& fields,
                                              Occurrence occurrence) {
  TempDir dir("tshark");
  WriteFile(dir.File("dump.txt"), HexDump(datagrams));
  int status = -1;
  RunCommand(fmt::format("text2pcap -q -u {0},{0} '{1}' '{2}'", port, dir.File("dump.txt"), dir.File("out.pcap")),
             &status);
  if (status != 0) return common::Fail("text2pcap failed (is wireshark-common installed?)");
  std::string command =
      fmt::format("tshark -r '{}' -d udp.port=={},{} -T fields -E separator='|' -E occurrence={}", dir.File("out.pcap"),
                  port, proto, occurrence == Occurrence::kAll ? "a -E aggregator=," : "f");
  for (const auto& f : fields) command += " -e " + f;
  const std::string out = RunCommand(command, &status);
  if (status != 0) return common::Fail("tshark failed (is tshark installed?)");
  std::vector<TsharkRow> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    TsharkRow row;
    std::size_t start = 0;
    for (const auto& f : fields) {
      // For two fields "a|b" gives "a" from 0 and "b" from 2; once no bar is left, start is the
      // line's length and further fields come out empty.
      const std::size_t bar = line.find('|', start);
      row[f] = line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      start = bar == std::string::npos ? line.size() : bar + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace testutil
