#include "internal/services/bfcpmanager/bfcp_manager.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/common/log_limiter.h"
#include "pkg/rfcbfcp/bfcp.h"
#include "pkg/sipua/media/rtp/stream.h"

namespace bfcpmanager {

namespace asio = boost::asio;
namespace bfcp = rfcbfcp;
using common::Fail;
using common::Result;
using common::async::Signal;
using Endpoint = sipua::media::rtp::Endpoint;
using Datagram = std::vector<uint8_t>;

namespace {

constexpr std::size_t kDatagramQueue = 10;
constexpr int kServerVersion = 1;

Result<Endpoint> ResolvePeer(const std::string& ip, int port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec || port <= 0 || port > 65535) {
    return Fail(fmt::format("address {}:{}: {}", ip, port, ec ? ec.message() : "invalid port"));
  }
  return Endpoint(address, static_cast<unsigned short>(port));
}

// The status of the first REQUEST-STATUS entry whose status is not 0 (0 when none); an entry
// without its value byte counts as absent.
int FirstStatus(const bfcp::Message& m) {
  for (const auto& a : m.Attributes) {
    if (a.Type == bfcp::kRequestStatus && !a.Value.empty() && a.Value[0] != 0) return a.Value[0];
  }
  return 0;
}

// The first attribute of `type` with its 2-byte value, as a number.
std::optional<int> FirstId(const bfcp::Message& m, int type) {
  for (const auto& a : m.Attributes) {
    if (a.Type == type && a.Value.size() >= 2) return (a.Value[0] << 8) | a.Value[1];
  }
  return std::nullopt;
}

const char* StatusText(int status) {
  switch (status) {
    case bfcp::kCancelled: return "canceled";
    case bfcp::kReleased: return "released";
    case bfcp::kRevoked: return "revoked";
    default: return "granted";
  }
}

class service final : public BFCPManager, public std::enable_shared_from_this<service> {
 public:
  service(CallFlags flags, bool isClient, const medianegotiator::BfcpCredentials& creds, Endpoint peer,
          std::shared_ptr<webrtc::connector::IWebRTCConnection> conn, const logger::Logger& log, Env env)
      : flags_(std::move(flags)),
        isClient_(isClient),
        bfcpFloorID_(creds.FloorID),
        bfcpUserID_(creds.UserID),
        bfcpConfID_(creds.ConfID),
        peer_(peer),
        conn_(std::move(conn)),
        l_(log.Named("BFCPService")),
        env_(std::move(env)) {}

  // ---- BFCPManager ----
  void Close() override {
    closed_.Close();
    loopStop_.Close();
    // Without a role loop (a call whose start-up failed after building this) nobody else
    // closes the socket.
    if (!started_.exchange(true)) {
      datagrams_.Close();
      stream_->Close();
    }
  }
  bool IsBFCPVerified() const override { return isHelloVerified_.load(); }
  bool IsSIPStreaming() const override { return isSipStreaming_.load(); }
  void SetRelay(std::shared_ptr<retranslator::Retranslator> relay) override {
    std::lock_guard lock(mu_);
    relay_ = std::move(relay);
  }
  common::Result<void> UpdateBFCPPorts(const medianegotiator::BfcpCredentials& creds) override {
    if (creds.IP.empty() || creds.Port == 0) return {};
    auto peer = ResolvePeer(creds.IP, creds.Port);
    if (!peer) return Fail("failed to resolve bfcp udp address: " + peer.error().Text());
    std::lock_guard lock(mu_);
    peer_ = *peer;
    return {};
  }

  void Start(Signal ctx) override {
    if (started_.exchange(true)) return;
    auto self = shared_from_this();
    ctx_ = ctx;
    // The loop ends with the call's context or Close.
    common::async::Spawn(
        env_.executor,
        [ctx, stop = loopStop_]() -> asio::awaitable<void> {
          co_await ctx.Wait();
          stop.Close();
        },
        {.name = "bfcp context watcher"});
    common::async::Spawn(env_.executor, RoleLoop(self), {.name = "bfcp role loop"});
  }

