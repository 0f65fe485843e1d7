// The DTMF handler against the fake client API and media controller (in-process gRPC), a
// recording player, connector and relay, and a silence timer fired by hand: one table of key
// scripts, each with the timeline of requests and prompts it must give.

// The case table leaves trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/handlers/dtmf/dtmf_handler.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/media_controller.h"
#include "pkg/grpcclients/test_util.h"
#include "test/fakes/call_test_bed.h"
#include "test/fakes/fake_api_clients.h"
#include "test/fakes/fake_media_controller.h"
#include "test/fakes/fake_server.h"
#include "test/fakes/recording_connector.h"
#include "test/fakes/recording_player.h"
#include "test/fakes/recording_retranslator.h"
#include "tools/pkg/logger/test_util.h"

namespace handlers::dtmf {
namespace {

using namespace std::chrono_literals;

// Fires the expiry armed last; counts the arms, so that a test fires only once the loop has
// taken in every key before.
class ManualSilenceTimer final : public SilenceTimer {
 public:
  // Held by shared_ptr on both sides: the timer itself is moved into the handler as a unique_ptr,
  // so the test can reach the expiry and the count only through this state.
  struct State {
    std::mutex mu;
    std::condition_variable armed;
    std::function<void()> expiry;
    // Goes up with each Arm and is left alone by Cancel, so a waiter can compare it with the
    // number of arms it expects.
    std::size_t arms = 0;
  };
  explicit ManualSilenceTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The duration is ignored: time passes only when the test calls the stored expiry. A new Arm
  // overwrites the expiry before it, as the interface demands.
  void Arm(common::async::Duration, std::function<void()> on_expiry) override {
    std::lock_guard lock(state_->mu);
    state_->expiry = std::move(on_expiry);
    ++state_->arms;
    state_->armed.notify_all();
  }
  // Clears the expiry but keeps the count. A kSilence step that comes after a Cancel with no new
  // Arm therefore fails on its empty function instead of firing a stale one.
  void Cancel() override {
    std::lock_guard lock(state_->mu);
    state_->expiry = nullptr;
  }

 private:
  std::shared_ptr<State> state_;
};

// An RFC 4733 end packet of one key.
retranslator::MediaPacket KeyPacket(std::uint8_t code, std::uint16_t seq) {
  // A 12-byte RTP header (version 2, payload type 101, big-endian sequence number, timestamp 0,
  // SSRC 1) and the 4-byte event. In 0x8a the top bit marks the end of the event and the rest is
  // volume 10; 0x0320 is a duration of 800 timestamp units. As the timestamp is constant, two
  // presses of the same key differ only in seq.
  return {0x80, 101, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0, 1,
          code, 0x8a, 0x03, 0x20};
}

// '2' gives 2 and '#' gives 11. Letters are not mapped: 'A' falls through as 65, which is above 15
// and so no key, not as the code 12.
std::uint8_t CodeOf(char key) {
  if (key >= '0' && key <= '9') return static_cast<std::uint8_t>(key - '0');
  if (key == '*') return 10;
  if (key == '#') return 11;
  return static_cast<std::uint8_t>(key);  // a code given as a byte: above 15 is no key
}

enum class Do {
  kKeys,     // RFC 4733 keys from the relay, one per character
  kInfo,     // keys of SIP INFO requests, one per character
  kSilence,  // the 3 s without keys
  kMute,     // the platform muted the participant
  kRelease,  // the held prompt `arg` ends
  kLog,      // wait for a log line holding `arg`
  kWait,     // wait for the timeline entry `arg`
  kSettle,   // wait until the loop took in every key from the relay sent so far
};
// One action of a script. The meaning of arg depends on what: a string of keys, a prompt name, log
// text or a timeline entry; kSilence, kMute and kSettle leave it empty.
struct Step {
  Do what;
  std::string arg = {};
};

// One script with its expected outcome. The defaults describe a call in a room without a PIN, so a
// case names only what differs. A case that leaves wantPinStatus empty or wantAbort false checks
// nothing about those queues.
struct Case {
  std::string name;
  std::vector<Step> steps;
  // The timeline of requests and prompts (StopAudio and prompt ends left out).
  std::vector<std::string> want;
  bool webinarListener = false;
  std::string pin;         // a PIN-locked room with this PIN
  bool roomless = false;   // a call dialled without room number
  std::string hold;        // PlayAudioSync of this prompt waits for kRelease
  std::vector<std::string> failing;  // connector requests that fail
  bool pinRefused = false;  // the client API refuses every PIN
  std::vector<PinStatus> wantPinStatus;
  bool wantAbort = false;
};

class DtmfTest : public ::testing::Test, protected fakes::CallTestBed {
 protected:
  void SetUp() override {
    // Both fakes sit behind one address, and their requests go to the one timeline that the tests
    // compare, which is what makes the order between the two services checkable.
    server_ = fakes::FakeServer::Start({&api_, &mc_});
    auto api = grpcclients::NewAPIClient(grpcclients::testing::Plain({server_->Address()}), "org-1", 5000ms);
    ASSERT_TRUE(api.has_value());
    apiClient_ = std::move(*api);
    auto mc = grpcclients::NewMediaController(grpcclients::testing::Plain({server_->Address()}), 5000, "org-1", log_);
    ASSERT_TRUE(mc.has_value());
    mediaController_ = std::move(*mc);
    auto record = [this](std::string_view method, const google::protobuf::Message& request) {
      timeline_->Record(Describe(method, request));
    };
    api_.OnEveryRequest(record);
    mc_.OnEveryRequest(record);
  }
  // Runs before the members are destroyed. That order matters because the handler holds plain
  // pointers to the clients and a non-owning pointer to atomics_, so its tasks have to be wound up
  // while those still exist.
  void TearDown() override {
    ctx_.Close();
    secondCtx_.Close();
    StopIo();
  }

