#include "pkg/webrtc/peer/client.h"

#include <glib.h>

#include <algorithm>
#include <random>
#include <thread>

#include "pkg/common/async/timer.h"
#include "pkg/common/log_limiter.h"
#include "pkg/common/text/text.h"
#include "pkg/webrtc/peer/ice_thread.h"
#include "pkg/webrtc/peer/sample_packetizer.h"
#include "pkg/webrtc/peer/send_sequence.h"

namespace webrtc::peer {
namespace {

using common::text::Lower;
using common::text::Upper;

// The largest RTP packet a track sends: what the transport protects.
constexpr std::size_t kMaxRtpPacket = 1500;
// Sent video packets kept for the platform's NACKs: about five seconds of a 1 Mbit/s stream.
constexpr std::size_t kVideoHistory = 512;
// How often the received streams are reported (RFC 3550 section 6.2 leaves it to the profile;
// a second lets the sender see its losses while they matter).
constexpr guint kReportIntervalSeconds = 1;

const std::vector<std::string> kDataChannels = {"vad", "stats", "speed"};

// A codec the stack knows: its MIME type text and its offer.
struct Codec {
  std::string mime;  // "audio/PCMU"
  SdpCodec sdp;
};

const std::vector<Codec>& DefaultCodecs(std::string_view kind) {
  static const std::vector<Codec> audio = {
      {"audio/opus", {111, "OPUS", 48000, 2, ""}},
      {"audio/G722", {9, "G722", 8000, 0, ""}},
      {"audio/PCMU", {0, "PCMU", 8000, 0, ""}},
      {"audio/PCMA", {8, "PCMA", 8000, 0, ""}},
  };
  static const std::vector<Codec> video = {
      {"video/VP8", {96, "VP8", 90000, 0, ""}},
      {"video/VP9", {98, "VP9", 90000, 0, ""}},
      {"video/H264", {102, "H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1"}},
      {"video/h263+", {100, "H263-1998", 90000, 0, ""}},
  };
  return kind == "audio" ? audio : video;
}

const Codec* FindCodec(std::string_view kind, std::string_view mime) {
  for (const auto& c : DefaultCodecs(kind))
    if (Lower(c.mime) == Lower(mime)) return &c;
  return nullptr;
}

// The MIME type of a received stream in lower case; the SDP names H263+ "H263-1998".
std::string MimeOf(std::string_view kind, std::string_view encoding_name) {
  std::string name = Lower(encoding_name);
  if (name == "h263-1998") name = "h263+";
  return std::string(kind) + "/" + name;
}

uint32_t Read32(std::span<const uint8_t> p, std::size_t at) {
  return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}

void Write32(std::span<uint8_t> p, std::size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// Whether an RTP packet's CSRC list and header extension lie inside it, as SRTP requires.
bool HeaderFits(std::span<const uint8_t> p) {
  std::size_t header = 12 + 4 * std::size_t(p[0] & 0x0f);
  if (p.size() < header) return false;
  if ((p[0] & 0x10) == 0) return true;
  if (p.size() < header + 4) return false;
  header += 4 + 4 * std::size_t(p[header + 2] << 8 | p[header + 3]);
  return p.size() >= header;
}

std::string RandomToken(std::mt19937_64& random) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < 16; ++i) out.push_back(kChars[random() % (sizeof(kChars) - 1)]);
  return out;
}

}  // namespace