  asio::awaitable<void> ProvideSIPFloor() override {
    auto self = shared_from_this();
    for (int i = 0; i < env_.timings.verifyTries && !isHelloVerified_.load(); ++i) {
      co_await common::async::SleepFor(env_.timings.verifyRetry, loopStop_);
    }
    if (isClient_) {
      requestContent();
      co_return;
    }
    isSipStreaming_.store(true);
    floorStatus(/*query=*/nullptr, bfcp::kGranted, FloorRequestID());
    if (auto relay = Relay()) co_await relay->StartContentFromKAMU(Signal());  // a context never cancelled
  }

  asio::awaitable<void> ReleaseSIPFloor() override {
    auto self = shared_from_this();
    isSipStreaming_.store(false);
    if (isClient_) {
      releaseContent();
      co_return;
    }
    floorStatus(nullptr, bfcp::kReleased, FloorRequestID());
    if (auto relay = Relay()) co_await relay->StopContentFromKAMU();
  }

  asio::awaitable<void> ManualContentRelease() override {
    auto self = shared_from_this();
    if (isClient_) {
      releaseContent();
      co_return;
    }
    if (!flags_.IsWebinar->load() || !flags_.IsSpeaker->load()) co_return;
    if (auto relay = Relay()) co_await relay->StopContentFromSIP();
    isSipStreaming_.store(false);
    int id;
    {
      std::lock_guard lock(mu_);
      id = webinarFloorRequestID_;
    }
    floorStatus(nullptr, bfcp::kReleased, id);
  }

  // ---- construction ----
  Result<void> Open(const std::string& host, int port) {
    std::weak_ptr<service> weak = weak_from_this();
    auto stream = sipua::media::rtp::NewRtpUDPStream(
        env_.executor, host, port, port, 3,
        [weak](std::span<const uint8_t> d, const Endpoint& from) {
          if (auto self = weak.lock()) self->bfcpListener(d, from);
        });
    if (!stream) return Fail("failed to open bfcp udp connection: " + stream.error().Text());
    stream_ = std::move(*stream);
    return {};
  }
  Endpoint LocalAddr() const { return stream_->LocalAddr(); }

 private:
  // ---- receiving ----
  // On the read task: only datagrams from the negotiated peer's address pass (the port is not
  // compared: endpoints send from other ports than they announce); a private copy is queued,
  // never waiting. A full queue, or a role loop that has ended, drops the datagram.
  void bfcpListener(std::span<const uint8_t> d, const Endpoint& from) {
    if (from.address() != Peer().address()) {
      Limited(logger::Level::kWarn, "foreign",
              "bfcp datagram from %s dropped: not the negotiated peer %s (%d more since the last line)",
              sipua::media::rtp::EndpointText(from), sipua::media::rtp::EndpointText(Peer()));
      return;
    }
    if (!datagrams_.TrySend(Datagram(d.begin(), d.end()))) {
      Limited(logger::Level::kWarn, "full",
              "bfcp datagram dropped: queue full or loop ended (%d more since the last line)");
    }
  }

  // A line that a peer's datagrams can cause: at most one each warnEvery per reason, with the
  // count of those held back as its last value.
  template <class... A>
  void Limited(logger::Level level, std::string_view reason, logger::Text format, const A&... args) {
    std::uint64_t suppressed = 0;
    if (!l_.Enabled(level) || !limiter_.Allow(reason, suppressed)) return;
    switch (level) {
      case logger::Level::kDebug: l_.Debugf(format, args..., suppressed); break;
      case logger::Level::kInfo: l_.Infof(format, args..., suppressed); break;
      case logger::Level::kWarn: l_.Warnf(format, args..., suppressed); break;
      default: l_.Errorf(format, args..., suppressed); break;
    }
  }

  static asio::awaitable<void> RoleLoop(std::shared_ptr<service> self) {
    if (!self->isClient_) self->l_.Info("bfcp server started");
    self->stream_->AsyncRead(self->loopStop_);
    common::async::Spawn(self->env_.executor, self->keepAlive(self), {.name = "bfcp keep-alive"});
    for (;;) {
      auto d = co_await self->datagrams_.Receive(self->loopStop_);
      if (!d) break;
      // One datagram that fails is logged; the loop and the socket go on.
      try {
        co_await self->handleDatagram(*d);
      } catch (const std::exception& e) {
        self->l_.Errorf(self->isClient_ ? "panic in startClient bfcp: %v" : "panic in startServer bfcp: %v", e.what());
      }
    }
    if (self->closed_.IsClosed()) {
      self->l_.Info(self->isClient_ ? "exit from bfcp client due to signal" : "closing bfcp service by signal");
    } else {
      self->l_.Info(self->isClient_ ? "exit from bfcp client due to context" : "closing bfcp service by context");
    }
    self->datagrams_.Close();
    self->stream_->Close();
  }