  // Turns a request into the text used in the want lists. The method name selects the type for the
  // static_cast, so each name must be paired with its real request type; a method without a branch
  // is recorded by its bare name.
  static std::string Describe(std::string_view method, const google::protobuf::Message& request) {
    if (method == "ChangeTiles") {
      const auto& r = static_cast<const signalling::ChangeTilesRequest&>(request);
      const auto mode = r.tileparams().mode();
      // Folds the three modes into the numbers of kCarousel: side panel is 0, spotlight is 1, and
      // a mosaic is its tile count, 9 or 24. The tile count is not looked at for the first two.
      const int tiles = mode == signalling::SIDEPANEL ? 0 : mode == signalling::SPOTLIGHT ? 1
                                                                                         : r.tileparams().mosaicparams().maxtilescount();
      return "ChangeTiles(" + r.eventid() + "," + r.sessionid() + "," + std::to_string(tiles) + ")";
    }
    if (method == "ChangeNoiseSuppressionStateSFU") {
      const auto& r = static_cast<const sfu::ChangeNoiseSuppressionStateRequest&>(request);
      return "NoiseSuppression(" + r.userid() + "," + r.sessionid() + "," + r.eventid() + "," +
             (r.isnoisesuppressionenabled() ? "on" : "off") + ")";
    }
    if (method == "CheckAccessCode") {
      const auto& r = static_cast<const proto::CheckAccessCodeRequest&>(request);
      return "CheckAccessCode(" + r.eventid() + "," + r.userid() + "," + r.accesscode() + ")";
    }
    if (method == "GetEventBySipNumber") {
      const auto& r = static_cast<const proto::GetEventBySIPNumberRequest&>(request);
      return "GetEventBySipNumber(" + r.sip_number() + ")";
    }
    return std::string(method);
  }

