#pragma once
// The platform's transcoders and SIP translator, as far as the media relay sees them: UDP
// ends on 127.0.0.1 made by the fake media controller's answers. A transcoder output
// (AddVideoOutputTransServer) answers with its input address and sends whatever reaches it on
// to the request's target address, stamped with the request's OutPayload and OutSSRC; a SIP
// translator output (AddOutputSipTranslator) sends what the test gives it to the request's
// video address with its payload type. Removal closes the output; liveness pings and
// failures are the fake media controller's own records and scripts. Given a clip
// (PlayToTranslators), every translator output made from then on sends it to its target as
// the conference picture, over and over, until it is removed.
//
//   fakes::FakeMediaController mc;
//   fakes::platform::MediaForwarders forwarders(mc);   // installs the two answers
//   ... the relay opens its outputs ...
//   forwarders.WaitOutputs(2);
//   forwarders.SendFromTranslator(packet);             // the conference picture
//   forwarders.Received(id)                            // what reached a transcoder input

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "test/fakes/fake_media_controller.h"

namespace fakes::platform {

// The RTP packets of a file framed as RFC 4571 has them on a stream (a two-byte length before
// each, as GStreamer's rtpstreampay writes them); nothing when it cannot be read or a frame is
// cut short or shorter than an RTP header.
std::optional<std::vector<std::vector<std::uint8_t>>> ReadFramedRtp(const std::string& path);

class MediaForwarders {
 public:
  struct Output {
    std::string id;
    std::string eventID;
    bool transcoder = false;                  // else a SIP translator output
    boost::asio::ip::udp::endpoint input;     // transcoders: where the relay sends
    boost::asio::ip::udp::endpoint target;    // where the output sends
    int payloadType = 0;
    std::uint32_t ssrc = 0;
    bool removed = false;
  };

  // Scripts AddVideoOutputTransServer, AddOutputSipTranslator and both removals of `mc`,
  // which must outlive this.
  explicit MediaForwarders(FakeMediaController& mc);
  ~MediaForwarders();

  std::vector<Output> Outputs() const;
  std::optional<Output> Find(const std::string& id) const;
  // The newest live output whose id ends so ("_kamumain", "_content", "_kamucontent"), or the
  // newest live translator output for "".
  std::optional<Output> Newest(const std::string& suffix) const;
  bool WaitOutputs(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Datagrams that reached a transcoder's input, as they arrived.
  std::vector<std::vector<std::uint8_t>> Received(const std::string& id) const;
  bool WaitReceived(const std::string& id, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Sends a packet from the newest live translator output (or the output `id`) to its
  // target, stamped with its payload type; false when there is none.
  bool SendFromTranslator(std::vector<std::uint8_t> packet, const std::string& id = {});
  // Sends from a transcoder output to its target, stamped as it stamps what it forwards.
  bool SendFromTranscoder(const std::string& id, std::vector<std::uint8_t> packet);
  // The RTP packets of a video clip (90 kHz timestamps) that each translator output made after
  // this sends from its own socket, at the pace of their timestamps, stamped as
  // SendFromTranslator stamps; at the clip's end it starts again with the sequence numbers
  // and timestamps carried on, as one endpoint's stream goes on. An empty clip: none.
  void PlayToTranslators(std::vector<std::vector<std::uint8_t>> clip);

 private:
  struct Live;
  struct Clip;
  void Forward(const std::shared_ptr<Live>& live);
  // Sends the clip's packets that are due and waits for the next one.
  void Play(const std::shared_ptr<Live>& live, std::shared_ptr<const Clip> clip);
  std::shared_ptr<Live> Make(Output output, bool forwards);
  static void Stamp(std::vector<std::uint8_t>& packet, const Output& output);
  bool Send(std::vector<std::uint8_t> packet, const Output& output);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Live>> outputs_;
  std::shared_ptr<const Clip> clip_;  // for the translator outputs made from now on
  std::thread thread_;
  boost::asio::io_context sender_io_;  // sends of the test's own packets, from one socket
  std::mutex send_mu_;
  boost::asio::ip::udp::socket sender_;
};

}  // namespace fakes::platform