  asio::awaitable<void> keepAlive(std::shared_ptr<service> self) {
    if (!co_await common::async::SleepFor(env_.timings.firstHello, loopStop_)) co_return;
    if (!sendHelloRequest()) {
      l_.Error("failed to send hello request to bfcp server");
      co_return;
    }
    // The server role counts itself verified on its own first Hello.
    if (!isClient_) isHelloVerified_.store(true);
    while (co_await common::async::SleepFor(env_.timings.helloPeriod, loopStop_)) {
      if (!sendHelloRequest()) {
        l_.Error("failed to send hello request to bfcp server");
        co_return;
      }
    }
  }

  // ---- both roles: each datagram ----
  // A datagram that cannot be decoded is answered by an Error of the decoder's code; a decoded
  // one goes to the role's handler. The whole message is written at debug level only.
  asio::awaitable<void> handleDatagram(const Datagram& d) {
    auto decoded = bfcp::Unmarshal(d);
    if (!decoded) {
      Limited(logger::Level::kWarn, "unreadable", "bfcp datagram refused: %v (%d more since the last line)",
              decoded.error().Text());
      sendErrorMsg(bfcp::ReadHeader(d), decoded.error().KindValue());
      co_return;
    }
    if (l_.Enabled(logger::Level::kDebug)) l_.Debugf("bfcp message received: %+v", bfcp::String(*decoded));
    if (isClient_) co_await handleBFCPAnswer(*decoded);
    else co_await handleBFCPPacket(*decoded);
  }

  // The header of a message for the per-message lines: its dump is a debug line of its own.
  static std::string Brief(const bfcp::Message& m) {
    return fmt::format("{{Primitive:{} Version:{} IsResponse:{} ErrorCode:{} ConferenceID:{} TransactionID:{} UserID:{}}}",
                       m.Primitive, m.Version, m.IsResponse, m.ErrorCode, m.ConferenceID, m.TransactionID, m.UserID);
  }

  // ---- client role ----
  asio::awaitable<void> handleBFCPAnswer(const bfcp::Message& m) {
    transactionID_.store(m.TransactionID);
    switch (m.Primitive) {
      case bfcp::kFloorRequestStatus: co_await handleFloorRequestStatus(m); break;
      case bfcp::kFloorStatus: co_await handleFloorStatus(m); break;
      case bfcp::kHello: handleHelloMsg(m); break;
      case bfcp::kHelloAck: handleHelloAck(m); break;
      case bfcp::kError:
        Limited(logger::Level::kWarn, "peer error", "error income from bfcp server: %+v (%d more since the last line)",
                Brief(m));
        break;
      default:
        Limited(logger::Level::kInfo, "unhandled", "got unhandled primitive message: %v (%d more since the last line)",
                Brief(m));
        break;
    }
  }

  asio::awaitable<void> handleFloorRequestStatus(const bfcp::Message& m) {
    // The id the server gave the request, for the release.
    if (auto id = FirstId(m, bfcp::kFloorRequestInformation)) {
      std::lock_guard lock(mu_);
      serverFloorRequestID_ = *id;
    }
    const int status = FirstStatus(m);
    auto relay = Relay();
    switch (status) {
      case bfcp::kGranted:
        Limited(logger::Level::kInfo, "granted", "got floor status granted (%d more since the last line)");
        if (relay) co_await relay->StartContentFromKAMU(ctx_);
        statusAck(bfcp::kFloorRequestStatusAck);
        break;
      case bfcp::kCancelled:
      case bfcp::kReleased:
      case bfcp::kRevoked:
        Limited(logger::Level::kInfo, StatusText(status), "got floor status %s (%d more since the last line)",
                StatusText(status));
        if (relay) co_await relay->StopContentFromKAMU();
        statusAck(bfcp::kFloorRequestStatusAck);
        break;
      default:
        Limited(logger::Level::kInfo, "unknown status", "got unknown status: %d (%d more since the last line)", status);
        break;
    }
  }

