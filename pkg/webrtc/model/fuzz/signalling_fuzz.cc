// Fuzz entry of the signalling message reader: any bytes must decode to an envelope or fail
// cleanly, and the params of every server message must read into each record or fail cleanly.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/webrtc/model/messages.h"

namespace {

template <class... Records>
void ReadEach(const webrtc::model::Json& params) {
  ((void)webrtc::model::ReadRecord<Records>(params), ...);
}

}  // namespace

extern "C" int SignallingFuzzOne(const uint8_t* data, size_t size) {
  using namespace webrtc::model;
  auto decoded = DecodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  const Json& params = decoded.message.Params;
  ReadEach<YouJoinParams, YouKickedParams, BreakoutRoom, WebinarSpeakerChangedParams, PinCodeUpdatedParams,
           ScreenSharingParams, WebinarModeParams, ConferenceStateParams, PinModeChangeParams,
           ChangedBreakoutRoomsModeParams, ConferenceDisconnectParams>(params);
  (void)AnswerFromParams(params);
  return 0;
}

#ifdef SIGNALLING_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return SignallingFuzzOne(data, size); }
#endif
