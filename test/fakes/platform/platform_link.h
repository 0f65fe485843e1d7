#pragma once
// The platform as a call's connector meets it, inside the test's process: the client API fake
// (the event by slug, its ticket), the fake signalling service, and an answering webrtcbin per
// offer. The connector is the real one, its WebRTC peer on 127.0.0.1.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/test_util.h"
#include "pkg/webrtc/connector/connector.h"
#include "test/fakes/fake_api_clients.h"
#include "test/fakes/fake_server.h"
#include "test/fakes/platform/answerer.h"
#include "test/fakes/platform/signalling_server.h"

namespace fakes::platform {

// The event the client API finds by slug, and the ticket it hands out for it.
struct PlatformEvent {
  std::string id = "event-1";
  std::string ticket = "ticket-1";
};

class PlatformLink {
 public:
  using AnswerRewrite = std::function<std::optional<std::string>(const std::string&)>;

  // Starts the services and builds a connector on them (ASSERT inside: check with
  // ASSERT_NO_FATAL_FAILURE).
  void Start(const logger::Logger& log, const PlatformEvent& event = {}) {
    log_ = log;
    api_server = fakes::FakeServer::Start({&api});
    auto client = grpcclients::NewAPIClient(grpcclients::testing::Plain({api_server->Address()}), "org-1",
                                            std::chrono::seconds(5));
    ASSERT_TRUE(client);
    api_client = std::move(*client);
    proto::EventResponse found;
    found.mutable_event()->set_id(event.id);
    api.Reply("GetEventBySlug", found);
    proto::TicketResponse ticket;
    ticket.set_ticket(event.ticket);
    api.Reply("GetTicket", ticket);
    signalling = SignallingServer::Start();
    signalling->SetOfferAnswerer([this](const std::string& offer) -> std::optional<std::string> {
      auto answerer = std::make_shared<Answerer>();
      auto answer = answerer->Answer(offer);
      std::lock_guard lock(mu_);
      answerers_.push_back(answerer);
      if (answer && rewrite_) return rewrite_(*answer);
      return answer;
    });
    conn = NewConnector();
    ws_config = {signalling->Url(), 5, "3.1"};
  }
  std::shared_ptr<webrtc::connector::webrtcConn> NewConnector(webrtc::connector::Options options = {}) const {
    if (options.peer.local_addresses.empty()) options.peer.local_addresses = {"127.0.0.1"};
    return webrtc::connector::NewWebrtcConn(api_client.get(), log_, options);
  }
  // Disconnects the connector (its WebRTC peer and signalling) on `executor`.
  void Stop(const boost::asio::any_io_executor& executor) {
    if (conn) boost::asio::co_spawn(executor, conn->Disconnect(), boost::asio::use_future).get();
  }

  // ConnectWS by slug for "user-1", then the conference subscription.
  common::Result<std::string> ConnectSignalling(const boost::asio::any_io_executor& executor, const std::string& slug,
                                                webrtc::websocket::MessageCallback callback) {
    config.UserID = "user-1";
    config.Slug = slug;
    auto session = boost::asio::co_spawn(executor, conn->ConnectWS(config, ws_config, std::move(callback)),
                                         boost::asio::use_future)
                       .get();
    if (!session) return session;
    if (auto subscribed = conn->SubscribeToConference(config.EventID, "conf-session", "2.0"); !subscribed) {
      return common::Fail(subscribed.error().Text());
    }
    return session;
  }
  // The same, the platform's notifications ignored.
  common::Result<std::string> ConnectSignalling(const boost::asio::any_io_executor& executor, const std::string& slug) {
    return ConnectSignalling(executor, slug, [](webrtc::model::BaseRequest) -> boost::asio::awaitable<common::Result<void>> {
      co_return common::Result<void>{};
    });
  }
  // The connection settings of a call's media: VP8 video and content, PCMU audio, RTP tracks.
  webrtc::connector::ConnectionConfig MediaConfig() const {
    auto c = config;
    c.VideoCodec = "video/VP8";
    c.ContentCodec = "video/VP8";
    c.AudioCodec = "audio/PCMU";
    c.TracksType = "rtp";
    c.TimeoutChecking = std::chrono::seconds(20);
    return c;
  }
  common::Result<std::string> ConnectMedia(const boost::asio::any_io_executor& executor) {
    return boost::asio::co_spawn(executor, conn->ConnectWebRTC(MediaConfig(), ws_config), boost::asio::use_future)
        .get();
  }

  // The answering end of the newest offer.
  std::shared_ptr<Answerer> LastAnswerer() {
    std::lock_guard lock(mu_);
    return answerers_.empty() ? nullptr : answerers_.back();
  }
  // Lets the answering ends go (their threads end with them).
  void ForgetAnswerers() {
    std::lock_guard lock(mu_);
    answerers_.clear();
  }
  // Changes every later answer before the connector sees it.
  void RewriteAnswers(AnswerRewrite rewrite) {
    std::lock_guard lock(mu_);
    rewrite_ = std::move(rewrite);
  }
  // Frames of one method that the signalling service received.
  std::size_t Requests(const std::string& method) const {
    auto methods = signalling->Methods();
    return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
  }

  fakes::FakeApiClients api;
  std::unique_ptr<fakes::FakeServer> api_server;
  std::unique_ptr<grpcclients::APIClient> api_client;
  std::unique_ptr<SignallingServer> signalling;
  std::shared_ptr<webrtc::connector::webrtcConn> conn;
  webrtc::websocket::Config ws_config;
  webrtc::connector::ConnectionConfig config;

 private:
  logger::Logger log_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Answerer>> answerers_;
  AnswerRewrite rewrite_;
};

}  // namespace fakes::platform
