// The relay's stand-in answers the content operations by the relay's rules, so that the tests
// of its users see the relay's refusals.

#include "test/fakes/recording_retranslator.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>

namespace fakes {
namespace {

using ::testing::ElementsAre;

// Drives one coroutine to its end on the calling thread. The coroutine starts only inside run(),
// which returns when no work is left, so the future is ready by then; get() rethrows what the task
// threw.
template <class T>
T RunTask(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(RecordingRetranslatorTest, ContentDirectionsFollowTheRelaysRules) {
  // One relay serves the whole table, so each row starts from the state the rows before it left
  // and their order matters.
  RecordingRetranslator relay;
  common::async::Signal ctx;
  struct Case {
    Direction direction;
    bool stop;  // stop it instead of starting it
    std::string want;  // the start's error, empty for success
  } cases[] = {
      {Direction::kFromSIP, false, ""},
      {Direction::kFromSIP, false, ""},  // already relayed: no error
      {Direction::kFromKAMU, false, "can't start content from kamu: now streaming content from sip"},
      {Direction::kFromSIP, true, ""},
      {Direction::kFromKAMU, false, ""},
      {Direction::kFromSIP, false, "can't start content from sip: now streaming content from kamu"},
  };
  for (const auto& c : cases) {
    const bool sip = c.direction == Direction::kFromSIP;
    if (c.stop) {
      // The conditional evaluates one branch, so only the chosen operation is created and run.
      RunTask(sip ? relay.StopContentFromSIP() : relay.StopContentFromKAMU());
      continue;
    }
    auto result = RunTask(sip ? relay.StartContentFromSIP(ctx) : relay.StartContentFromKAMU(ctx));
    EXPECT_EQ(result ? "" : result.error().Text(), c.want);
  }
  // The fifth row started KAMU, and the refusal in the sixth did not disturb it.
  EXPECT_FALSE(relay.IsSIPTransmitting());
  EXPECT_TRUE(relay.IsKAMUTransmitting());
  // Rows one, two and six: the repeated and the refused start count as well, while the stop goes
  // under its own name.
  EXPECT_EQ(relay.Count("StartContentFromSIP"), 3u);
}

TEST(RecordingRetranslatorTest, InjectedFailureIsTheStartsResultOnce) {
  RecordingRetranslator relay;
  relay.FailNextStart(Direction::kFromSIP, "transcoder refused");
  common::async::Signal ctx;
  auto first = RunTask(relay.StartContentFromSIP(ctx));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "transcoder refused");
  EXPECT_FALSE(relay.IsSIPTransmitting());
  // The single queued text was used up by the first start, so this one succeeds with no stop in
  // between.
  EXPECT_TRUE(RunTask(relay.StartContentFromSIP(ctx)));
  EXPECT_TRUE(relay.IsSIPTransmitting());
}

TEST(RecordingRetranslatorTest, SwitchesAndLegsAsConfigured) {
  RecordingRetranslator relay({.audio = true, .video = false, .content = false});
  relay.SwitchLocalAudioTraffic(false);
  relay.SwitchLocalAudioTraffic(true);
  EXPECT_THAT(relay.AudioSwitchHistory(), ElementsAre(false, true));
  EXPECT_TRUE(relay.AudioSwitch());
  EXPECT_TRUE(relay.AudioLocalChanel().has_value());
  EXPECT_FALSE(relay.VideoLocalChanel().has_value());
  // Refused because the video leg is off, yet the call still appears in the list below.
  EXPECT_FALSE(relay.StartVideo({}, nullptr));
  common::async::Signal ctx;
  EXPECT_EQ(RunTask(relay.StartContentFromSIP(ctx)).error().Text(), "failed to start content from sip");
  // The list is exact: reading AudioSwitch and AudioSwitchHistory adds nothing to it. It is
  // checked before the queue calls below, which would add more "AudioLocalChanel" entries.
  EXPECT_THAT(relay.Calls(), ElementsAre("SwitchLocalAudioTraffic(false)", "SwitchLocalAudioTraffic(true)",
                                         "AudioLocalChanel", "VideoLocalChanel", "StartVideo",
                                         "StartContentFromSIP"));
  // The IVR queue is the same queue every time.
  ASSERT_TRUE(relay.AudioLocalChanel()->TrySend({1, 2, 3}));
  // A second request sees the one packet sent through the first, so both handles lead to one
  // queue.
  EXPECT_EQ(relay.AudioLocalChanel()->Size(), 1u);
}

}  // namespace
}  // namespace fakes