  asio::awaitable<void> handleFloorStatus(const bfcp::Message& m) {
    const int status = FirstStatus(m);
    auto relay = Relay();
    switch (status) {
      case bfcp::kGranted:
        Limited(logger::Level::kInfo, "granted", "got floor status granted (%d more since the last line)");
        if (flags_.InWaitingRoom->load() || flags_.IsPinLocked->load()) {
          Limited(logger::Level::kInfo, "granted skipped",
                  "got status granted, but we already streaming content from kamu so we just skip and don't accept "
                  "content from server (%d more since the last line)");
          co_return;
        }
        if (!isSipStreaming_.exchange(true) && relay) {
          co_await relay->StopContentFromKAMU();
          co_await relay->StartContentFromSIP(ctx_);
        }
        statusAck(bfcp::kFloorStatusAck);
        break;
      case bfcp::kCancelled:
      case bfcp::kReleased:
      case bfcp::kRevoked:
        Limited(logger::Level::kInfo, StatusText(status), "got floor status %s (%d more since the last line)",
                StatusText(status));
        if (relay) co_await relay->StopContentFromSIP();
        isSipStreaming_.store(false);
        statusAck(bfcp::kFloorStatusAck);
        break;
      default:
        Limited(logger::Level::kInfo, "unknown status", "got unknown status: %d (%d more since the last line)", status);
        break;
    }
  }

  void handleHelloAck(const bfcp::Message& m) {
    isHelloVerified_.store(true);
    if (m.Attributes.size() < 2) {
      Limited(logger::Level::kInfo, "hello ack", "got invalid hello ack message (%d more since the last line)");
    }
  }

  void requestContent() {
    if (flags_.IsPinLocked->load()) {
      l_.Info("can't request content because call is pin locked");
      return;
    }
    Send(Request(bfcp::kFloorRequest, {{bfcp::kFloorID, bfcpFloorID_, true}}), "failed to marshal floor request: %v");
  }

  void releaseContent() {
    // The id the server assigned in its FloorRequestStatus; the floor id only when none came.
    int id;
    {
      std::lock_guard lock(mu_);
      id = serverFloorRequestID_.value_or(bfcpFloorID_);
    }
    Send(Request(bfcp::kFloorRelease, {{bfcp::kFloorRequestID, id, true}}), "failed to marshal release content message: %v");
  }

  void statusAck(uint8_t primitive) {
    Send(Answer(primitive, {}), "failed to marshal floor status ack message: %v");
  }

  // ---- both roles: Error answers ----
  // An Error answers the message that caused it (RFC 8855): its header's ids, transaction id
  // included, and its version where it is one we speak. It goes out once, not three times, and
  // at most errorReplies of them each errorWindow. A response (R set) is never answered, nor
  // is an Error: two peers never trade Errors.
  void sendErrorMsg(const bfcp::Message& offending, int code) {
    if (code == 0 || offending.IsResponse || offending.Primitive == bfcp::kError) return;
    if (!ErrorReplyAllowed()) {
      Limited(logger::Level::kWarn, "error replies",
              "bfcp error answer left out: more than %d in %d ms (%d more since the last line)",
              env_.timings.errorReplies,
              std::chrono::duration_cast<std::chrono::milliseconds>(env_.timings.errorWindow).count());
      return;
    }
    bfcp::NewMsg msg{.Version = offending.Version == 2 ? 2 : kServerVersion, .IsResponse = true,
                     .Primitive = bfcp::kError, .ConferenceID = offending.ConferenceID,
                     .TransactionID = offending.TransactionID, .UserID = offending.UserID,
                     .Attributes = {{bfcp::kErrorCode, bfcp::ErrorCodeAttributeParams{code, {}}, true}}};
    SendOnce(msg, "error when marshaling bfcp message: %v");
  }

  // Only the role loop answers with Errors: the window needs no lock.
  bool ErrorReplyAllowed() {
    const auto now = std::chrono::steady_clock::now();
    if (errorReplies_ == 0 || now - errorWindowStart_ >= env_.timings.errorWindow) {
      errorWindowStart_ = now;
      errorReplies_ = 0;
    }
    if (errorReplies_ >= env_.timings.errorReplies) return false;
    ++errorReplies_;
    return true;
  }

