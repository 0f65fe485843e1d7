/*
 * Dials the signalling WebSocket, directly or through an HTTP proxy's CONNECT tunnel, then runs a
 * reader and a writer task on one strand. Connect builds the URL and opens TCP, TLS for wss, and
 * the WebSocket upgrade, in that order, before it starts the tasks. Frames other than heartbeats
 * and non-JSON text go into a bounded queue for answer waits, then to the you-joined hook and the
 * message callback. The finish signal ties the ends together: Disconnect or the reader's exit
 * closes it, the writer then leaves its loop and shuts the socket, and that ends a read still
 * pending.
 */
#include "pkg/webrtc/websocket/ws_conn.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/common/netstream/websocket.h"
#include "tools/pkg/pubsub/tools/encode.h"

namespace webrtc::websocket {

namespace beast = boost::beast;
namespace http = beast::http;
namespace netstream = common::netstream;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using common::async::Signal;

// ---- URLs ----

namespace {

// The pieces of a URL as ParseUrl cuts them. Only the scheme is normalised; nothing is
// percent-decoded, so the query can be sent again as it stands.
struct Url {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;  // without brackets
  std::string port;  // empty: the scheme's default
  std::string path;
  std::string query;

  bool Tls() const { return scheme == "wss" || scheme == "https"; }
  std::string Port() const {
    if (!port.empty()) return port;
    return Tls() ? "443" : "80";
  }
  // host[:port] as written in a Host header or a CONNECT target.
  std::string HostPort(bool with_default_port) const {
    // A colon in the host marks an IPv6 literal, which needs its brackets back: "::1" with port
    // 8080 gives "[::1]:8080".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // For a wss URL without a port, host "h" gives "h" when the flag is false and "h:443" when it
    // is true.
    if (!port.empty() || with_default_port) h += ":" + Port();
    return h;
  }
};

common::Result<Url> ParseUrl(std::string_view text) {
  Url url;
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return common::Fail("parse \"" + std::string(text) + "\": missing protocol scheme");
  for (char c : text.substr(0, colon)) url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view rest = text.substr(colon + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  rest.remove_prefix(authority.size());
  // The last '@' ends the userinfo, so a password may contain one: "u:p@q@h" gives "u:p@q" and
  // host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Fail("parse \"" + std::string(text) + "\": missing ']' in host");
    url.host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':')
      return common::Fail("parse \"" + std::string(text) + "\": invalid port after host");
    if (!authority.empty()) url.port = authority.substr(1);
  } else {
    auto p = authority.find(':');
    // Without a colon, npos makes the host the whole authority and the port stays empty.
    url.host = authority.substr(0, p);
    if (p != std::string_view::npos) url.port = authority.substr(p + 1);
  }
  for (char c : url.port)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return common::Fail("parse \"" + std::string(text) + "\": invalid port \":" + url.port + "\" after host");
  if (url.host.empty()) return common::Fail("parse \"" + std::string(text) + "\": missing host");
  auto q = rest.find('?');
  url.path = rest.substr(0, q);
  if (q != std::string_view::npos) url.query = rest.substr(q + 1);
  return url;
}

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// The lower-case name wins. A variable set to the empty string counts as unset, so the upper-case
// one is tried next.
const char* Env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (!v || !*v) v = std::getenv(upper);
  return v && *v ? v : nullptr;
}

