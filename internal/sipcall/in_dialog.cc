// The requests of a live dialog that call control answers itself: BYE, INFO, OPTIONS. UPDATE
// has no handler, so the stack answers it 405 with the Allow of every other answer.

#include <set>

#include "internal/services/retranslator/retranslator.h"
#include "internal/sipcall/call_key.h"
#include "internal/sipcall/calls_manager.h"
#include "pkg/common/text/text.h"

namespace sipcall {

namespace sip = sipstack::sip;

// Returns the metric label for a contact. The set is shared by the whole process and holds at most
// 1000 contacts, so remote parties can't grow the number of labels without limit. A contact that
// got in keeps its own label even when the set is full; later newcomers share "other".
std::string ContactLabel(const std::string& contact) {
  constexpr std::size_t kMaxDistinct = 1000;
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mu);
  if (seen.contains(contact)) return contact;
  if (seen.size() >= kMaxDistinct) return "other";
  seen.insert(contact);
  return contact;
}

// The label of the first video line marked as slides in the remote SDP is the stream id to look
// for. With the label "3", a body containing "<stream_id>3</stream_id>" asks for a key frame of
// the content stream.
bool IsContentKeyFrameRequest(std::string_view body, const std::optional<flatsdp::Session>& remote) {
  std::string label;
  if (remote) {
    for (const auto& media : remote->Media) {
      if (media.Type != "video" || flatsdp::FirstAttrValue(media, "content") != "slides") continue;
      label = flatsdp::FirstAttrValue(media, "label");
      break;
    }
  }
  return body.find("<stream_id>" + label + "</stream_id>") != std::string_view::npos;
}

// The steady clock is the fallback because the throttle compares intervals, which a change of the
// wall clock would distort.
std::chrono::milliseconds CallsManager::NowMillis() const {
  if (timings_.Now) return timings_.Now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// A refused request leaves the stored time alone, so a steady flood still gets one request through
// per interval. The call key is stored beside the time so that DropInfoEntries can find the entry,
// which is indexed by the From text.
bool CallsManager::InfoPasses(const std::string& from, const std::string& key) {
  const auto now = NowMillis();
  std::lock_guard lock(info_mu_);
  auto it = InfoThrottler.find(from);
  if (it != InfoThrottler.end() && now < it->second.at + timings_.InfoThrottle) return false;
  InfoThrottler[from] = InfoEntry{now, key};
  return true;
}

void CallsManager::DropInfoEntries(const std::string& key) {
  std::lock_guard lock(info_mu_);
  std::erase_if(InfoThrottler, [&](const auto& entry) { return entry.second.key == key; });
}

asio::awaitable<void> CallsManager::byeHandler(RequestPtr request, ServerTxPtr tx) {
  auto key = getCallKeyByRequest(*request);
  if (!key) {
    log_.Errorf("%s", key.error());
    NoSuchCall(*request, tx);
    co_return;
  }
  // A call still being set up has its record in progress and no table entry yet: its BYE
  // ends the dialog, and the set-up closes the call when it finds the dialog over.
  if (GetCall(*key) || LiveCallRecord(*key)) {
    if (auto ua = SipUA()) co_await ua->HandleBye(request, tx);
    co_return;
  }
  NoSuchCall(*request, tx);
}

asio::awaitable<void> CallsManager::infoHandler(RequestPtr request, ServerTxPtr tx) {
  auto key = getCallKeyByRequest(*request);
  if (!key) {
    log_.Errorf("%s", key.error());
    NoSuchCall(*request, tx);
    co_return;
  }
  auto c = GetCall(*key);
  if (!c) {
    log_.Errorf("infoHandler: no sip call %s", *key);
    NoSuchCall(*request, tx);
    co_return;
  }
  auto log = c->GetLogger();
  auto from = request->From();
  if (!from) {
    log.Error("infoHandler: wrong From field in request");
    co_return;
  }
  const std::string body = request->Body();
  // Key presses are handled before the throttle below, so quick dialling loses no digits. The
  // value runs to the end of its line, and trimming drops the carriage return: "Signal=5\r\n"
  // gives "5".
  if (auto at = body.find("Signal="); at != std::string::npos) {
    const auto start = at + 7;
    const auto end = body.find('\n', start);
    const std::string pressed(common::text::TrimSpace(std::string_view(body).substr(start, end == std::string::npos ? std::string::npos : end - start)));
    log.Infof("dtmf key press detected by INFO: %s", pressed);
    c->Post(input::InfoKey{.key = pressed});
  }
  if (!InfoPasses(from->String(), *key)) {
    log.Warn("InfoThrottler: time throttled, skipping key frame request");
    // A throttled request still gets 200; the skipped key frame shows up in the log alone.
    Respond(*request, tx, 200);
    co_return;
  }
  if (body.find("picture_fast_update") != std::string::npos) {
    c->Post(input::KeyFrameRequest{.content = IsContentKeyFrameRequest(body, c->GetCallSDP()->RemoteSDP)});
  }
  Respond(*request, tx, 200);
}

asio::awaitable<void> CallsManager::optionsHandler(RequestPtr request, ServerTxPtr tx) {
  Respond(*request, tx, 200);
  co_return;
}

}  // namespace sipcall