  // ---- server role ----
  // The ids of a message from the client against the call's SDP (confid, userid, floorid):
  // the RFC 8855 code of the first that differs, 0 when all are the call's.
  int ForeignIds(const bfcp::Message& m) const {
    if (m.ConferenceID != static_cast<uint32_t>(bfcpConfID_)) return int(bfcp::ErrorCode::kConferenceDoesNotExist);
    if (m.UserID != bfcpUserID_) return int(bfcp::ErrorCode::kUserDoesNotExist);
    for (const auto& a : m.Attributes) {
      if (a.Type == bfcp::kFloorID && (a.Value.size() < 2 || ((a.Value[0] << 8) | a.Value[1]) != bfcpFloorID_)) {
        return int(bfcp::ErrorCode::kInvalidFloorID);
      }
    }
    return 0;
  }

  asio::awaitable<void> handleBFCPPacket(const bfcp::Message& m) {
    // A message that is not the call's is answered by an Error and changes nothing.
    if (const int code = ForeignIds(m); code != 0) {
      Limited(logger::Level::kWarn, "foreign ids",
              "bfcp message refused: %v for the call's conference %d, user %d, floor %d (%d more since the last line)",
              bfcp::ErrorCodeText(code), bfcpConfID_, bfcpUserID_, bfcpFloorID_);
      sendErrorMsg(m, code);
      co_return;
    }
    transactionID_.store(m.TransactionID);
    {
      std::lock_guard lock(mu_);
      sipVersion_ = m.Version;
      if (auto id = FirstId(m, bfcp::kFloorRequestID)) floorRequestID_ = *id;
    }
    switch (m.Primitive) {
      case bfcp::kFloorRequest: co_await handleFloorRequest(m); break;
      case bfcp::kFloorRelease: co_await handleFloorRelease(m); break;
      case bfcp::kFloorQuery: co_await floorQueryHandle(m); break;
      // The Hello's ids are the call's (checked above): nothing of it is kept.
      case bfcp::kHello: handleHelloMsg(m); break;
      case bfcp::kHelloAck: isHelloVerified_.store(true); break;
      case bfcp::kError:
        Limited(logger::Level::kWarn, "peer error",
                "got bfcp error message from client code: %d, Message %+v (%d more since the last line)", m.ErrorCode,
                Brief(m));
        break;
      case bfcp::kFloorRequestStatusAck:
        Limited(logger::Level::kInfo, "confirmed", "floor request was confirmed (%d more since the last line)");
        break;
      default:
        Limited(logger::Level::kInfo, "unsupported",
                "client send primitive that exists but not supported: %d (%d more since the last line)",
                int(m.Primitive));
        break;
    }
  }

  void RecordWebinarRequest(const bfcp::Message& m) {
    if (!flags_.IsSpeaker->load()) return;
    std::lock_guard lock(mu_);
    webinarFloorRequestID_ = FirstId(m, bfcp::kFloorRequestID).value_or(0);
  }

  asio::awaitable<void> handleFloorRequest(const bfcp::Message& m) {
    RecordWebinarRequest(m);
    const bool denied = flags_.InWaitingRoom->load() || flags_.IsPinLocked->load() ||
                        (flags_.IsWebinar->load() && !flags_.IsSpeaker->load());
    const int status = denied ? bfcp::kDenied : bfcp::kGranted;
    floorRequestStatus(m, status);
    if (denied || isSipStreaming_.exchange(true)) co_return;
    if (auto relay = Relay()) {
      co_await relay->StopContentFromKAMU();
      co_await relay->StartContentFromSIP(ctx_);
    }
  }

  asio::awaitable<void> handleFloorRelease(const bfcp::Message& m) {
    RecordWebinarRequest(m);
    floorRequestStatus(m, bfcp::kReleased);
    if (auto relay = Relay()) co_await relay->StopContentFromSIP();
    isSipStreaming_.store(false);
  }

  asio::awaitable<void> floorQueryHandle(const bfcp::Message& m) {
    const bool streaming = isSipStreaming_.load();
    floorStatus(&m, streaming ? bfcp::kGranted : bfcp::kReleased, 0);
    auto relay = Relay();
    if (!relay) co_return;
    if (streaming) co_await relay->StartContentFromKAMU(ctx_);
    else co_await relay->StopContentFromKAMU();
  }