  // Puts the shared call values and the fakes' answers in place before the handler exists, so call
  // it before Start. A roomless case leaves EventID unset, which is what makes its keys a room
  // number.
  std::shared_ptr<HandlerDTMF> Build(const Case& c) {
    if (!c.roomless) atomics_.EventID.Store("ev-1");
    atomics_.SignalingSessionID.Store("sig-1");
    if (!c.pin.empty()) {
      atomics_.IsPinLocked.store(true);
      atomics_.PinCode.Store(c.pin);
    }
    atomics_.IsWebinar.store(c.webinarListener);
    if (!c.hold.empty()) player_->Hold(c.hold);
    for (const auto& f : c.failing) connector_->Fail(f, "refused by the platform");
    // The lambda copies refused and pin because it outlives this call, and the Case may be a
    // temporary. Failures are counted over the whole test against a limit of 3: with every PIN
    // refused the replies carry 1, 2 and 3, which lead to the try-again, last-try and try-later
    // prompts.
    api_.On<proto::CheckAccessCodeRequest, proto::CheckAccessCodeResponse>(
        "CheckAccessCode", [this, refused = c.pinRefused, pin = c.pin](const auto& req, auto* resp) {
          const bool ok = !refused && req.accesscode() == pin;
          resp->set_issuccess(ok);
          if (!ok) resp->set_countfaultattempts(++pinFaults_);
          resp->set_maxcodeaccessattempts(3);
          return grpc::Status::OK;
        });
    // One number exists, 7654321; every other one gets NOT_FOUND, which the wrong-room-number
    // scripts rely on.
    api_.On<proto::GetEventBySIPNumberRequest, proto::EventResponse>(
        "GetEventBySipNumber", [](const auto& req, auto* resp) {
          if (req.sip_number() != "7654321") return grpc::Status(grpc::StatusCode::NOT_FOUND, "event not found");
          resp->mutable_event()->set_id("ev-found");
          resp->mutable_organization()->set_id("org-1");
          return grpc::Status::OK;
        });
    Params p;
    p.userID = "user-1";
    // The aliasing constructor with an empty owner gives a shared_ptr that points at atomics_ but
    // owns nothing, so the fixture's member is not deleted when the handler lets go of it.
    p.atomics = std::shared_ptr<sipcall::AtomicSignals>(std::shared_ptr<void>(), &atomics_);
    p.webrtcEventID = "ev-1";
    p.mediaPlayer = player_;
    p.mediaController = mediaController_.get();
    p.capiController = apiClient_.get();
    p.relay = relay_;
    p.webRtc = connector_;
    p.sipTranslatorSessionID = "tr-1";
    p.logger = log_;
    p.executor = io_.get_executor();
    // The handler gets its own timer object over the fixture's state. With this timer the default
    // keySilence of 3 s has no effect on how long a test takes.
    p.silenceTimer = std::make_unique<ManualSilenceTimer>(timer_);
    return NewDTMFHandler(std::move(p));
  }

  // Plays the script from the test's thread. It returns void because the ASSERT macros leave the
  // function they stand in with a plain return.
  void Run(HandlerDTMF& dtmf, const Case& c) {
    // The number of arms the loop must have reached to be up to date: one at its start, one more
    // per relay key and one more per silence. After the key "2" it is 2, and after the silence
    // that follows it is 3. INFO keys and mutes are not counted.
    std::size_t arms = 1;  // the loop's first round
    std::uint16_t seq = 1;
    for (const auto& step : c.steps) {
      switch (step.what) {
        case Do::kKeys:
          for (char k : step.arg) {
            // The sequence number moves on before each packet, giving 4, 7, 10 and so on, so no
            // two keys of a script share one.
            ASSERT_TRUE(relay_->DTMF().TrySend(KeyPacket(CodeOf(k), seq += 3))) << "the relay's key queue is full";
            ++arms;
          }
          break;
        case Do::kInfo:
          for (char k : step.arg) dtmf.ManualDTMFKeyExecute(std::string(1, k));
          break;
        case Do::kSilence: {
          std::unique_lock lock(timer_->mu);
          ASSERT_TRUE(timer_->armed.wait_for(lock, 20s, [&] { return timer_->arms >= arms; }));
          // Copied out and called after unlocking: the expiry may lead to a new Arm, which takes
          // the same non-recursive mutex.
          auto expiry = timer_->expiry;
          lock.unlock();
          ASSERT_TRUE(expiry);
          expiry();
          ++arms;
          break;
        }
        case Do::kSettle: {
          std::unique_lock lock(timer_->mu);
          ASSERT_TRUE(timer_->armed.wait_for(lock, 20s, [&] { return timer_->arms >= arms; }));
          break;
        }
        case Do::kWait:
          ASSERT_TRUE(timeline_->WaitFor(step.arg)) << step.arg;
          break;
        case Do::kMute:
          dtmf.MuteMicByAdmin();
          // Waits until the prompt has started, so that the keys of the next step really fall into
          // the time it plays.
          ASSERT_TRUE(timeline_->WaitFor("PlayAudioSync(micoffbyadmin)"));
          break;
        case Do::kRelease:
          player_->Release(step.arg);
          break;
        case Do::kLog:
          // The text matches anywhere in a line. That is why one script ends its text with a
          // quote: without it, pinincorrecttryagain would also match the line for
          // pinincorrecttryagainlasttry.
          ASSERT_TRUE(lines_->WaitFor(step.arg, 20s)) << step.arg;
          break;
      }
    }
  }

