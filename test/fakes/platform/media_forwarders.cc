/*
 * Answers the fake media controller's requests to add and remove outputs with real UDP sockets,
 * and moves RTP through them. Make opens one socket per output and lists it in outputs_. From
 * there a transcoder output loops in Forward, recording, stamping and sending on what arrives,
 * while a translator output loops in Play if a clip was set before it was made. Both loops run on
 * one thread that drives io_, so sockets and timers in use are touched by handlers posted there.
 * The mutex mu_ guards outputs_, clip_, the removed flags and the received packets, and changed_
 * wakes the waiting calls. Packets a test sends itself go out through sender_ under its own mutex.
 */
#include "test/fakes/platform/media_forwarders.h"
#include "test/fakes/listen_host.h"
#include "test/fakes/platform/media_check.h"

#include <pthread.h>

#include <array>
#include <fstream>
#include <iterator>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace fakes::platform {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// An empty file gives an empty list, not nullopt.
std::optional<std::vector<std::vector<std::uint8_t>>> ReadFramedRtp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < 2) return std::nullopt;
    // Big-endian length: bytes 00 AC announce 172 bytes, a 12-byte header and 160 of payload.
    const std::size_t length = bytes[at] << 8 | bytes[at + 1];
    at += 2;
    // The 12-byte minimum lets Clip and Play read and write sequence and timestamp fields without
    // checking sizes again.
    if (length < 12 || bytes.size() - at < length) return std::nullopt;
    packets.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return packets;
}

// A clip as it is played: each packet's offset from the clip's start, and how far one play
// moves the sequence numbers, the timestamps and the time.
struct MediaForwarders::Clip {
  static constexpr std::uint32_t kClockRate = 90000;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::chrono::microseconds> offsets;
  std::uint16_t sequence_step = 0;
  std::uint32_t timestamp_step = 0;
  std::chrono::microseconds length{0};

  // Needs at least one packet, which PlayToTranslators ensures. Four packets stamped 0, 0, 3000
  // and 6000 make three frames with offsets 0, 0, 33333 and 66666 microseconds. The mean interval
  // is 3000, so timestamp_step is 9000, length 100 ms and sequence_step 4.
  explicit Clip(std::vector<std::vector<std::uint8_t>> clip) : packets(std::move(clip)) {
    const std::uint32_t first = TimestampOf(packets.front());
    std::uint32_t last = 0, frames = 0;
    for (const auto& p : packets) {
      // Unsigned subtraction carries over a timestamp wrap: from 0xFFFFF448 to 0 is 3000 ticks.
      const std::uint32_t since = TimestampOf(p) - first;
      if (frames == 0 || since != last) ++frames;  // a frame's packets share its timestamp
      offsets.emplace_back(std::uint64_t{since} * 1000000 / kClockRate);
      last = since;
    }
    // The next play starts one frame after the last: the clip's mean frame interval.
    timestamp_step = last + (frames > 1 ? last / (frames - 1) : kClockRate / 30);
    sequence_step = static_cast<std::uint16_t>(packets.size());
    length = std::chrono::microseconds(std::uint64_t{timestamp_step} * 1000000 / kClockRate);
  }
};

// One output's socket and state, held by shared_ptr so that pending handlers keep it alive. Once
// the loops start, the timer, played, started, buffer and from belong to the io_ thread.
struct MediaForwarders::Live {
  explicit Live(asio::io_context& io) : socket(io), timer(io) {}
  Output output;
  udp::socket socket;
  asio::steady_timer timer;                       // the clip's next packet (translator outputs)
  std::size_t played = 0;                         // packets of the clip sent, over every play
  std::chrono::steady_clock::time_point started;  // the first play's start
  std::array<std::uint8_t, 2048> buffer{};
  udp::endpoint from;
  std::vector<std::vector<std::uint8_t>> received;  // under the forwarders' lock
};

