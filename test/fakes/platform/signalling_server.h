#pragma once
// A fake of the platform signalling service: a WebSocket server at "/wss" on 127.0.0.1 (plain
// or TLS) on a port chosen at start. It records the request target of every connection and
// every frame received, answers the requests the system sends as the service does (the
// subscription with "server:you_joined", the offer with "server:sdp_answer" from a pluggable
// answerer, the microphone, camera and presentation requests with their responses), and lets
// a test push any server message or end the connections.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes::platform {

struct SignallingServerOptions {
  bool tls = false;
  std::string cert_file;  // PEM, with tls
  std::string key_file;
};

class SignallingServer {
 public:
  // Given the compressed offer, gives the compressed answer, or nothing to leave the offer
  // unanswered. Runs on a thread of its own, so it may take its time.
  using OfferAnswerer = std::function<std::optional<std::string>(const std::string& compressed_offer)>;

  // Throws when it cannot listen.
  static std::unique_ptr<SignallingServer> Start(const SignallingServerOptions& options = {});
  ~SignallingServer();

  int Port() const { return port_; }
  // A signalling URL with a path and a query of its own, which the client must replace.
  std::string Url() const;

  // ---- script ----
  void SetOfferAnswerer(OfferAnswerer answerer);
  // The ICE servers of the "server:you_joined" that answers a subscription.
  void SetIceServers(nlohmann::json ice_servers);
  // What answers a subscription: "server:you_joined" (the default, with the ICE servers),
  // any other method with `params` (an access-code room, a waiting room), or an empty method
  // for no answer at all.
  void SetSubscribeReply(std::string method, nlohmann::json params = nlohmann::json::object());
  // Answer the microphone, camera and presentation requests (on by default).
  void SetStateAnswers(bool on);
  // Send this text as one frame on every open connection.
  void Push(const std::string& frame);
  void PushEvent(const std::string& method, const nlohmann::json& params);
  // Close every open connection at the TCP level, without a close frame.
  void DropConnections();

  // ---- records ----
  std::vector<std::string> Targets() const;  // request target of each accepted connection
  std::vector<std::string> Frames() const;   // text frames received, in order
  std::vector<std::string> Methods() const;  // their "method" values
  size_t OpenConnections() const;
  // Close frames received: "code reason".
  std::vector<std::string> Closes() const;
  // Waits (bounded by `limit`) until the condition holds on the records; false when it did not.
  bool WaitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool WaitMethod(const std::string& method, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  explicit SignallingServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace fakes::platform