  // The next value of a result queue, waited for on the io threads.
  template <class T>
  std::optional<T> Take(common::async::Chan<T> queue) {
    // Blocks the calling thread until the coroutine on io_ is done, so it must be called from the
    // test's thread, not from an io thread. The callers check for an empty result.
    return boost::asio::co_spawn(io_, queue.Receive(20s), boost::asio::use_future).get();
  }
  // Cuts the first "ts" field up to the next comma, or to the end of the line if there is none, so
  // that digits of a timestamp can't be taken for a PIN.
  static std::string WithoutTime(std::string line) {
    if (auto at = line.find("\"ts\":"); at != std::string::npos) {
      line.erase(at, line.find(',', at) - at);
    }
    return line;
  }

  std::vector<std::string> Timeline() const {
    std::vector<std::string> out;
    for (auto& call : timeline_->Calls()) {
      // The prefix drops the entries for finished prompts but keeps "PlayAudioSync(", where the
      // parenthesis follows at once.
      if (call == "StopAudio" || call.starts_with("PlayAudioSyncDone")) continue;
      out.push_back(call);
    }
    return out;
  }

  // The order of these members counts: they are destroyed from the last to the first, so the
  // clients go before the server, and the server before the fakes it serves.
  fakes::FakeApiClients api_;
  fakes::FakeMediaController mc_;
  std::unique_ptr<fakes::FakeServer> server_;
  std::unique_ptr<grpcclients::APIClient> apiClient_;
  std::unique_ptr<grpcclients::MediaController> mediaController_;
  std::shared_ptr<ManualSilenceTimer::State> timer_ = std::make_shared<ManualSilenceTimer::State>();
  // Atomic because it is raised in the fake server's handler, away from the test's thread.
  std::atomic<int> pinFaults_{0};
  sipcall::AtomicSignals atomics_{"call-1"};
  common::async::Signal ctx_;
  common::async::Signal secondCtx_;  // a second run of the loop, closed by the test or its end
};

// The carousel cases follow kCarousel from its first entry, 9: four times "2#" gives 24, 0, 1 and,
// wrapping round, 9; "1#" then steps back over the start to 1. Noise suppression starts enabled by
// the default in Params, so the first "5#" turns it off.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {.name = "carousel forward from 9 through 24, 0, 1 and round, then back",
       .steps = {{Do::kKeys, "2#2#2#2#1#"}},
       .want = {"ChangeTiles(ev-1,tr-1,24)", "ChangeTiles(ev-1,tr-1,0)", "ChangeTiles(ev-1,tr-1,1)",
                "ChangeTiles(ev-1,tr-1,9)", "ChangeTiles(ev-1,tr-1,1)"}},
      {.name = "carousel back from its start is spotlight",
       .steps = {{Do::kKeys, "1#"}},
       .want = {"ChangeTiles(ev-1,tr-1,1)"}},
      {.name = "three keys are no command",
       .steps = {{Do::kKeys, "12#"}, {Do::kLog, "nothing to process with dtmf 12#"}},
       .want = {}},
      {.name = "noise suppression off then on",
       .steps = {{Do::kKeys, "5#5#"}},
       .want = {"NoiseSuppression(ev-1,sig-1,ev-1,off)", "PlayAudio(noisesuppressionoff)",
                "NoiseSuppression(ev-1,sig-1,ev-1,on)", "PlayAudio(noisesuppressionon)"}},
      {.name = "silence drops the keys collected so far",
       .steps = {{Do::kKeys, "2"}, {Do::kSilence}, {Do::kKeys, "#"}, {Do::kLog, "nothing to process with dtmf #"},
                 {Do::kKeys, "2#"}},
       .want = {"ChangeTiles(ev-1,tr-1,24)"}},
      {.name = "microphone on then off",
       .steps = {{Do::kKeys, "9#8#"}},
       .want = {"SetMicMainState(true,wait)", "PlayAudio(micon)", "SetMicMainState(false,wait)", "PlayAudio(micoff)"}},
      {.name = "microphone off refused by the platform has no prompt",
       .steps = {{Do::kKeys, "8#"}, {Do::kLog, "error on set mic webrtc: refused by the platform"}},
       .want = {"SetMicMainState(false,wait)"},
       .failing = {"SetMicMainState"}},
      {.name = "a webinar listener's keys are ignored, INFO keys are not",
       .steps = {{Do::kKeys, "8#"},
                 {Do::kLog, "ignore dtmf command because we in webinar mod and not a speaker"},
                 {Do::kInfo, "8#"}},
       .want = {"SetMicMainState(false,wait)", "PlayAudio(micoff)"},
       .webinarListener = true},
      {.name = "keys while the admin mute plays are ignored",
       .steps = {{Do::kMute},
                 {Do::kKeys, "9#"},
                 {Do::kSettle},
                 {Do::kInfo, "9#"},
                 {Do::kRelease, "micoffbyadmin"},
                 {Do::kLog, "dtmf keys taken again after the admin mute prompt"},
                 {Do::kKeys, "9#"}},
       .want = {"PlayAudioSync(micoffbyadmin)", "SetMicMainState(true,wait)", "PlayAudio(micon)"},
       .hold = "micoffbyadmin"},
      {.name = "PIN accepted at its fourth key",
       .steps = {{Do::kKeys, "1234"}},
       .want = {"CheckAccessCode(ev-1,user-1,1234)"},
       .pin = "1234",
       .wantPinStatus = {{true, "1234"}}},
      {.name = "two PIN keys and silence are dropped, three are checked",
       .steps = {{Do::kKeys, "12"}, {Do::kSilence}, {Do::kKeys, "123"}, {Do::kSilence}},
       .want = {"CheckAccessCode(ev-1,user-1,123)", "PlayAudioSync(pinincorrecttryagain)"},
       .pin = "1234"},
      {.name = "PIN refused three times of three",
       .steps = {{Do::kKeys, "1111"},
                 {Do::kLog, "dtmf keys taken again after the PIN prompt pinincorrecttryagain\""},
                 {Do::kKeys, "2222"},
                 {Do::kWait, "PlayAudioSync(pinincorrecttryagainlasttry)"},
                 {Do::kKeys, "4444"},  // dropped while the prompt plays
                 {Do::kSettle},
                 {Do::kRelease, "pinincorrecttryagainlasttry"},
                 {Do::kLog, "dtmf keys taken again after the PIN prompt pinincorrecttryagainlasttry"},
                 {Do::kKeys, "3333"}},
       .want = {"CheckAccessCode(ev-1,user-1,1111)", "PlayAudioSync(pinincorrecttryagain)",
                "CheckAccessCode(ev-1,user-1,2222)", "PlayAudioSync(pinincorrecttryagainlasttry)",
                "CheckAccessCode(ev-1,user-1,3333)", "PlayAudioSync(pintryagainlater)"},
       .pin = "1234",
       .hold = "pinincorrecttryagainlasttry",
       .pinRefused = true,
       .wantPinStatus = {{false, "3333"}}},
      {.name = "room number found at its seventh key",
       .steps = {{Do::kKeys, "7654321"}},
       .want = {"GetEventBySipNumber(7654321)"},
       .roomless = true},
      {.name = "three wrong room numbers",
       .steps = {{Do::kKeys, "1111111"}, {Do::kSettle}, {Do::kKeys, "2222222"}, {Do::kSettle}, {Do::kKeys, "3333333"}},
       .want = {"GetEventBySipNumber(1111111)", "PlayAudioSync(wrongroomnumber)", "GetEventBySipNumber(2222222)",
                "PlayAudioSync(wrongroomnumber)", "GetEventBySipNumber(3333333)", "PlayAudioSync(roomnotfound)"},
       .roomless = true,
       .wantAbort = true},
      {.name = "INFO keys are never room-number keys",
       .steps = {{Do::kInfo, "7654321"}, {Do::kKeys, "1111111"}},
       .want = {"GetEventBySipNumber(1111111)", "PlayAudioSync(wrongroomnumber)"},
       .roomless = true},
  };
  return cases;
}