// no_proxy: entries separated by commas; "*" matches every host; an entry matches the host
// itself and its subdomains, with or without a leading dot; a port in an entry is ignored.
bool NoProxyMatches(std::string_view list, std::string_view host) {
  const std::string h = Lower(host);
  std::size_t at = 0;
  // The last entry moves the position to size + 1, which ends the loop; a position equal to size
  // is an empty entry and is skipped.
  while (at <= list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = Lower(list.substr(at, end - at));
    at = end + 1;
    auto trim = [](std::string& s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    };
    trim(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.starts_with('[')) {
      entry = entry.substr(1, entry.find(']') - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry = entry.substr(0, entry.find(':'));
    }
    if (entry.starts_with('.')) entry.erase(0, 1);
    // The character before the suffix must be a dot, so entry "b.c" matches "a.b.c" but not
    // "xb.c".
    if (h == entry || (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace

std::string PercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII input: byte
  // 0xE9 becomes "%E9".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

common::Result<std::string> SignallingURL(std::string_view configured, std::string_view ticket,
                                          std::string_view session_id, std::string_view version) {
  auto url = ParseUrl(configured);
  if (!url) return std::unexpected(url.error());
  if (url->scheme != "ws" && url->scheme != "wss")
    return common::Fail("bad scheme \"" + url->scheme + "\": the signalling URL must be ws or wss");
  std::string out = url->scheme + "://";
  if (!url->userinfo.empty()) out += url->userinfo + "@";
  out += url->HostPort(false);
  out += "/wss?ticket=" + PercentEncode(ticket) + "&session_id=" + PercentEncode(session_id) +
         "&socket_version=" + PercentEncode(version) + "&subscription_version=2.0";
  return out;
}

// Masks from the first "ticket=" to the next '&' or the end. The cut is exact for SignallingURL's
// output, since PercentEncode turns an '&' inside the ticket into "%26".
std::string MaskTicket(std::string_view url) {
  std::string out(url);
  auto at = out.find("ticket=");
  if (at == std::string::npos) return out;
  at += 7;
  auto end = out.find('&', at);
  out.replace(at, (end == std::string::npos ? out.size() : end) - at, "***");
  return out;
}

// Returns nothing when the target should be dialled directly: no proxy is set, or no_proxy names
// the host.
std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host) {
  const bool tls = scheme == "wss" || scheme == "https";
  const char* proxy = tls ? Env("https_proxy", "HTTPS_PROXY") : Env("http_proxy", "HTTP_PROXY");
  if (!proxy) return std::nullopt;
  if (const char* no = Env("no_proxy", "NO_PROXY"); no && NoProxyMatches(no, host)) return std::nullopt;
  std::string p = proxy;
  if (p.find("://") == std::string::npos) p = "http://" + p;
  return p;
}

// ---- Transports ----

// One open WebSocket, plain or over TLS. Used only on the connection's strand.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<std::string> Read() = 0;  // throws boost::system::system_error
  virtual asio::awaitable<void> Write(const std::string& text) = 0;
  virtual asio::awaitable<void> Close() = 0;
  // Unlike Close, this sends no close frame and does not suspend, so plain callbacks such as the
  // writer's exception handler can call it.
  virtual void Shutdown() = 0;
};

namespace {

// The WebSocket's operations throw boost::system::system_error, as Asio's awaitables do.
void ThrowOn(boost::system::error_code ec) {
  if (ec) throw boost::system::system_error(ec);
}

class WsTransport final : public Transport {
 public:
  WsTransport(tcp::socket socket, std::shared_ptr<ssl::context> tls) : ws_(std::move(socket), std::move(tls)) {}

  netstream::WebSocket& Ws() { return ws_; }

  asio::awaitable<std::string> Read() override {
    // The buffer is kept between reads and returned whole, so without this a message would begin
    // with the bytes of earlier ones.
    buffer_.clear();
    auto [ec, n] = co_await ws_.Read(buffer_);
    ThrowOn(ec);
    co_return beast::buffers_to_string(buffer_.data());
  }
  asio::awaitable<void> Write(const std::string& text) override {
    ws_.Ws().text(true);
    // The buffer only points at the text, so the caller's string must live until the write ends;
    // WriteLoop holds it across the await.
    ThrowOn(co_await ws_.Write(asio::buffer(text)));
  }
  asio::awaitable<void> Close() override {
    ThrowOn(co_await ws_.Close(ws::close_reason(ws::close_code::normal, "normal closure")));
  }
  void Shutdown() override {
    beast::error_code ignored;
    // The error is ignored because the peer may have gone already. Closing then makes a pending
    // Read fail, which lets ReadLoop return.
    ws_.Next().Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.Next().Tcp().close();
  }

 private:
  netstream::WebSocket ws_;
  beast::flat_buffer buffer_;
};

// Opens the TCP connection to the target, through the proxy's CONNECT tunnel when there is one.
asio::awaitable<common::Result<void>> OpenTcp(beast::tcp_stream& stream, const Url& target,
                                              const std::optional<std::string>& proxy,
                                              std::chrono::steady_clock::time_point deadline) {
  // The address actually dialled: the proxy's when there is one, otherwise the target's.
  Url via = target;
  if (proxy) {
    auto p = ParseUrl(*proxy);
    if (!p) co_return std::unexpected(p.error().Wrap("proxy"));
    via = *p;
  }
  tcp::resolver resolver(stream.get_executor());
  // as_tuple returns the error as a value instead of throwing, so each step can name itself in the
  // failure text.
  auto [rec, endpoints] = co_await resolver.async_resolve(via.host, via.Port(), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return common::Fail("dial tcp: lookup " + via.host + ": " + rec.message());
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return common::Fail("dial tcp " + via.HostPort(true) + ": " + cec.message());
  if (!proxy) co_return common::Result<void>{};

  // A CONNECT target must carry its port even when it is the default, hence "h:443" for a wss URL
  // without one. Plain ws URLs are tunnelled in the same way.
  http::request<http::empty_body> connect{http::verb::connect, target.HostPort(true), 11};
  connect.set(http::field::host, target.HostPort(true));
  // The userinfo "user:password" already has the form that Basic authentication encodes.
  if (!via.userinfo.empty())
    connect.set(http::field::proxy_authorization, "Basic " + pubsub::tools::EncodeBase64(via.userinfo));
  stream.expires_at(deadline);
  auto [wec, wn] = co_await http::async_write(stream, connect, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return common::Fail("proxy CONNECT: " + wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body: the tunnel follows
  auto [rdec, rn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rdec) co_return common::Fail("proxy CONNECT: " + rdec.message());
  if (parser.get().result_int() != 200)
    co_return common::Fail("proxy CONNECT: " + std::to_string(parser.get().result_int()) + " " +
                           std::string(parser.get().reason()));
  // Bytes read past the response header would be lost with this local buffer, because TLS and the
  // WebSocket read from the stream itself. The client speaks first in both, so none are expected
  // here.
  if (buffer.size() != 0) co_return common::Fail("proxy CONNECT: data before the tunnel opened");
  co_return common::Result<void>{};
}

asio::awaitable<common::Result<void>> Handshake(WsTransport& t, const Url& target, const std::string& path_query,
                                                std::chrono::steady_clock::time_point deadline) {
  auto& ws = t.Ws().Ws();
  // The WebSocket stream keeps its own timers. A deadline left on the TCP stream would go on to
  // cut off reads long after the handshake.
  t.Ws().Next().Tcp().expires_never();
  // The upgrade gets only what the earlier steps left: with 45 seconds in all and 5 spent, 40
  // remain.
  auto left = deadline - std::chrono::steady_clock::now();
  ws::stream_base::timeout timeout{};
  timeout.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  // A quiet connection is left open: silence does not end it, and no pings are sent from here.
  timeout.idle_timeout = ws::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
  ws.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.erase(http::field::user_agent); }));
  // The Host header carries a port only if the URL names one.
  auto ec = co_await t.Ws().Handshake(target.HostPort(false), path_query);
  if (ec) co_return common::Fail("websocket: bad handshake: " + ec.message());
  co_return common::Result<void>{};
}

}  // namespace

// ---- WsConn ----

std::shared_ptr<WsConn> WsConn::New(const asio::any_io_executor& executor, const Config& config, logger::Logger log,
                                    MessageCallback callback, YouJoinedCallback you_joined) {
  Timings timings;
  // Only the answer timeout comes from the configuration. The overload that takes Timings ignores
  // ReadAnswerTimeoutSec.
  timings.answer_timeout = std::chrono::seconds(config.ReadAnswerTimeoutSec);
  return New(executor, config, timings, std::move(log), std::move(callback), std::move(you_joined));
}

std::shared_ptr<WsConn> WsConn::New(const asio::any_io_executor& executor, const Config& config,
                                    const Timings& timings, logger::Logger log, MessageCallback callback,
                                    YouJoinedCallback you_joined) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required, as
  // Connect calls shared_from_this.
  return std::shared_ptr<WsConn>(
      new WsConn(executor, config, timings, std::move(log), std::move(callback), std::move(you_joined)));
}

WsConn::WsConn(const asio::any_io_executor& executor, const Config& config, const Timings& timings,
               logger::Logger log, MessageCallback callback, YouJoinedCallback you_joined)
    : url_(config.Url),
      version_(config.Version),
      timings_(timings),
      log_(std::move(log)),
      strand_(asio::make_strand(executor)),
      callback_(std::move(callback)),
      you_joined_(std::move(you_joined)) {}

WsConn::~WsConn() = default;

common::Result<std::string> WsConn::RandUUID() {
  uuid_t id;
  if (uuid_generate_time_safe(id) != 0) {
    // No clock-sequence daemon: the library still makes a version-1 UUID, only without the
    // guarantee that two processes never share one.
    uuid_generate_time(id);
  }
  if (uuid_type(id) != UUID_TYPE_DCE_TIME) return common::Fail("uuid: cannot make a time-based UUID");
  // 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

asio::awaitable<common::Result<std::string>> WsConn::Connect(std::string ticket) {
  co_await asio::post(strand_, asio::use_awaitable);
  auto session_id = RandUUID();
  if (!session_id) co_return session_id;
  auto dialled = SignallingURL(url_, ticket, *session_id, version_);
  if (!dialled) co_return std::unexpected(dialled.error());
  // The dialled URL is parsed back, so its query comes with the ticket already encoded and goes
  // into the request unchanged.
  auto target = ParseUrl(*dialled);
  if (!target) co_return std::unexpected(target.error());
  log_.Info("trying to connect ", MaskTicket(*dialled));

  // One point in time is shared by the TCP connect, the proxy exchange, TLS and the upgrade, so a
  // slow step leaves less for the next.
  const auto deadline = std::chrono::steady_clock::now() + timings_.handshake_timeout;
  const auto proxy = ProxyFor(target->scheme, target->host);
  const std::string path_query = "/wss?" + target->query;
  // Stays null for a ws URL.
  std::shared_ptr<ssl::context> context;
  if (target->Tls()) {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
  }
  auto t = std::make_shared<WsTransport>(tcp::socket(strand_), context);
  auto& next = t->Ws().Next();
  if (next.IsTls()) {
    auto& tls = next.Tls();
    // The parse serves only as a test: an error means that the host is a name, not an IP literal.
    boost::system::error_code not_ip;
    asio::ip::make_address(target->host, not_ip);
    // Server name indication carries host names only (RFC 6066 section 3).
    if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str()))
      co_return common::Fail("tls: cannot set the server name");
    // Checking the chain alone would accept a valid certificate issued for another host. The
    // callback must be in place before the TLS handshake.
    tls.set_verify_callback(ssl::host_name_verification(target->host));
  }
  if (auto ok = co_await OpenTcp(next.Tcp(), *target, proxy, deadline); !ok) co_return std::unexpected(ok.error());
  if (next.IsTls()) {
    next.Tcp().expires_at(deadline);
    if (auto hec = co_await next.Handshake(ssl::stream_base::client)) co_return common::Fail("tls: " + hec.message());
  }
  if (auto ok = co_await Handshake(*t, *target, path_query, deadline); !ok) co_return std::unexpected(ok.error());
  std::shared_ptr<Transport> transport = t;
  transport_ = transport;
  // Disconnect may have run during the awaits above. No writer exists yet to shut the socket, so
  // it is done here and no task is started.
  if (finish_.IsClosed()) {  // disconnected while dialling
    transport->Shutdown();
    co_return common::Fail("connection closed");
  }
  // Both tasks hold this pointer, so the object lives until their loops end. Dropping the outside
  // pointers does not close the connection; Disconnect does.
  auto self = shared_from_this();
  // Finish on exit makes the end of reading also stop the writer and fail the pending answer
  // waits.
  common::async::Spawn(strand_, [self, transport]() { return self->ReadLoop(transport); },
                       {.name = "signalling reader",
                        .on_exception = [self](std::string_view what) {
                          self->log_.Errorf("signalling reader failed: %s", what);
                        },
                        .on_exit = [self] { self->Finish(); }});
  common::async::Spawn(strand_, [self, transport]() { return self->WriteLoop(transport); },
                       {.name = "signalling writer",
                        .on_exception = [self, transport](std::string_view what) {
                          self->log_.Errorf("signalling writer failed: %s", what);
                          // With no writer left the connection is useless. Shutting the socket
                          // fails the read, and the reader's exit then runs Finish.
                          transport->Shutdown();
                        }});
  co_return *session_id;
}

// Takes effect from the next message; a call already running keeps the copy that OnMessage took.
void WsConn::RegisterOnMessageCallback(MessageCallback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

void WsConn::RegisterYouJoinedCallback(YouJoinedCallback hook) {
  std::lock_guard lock(mu_);
  you_joined_ = std::move(hook);
}

asio::awaitable<void> WsConn::ReadLoop(std::shared_ptr<Transport> transport) {
  for (;;) {
    std::string raw;
    try {
      raw = co_await transport->Read();
    } catch (const boost::system::system_error& e) {
      // The peer's close and our own Shutdown also arrive here as errors, so this is the ordinary
      // end of the loop and is logged as information.
      log_.Info("wsConn disconnect: ", e.code().message());
      co_return;
    }
    // The next frame is read only after this returns. A callback must therefore not await an
    // answer that has yet to arrive: nothing would read it, and the wait would run into its
    // timeout.
    co_await OnMessage(std::move(raw));
  }
}

asio::awaitable<void> WsConn::OnMessage(std::string raw) {
  model::DecodedMessage decoded = model::DecodeMessage(raw);
  if (decoded.not_json) {
    log_.Warnf("dropped a signalling frame that is not JSON (%d bytes)", raw.size());
    co_return;
  }
  // Heartbeats leave before the queue, so they take no number, push out no answer and wake no
  // waiter.
  if (decoded.message.Method == model::kServerHeartbeat) co_return;
  {
    std::lock_guard lock(mu_);
    // Messages that no one waits for stay queued, so the oldest gives way once there are 100.
    if (received_.size() >= kAnswerQueueCapacity) received_.pop_front();
    // Numbers start at 1, so a mark of 0 accepts everything still queued. A decoding error is
    // stored with the message for the waiters to find.
    received_.push_back(Received{++last_seq_, decoded.message.Method, decoded.error, std::move(raw)});
  }
  // Waking comes before the callback, so a waiter need not sit through a slow one to get its
  // answer.
  WakeWaiters();
  CheckYouJoined(decoded.message);
  MessageCallback callback;
  {
    std::lock_guard lock(mu_);
    // The callback is copied under the lock and called outside it, because it may suspend or call
    // methods that take the same mutex.
    callback = callback_;
  }
  if (!callback) co_return;
  common::Result<void> result;
  try {
    result = co_await callback(decoded.message);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure, so one bad message does not end the reader.
    result = common::Fail(e.what());
  }
  if (!result) log_.Errorf("b.callback error: %v", result.error());
}

void WsConn::CheckYouJoined(const model::BaseRequest& message) {
  if (message.Method != model::kServerYouJoined) return;
  auto params = model::ReadRecord<model::YouJoinParams>(message.Params);
  // Unreadable parameters only skip the hook; the message still reaches the callback.
  if (!params) {
    log_.Errorf("failed to parse turn server params: %v", params.error());
    return;
  }
  YouJoinedCallback hook;
  {
    std::lock_guard lock(mu_);
    hook = you_joined_;
  }
  if (hook && !params->IceServers.empty()) hook(params->IceServers);
}

asio::awaitable<void> WsConn::WriteLoop(std::shared_ptr<Transport> transport) {
  for (;;) {
    std::optional<std::string> message = co_await to_send_.Receive(finish_);
    if (!message) break;
    try {
      co_await transport->Write(*message);
    } catch (const boost::system::system_error& e) {
      // The message is lost but the loop goes on. A broken socket also fails the read, and the
      // reader's exit then closes finish_.
      log_.Errorf("signalling write failed: %s", e.code().message());
    }
  }
  // Only a requested end sends a close frame. After a failed read the socket is shut directly.
  if (close_requested_.load()) {
    try {
      co_await transport->Close();  // bounded by the stream's close handshake timeout
    } catch (const boost::system::system_error&) {
    }
    co_await common::async::SleepFor(timings_.close_linger);
  }
  // Ends a read still pending, so that the reader can return and release its hold on the object.
  transport->Shutdown();
}

uint64_t WsConn::ArrivalMark() const {
  std::lock_guard lock(mu_);
  return last_seq_;
}

asio::awaitable<common::Result<std::string>> WsConn::ReadAnswerWithMethodName(std::string method, uint64_t after) {
  auto executor = co_await asio::this_coro::executor;
  common::async::Timer deadline(executor);
  // Shared with the timer's handler, which may outlive this coroutine, and atomic because the two
  // may run on different threads.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  Signal wake;
  {
    std::lock_guard lock(mu_);
    // Registered before the first scan, so a message that arrives between the scan and the wait
    // has already closed the signal and the wait returns at once.
    waiters_.push_back(wake);
  }
  // One deadline for the whole wait; its expiry wakes the waiters like an arrival does.
  deadline.Arm(timings_.answer_timeout, [timed_out, weak = weak_from_this()] {
    // The flag must be set before the wake-up. A waiter woken first would see no timeout and sleep
    // again, with no second timer to rouse it.
    timed_out->store(true);
    if (auto self = weak.lock()) self->WakeWaiters();
  });
  for (;;) {
    {
      std::lock_guard lock(mu_);
      for (auto it = received_.begin(); it != received_.end(); ++it) {
        // With a mark of 7, message 7 is passed over and message 8 is the first candidate.
        if (it->seq <= after) continue;
        // An unreadable message fails the wait whatever method it wants, since it could have been
        // the answer. It stays queued, so other waits see it too.
        if (it->error) co_return std::unexpected(*it->error);
        if (it->method == method) {
          std::string raw = std::move(it->raw);
          received_.erase(it);
          co_return raw;
        }
      }
      // Nothing yet: look no further back than what was just scanned.
      after = std::max(after, last_seq_);
      // Checked after the scan, so an answer already queued is still returned when the connection
      // has ended or the time is up.
      if (finish_.IsClosed()) co_return common::Fail("connection closed");
      if (timed_out->load()) co_return common::Fail("errTimeout");
      // A signal works once, and WakeWaiters has dropped the closed one from the list. Replacing
      // it under the same lock as the scan leaves no gap for an arrival to be missed.
      if (wake.IsClosed()) {
        wake = Signal();
        waiters_.push_back(wake);
      }
    }
    co_await wake.Wait();
  }
}

void WsConn::WakeWaiters() {
  std::vector<Signal> waiters;
  {
    std::lock_guard lock(mu_);
    // The list is emptied under the lock but closed outside it, so resumed waiters can take the
    // mutex. All are woken, and each scans for its own method.
    waiters.swap(waiters_);
  }
  for (const auto& w : waiters) w.Close();
}

common::Result<void> WsConn::Send(std::string message) {
  if (finish_.IsClosed()) return common::Fail("connection closed");
  // Success means queued, not sent; a later write failure is only logged.
  if (!to_send_.TrySend(std::move(message))) return common::Fail("sendQueueOverload");
  return {};
}

void WsConn::Finish() {
  // Closed before the waiters wake, so that their next check finds the end instead of waiting
  // again. Disconnect and the reader's exit may both come here.
  finish_.Close();
  WakeWaiters();
}

common::Result<void> WsConn::Disconnect(std::string_view reason) {
  log_.Infof("ws disconnected by: %s", reason);
  // Set before Finish, which releases the writer: in the other order the writer could read false
  // and skip the close frame.
  close_requested_.store(true);
  Finish();
  return {};
}

}  // namespace webrtc::websocket
