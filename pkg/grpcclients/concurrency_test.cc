// Both clients shared by many tasks at once, as every call of the service shares them: eight
// tasks of 200 mixed calls each on a pool of threads. Runs under ThreadSanitizer too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>

#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/log_capture.h"
#include "pkg/grpcclients/media_controller.h"
#include "pkg/grpcclients/test_util.h"
#include "test/fakes/fake_api_clients.h"
#include "test/fakes/fake_media_controller.h"
#include "test/fakes/fake_server.h"

namespace grpcclients {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using testing::Plain;
using testing::Threads;

// 8 tasks of 200 calls make 1600, which is 160 for each of the 10 kinds. The exact counts checked
// at the end hold only while kCallsPerTask is a multiple of kKinds, so that each task runs through
// whole rounds of kinds.
constexpr int kTasks = 8;
constexpr int kCallsPerTask = 200;
constexpr int kKinds = 10;

TEST(ConcurrencyTest, EightTasksOfMixedCalls) {
  fakes::FakeApiClients api;
  fakes::FakeMediaController mc;
  proto::EventResponse event;
  event.mutable_event()->set_id("e1");
  api.Reply("GetEventByID", event);
  proto::AuthResponse auth;
  auth.mutable_user()->set_id("u1");
  api.Reply("GetUserForSIP", auth);
  proto::RequiredAccessCodeResponse required;
  required.set_isrequired(true);
  api.Reply("IsRequiredAccessCode", required);
  proto::AccessCodeResponse code;
  code.set_accesscode("1234");
  api.Reply("GetAccessCode", code);
  api.Reply("CheckAccessCode", proto::CheckAccessCodeResponse());
  transcoder_server::AddVideoOutputResponse input;
  input.mutable_inputaddress()->set_ip("10.1.1.1");
  input.mutable_inputaddress()->set_port(5000);
  mc.Reply("AddVideoOutputTransServer", input);
  // Both fakes stand behind one server, so the two clients dial the same address over channels of
  // their own.
  auto server = fakes::FakeServer::Start({&api, &mc});

  LogCapture log;
  auto api_client = NewAPIClient(Plain({server->Address()}), "org", std::chrono::seconds(20));
  auto mc_client = NewMediaController(Plain({server->Address()}), 20000, "org", log.Logger());
  ASSERT_TRUE(api_client.has_value());
  ASSERT_TRUE(mc_client.has_value());
  const APIClient& capi = **api_client;
  const MediaController& media = **mc_client;

  // Guards output_ids, which tasks on different threads append to. The lock is taken after the
  // co_await has finished, so it is not held while a coroutine is suspended.
  std::mutex ids_mu;
  std::vector<std::string> output_ids;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  // The coroutine reaches the captured variables through this lambda object, so the lambda and the
  // locals must outlive every task. The wait on the futures below ensures that. The task number is
  // a parameter and is copied into the coroutine's own frame.
  auto task = [&](int task_id) -> asio::awaitable<void> {
    for (int i = 0; i < kCallsPerTask; ++i) {
      bool ok = false;
      // Adding the task number shifts the start: at i = 0 task 0 makes call kind 0 and task 7
      // makes kind 7, so different methods overlap from the beginning.
      switch ((task_id + i) % kKinds) {
        case 0: ok = (co_await capi.GetEventByID("e1")).has_value(); break;
        case 1: ok = (co_await capi.GetUserForSIP("alice", proto::GetUserForSIPRequest::DEVICE)).has_value(); break;
        // An error becomes the empty string here and counts as failed, and so does any code other
        // than the one scripted above.
        case 2: ok = (co_await capi.GetPinIfPinLocked("e1", "u1")).value_or("") == "1234"; break;
        case 3: ok = (co_await capi.CheckAccessCode("e1", "u1", "1234")).has_value(); break;
        case 4: {
          auto id = co_await media.AddOutputSipTranslator("e1", "10.0.0.1:4000", 96, {}, siptranslator::H264, "",
                                                          siptranslator::ALL, "s1");
          ok = id.has_value();
          if (ok) {
            std::lock_guard lock(ids_mu);
            output_ids.push_back(*id);
          }
          break;
        }
        case 5:
          ok = (co_await media.AddVideoOutputTransServer("e1", "o1", "10.0.0.1", "10.0.0.2", 4002, 9090, 97,
                                                         transcoder_server::H264, transcoder_server::H264, {}))
                   .has_value();
          break;
        case 6: ok = (co_await media.ChangeTiles("e1", "s1", i)).has_value(); break;
        case 7: ok = (co_await media.RequestKeyFrameTransServer("e1", "o1")).has_value(); break;
        case 8: ok = (co_await media.SetOutputLiveTransServer("e1", "o1")).has_value(); break;
        case 9:
          ok = (co_await media.UpdatePhoneCallStatus("e1", "c1", signalling::UpdatePhoneCallStatusRequest::RINGING))
                   .has_value();
          break;
      }
      (ok ? answered : failed).fetch_add(1);
    }
  };

  {
    Threads threads(4);
    std::vector<std::future<void>> done;
    // use_future turns the end of each coroutine into a future, and get() below rethrows an
    // exception that left the task. Once all are collected no task runs any more, so the results
    // can be read without the lock.
    for (int t = 0; t < kTasks; ++t) done.push_back(asio::co_spawn(threads.io, task(t), asio::use_future));
    for (auto& f : done) f.get();
  }
  EXPECT_EQ(answered.load(), kTasks * kCallsPerTask);
  EXPECT_EQ(failed.load(), 0);

  // Ids come from the shared random source, drawn from many threads at once.
  const int per_kind = kTasks * kCallsPerTask / kKinds;
  // One id is stored for each successful call of kind 4, which makes 160.
  ASSERT_EQ(output_ids.size(), static_cast<size_t>(per_kind));
  // A set drops duplicates, so equal sizes mean that no id was given twice.
  EXPECT_EQ(std::set<std::string>(output_ids.begin(), output_ids.end()).size(), output_ids.size());

  // Every entry stands under its specified logger name, whole and in the right number.
  std::map<std::string, int> by_logger;
  // An entry without a logger field is counted under the empty name.
  for (const auto& entry : log.All()) by_logger[entry.value("logger", "")]++;
  // With 160 calls per kind this expects 320, 320, 160 and 320 entries. The maps are compared
  // whole, so an entry under a name not listed here fails the test as well. The API client was
  // given no logger and adds nothing.
  const std::map<std::string, int> want = {
      {"[MediaControllerGrpcClient.AddOutputSipTranslator]", 2 * per_kind},
      {"[MediaControllerGrpcClient.AddVideoOutputTransServer]", 2 * per_kind},
      {"[RequestKeyFrameTransServer]", per_kind},
      {"", 2 * per_kind},  // ChangeTiles and UpdatePhoneCallStatus on the client's own logger
  };
  EXPECT_EQ(by_logger, want);
}

}  // namespace
}  // namespace grpcclients