// Port 0 lets the system choose the sending port. work_ keeps io_.run() from returning while there
// is no output to wait on.
MediaForwarders::MediaForwarders(FakeMediaController& mc) : work_(io_.get_executor()), sender_(sender_io_) {
  sender_.open(udp::v4());
  sender_.bind(udp::endpoint(asio::ip::make_address(ListenHost()), 0));
  thread_ = std::thread([this] {
    // Linux allows 15 characters in a thread name, and this one uses them all; a longer one would
    // be refused.
    pthread_setname_np(pthread_self(), "fake-forwarders");
    io_.run();
  });
  mc.On<transcoder_server::AddVideoOutputRequest, transcoder_server::AddVideoOutputResponse>(
      "AddVideoOutputTransServer", [this](const auto& req, auto* resp) {
        Output output;
        output.id = req.id();
        output.eventID = req.eventid();
        output.transcoder = true;
        boost::system::error_code ec;
        output.target = udp::endpoint(asio::ip::make_address(req.targetaddress().ip(), ec),
                                      static_cast<unsigned short>(req.targetaddress().port()));
        if (ec) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "target address: " + ec.message());
        output.payloadType = req.outpayload();
        output.ssrc = static_cast<std::uint32_t>(req.outssrc());
        auto live = Make(output, true);
        resp->set_id(req.id());
        resp->mutable_inputaddress()->set_ip(ListenHost());
        // Make has already bound the socket, so the port in the answer is the one the system
        // chose.
        resp->mutable_inputaddress()->set_port(live->output.input.port());
        return grpc::Status::OK;
      });
  mc.On<siptranslator::AddOutputRequest, google::protobuf::Empty>(
      "AddOutputSipTranslator", [this](const auto& req, auto*) {
        Output output;
        output.id = req.output().id();
        output.eventID = req.eventid();
        const std::string& addr = req.output().videoaddr();
        const auto colon = addr.rfind(':');
        boost::system::error_code ec;
        if (colon == std::string::npos) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "video address " + addr);
        output.target = udp::endpoint(asio::ip::make_address(addr.substr(0, colon), ec),
                                      static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
        if (ec) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "video address: " + ec.message());
        output.payloadType = req.output().videopayload();
        // The low bits count the outputs made so far, removed ones included: after two outputs
        // this gives 0x5EED0002. Outputs() takes mu_ itself, so it must not be called with the
        // lock held.
        output.ssrc = 0x5EED0000u | static_cast<std::uint32_t>(Outputs().size());
        auto live = Make(output, false);
        // The output keeps the clip it starts with; a later PlayToTranslators replaces only the
        // pointer for new outputs.
        std::shared_ptr<const Clip> clip;
        {
          std::lock_guard lock(mu_);
          clip = clip_;
        }
        if (clip) {
          asio::post(io_, [this, live, clip] {
            live->started = std::chrono::steady_clock::now();
            Play(live, clip);
          });
        }
        return grpc::Status::OK;
      });
  // Marks the output but leaves it in outputs_, so Find and Received still answer for it. Closing
  // on the io_ thread makes a pending receive fail, which ends Forward, and cancelling the timer
  // ends Play. An unknown id changes nothing and the request still gets OK.
  auto remove = [this](const std::string& id) {
    std::lock_guard lock(mu_);
    for (auto& live : outputs_) {
      if (live->output.id != id || live->output.removed) continue;
      live->output.removed = true;
      asio::post(io_, [live] {
        boost::system::error_code ignored;
        live->socket.close(ignored);
        live->timer.cancel();
      });
    }
    changed_.notify_all();
  };
  mc.On<transcoder_server::RemoveOutputRequest, transcoder_server::RemoveOutputResponse>(
      "RemoveOutputTransServer", [remove](const auto& req, auto*) {
        remove(req.id());
        return grpc::Status::OK;
      });
  mc.On<siptranslator::RemoveOutputRequest, google::protobuf::Empty>("RemoveOutputSipTranslator",
                                                                     [remove](const auto& req, auto*) {
                                                                       remove(req.outputid());
                                                                       return grpc::Status::OK;
                                                                     });
}