struct Client::Track {
  model::TrackType type;
  std::string mid;  // empty: no transceiver of its own
  std::string kind;
  bool video = false;
  std::string mime;
  bool rtp = true;  // pass-through RTP, else samples
  std::chrono::nanoseconds packet_duration{};
  int clock_rate = 0;
  int default_payload_type = 0;
  // The sender's part, on the tracks with a transceiver.
  uint32_t ssrc = 0;
  std::atomic<int> payload_type{-1};
  std::mutex write_mu;  // one packet at a time through `sequence`, `history` and SRTP
  SendSequence sequence;
  std::unique_ptr<SendHistory> history;  // video's, made with its first packet
  bool failed = false;                   // SRTP refused a packet: the track sends no more
  std::atomic<bool> refused_for_test{false};
  std::optional<uint8_t> fir_sequence;  // of the last FIR asked of it: a repeat asks nothing
  common::LogLimiter sequence_log;      // the packets it drops or renumbers
  std::atomic<Track*> carried{nullptr};  // the track the sender sends now
  // The sender this track is on, or none; changed under that sender's write lock.
  std::atomic<Track*> sender{nullptr};
  // A sample track's numbering, under its sender's write lock.
  uint16_t next_sequence = 0;
  uint32_t first_timestamp = 0;
  std::chrono::nanoseconds sent{};  // the durations of the samples sent
  // The RTP timestamp of the next sample: of the whole time sent, so that durations that are
  // no whole number of clock ticks do not drift.
  uint32_t NextTimestamp() const {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(sent);
    const auto rest = (sent - s).count();
    return first_timestamp + static_cast<uint32_t>(s.count() * clock_rate + rest * clock_rate / 1'000'000'000);
  }
  bool talkspurt = true;  // the next sample starts a stream on its sender: the RTP marker
};

// One received RTP source, the ICE thread's.
struct Client::Received {
  bool audio;
  std::string mime;
  ReceiveStatistics stats;
};

Client::Client(logger::Logger log, std::shared_ptr<std::atomic<bool>> connected)
    : log_(std::move(log)), connected_(std::move(connected)) {
  report_.Reports.reserve(kMaxReceived);  // a report takes no memory of its own
}

Client::~Client() {
  Stop();
}

common::Result<Client::Built> Client::NewClient(const std::string& video_codec, const std::string& content_codec,
                                                const std::string& audio_codec, const std::string& tracks_type,
                                                int ice_transport_policy,
                                                const std::vector<model::TurnServer>& ice_servers, logger::Logger log,
                                                std::shared_ptr<std::atomic<bool>> connected, const Options& options) {
  auto client = std::shared_ptr<Client>(new Client(std::move(log), std::move(connected)));
  auto offer = client->Build(video_codec, content_codec, audio_codec, tracks_type, ice_transport_policy, ice_servers,
                             options);
  if (!offer) {
    client->Stop();
    return std::unexpected(offer.error());
  }
  return Built{client, *offer};
}

common::Result<std::string> Client::Build(const std::string& video_codec, const std::string& content_codec,
                                          const std::string& audio_codec, const std::string& tracks_type,
                                          int ice_transport_policy, const std::vector<model::TurnServer>& ice_servers,
                                          const Options& options) {
  MakeTracks(video_codec, content_codec, audio_codec, tracks_type);
  for (const auto& [type, t] : tracks_) {
    if (!FindCodec(t->kind, t->mime)) {
      log_.Errorf("unknown codec %s of track %s", t->mime, type);
      return common::Fail("unknown codec " + t->mime + " of track " + type);
    }
  }
  TransportOptions transport;
  transport.local_addresses = options.local_addresses;
  transport.relay_only = ice_transport_policy == 1;
  transport.data_channels = kDataChannels;
  for (const auto& server : ice_servers) {
    auto servers = IceServersOf(server.Urls, server.User, server.Credential, log_);
    transport.servers.insert(transport.servers.end(), servers.begin(), servers.end());
  }
  auto made = Transport::New(log_, transport, this);
  if (!made) {
    log_.Errorf("the peer's transport cannot be made: %s", made.error().Text());
    return std::unexpected(made.error());
  }
  transport_ = std::move(*made);
  const std::string sdp = MakeOffer(audio_codec);
  {
    std::lock_guard lock(mu_);
    local_sdp_ = sdp;
  }
  log_.Info("NewClient init ok");
  auto compressed = model::CompressSessionDescription({"offer", sdp});
  if (!compressed) log_.Errorf("offer compression error %v", compressed.error());
  return compressed;
}

// The local tracks: the four that have a transceiver, each on its own sender, and the voice
// message's, always of samples, on none.
void Client::MakeTracks(const std::string& video_codec, const std::string& content_codec,
                        const std::string& audio_codec, const std::string& tracks_type) {
  using std::chrono::milliseconds;
  struct Want {
    model::TrackType type;
    std::string mid;
    std::string kind;
    std::string mime;
    milliseconds packet_duration;
  };
  const std::vector<Want> wanted = {
      {model::kAudioMain, "1", "audio", audio_codec, milliseconds(20)},
      {model::kAudioContent, "2", "audio", audio_codec, milliseconds(20)},
      {model::kVideoMain, "3", "video", video_codec, milliseconds(1000)},
      {model::kVideoContent, "4", "video", content_codec, milliseconds(1000)},
      {model::kAudioVoiceMessage, "", "audio", audio_codec, milliseconds(20)},
  };
  std::random_device random;
  std::mt19937_64 tokens(random());
  cname_ = RandomToken(tokens);
  for (const auto& w : wanted) {
    auto t = std::make_unique<Track>();
    t->type = w.type;
    t->mid = w.mid;
    t->kind = w.kind;
    t->video = w.kind == "video";
    t->mime = w.mime;
    t->rtp = !w.mid.empty() && tracks_type != "sample";
    t->packet_duration = w.packet_duration;
    if (const Codec* codec = FindCodec(w.kind, w.mime)) {
      t->clock_rate = codec->sdp.clock_rate;
      t->default_payload_type = codec->sdp.payload_type;
    }
    t->ssrc = random() | 1u;
    t->next_sequence = static_cast<uint16_t>(random());
    t->first_timestamp = random();
    if (!w.mid.empty()) {
      t->carried = t.get();
      t->sender = t.get();
    }
    tracks_.emplace(w.type, std::move(t));
  }
}

// The sections in the order of the offer's list, each with its mid: a receive-only one where
// no local track is, else one sending that track. Audio offers only the call's codec; a
// sending video section only its track's, the one its packets carry; the receiving video
// section the default video codecs. The data channels' section comes last.
std::string Client::MakeOffer(const std::string& audio_codec) {
  std::vector<OfferSection> sections;
  for (const auto& record : transceivers_) {
    const bool audio = record.Ctype == "Audio" || record.Ctype == "AudioScreenSharing";
    OfferSection s;
    s.mid = record.TransceiverID;
    s.kind = audio ? "audio" : "video";
    auto track = tracks_.find(record.TrackType);
    s.direction = track == tracks_.end() ? "recvonly" : "sendonly";
    const Codec* only = audio ? FindCodec("audio", audio_codec)
                              : track != tracks_.end() ? FindCodec("video", track->second->mime) : nullptr;
    if (only) {
      s.codecs.push_back(only->sdp);
    } else {
      for (const auto& c : DefaultCodecs(s.kind)) s.codecs.push_back(c.sdp);
    }
    if (track != tracks_.end()) s.ssrc = track->second->ssrc;
    sections.push_back(std::move(s));
  }
  sections.push_back({std::to_string(transceivers_.size()), "application", "", {}});
  std::random_device random;
  const uint64_t session_id = (uint64_t{random()} << 31 | random()) & 0x7fff'ffff'ffff'ffffull;
  return WriteOffer(transport_->Local(), sections, cname_, session_id);
}

// The payload type the answer gives each sending track's codec; the received sections'
// payload types, SSRCs and codecs.
void Client::ApplyAnswer(const Answer& answer) {
  const auto section_of = [&](const std::string& mid) -> const AnswerSection* {
    for (std::size_t i = 0; i < answer.sections.size(); ++i) {
      const auto& s = answer.sections[i];
      if (s.mid == mid || (s.mid.empty() && std::to_string(i) == mid)) return s.rejected ? nullptr : &s;
    }
    return nullptr;
  };
  std::map<std::string, int> negotiated;
  for (auto& [type, t] : tracks_) {
    const AnswerSection* s = t->mid.empty() ? nullptr : section_of(t->mid);
    const Codec* codec = FindCodec(t->kind, t->mime);
    if (!s || !codec) continue;
    for (int pt : s->payload_types) {
      auto name = s->encoding_names.find(pt);
      if (name == s->encoding_names.end() || name->second != Upper(codec->sdp.encoding_name)) continue;
      t->payload_type = pt;
      negotiated[t->mid] = pt;
      break;
    }
  }
  const auto received = [&](const std::string& mid, std::string_view kind, std::vector<int>& types,
                            std::vector<uint32_t>& ssrcs) {
    const AnswerSection* s = section_of(mid);
    if (!s) return;
    types = s->payload_types;
    ssrcs = s->ssrcs;
    for (int pt : s->payload_types) {
      auto name = s->encoding_names.find(pt);
      if (name == s->encoding_names.end()) continue;
      for (const auto& c : DefaultCodecs(kind))
        if (Upper(c.sdp.encoding_name) == name->second) kinds_.clock_rates[pt] = c.sdp.clock_rate;
      if (kind == "video") kinds_.video_mimes[pt] = MimeOf(kind, name->second);
    }
  };
  received("0", "audio", kinds_.audio_types, kinds_.audio_ssrcs);
  received("5", "video", kinds_.video_types, kinds_.video_ssrcs);
  std::lock_guard lock(mu_);
  negotiated_pt_ = std::move(negotiated);
  if (!kinds_.video_ssrcs.empty()) answer_content_ssrc_ = kinds_.video_ssrcs.front();
}

boost::asio::awaitable<common::Result<void>> Client::SetRemoteSDP(std::string compressed,
                                                                 std::chrono::steady_clock::duration timeout) {
  auto answer = model::DecompressSessionDescription(compressed);
  if (!answer) co_return std::unexpected(answer.error());
  if (!transport_) co_return common::Fail("PeerConnection is nil");
  auto read = ReadAnswer(answer->SDP);
  if (!read) co_return std::unexpected(read.error().Wrap("SetRemoteDescription"));
  if (answered_.exchange(true)) co_return common::Fail("SetRemoteDescription: the answer was applied already");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ApplyAnswer(*read);
  if (auto started = transport_->Start(read->transport); !started)
    co_return std::unexpected(started.error().Wrap("SetRemoteDescription"));
  StartReports();
  // Wait for ICE: connected, or the peer stopped, or the deadline first. The wait completes
  // on this task's executor: a handler without one would start asio's system thread pool,
  // whose threads outlive every peer.
  common::async::Signal settled = settled_;
  (void)co_await common::async::SleepFor(deadline - std::chrono::steady_clock::now(), settled);
  if (ice_connected_.IsClosed()) co_return common::Result<void>{};
  co_return common::Fail("checkingTimeoutErr");
}

void Client::OnIceConnected() {
  log_.Info("OnICEConnectionStateChange: connected");
  if (connected_) connected_->store(true);
  ice_connected_.Close();
  settled_.Close();
}

void Client::OnFailed(const std::string& reason) {
  log_.Infof("OnICEConnectionStateChange: failed (%s)", reason);
  StopInBackground();
}

// This runs on the ICE thread, which the transport's stop waits for.
void Client::StopInBackground() {
  stopped_.Close();  // writers and queues see the stop at once
  settled_.Close();
  std::weak_ptr<Client> weak = weak_from_this();
  std::thread([weak] {
    if (auto self = weak.lock()) self->Stop();
  }).detach();
}

void Client::SetAudioReceiver(std::shared_ptr<PacketReceiver> receiver) {
  if (stopped_.IsClosed()) return;
  audio_receiver_.store(std::move(receiver), std::memory_order_release);
}

void Client::SetVideoContentReceiver(std::shared_ptr<PacketReceiver> receiver) {
  if (stopped_.IsClosed()) return;
  video_content_receiver_.store(std::move(receiver), std::memory_order_release);
}

std::shared_ptr<PacketReceiver> Client::AudioReceiver() const { return audio_receiver_.load(); }
std::shared_ptr<PacketReceiver> Client::VideoContentReceiver() const { return video_content_receiver_.load(); }

// The received source of a packet: a known SSRC, else a new one told apart by the answer's
// SSRCs or payload types; none for a packet of neither received section.
Client::Received* Client::ReceivedOf(uint32_t ssrc, uint8_t payload_type) {
  for (auto& r : received_)
    if (r && r->stats.SSRC() == ssrc) return r.get();
  const auto has = [](const auto& list, auto v) { return std::find(list.begin(), list.end(), v) != list.end(); };
  bool audio;
  if (has(kinds_.audio_ssrcs, ssrc)) audio = true;
  else if (has(kinds_.video_ssrcs, ssrc)) audio = false;
  else if (has(kinds_.audio_types, int(payload_type))) audio = true;
  else if (has(kinds_.video_types, int(payload_type))) audio = false;
  else return nullptr;
  // A new source takes a free slot, or the one after the last taken.
  auto free = std::find(received_.begin(), received_.end(), nullptr);
  if (free == received_.end()) free = received_.begin() + (received_count_ % kMaxReceived);
  ++received_count_;
  auto rate = kinds_.clock_rates.find(payload_type);
  const uint32_t clock_rate = rate != kinds_.clock_rates.end() ? rate->second : audio ? 8000 : 90000;
  std::string mime;
  if (auto m = kinds_.video_mimes.find(payload_type); !audio && m != kinds_.video_mimes.end()) mime = m->second;
  *free = std::make_unique<Received>(Received{audio, std::move(mime), ReceiveStatistics(ssrc, clock_rate)});
  return free->get();
}

void Client::OnRtp(std::span<uint8_t> packet) {
  if (packet.size() < 12 || stopped_.IsClosed()) return;
  const uint32_t ssrc = Read32(packet, 8);
  Received* r = ReceivedOf(ssrc, packet[1] & 0x7f);
  if (!r) return;
  r->stats.OnPacket(static_cast<uint16_t>(packet[2] << 8 | packet[3]), Read32(packet, 4),
                    std::chrono::steady_clock::now());
  if (r->audio) {
    if (auto receiver = audio_receiver_.load(std::memory_order_acquire)) receiver->OnPacket(packet);
    return;
  }
  if (!content_mime_known_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    if (video_content_mime_type_.empty()) {
      video_content_mime_type_ = r->mime;
      video_content_ssrc_ = ssrc;
    }
    content_mime_known_.store(true, std::memory_order_release);
  }
  if (auto receiver = video_content_receiver_.load(std::memory_order_acquire)) receiver->OnPacket(packet);
}

// The sender reports are read here; a datagram that asks something of our senders (a NACK, a
// PLI, a FIR) is decoded whole. The reports alone, the usual datagram, take no memory.
void Client::OnRtcp(std::span<uint8_t> datagram) {
  if (stopped_.IsClosed()) return;
  bool asks = false;
  for (std::size_t at = 0; at + 4 <= datagram.size();) {
    const uint8_t first = datagram[at];
    const uint8_t type = datagram[at + 1];
    const std::size_t length = (std::size_t(datagram[at + 2] << 8 | datagram[at + 3]) + 1) * 4;
    if ((first >> 6) != 2 || at + length > datagram.size()) break;
    const uint8_t format = first & 0x1f;
    if (type == 200 && length >= 28) {  // SR: SSRC, NTP time
      const uint32_t ssrc = Read32(datagram, at + 4);
      const uint64_t ntp = uint64_t{Read32(datagram, at + 8)} << 32 | Read32(datagram, at + 12);
      for (auto& r : received_)
        if (r && r->stats.SSRC() == ssrc) r->stats.OnSenderReport(ntp, std::chrono::steady_clock::now());
    }
    if ((type == 205 && format == 1) || (type == 206 && (format == 1 || format == 4))) asks = true;
    at += length;
  }
  if (asks) OnFeedback(datagram);
}

void Client::OnFeedback(std::span<const uint8_t> datagram) {
  auto feedback = ParseFeedback(datagram);
  if (!feedback) {
    log_.Debugf("RTCP feedback dropped: %s", feedback.error().Text());
    return;
  }
  for (const auto& request : feedback->key_frames) {
    Track* sender = SenderOf(request.media_ssrc);
    if (!sender) continue;
    if (request.full_intra) {
      std::lock_guard lock(sender->write_mu);
      if (std::exchange(sender->fir_sequence, request.fir_sequence) == request.fir_sequence) continue;
    }
    OnPLI(*sender);
  }
  for (const auto& nack : feedback->nacks) {
    Track* sender = SenderOf(nack.MediaSSRC);
    if (!sender) continue;
    std::lock_guard lock(sender->write_mu);
    if (!sender->history || sender->failed) continue;
    sender->history->Resend(nack.Nacks, [&](std::span<const uint8_t> packet) { (void)transport_->SendRtp(packet); });
  }
}

Client::Track* Client::SenderOf(uint32_t ssrc) {
  for (auto& [type, t] : tracks_)
    if (!t->mid.empty() && t->ssrc == ssrc) return t.get();
  return nullptr;
}

// A picture loss request for a sender goes to the queue as RTCP PSFB FMT 1 (RFC 4585 section
// 6.3.1), named after the track the sender carries now (a replacement changes it).
void Client::OnPLI(Track& sender) {
  const uint32_t ssrc = sender.ssrc;
  PLIReq request{sender.carried.load()->type,
                 {0x81, 206, 0, 2, 0, 0, 0, 0, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                  static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)}};
  while (!pli_chan_.TrySend(request)) {
    if (!pli_chan_.TryReceive()) break;  // full: the oldest goes
  }
}

