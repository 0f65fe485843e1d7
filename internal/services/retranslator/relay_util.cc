/*
 * Turns text that the relay meets (a host, a codec name, a MIME type) into values its legs use,
 * and joins two stop signals into one. No function keeps state between calls, and bad input comes
 * back as an error result or an empty optional.
 */
#include "internal/services/retranslator/relay_util.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace retranslator {

namespace asio = boost::asio;

std::string ForeignSourceLine(const Endpoint& from) {
  return "dropped a packet from " + sipua::media::rtp::EndpointText(from) + ": the endpoint sends from another address";
}

common::Result<Endpoint> ResolveUDPAddr(const std::string& host, int port) {
  const std::string text = host + ":" + std::to_string(port);
  // Checked before the cast below, where 65536 would wrap to 0.
  if (port < 0 || port > 65535) return common::Fail("address " + text + ": invalid port");
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) return Endpoint(literal, static_cast<unsigned short>(port));
  if (host.empty()) return common::Fail("address " + text + ": missing host");
  // A private context is enough, as the look-up blocks the calling thread. Names resolve to IPv4
  // only; an IPv6 address has to be a literal.
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  auto found = resolver.resolve(asio::ip::udp::v4(), host, std::to_string(port), ec);
  if (ec || found.empty()) {
    return common::Fail("lookup " + host + ": " + (ec ? ec.message() : std::string("no such host")));
  }
  return found.begin()->endpoint();
}

std::optional<int> CodecNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kTable[] = {
      {"H263", 0}, {"H264", 1}, {"H265", 2}, {"VP8", 3}, {"H263-1998", 4}, {"H264HP", 5}, {"VP9", 6}};
  // The match is exact: "h264" gives nullopt here, while MimeCodecNumber lowers its input first
  // and takes "video/H264" as 1.
  for (const auto& [n, number] : kTable) {
    if (n == name) return number;
  }
  return std::nullopt;
}

std::optional<int> MimeCodecNumber(std::string_view mime) {
  std::string lower(mime);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, int> kTable[] = {
      {"video/h263", 0}, {"video/h264", 1},   {"video/h265", 2},    {"video/vp8", 3},
      {"video/h263+", 4}, {"video/h263p", 4}, {"video/h263v2", 4}, {"video/vp9", 6}};
  for (const auto& [n, number] : kTable) {
    if (n == lower) return number;
  }
  return std::nullopt;
}

common::async::Signal AnyOf(const asio::any_io_executor& executor, const common::async::Signal& a,
                            const common::async::Signal& b) {
  common::async::Signal out;
  // The copy of `out` in each handler closes the same signal that is returned. A wait that ends
  // with an error leaves it open; when both inputs close, Close runs twice.
  auto close = [out](boost::system::error_code ec) {
    if (!ec) out.Close();
  };
  a.AsyncWait(asio::bind_executor(executor, close));
  b.AsyncWait(asio::bind_executor(executor, close));
  return out;
}

}  // namespace retranslator