// Found by GoogleTest through argument-dependent lookup, so it has to stay in the namespace of
// Case; failures then show the case's name instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DtmfKeys : public DtmfTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DtmfKeys, Timeline) {
  const Case& c = GetParam();
  auto dtmf = Build(c);
  dtmf->Start(ctx_);
  Run(*dtmf, c);
  // Waits for as many copies of the last entry as the list holds. In the forward carousel the tile
  // count 1 is both third and last, so waiting for a single copy would compare too early. A case
  // with an empty list relies on its own kLog step for this.
  if (!c.want.empty()) {
    const auto& last = c.want.back();
    ASSERT_TRUE(timeline_->WaitFor(last, std::count(c.want.begin(), c.want.end(), last))) << last;
  }
  for (const auto& want : c.wantPinStatus) {
    auto status = Take(dtmf->PinCodeStatus());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->Status, want.Status);
    EXPECT_EQ(status->Pin, want.Pin);
  }
  // Compares the whole sequence, so an additional request or prompt recorded by now fails the case
  // as much as a missing one.
  EXPECT_EQ(Timeline(), c.want);
  if (c.wantAbort) EXPECT_TRUE(Take(dtmf->AbortDialingRoomNumberChan()).has_value());
  // A single expected entry is what marks the found-room case among the roomless ones; the others
  // expect a prompt as well. A new roomless case with one entry would also have to yield ev-found.
  if (c.roomless && c.want.size() == 1) {
    auto room = Take(dtmf->EventRespChan());
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(room->event().id(), "ev-found");
  }
  if (!c.pin.empty()) {
    for (const auto& line : logger::testing::SplitLines(lines_->Text())) {
      const std::string text = WithoutTime(line);
      // Includes 4444, whose keys are dropped during a prompt and still must not be logged. The
      // three-key PIN is searched with a closing quote, since a bare 123 could turn up inside an
      // unrelated number.
      for (const char* pin : {"1234", "1111", "2222", "3333", "4444", "123\""}) {
        EXPECT_EQ(text.find(pin), std::string::npos) << "a PIN in the log: " << line;
      }
    }
  }
}