  // FloorRequestStatus answering a FloorRequest or FloorRelease: the request's header.
  void floorRequestStatus(const bfcp::Message& request, int status) {
    bfcp::NewMsg msg{.Version = request.Version, .IsResponse = true, .Primitive = bfcp::kFloorRequestStatus,
                     .ConferenceID = request.ConferenceID, .TransactionID = request.TransactionID,
                     .UserID = request.UserID, .Attributes = {FloorInformation(FloorRequestID(), status)}};
    Send(std::move(msg), "failed to marshal response: %v");
  }

  // FloorStatus: the answer to a FloorQuery (`query` given), or unsolicited; always to the
  // call's user in the call's conference.
  void floorStatus(const bfcp::Message* query, int status, int requestID) {
    bfcp::NewMsg msg;
    msg.Primitive = bfcp::kFloorStatus;
    msg.UserID = bfcpUserID_;
    msg.ConferenceID = bfcpConfID_;
    if (query) {
      std::lock_guard lock(mu_);
      msg.Version = sipVersion_;
      msg.IsResponse = true;
      msg.TransactionID = query->TransactionID;
    } else {
      msg.Version = kServerVersion;
      msg.TransactionID = NextTransaction();
    }
    msg.Attributes = {{bfcp::kFloorID, bfcpFloorID_, true}, FloorInformation(requestID, status)};
    Send(std::move(msg), "failed to marshal response: %v");
  }

  bfcp::AttrEntry FloorInformation(int requestID, int status) const {
    bfcp::GroupedFloorRequestInfoData info;
    info.ORS.FloorRequestID = requestID;
    info.ORS.RequestStatus = {status, 0};
    info.FloorReqStatus.FloorID = bfcpFloorID_;
    info.FloorReqStatus.RequestStatus = {status, 0};
    return {bfcp::kFloorRequestInformation, info, true};
  }

  // ---- both roles ----
  void handleHelloMsg(const bfcp::Message& hello) {
    std::vector<uint8_t> primitives;
    for (uint8_t p = bfcp::kFloorRequest; p <= bfcp::kGoodbyeAck; ++p) primitives.push_back(p);
    primitives.insert(primitives.end(), {91, 92, 93});
    std::vector<int> attributes;
    for (int t = bfcp::kBeneficiaryID; t <= bfcp::kOverallRequestStatus; ++t) attributes.push_back(t);
    bfcp::NewMsg ack{.Version = hello.Version, .IsResponse = true, .Primitive = bfcp::kHelloAck,
                     .ConferenceID = hello.ConferenceID, .TransactionID = hello.TransactionID, .UserID = hello.UserID,
                     .Attributes = {{bfcp::kSupportedPrimitives, primitives, true},
                                    {bfcp::kSupportedAttributes, attributes, true}}};
    SendOnce(ack, "failed to marshal bfcp message: %v");
  }

  bool sendHelloRequest() {
    auto bytes = Request(bfcp::kHello, {}).ToBytes();
    if (!bytes) {
      l_.Errorf("failed to marshal bfcp message: %v", bytes.error());
      return false;
    }
    if (auto sent = stream_->Send(*bytes, Peer()); !sent) {
      l_.Errorf("failed to send hello message via udp: %v", sent.error());
      return false;
    }
    return true;
  }

  // A request of our own: version 1, our ids, a new transaction id.
  bfcp::NewMsg Request(uint8_t primitive, std::vector<bfcp::AttrEntry> attrs) {
    return {.Version = kServerVersion, .IsResponse = false, .Primitive = primitive, .ConferenceID = bfcpConfID_,
            .TransactionID = NextTransaction(), .UserID = bfcpUserID_, .Attributes = std::move(attrs)};
  }
  // An acknowledgement of the client: the transaction id of the message it answers.
  bfcp::NewMsg Answer(uint8_t primitive, std::vector<bfcp::AttrEntry> attrs) {
    return {.Version = kServerVersion, .IsResponse = true, .Primitive = primitive, .ConferenceID = bfcpConfID_,
            .TransactionID = transactionID_.load(), .UserID = bfcpUserID_, .Attributes = std::move(attrs)};
  }

