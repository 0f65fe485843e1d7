/*
 * Answers an incoming SIP call with a negotiated SDP, then relays its media to and from a WebRTC
 * conference. New builds the services the calls share. Answer stores a Call under its Call-ID,
 * Start looks it up and spawns Run, which joins the signalling and builds the relay, and End
 * removes the call and tears it down. Start does nothing for a call that Answer has not stored.
 * The mutex guards the map and the handover of the relay between Run and End, and each call's ctx
 * signal tells the coroutines that the call is over.
 */
#include "test/tools/sipua_harness/relay_mode.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/sdpnegotiator/negotiator.h"
#include "internal/sdpnegotiator/template.h"
#include "internal/services/database/localstorage/new_local_storage.h"
#include "internal/services/retranslator/retranslator.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/config/sidetables/side_tables.h"
#include "pkg/flatsdp/reader.h"
#include "pkg/flatsdp/writer.h"
#include "pkg/grpcclients/api_client.h"
#include "pkg/webrtc/connector/connector.h"
#include "test/tools/process/ports.h"
#include "tools/pkg/logger/writer.h"

namespace harness {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// "PCMA" gives "audio/PCMA"; a name outside the three listed, "opus" included, ends as audio/opus.
std::string AudioMime(const std::string& name) {
  if (name == "PCMU" || name == "PCMA" || name == "G722") return "audio/" + name;
  return "audio/opus";
}

// The key of a telephone event (RFC 4733 section 3.2).
std::string Key(const std::vector<std::uint8_t>& packet) {
  // The fixed RTP header takes 12 bytes and the event number is the first payload byte, so 13 is
  // the least that can hold one.
  if (packet.size() < 13) return "?";
  // The low four bits of the first byte count the CSRC entries, 4 bytes each: 0x80 puts the event
  // at 12, 0x82 at 20.
  const std::size_t at = 12 + 4 * (packet[0] & 0x0F);
  // The count can claim more than the packet holds: 13 bytes starting with 0x81 give 16, past the
  // end.
  if (at >= packet.size()) return "?";
  const int event = packet[at];
  if (event <= 9) return std::to_string(event);
  if (event == 10) return "*";
  if (event == 11) return "#";
  return "event-" + std::to_string(event);
}

}  // namespace

// The coroutines hold their Call by shared_ptr, so it outlives its removal from the map. They also
// use the members here, so the Impl must live until they finish.
struct RelayMode::Impl {
  // Answer fills ports, result and creds; Run adds conn first and relay later, so either can still
  // be null when End looks.
  struct Call {
    flatsdp::LocalPorts ports;
    sdpnegotiator::NegotiatingResult result;
    flatsdp::SIPTerminalCredentials creds;
    std::shared_ptr<webrtc::connector::webrtcConn> conn;
    std::shared_ptr<retranslator::Retranslator> relay;
    common::async::Signal ctx;
  };

  asio::any_io_executor executor;
  RelayOptions relayOptions;
  Print print;
  logger::Logger log;
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  config::Payloads payloads;
  // Stays empty until New has chosen the directory; the destructor removes nothing while it is
  // empty.
  std::filesystem::path storage;
  std::unique_ptr<database::DBService> db;
  std::unique_ptr<sdpnegotiator::SDPNegotiator> negotiator;
  std::unique_ptr<grpcclients::APIClient> api;
  std::shared_ptr<grpcclients::MediaController> mediaController;
  std::string wsUrl;
  // Guards calls, and also the relay pointer of a Call while Run sets it and End takes it.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Call>> calls;

  // Returns a shared copy, so the call stays valid after the lock is released even if End erases
  // it. An unknown id gives null.
  std::shared_ptr<Call> Find(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = calls.find(id);
    return it == calls.end() ? nullptr : it->second;
  }
  asio::awaitable<void> Run(std::shared_ptr<Call> call, std::string callID);
  asio::awaitable<void> ReadKeys(std::shared_ptr<Call> call);
  asio::awaitable<void> PlayPrompt(std::shared_ptr<Call> call);
};

RelayMode::RelayMode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayMode::~RelayMode() {
  // With an error_code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  if (!impl_->storage.empty()) std::filesystem::remove_all(impl_->storage, ignored);
}