// GoogleTest accepts only letters, digits and underscores here and needs unique names, so two
// cases must not differ in punctuation alone. The cast keeps isalnum defined for negative char
// values.
INSTANTIATE_TEST_SUITE_P(Dtmf, DtmfKeys, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace
}  // namespace handlers::dtmf

namespace handlers::dtmf {
namespace {

// The loop ends on a stop request or with its context, and a later Start runs a new one that
// takes the keys again.
TEST_F(DtmfTest, DtmfLoopStopsAndStartsAgain) {
  auto dtmf = Build(Case{.name = "stop"});
  dtmf->Start(ctx_);
  dtmf->Stop();
  // The first loop must be gone before the next Start, which does nothing while a loop is running.
  ASSERT_TRUE(lines_->WaitFor("exit from dtmf handler via stop signal", 20s));
  dtmf->Start(secondCtx_);
  // Codes 2 and 11 are the keys "2#", which take the carousel from 9 to 24 and so prove that the
  // second loop reads the relay.
  ASSERT_TRUE(relay_->DTMF().TrySend(KeyPacket(2, 10)));
  ASSERT_TRUE(relay_->DTMF().TrySend(KeyPacket(11, 13)));
  ASSERT_TRUE(timeline_->WaitFor("ChangeTiles(ev-1,tr-1,24)")) << lines_->Text();
  // ctx_ is still open here, so the exit by context can only come from the second run.
  secondCtx_.Close();
  ASSERT_TRUE(lines_->WaitFor("exit from dtmf handler via context", 20s));
}

}  // namespace
}  // namespace handlers::dtmf