MediaForwarders::~MediaForwarders() {
  {
    std::lock_guard lock(mu_);
    for (auto& live : outputs_) {
      asio::post(io_, [live] {
        boost::system::error_code ignored;
        live->socket.close(ignored);
        live->timer.cancel();
      });
    }
  }
  work_.reset();
  // Makes run() return even with receives and timers pending, so the join can finish before the
  // members the handlers use are destroyed.
  io_.stop();
  thread_.join();
}

// Fills in the input address before the output enters outputs_, so other threads never see it
// without its port.
std::shared_ptr<MediaForwarders::Live> MediaForwarders::Make(Output output, bool forwards) {
  auto live = std::make_shared<Live>(io_);
  live->socket.open(udp::v4());
  live->socket.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  live->socket.bind(udp::endpoint(asio::ip::make_address(ListenHost()), 0));
  output.input = live->socket.local_endpoint();
  live->output = output;
  {
    std::lock_guard lock(mu_);
    outputs_.push_back(live);
  }
  changed_.notify_all();
  if (forwards) asio::post(io_, [this, live] { Forward(live); });
  return live;
}

// Keeps the marker bit and replaces the seven payload type bits: 0xE3 with type 8 becomes 0x88. An
// ssrc of 0 leaves the packet's own, and packets under 12 bytes pass unchanged.
void MediaForwarders::Stamp(std::vector<std::uint8_t>& packet, const Output& output) {
  if (packet.size() < 12) return;
  packet[1] = static_cast<std::uint8_t>((packet[1] & 0x80) | (output.payloadType & 0x7F));
  if (output.ssrc != 0) {
    packet[8] = static_cast<std::uint8_t>(output.ssrc >> 24);
    packet[9] = static_cast<std::uint8_t>(output.ssrc >> 16);
    packet[10] = static_cast<std::uint8_t>(output.ssrc >> 8);
    packet[11] = static_cast<std::uint8_t>(output.ssrc);
  }
}

// One receive is pending at a time because buffer and from are reused; the handler starts the next
// one when it is done with them.
void MediaForwarders::Forward(const std::shared_ptr<Live>& live) {
  live->socket.async_receive_from(asio::buffer(live->buffer), live->from,
                                  [this, live](boost::system::error_code ec, std::size_t n) {
                                    if (ec) return;  // closed
                                    std::vector<std::uint8_t> packet(live->buffer.begin(), live->buffer.begin() + n);
                                    {
                                      std::lock_guard lock(mu_);
                                      // Stored before Stamp, so Received shows the bytes as they
                                      // came in.
                                      live->received.push_back(packet);
                                    }
                                    changed_.notify_all();
                                    Stamp(packet, live->output);
                                    boost::system::error_code ignored;
                                    // A failed send is ignored, so one bad datagram does not stop
                                    // the forwarding.
                                    live->socket.send_to(asio::buffer(packet), live->output.target, 0, ignored);
                                    Forward(live);
                                  });
}

void MediaForwarders::PlayToTranslators(std::vector<std::vector<std::uint8_t>> clip) {
  // Built before taking the lock; an empty clip becomes a null pointer, which the translator
  // handler takes as nothing to play.
  auto made = clip.empty() ? nullptr : std::make_shared<const Clip>(std::move(clip));
  std::lock_guard lock(mu_);
  clip_ = std::move(made);
}