  // Builds the message now and sends it three times from a task of its own, a gap apart.
  void Send(bfcp::NewMsg msg, logger::Text buildFailure) {
    auto bytes = msg.ToBytes();
    if (!bytes) {
      l_.Errorf(buildFailure, bytes.error());
      return;
    }
    common::async::Spawn(env_.executor, sendBFCPMessage(shared_from_this(), std::move(*bytes)),
                         {.name = "bfcp threefold send"});
  }
  static asio::awaitable<void> sendBFCPMessage(std::shared_ptr<service> self, Datagram bytes) {
    for (int i = 0; i < 3; ++i) {
      if (auto sent = self->stream_->Send(bytes, self->Peer()); !sent) {
        self->Limited(logger::Level::kError, "send", "failed to send bfcp message: %v (%d more since the last line)",
                      sent.error());
      }
      co_await common::async::SleepFor(self->env_.timings.resendGap);
    }
  }
  // An answer that goes out once (HelloAck, Error), directly on the socket.
  void SendOnce(const bfcp::NewMsg& msg, logger::Text buildFailure) {
    auto bytes = msg.ToBytes();
    if (!bytes) {
      l_.Errorf(buildFailure, bytes.error());
      return;
    }
    if (auto sent = stream_->Send(*bytes, Peer()); !sent) {
      Limited(logger::Level::kError, "send once", "failed to send message to bfcp via udp: %v (%d more since the last line)",
              sent.error());
    }
  }

  int64_t NextTransaction() { return transactionID_.fetch_add(1) + 1; }
  Endpoint Peer() const {
    std::lock_guard lock(mu_);
    return peer_;
  }
  std::shared_ptr<retranslator::Retranslator> Relay() const {
    std::lock_guard lock(mu_);
    return relay_;
  }
  int FloorRequestID() const {
    std::lock_guard lock(mu_);
    return floorRequestID_;
  }

  const CallFlags flags_;
  const bool isClient_;
  std::atomic<bool> isHelloVerified_{false};
  std::atomic<bool> started_{false};  // Start or Close came first
  std::atomic<bool> isSipStreaming_{false};
  const int bfcpFloorID_;
  const int bfcpUserID_;
  const int bfcpConfID_;
  std::atomic<int64_t> transactionID_{0};

  mutable std::mutex mu_;  // guards what follows
  int sipVersion_ = 1;
  int floorRequestID_ = 0;
  int webinarFloorRequestID_ = 0;
  std::optional<int> serverFloorRequestID_;  // client: the id of the server's FloorRequestStatus
  Endpoint peer_;
  std::shared_ptr<retranslator::Retranslator> relay_;

  std::shared_ptr<webrtc::connector::IWebRTCConnection> conn_;  // held for the call; nothing is sent on it
  std::shared_ptr<sipua::media::rtp::RTPStreamController> stream_;
  common::async::Chan<Datagram> datagrams_{kDatagramQueue};
  Signal closed_;    // Close was called
  Signal loopStop_;  // Close or the end of the context: the loops end
  Signal ctx_;       // the context given to Start
  logger::Logger l_;
  Env env_;
  common::LogLimiter limiter_{[] { return std::chrono::steady_clock::now(); }, env_.timings.warnEvery};
  // The Error answers of the current window (the role loop's alone).
  int errorReplies_ = 0;
  std::chrono::steady_clock::time_point errorWindowStart_;
};

}  // namespace

Endpoint BfcpLocalAddr(const BFCPManager& manager) { return dynamic_cast<const service&>(manager).LocalAddr(); }

Result<std::shared_ptr<BFCPManager>> NewBFCPManager(CallFlags flags, bool isClient,
                                                    const medianegotiator::BfcpCredentials& creds,
                                                    std::shared_ptr<webrtc::connector::IWebRTCConnection> conn,
                                                    int localPort, const config::Config& cfg, const logger::Logger& log,
                                                    Env env) {
  auto peer = ResolvePeer(creds.IP, creds.Port);
  if (!peer) return std::unexpected(peer.error());
  auto s = std::make_shared<service>(std::move(flags), isClient, creds, *peer, std::move(conn), log, std::move(env));
  if (auto opened = s->Open(cfg.SIP.HostInternalAddr, localPort); !opened) return std::unexpected(opened.error());
  return std::static_pointer_cast<BFCPManager>(s);
}

}  // namespace bfcpmanager