common::Result<std::unique_ptr<RelayMode>> RelayMode::New(asio::any_io_executor executor, const std::string& spec,
                                                          const std::string& sides, RelayOptions options,
                                                          Print print) {
  const auto comma = spec.find(',');
  if (comma == std::string::npos) return common::Fail("--relay takes GRPC_PORT,SIGNALLING_URL");
  auto impl = std::make_unique<Impl>();
  impl->executor = executor;
  impl->relayOptions = options;
  impl->print = std::move(print);
  impl->log = logger::NewLoggerTo({std::make_shared<logger::FdWriter>(2)}, 0);
  const std::string grpc = "127.0.0.1:" + spec.substr(0, comma);
  impl->wsUrl = spec.substr(comma + 1);
  impl->cfg->SIP.HostInternalAddr = "127.0.0.1";
  impl->cfg->GRPC.Host = "127.0.0.1";
  impl->cfg->GRPC.Port = 1;
  auto payloads = config::InitPayloads(sides);
  if (!payloads) return std::unexpected(payloads.error());
  impl->payloads = *payloads;
  // The process id keeps harness processes that run at the same time out of each other's files.
  impl->storage = std::filesystem::temp_directory_path() / ("harness-storage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(impl->storage);
  // The paths have to be in cfg before NewLocalStorage is given it, and the negotiator in turn
  // needs the opened database.
  impl->cfg->Database.Settings = (impl->storage / "settings.yaml").string();
  impl->cfg->Database.Users = (impl->storage / "users.yaml").string();
  impl->cfg->Database.CallProfiles = (impl->storage / "call_profiles.yaml").string();
  impl->cfg->Database.Trunks = (impl->storage / "trunks.yaml").string();
  auto db = database::localstorage::NewLocalStorage(*impl->cfg, impl->log);
  if (!db) return std::unexpected(db.error());
  impl->db = std::move(*db);
  impl->negotiator = sdpnegotiator::NewSDPNegotiator(*impl->db, impl->log);
  grpcclients::ConnectionSettings settings;
  settings.addresses = {grpc};
  auto api = grpcclients::NewAPIClient(settings, "org-1", std::chrono::seconds(5));
  if (!api) return std::unexpected(api.error());
  impl->api = std::move(*api);
  auto mc = grpcclients::NewMediaController(settings, 5000, "org-1", impl->log);
  if (!mc) return std::unexpected(mc.error());
  impl->mediaController = std::move(*mc);
  // The constructor is private, so make_unique could not reach it.
  return std::unique_ptr<RelayMode>(new RelayMode(std::move(impl)));
}

common::Result<void> RelayMode::Answer(const sipua::session::SessionPtr& session, const sipstack::sip::Request& invite) {
  auto remote = flatsdp::Parse(invite.Body());
  if (!remote) {
    (void)session->Reject(400, "Bad Request");
    return std::unexpected(remote.error());
  }
  const auto local = sdpnegotiator::MakeSdpTemplate(impl_->payloads, 1920, {"g711u", "g711a", "opus", "g722"},
                                                    {"h264", "vp8"}, {"h264"});
  auto call = std::make_shared<Impl::Call>();
  call->result = impl_->negotiator->NegotiateSDP(*remote, local);
  // Audio is required and video is not: a call without InternalVideo goes on, and Run then leaves
  // the video part out.
  if (call->result.Error || !call->result.AnswerSdp || !call->result.InternalAudio) {
    (void)session->Reject(488, "Not Acceptable Here");
    return common::Fail(call->result.Error ? call->result.Error->Text() : "no audio agreed");
  }
  // The ports are chosen once and kept in the call, because the SDP answer announces them now and
  // Run hands the same ones to the relay later.
  auto& p = call->ports;
  for (int* port : {&p.AudioSIPIncomePort, &p.AudioSIPRTCPIncomePort, &p.VideoSIPIncomePort, &p.VideoSIPRTCPIncomePort,
                    &p.VideoSIPTranslatorPort, &p.VideoTranscoderPort, &p.ContentSIPIncomePort,
                    &p.ContentSIPRTCPTraffic, &p.ContentTranscoderFromKAMUPort, &p.ContentTranscoderFromSIPPort}) {
    *port = testproc::FreeUdpPort();
  }
  // A copy gets the address and ports; the SDP inside result stays as negotiated.
  auto answer = *call->result.AnswerSdp;
  flatsdp::EnrichSdpWithNetworkParams(p, "127.0.0.1", answer);
  auto text = flatsdp::Write(answer);
  if (!text) return std::unexpected(text.error());
  call->creds = flatsdp::NewSIPTerminalCredentials(*remote);
  {
    // The call is stored before the session is accepted, so a Start that follows the 200 at once
    // finds it.
    std::lock_guard lock(impl_->mu);
    impl_->calls[session->CallID()] = call;
  }
  impl_->print({{"answer", call->result.InternalAudio->Name}, {"dtmf_pt", call->result.DtmfPayloadType},
                {"video", call->result.InternalVideo ? call->result.InternalVideo->Name : ""}});
  // The session gets the SDP before it is told to accept.
  session->ProvideAnswer(*text);
  return session->Accept(200);
}

// Returns at once; the work goes on in Run. A Call-ID that was rejected or has already ended is
// ignored.
void RelayMode::Start(const std::string& callID) {
  auto call = impl_->Find(callID);
  if (!call) return;
  // The handler owns a copy of print, so an exception that leaves Run still becomes a relay_error
  // line.
  common::async::Spawn(impl_->executor, impl_->Run(call, callID),
                       {.name = "harness relay", .on_exception = [print = impl_->print](std::string_view what) {
                          print({{"relay_error", std::string(what)}});
                        }});
}

// Takes its arguments by value because the coroutine goes on after Start has returned. A failed
// step prints relay_error; the steps up to building the relay also end the coroutine.
asio::awaitable<void> RelayMode::Impl::Run(std::shared_ptr<Call> call, std::string callID) {
  webrtc::connector::Options options;
  options.peer.local_addresses = {"127.0.0.1"};
  call->conn = webrtc::connector::NewWebrtcConn(api.get(), log, options);
  webrtc::connector::ConnectionConfig config;
  config.UserID = "sip-user";
  config.Slug = "room";
  config.VideoCodec = "video/VP8";
  config.ContentCodec = "video/VP8";
  config.AudioCodec = AudioMime(call->result.InternalAudio->Name);
  config.TracksType = "rtp";
  config.TimeoutChecking = std::chrono::seconds(20);
  const webrtc::websocket::Config ws{wsUrl, 5, "3.1"};
  // The message handler captures these copies instead of this or the call.
  auto conn = call->conn;
  auto printer = print;
  auto exec = executor;
  auto on_message = [conn, config, ws, printer, exec](webrtc::model::BaseRequest message)
      -> asio::awaitable<common::Result<void>> {
    if (message.Method == "server:you_joined") {
      // Connecting runs in a coroutine of its own, so the handler returns without waiting for it.
      // Other messages are accepted and ignored.
      common::async::Spawn(exec, [conn, config, ws, printer]() -> asio::awaitable<void> {
        auto connected = co_await conn->ConnectWebRTC(config, ws);
        if (!connected) {
          printer({{"relay_error", connected.error().Text()}});
        } else {
          printer({{"relay", "webrtc_connected"}});
        }
      });
    }
    co_return common::Result<void>{};
  };
  auto session = co_await conn->ConnectWS(config, ws, on_message);
  if (!session) {
    print({{"relay_error", session.error().Text()}});
    co_return;
  }
  if (call->ctx.IsClosed()) {  // the call ended while the connector joined
    co_await conn->Disconnect();
    co_return;
  }
  retranslator::RetranslatorParams params;
  params.CallID = callID;
  params.EventID = std::make_shared<retranslator::AtomicText>(config.EventID);
  // The same shared text goes to StartVideo below.
  params.SignalingSessionID = std::make_shared<retranslator::AtomicText>(*session);
  params.IsCamEnabledSignal = std::make_shared<std::atomic<bool>>(false);
  params.IsReadyForPli = std::make_shared<std::atomic<bool>>(false);
  params.DTMFPayloadType = call->result.DtmfPayloadType;
  params.AudioParams = call->result.InternalAudio;
  params.VideoParams = call->result.InternalVideo;
  params.ContentParams = call->result.InternalContent;
  params.SipCreds = call->creds;
  params.ListenPorts = call->ports;
  params.WebRTC = conn;
  params.MediaController = mediaController;
  params.Config = cfg;
  params.Logger = log;
  params.Executor = executor;
  auto relay = retranslator::NewRetranslator(params);
  if (!relay) {
    print({{"relay_error", relay.error().Text()}});
    co_return;
  }
  {
    // Settles the race with End, which closes ctx and reads relay under this lock. If End came
    // first, Run sees ctx closed and closes the new relay itself; otherwise the relay is stored
    // here and End finds it.
    std::lock_guard lock(mu);
    if (call->ctx.IsClosed()) {
      (*relay)->CloseRetranslator();
      co_return;
    }
    call->relay = *relay;
  }
  call->relay->StartRetranslator(call->ctx);
  call->relay->StartAudio(call->ctx);
  // Runs only when video was agreed. Its result is dropped, so a video failure leaves the audio
  // running.
  if (params.VideoParams) (void)call->relay->StartVideo(call->ctx, params.SignalingSessionID);
  // ReadKeys and PlayPrompt use call->relay unchecked, so they may be spawned only after it is
  // set.
  if (relayOptions.readKeys) common::async::Spawn(executor, ReadKeys(call), {.name = "harness keys"});
  if (relayOptions.ivrAfterMs >= 0) common::async::Spawn(executor, PlayPrompt(call), {.name = "harness prompt"});
  print({{"relay", "built"}, {"event_id", config.EventID}});
  // Subscribing comes last, with the relay already started. A failure is printed and the relay
  // stays up until End.
  if (auto subscribed = conn->SubscribeToConference(config.EventID, *session, "2.0"); !subscribed) {
    print({{"relay_error", subscribed.error().Text()}});
  }
}

// Prints one line for each packet received, without merging repeats of the same key press. It ends
// when Receive yields nothing, as when the call's ctx closes.
asio::awaitable<void> RelayMode::Impl::ReadKeys(std::shared_ptr<Call> call) {
  auto keys = call->relay->ReadDTMF();
  for (;;) {
    auto packet = co_await keys.Receive(call->ctx);
    if (!packet) co_return;
    print({{"dtmf", Key(*packet)}});
  }
}

asio::awaitable<void> RelayMode::Impl::PlayPrompt(std::shared_ptr<Call> call) {
  // Polls every 10 ms until the peer is connected, so the delay after it counts from there. A
  // false SleepFor ends the prompt.
  while (!call->conn->IsConnected()) {
    if (!co_await common::async::SleepFor(std::chrono::milliseconds(10), call->ctx)) co_return;
  }
  if (!co_await common::async::SleepFor(std::chrono::milliseconds(relayOptions.ivrAfterMs), call->ctx)) co_return;
  const auto& audio = *call->result.InternalAudio;
  // One packet of silence per 20 ms in the call's codec (Opus: a 20 ms silence frame).
  std::vector<std::uint8_t> payload(160, audio.Name == "PCMA" ? 0xD5 : 0xFF);
  // The 160 bytes above are 20 ms of a codec at 8000 bytes a second; Opus needs only these three.
  if (audio.Name == "opus") payload = {0xF8, 0xFF, 0xFE};
  // RTP timestamp ticks in 20 ms: 8000 / 50 = 160, and 48000 / 50 = 960.
  const std::uint32_t step = static_cast<std::uint32_t>(audio.Clockrate / 50);
  // Checked before the switch, so without a local queue the conference audio is left as it is.
  auto queue = call->relay->AudioLocalChanel();
  if (!queue) co_return;
  call->relay->SwitchLocalAudioTraffic(false);
  // Fifty packets of 20 ms make one second. The sequence number is 0x10 followed by i, so it runs
  // from 0x1000 to 0x1031. The timestamp is big-endian: i = 2 with a step of 160 gives 320, bytes
  // 00 00 01 40.
  for (std::uint32_t i = 0; i < 50; ++i) {
    // Numbered from its own start, as a prompt is: the relay puts it on the endpoint's line.
    std::vector<std::uint8_t> packet = {0x80, audio.SipPayloadType, 0x10, static_cast<std::uint8_t>(i),
                                        static_cast<std::uint8_t>((step * i) >> 24),
                                        static_cast<std::uint8_t>((step * i) >> 16),
                                        static_cast<std::uint8_t>((step * i) >> 8), static_cast<std::uint8_t>(step * i),
                                        0x00, 0x00, 0x1E, 0x55};
    packet.insert(packet.end(), payload.begin(), payload.end());
    (void)queue->TrySend(std::move(packet));
    // Sends at the pace of real audio. A packet the queue did not take is not sent again.
    if (!co_await common::async::SleepFor(std::chrono::milliseconds(20), call->ctx)) co_return;
  }
  call->relay->SwitchLocalAudioTraffic(true);
  print({{"relay", "ivr_done"}});
}

// Erasing the entry first makes a second End for the same call return without doing anything.
void RelayMode::End(const std::string& callID) {
  std::shared_ptr<Impl::Call> call;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->calls.find(callID);
    if (it == impl_->calls.end()) return;
    call = it->second;
    impl_->calls.erase(it);
  }
  std::shared_ptr<retranslator::Retranslator> relay;
  {
    std::lock_guard lock(impl_->mu);
    call->ctx.Close();
    relay = call->relay;
  }
  // Null when the call ended before Run had stored a relay. Closing happens outside the lock.
  if (relay) relay->CloseRetranslator();
  // Null when Start never ran for this call. Disconnect is a coroutine, so it is spawned with its
  // own reference to conn, and "closed" is printed without waiting for it.
  if (call->conn) {
    common::async::Spawn(impl_->executor, [conn = call->conn]() -> asio::awaitable<void> { co_await conn->Disconnect(); },
                         {.name = "harness disconnect"});
  }
  impl_->print({{"relay", "closed"}});
}

}  // namespace harness