void MediaForwarders::Play(const std::shared_ptr<Live>& live, std::shared_ptr<const Clip> clip) {
  // Also catches a timer that had already expired when the removal cancelled it.
  if (!live->socket.is_open()) return;  // removed
  const std::size_t n = clip->packets.size();
  // Time is counted from the first play's start, so late wakeups do not add up. With four packets,
  // a 100 ms clip and offset 33333 at index 2, played = 6 is packet 2 of the second play, due
  // 133.333 ms after the start.
  auto due = [&](std::size_t played) {
    return live->started + (played / n) * clip->length + clip->offsets[played % n];
  };
  const auto now = std::chrono::steady_clock::now();
  // Sends everything overdue in one go; now is read once, so the loop has a fixed end.
  for (; due(live->played) <= now; ++live->played) {
    const std::size_t plays = live->played / n;
    // A copy, since the clip is const and shared between outputs.
    std::vector<std::uint8_t> packet = clip->packets[live->played % n];
    // On the second play of a four-packet clip, sequence 12 goes out as 16. The casts wrap both
    // fields as RTP counters do.
    const auto seq = static_cast<std::uint16_t>(SequenceOf(packet) + plays * clip->sequence_step);
    const auto ts = static_cast<std::uint32_t>(TimestampOf(packet) + plays * clip->timestamp_step);
    packet[2] = static_cast<std::uint8_t>(seq >> 8), packet[3] = static_cast<std::uint8_t>(seq);
    packet[4] = static_cast<std::uint8_t>(ts >> 24), packet[5] = static_cast<std::uint8_t>(ts >> 16);
    packet[6] = static_cast<std::uint8_t>(ts >> 8), packet[7] = static_cast<std::uint8_t>(ts);
    Stamp(packet, live->output);
    boost::system::error_code ignored;
    live->socket.send_to(asio::buffer(packet), live->output.target, 0, ignored);
  }
  // Must come before clip is moved into the handler, because due reads through it.
  live->timer.expires_at(due(live->played));
  live->timer.async_wait([this, live, clip = std::move(clip)](boost::system::error_code ec) mutable {
    if (!ec) Play(live, std::move(clip));
  });
}

std::vector<MediaForwarders::Output> MediaForwarders::Outputs() const {
  std::lock_guard lock(mu_);
  std::vector<Output> out;
  for (const auto& live : outputs_) out.push_back(live->output);
  return out;
}

// Searches from the newest, so a reused id gives its latest output, which may be a removed one.
std::optional<MediaForwarders::Output> MediaForwarders::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (auto it = outputs_.rbegin(); it != outputs_.rend(); ++it) {
    if ((*it)->output.id == id) return (*it)->output;
  }
  return std::nullopt;
}

std::optional<MediaForwarders::Output> MediaForwarders::Newest(const std::string& suffix) const {
  std::lock_guard lock(mu_);
  for (auto it = outputs_.rbegin(); it != outputs_.rend(); ++it) {
    const Output& o = (*it)->output;
    if (o.removed) continue;
    if (suffix.empty() ? !o.transcoder : (o.transcoder && o.id.ends_with(suffix))) return o;
  }
  return std::nullopt;
}

// Counts removed outputs too, so count is a total since construction. False means the limit passed
// first.
bool MediaForwarders::WaitOutputs(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return outputs_.size() >= count; });
}

// Joins the packets of every output that had this id, in the order the outputs were made.
std::vector<std::vector<std::uint8_t>> MediaForwarders::Received(const std::string& id) const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& live : outputs_) {
    if (live->output.id == id) out.insert(out.end(), live->received.begin(), live->received.end());
  }
  return out;
}

bool MediaForwarders::WaitReceived(const std::string& id, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& live : outputs_) {
      if (live->output.id == id) n += live->received.size();
    }
    return n >= count;
  });
}

bool MediaForwarders::SendFromTranslator(std::vector<std::uint8_t> packet, const std::string& id) {
  // A copy taken under mu_, so the send itself does not hold that lock.
  auto output = id.empty() ? Newest("") : Find(id);
  if (!output || output->removed || output->transcoder) return false;
  return Send(std::move(packet), *output);
}

bool MediaForwarders::SendFromTranscoder(const std::string& id, std::vector<std::uint8_t> packet) {
  auto output = Find(id);
  if (!output || output->removed || !output->transcoder) return false;
  return Send(std::move(packet), *output);
}

// Goes out from sender_, not the output's own socket, so the target sees a different source port
// than for forwarded or played packets. The send is synchronous and needs no thread running
// sender_io_. True means the local send succeeded, not that the packet arrived.
bool MediaForwarders::Send(std::vector<std::uint8_t> packet, const Output& output) {
  Stamp(packet, output);
  boost::system::error_code ec;
  std::lock_guard lock(send_mu_);
  sender_.send_to(asio::buffer(packet), output.target, 0, ec);
  return !ec;
}

}  // namespace fakes::platform