// The receiver reports run on the ICE thread, every peer's on a timer of its own.
void Client::StartReports() {
  IceThread::Shared().Run([this] {
    if (report_timer_ || stopped_.IsClosed()) return;
    report_timer_ = g_timeout_source_new_seconds(kReportIntervalSeconds);
    g_source_set_callback(
        report_timer_,
        +[](gpointer self) -> gboolean {
          static_cast<Client*>(self)->SendReceiverReport();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(report_timer_, IceThread::Shared().Context());
  });
}

// RR and CNAME of our first audio sender, one report block per received source.
void Client::SendReceiverReport() {
  if (stopped_.IsClosed() || !transport_->Secure()) return;
  const auto now = std::chrono::steady_clock::now();
  report_.SSRC = tracks_.at(model::kAudioMain)->ssrc;
  report_.Reports.clear();
  for (auto& r : received_)
    if (r && r->stats.Received() && report_.Reports.size() < RtcpCompound::kMaxReportBlocks)
      report_.Reports.push_back(r->stats.Report(now));
  if (report_.Reports.empty()) return;
  std::array<uint8_t, 1024> buffer;
  RtcpCompound compound(buffer);
  if (!compound.AddReceiverReport(report_) || !compound.AddCName(report_.SSRC, cname_)) return;
  (void)transport_->SendRtcp(compound.Bytes());
}

common::Result<Client::Track*> Client::WritableTrack(const model::TrackType& type, bool rtp) {
  auto it = tracks_.find(type);
  if (it == tracks_.end()) return common::Fail("trackNotFound");
  Track& t = *it->second;
  if (t.rtp != rtp) return common::Fail("trackTypeIncorrect");
  if (stopped_.IsClosed()) return common::Fail("peer stopped");
  return &t;
}

common::Result<void> Client::WriteBytes(std::span<const uint8_t> packet, const model::TrackType& type) {
  auto t = WritableTrack(type, true);
  if (!t) return std::unexpected(t.error());
  if (packet.size() < 12 || (packet[0] >> 6) != 2 || !HeaderFits(packet)) return common::Fail("not an RTP packet");
  if (packet.size() > kMaxRtpPacket) return common::Fail("an RTP packet larger than " + std::to_string(kMaxRtpPacket) + " bytes");
  Track* sender = (*t)->sender.load();
  if (!sender) return {};
  std::lock_guard lock(sender->write_mu);
  return SendLocked(*sender, **t, packet);
}

common::Result<void> Client::WriteRTP(const sipua::media::rtp::Packet& packet, const model::TrackType& type) {
  auto bytes = sipua::media::rtp::Marshal(packet);
  if (!bytes) return std::unexpected(bytes.error());
  return WriteBytes(*bytes, type);
}

common::Result<void> Client::WriteSample(std::span<const uint8_t> sample, const model::TrackType& type,
                                         std::chrono::nanoseconds duration, uint32_t /*packet_timestamp*/) {
  auto found = WritableTrack(type, false);
  if (!found) return std::unexpected(found.error());
  Track& t = **found;
  Track* sender = t.sender.load();
  if (!sender) return {};
  auto payloads = PacketizeSample(t.mime, sample);
  if (!payloads) return std::unexpected(payloads.error());
  if (duration.count() == 0) duration = t.packet_duration;
  std::lock_guard lock(sender->write_mu);
  const int negotiated = sender->payload_type.load();
  sipua::media::rtp::Packet packet;
  packet.PayloadType = static_cast<uint8_t>(negotiated >= 0 ? negotiated : t.default_payload_type);
  packet.Timestamp = t.NextTimestamp();
  packet.SSRC = sender->ssrc;
  for (size_t i = 0; i < payloads->size(); ++i) {
    const bool last = i + 1 == payloads->size();
    // Video marks a frame's last packet, audio the first of a talkspurt (RFC 3551 section 4.1).
    packet.Marker = t.video ? last : std::exchange(t.talkspurt, false);
    packet.SequenceNumber = t.next_sequence++;
    packet.Payload = (*payloads)[i];
    auto bytes = sipua::media::rtp::Marshal(packet);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto sent = SendLocked(*sender, t, *bytes); !sent) return sent;
  }
  t.sent += duration;
  return {};
}

// Only a track of mid "1"'s own kind that no other sender carries can go there: audioMain
// itself, or the voice message's.
common::Result<void> Client::ReplaceAudioTrack(const model::TrackType& type) {
  auto fail = [this](const std::string& why) -> common::Result<void> {
    log_.Errorf("ReplaceAudioTrack error %s", why);
    return common::Fail(why);
  };
  Track* sender = nullptr;
  for (const auto& record : transceivers_) {
    if (record.TrackType != model::kAudioMain) continue;
    for (const auto& [name, t] : tracks_)
      if (t->mid == record.TransceiverID) sender = t.get();
  }
  auto it = tracks_.find(type);
  if (!sender || it == tracks_.end()) return fail("trackNotFound");
  Track& next = *it->second;
  if (next.kind != sender->kind || (!next.mid.empty() && &next != sender))
    return fail("track " + type + " cannot replace the track of mid " + sender->mid);
  std::lock_guard lock(sender->write_mu);
  Track* previous = sender->carried.exchange(&next);
  if (previous == &next) return {};
  previous->sender = nullptr;
  next.sender = sender;
  next.talkspurt = true;
  // The new track's numbers go on from the last one sent: SRTP refuses a step back.
  sender->sequence.Restart();
  return {};
}

// `track`'s packet, stamped with the sender's negotiated payload type and SSRC, through the
// sender's sequence, kept for NACKs (video), protected and sent; dropped when another track
// took the sender meanwhile. SRTP refusing it stops the sender for good: the owner learns why.
common::Result<void> Client::SendLocked(Track& t, const Track& track, std::span<const uint8_t> packet) {
  if (t.carried.load() != &track || t.failed) return {};
  const int pt = t.payload_type.load();
  const auto seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
  const SendSequence::Out out = t.sequence.Next(seq);
  switch (out.verdict) {
    case SendSequence::Verdict::kRepeated:
      LogSequence(t, "repeated", "dropped an RTP packet of track %s: sequence number %d was sent already", seq);
      return {};
    case SendSequence::Verdict::kLate:
      LogSequence(t, "late", "dropped an RTP packet of track %s: sequence number %d is too late to send", seq);
      return {};
    case SendSequence::Verdict::kRebased:
      LogSequence(t, "rebased", "track %s: the stream restarted at sequence number %d; its numbering goes on", seq);
      break;
    case SendSequence::Verdict::kSend:
      break;
  }
  std::array<uint8_t, kMaxRtpPacket> buffer;
  std::span<uint8_t> stamped(buffer.data(), packet.size());
  std::copy(packet.begin(), packet.end(), stamped.begin());
  if (pt >= 0) stamped[1] = static_cast<uint8_t>((stamped[1] & 0x80) | pt);
  stamped[2] = static_cast<uint8_t>(out.seq >> 8);
  stamped[3] = static_cast<uint8_t>(out.seq);
  Write32(stamped, 8, t.ssrc);
  if (t.video) {
    if (!t.history) t.history = std::make_unique<SendHistory>(t.ssrc, kVideoHistory);
    t.history->Add(stamped);
  }
  auto sent = t.refused_for_test.load(std::memory_order_relaxed) ? common::Fail("SRTP protect: refused")
                                                                 : transport_->SendRtp(stamped);
  if (sent || stopped_.IsClosed()) return {};
  t.failed = true;
  const std::string reason = "the " + t.type + " track stopped: " + sent.error().Text();
  log_.Errorf("%s; the call ends", reason);
  (void)failures_.TrySend(reason);
  return {};
}

// At most one line a second per track and reason, with the count held back.
void Client::LogSequence(Track& t, std::string_view reason, const char* format, uint16_t seq) {
  uint64_t suppressed = 0;
  if (!t.sequence_log.Allow(reason, suppressed)) return;
  const std::string line = logger::Sprintf(format, t.type, seq);
  if (suppressed > 0) {
    log_.Warnw(line, "suppressed", suppressed);
  } else {
    log_.Warn(line);
  }
}

void Client::FailSendStream(const std::string& mid) {
  for (auto& [type, t] : tracks_)
    if (t->mid == mid) t->refused_for_test = true;
}

// RR, CNAME and PLI (RFC 4585 section 6.3.1) to the presentation's sender: the SSRC its
// packets came with, else the one the answer announced.
common::Result<void> Client::WritePLIContent() {
  uint32_t ssrc;
  {
    std::lock_guard lock(mu_);
    ssrc = video_content_ssrc_ ? video_content_ssrc_ : answer_content_ssrc_;
  }
  if (stopped_.IsClosed() || !transport_) return common::Fail("peer stopped");
  if (!ssrc) {
    log_.Error("WritePLIContent error: no presentation stream");
    return common::Fail("no presentation stream to send a picture loss indication for");
  }
  const uint32_t ours = tracks_.at(model::kAudioMain)->ssrc;
  std::array<uint8_t, 256> buffer;
  RtcpCompound compound(buffer);
  rtcp::ReceiverReport report{ours, {}, {}};
  if (auto built = compound.AddReceiverReport(report); !built) return built;
  if (auto built = compound.AddCName(ours, cname_); !built) return built;
  if (auto built = compound.AddPictureLoss(ours, ssrc); !built) return built;
  if (auto sent = transport_->SendRtcp(compound.Bytes()); !sent) return sent;
  log_.Infof("[%d] pli ok", ssrc);
  return {};
}

std::string Client::VideoContentMimeType() const {
  std::lock_guard lock(mu_);
  return video_content_mime_type_;
}

void Client::ResetVideoContentMimeType() {
  std::lock_guard lock(mu_);
  video_content_mime_type_.clear();
  content_mime_known_.store(false, std::memory_order_release);
}

common::Result<void> Client::Stop() {
  std::call_once(stop_once_, [this] {
    stopped_.Close();
    settled_.Close();
    if (!transport_) return;
    IceThread::Shared().Run([this] {
      if (!report_timer_) return;
      g_source_destroy(report_timer_);
      g_source_unref(std::exchange(report_timer_, nullptr));
    });
    transport_->Stop();
    // No listener call comes any more: the receivers are no longer the peer's to call.
    audio_receiver_.store(nullptr);
    video_content_receiver_.store(nullptr);
  });
  return {};
}

std::string Client::LocalSDP() const {
  std::lock_guard lock(mu_);
  return local_sdp_;
}

std::map<std::string, int> Client::NegotiatedPayloadTypes() const {
  std::lock_guard lock(mu_);
  return negotiated_pt_;
}

}  // namespace webrtc::peer
