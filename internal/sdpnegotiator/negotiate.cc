// Offer and answer (RFC 3264): one answer m-line per remote m-line, in the remote's order;
// for each role the first remote line that agrees with the local line is answered by a copy of
// the local line narrowed to the agreed formats and bandwidth, every other line is rejected.

#include <charconv>
#include <cstdint>

#include "internal/medianegotiator/bfcp.h"
#include "internal/medianegotiator/text.h"
#include "internal/sdpnegotiator/service.h"
#include "pkg/flatsdp/helpers.h"

namespace sdpnegotiator {
namespace {

using flatsdp::Bandwidth;
using medianegotiator::Media;

// Used when neither the offer nor the template states a session bandwidth and no further list is
// given.
constexpr int64_t kDefaultSessionKbps = 384;

// Merges b into a (step 3 of the bandwidth rule); false when the types cannot be compared.
bool MergeBandwidth(Bandwidth& a, const Bandwidth& b) {
  // The result stays in a's type, so b is first converted to a's unit: AS counts kilobits and TIAS
  // bits per second. With a as TIAS 1024000 and b as AS 512, other becomes 512000 and a ends as
  // TIAS 512000.
  int64_t other = b.Value;
  if (a.Type == b.Type) {
  } else if (a.Type == "AS" && b.Type == "TIAS") {
    // Integer division rounds down, so TIAS 64999 counts as 64.
    other = b.Value / 1000;
  } else if (a.Type == "TIAS" && b.Type == "AS") {
    other = b.Value * 1000;
  } else {
    // a is left untouched here, and callers rely on that to keep their first value.
    return false;
  }
  a.Value = std::min(a.Value, other);
  return true;
}

// A direction on the media line overrides the session's, and sendrecv is the SDP default when both
// are absent. The view points into the arguments, so they must outlive it.
std::string_view RemoteDirection(const flatsdp::Session& remote, const flatsdp::Media& m) {
  if (!m.Mode.empty()) return m.Mode;
  if (!remote.Mode.empty()) return remote.Mode;
  return "sendrecv";
}

// RFC 3264 section 6.1: we send only where the offerer receives, and receive only where it
// sends.
std::string AnswerDirection(std::string_view local, std::string_view remote) {
  // An empty local mode counts as sendrecv. Local sendonly against remote sendonly leaves no way
  // to flow: the remote does not receive and we do not, so the answer is inactive.
  bool local_send = local.empty() || local == "sendrecv" || local == "sendonly";
  bool local_recv = local.empty() || local == "sendrecv" || local == "recvonly";
  // A remote value outside the known directions sets neither flag and therefore also yields
  // inactive.
  bool remote_send = remote == "sendrecv" || remote == "sendonly";
  bool remote_recv = remote == "sendrecv" || remote == "recvonly";
  bool send = local_send && remote_recv;
  bool recv = local_recv && remote_send;
  if (send && recv) return "sendrecv";
  if (send) return "sendonly";
  if (recv) return "recvonly";
  return "inactive";
}

// Builds the placeholder that keeps the answer's m-lines aligned with the offer's. Port 0 signals
// the rejection; attributes, mode and bandwidth are not carried over.
flatsdp::Media RejectedLine(const flatsdp::Media& remote) {
  flatsdp::Media m;
  m.Type = remote.Type;
  m.Port = 0;
  m.PortNum = remote.PortNum;
  m.Proto = remote.Proto;
  m.Information = remote.Information;
  m.FormatDescr = remote.FormatDescr;
  // An m-line has to name at least one format, so the first offered one is repeated without its
  // parameters. Lines such as BFCP may have none here and keep their FormatDescr instead.
  if (!remote.Format.empty()) {
    const flatsdp::Format& first = remote.Format.front();
    flatsdp::Format f;
    f.Payload = first.Payload;
    f.Name = first.Name;
    f.ClockRate = first.ClockRate;
    f.Channels = first.Channels;
    m.Format.push_back(std::move(f));
  }
  return m;
}

// As floor control server we name the stream the floor governs: the label our slides line
// carries in this answer, which is the offer's label rather than the template's.
void LinkFloorToSlides(MediaNegotiatingResult& r) {
  // As a floor client we keep the stream that the application negotiation settled on, so the
  // function changes nothing then.
  if (!r.InternalApplication || r.InternalApplication->FloorCtrl != "s-only") return;
  if (!r.ExternalApplication || !r.ExternalContent || r.ContentIndex < 0) return;
  const std::string label = flatsdp::FirstAttrValue(*r.ExternalContent, "label");
  // The stream is held as an int of at least 1, so a label that does not parse within that range
  // leaves the negotiated stream as it was.
  const auto stream = medianegotiator::ParseInt(label, 1, INT32_MAX);
  if (!stream) return;
  // The attribute on the wire and the internal Mstrm must change together, or the floor server
  // would work with another stream than the one announced.
  medianegotiator::setBfcpAttribute(*r.ExternalApplication, "mstrm", label);
  r.InternalApplication->Mstrm = static_cast<int>(*stream);
}

// Looks at the first entry alone. TIAS 512000 gives 512; an empty list or another type gives 0,
// which the caller reads as no cap.
int64_t KbpsOf(const std::vector<Bandwidth>& list) {
  if (list.empty()) return 0;
  if (list.front().Type == "AS") return list.front().Value;
  if (list.front().Type == "TIAS") return list.front().Value / 1000;
  return 0;
}

// Accepts a text only if it is a decimal number as a whole: "7" passes, while "", "-7", "7a" and a
// value beyond 64 bits give nullopt.
std::optional<uint64_t> ParseVersion(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Takes the lower of the first entries of the lists, expressed in the type of the earliest one
// present. First TIAS 1024000, second AS 1920 and further AS 512 give 1024000 after the first
// merge and TIAS 512000 after the second.
std::vector<Bandwidth> negotiateBandwidth(const std::vector<Bandwidth>& first, const std::vector<Bandwidth>& second,
                                          const std::vector<Bandwidth>& further) {
  if (first.empty() && second.empty()) {
    // With neither side stating a value, the whole further list is passed on, not just its first
    // entry.
    if (!further.empty()) return further;
    return {Bandwidth{"AS", kDefaultSessionKbps}};
  }
  Bandwidth result;
  if (first.empty()) {
    result = second.front();
  } else if (second.empty()) {
    result = first.front();
  } else {
    result = first.front();
    // Types that cannot be compared end the rule with the first value, and further is not
    // consulted: CT 10 against AS 5 stays CT 10.
    if (!MergeBandwidth(result, second.front())) return {result};
  }
  // The return value may be ignored, because a failed merge leaves result as it was.
  if (!further.empty()) MergeBandwidth(result, further.front());
  return {result};
}

// Lays the negotiated lines out in the offer's order, one for each remote line. A call without an
// audio codec is refused as a whole, whatever else was agreed.
common::Result<std::vector<flatsdp::Media>> MediaNegotiatingResult::BuildSdpMedia(
    const std::vector<flatsdp::Media>& remote) const {
  if (!ExternalAudio || AudioIndex < 0) return common::Fail("no audio negotiated");
  bool only_dtmf = std::all_of(ExternalAudio->Format.begin(), ExternalAudio->Format.end(),
                               [](const flatsdp::Format& f) { return f.Name == "telephone-event"; });
  if (only_dtmf) return common::Fail("only DTMF negotiated");
  std::vector<flatsdp::Media> lines;
  lines.reserve(remote.size());
  for (int i = 0; i < static_cast<int>(remote.size()); ++i) {
    // An External line can be filled without any match, since negotiateMedia stores a copy of the
    // template line there first. The index is what ties it to a remote line.
    const std::optional<flatsdp::Media>* answer = nullptr;
    if (i == AudioIndex) answer = &ExternalAudio;
    if (i == VideoIndex) answer = &ExternalVideo;
    if (i == ContentIndex) answer = &ExternalContent;
    if (i == ApplicationIndex) answer = &ExternalApplication;
    if (answer != nullptr && answer->has_value()) {
      lines.push_back(**answer);
      // Port -1 marks an agreed line whose real port is still to be filled in, which keeps it
      // apart from the 0 of a rejected line.
      lines.back().Port = -1;
    } else {
      lines.push_back(RejectedLine(remote[i]));
    }
  }
  return lines;
}

// Narrows w, a copy of the local line, to what m also supports, and returns nullopt if nothing
// matches. The outer loop runs over the local formats, so our order of preference decides, not the
// offer's. Audio yields one codec plus the telephone-event formats that match; other media yield a
// single format.
std::optional<std::pair<flatsdp::Media, Media>> Service::negotiateFormatsForMedia(flatsdp::Media w,
                                                                                  const flatsdp::Media& m,
                                                                                  const std::vector<Bandwidth>& s) {
  // Our line comes first and so sets the type; s caps the result with the session bandwidth.
  w.Bandwidth = negotiateBandwidth(w.Bandwidth, m.Bandwidth, s);
  std::string imageattr = flatsdp::FirstAttrValue(m, "imageattr");
  std::vector<std::string> extra = {imageattr};
  bool audio = flatsdp::IsAudioMedia(w);

  std::optional<Media> taken;
  std::vector<flatsdp::Format> answer;
  std::vector<uint8_t> local_types;   // the local payload type of each answer format
  std::vector<uint8_t> remote_types;  // and the offer's, of the format it matched
  for (const auto& fl : w.Format) {
    for (const auto& fr : m.Format) {
      auto result = medianegotiator::CompareMediaFormats(fl, fr, extra);
      if (!result) {
        // A failed comparison costs only this pair of formats; later pairs may still agree.
        log_.Errorf("error on negotiating formats for media: %s", result.error().Text());
        continue;
      }
      if (!result->has_value()) continue;
      auto& match = **result;
      // Event formats are gathered beside the codec and do not fill taken, so a codec further down
      // the list can still be chosen.
      if (audio && match.Answer.Name == "telephone-event") {
        answer.push_back(std::move(match.Answer));
        local_types.push_back(fl.Payload);
        remote_types.push_back(fr.Payload);
        break;
      }
      // Only the first matching codec is kept. For audio the loop runs on past it, because event
      // formats may follow.
      if (!taken) {
        answer.push_back(std::move(match.Answer));
        local_types.push_back(fl.Payload);
        remote_types.push_back(fr.Payload);
        taken = std::move(match.Media);
      }
      break;
    }
    if (!audio && taken) break;
  }
  if (answer.empty()) return std::nullopt;

  // A payload type of the answer names the format it names in the offer (RFC 3264 section
  // 6.1): where the offer gives our number to another format, the offer's number for ours is
  // announced instead.
  const auto offered = [&m](uint8_t pt) {
    return std::any_of(m.Format.begin(), m.Format.end(), [pt](const flatsdp::Format& f) { return f.Payload == pt; });
  };
  for (size_t i = 0; i < answer.size(); ++i) {
    // With our H264 on 97 and an offer that has VP8 on 97 and H264 on 109, the answer says 109.
    // Had the offer not used 97, our 97 would stay.
    if (answer[i].Payload != remote_types[i] && offered(answer[i].Payload)) answer[i].Payload = remote_types[i];
  }

  // An offer that lists one payload type twice could still leave a telephone-event type on a
  // codec's; ours is announced instead, or the event format is left out.
  auto used_by_other = [&answer](size_t self, uint8_t pt) {
    for (size_t j = 0; j < answer.size(); ++j) {
      if (j != self && answer[j].Payload == pt) return true;
    }
    return false;
  };
  // The index moves only when nothing was erased, because an erase shifts the next format into
  // place i.
  for (size_t i = 0; i < answer.size();) {
    // A clash is resolved on the event format alone; the codec keeps its number.
    if (answer[i].Name == "telephone-event" && used_by_other(i, answer[i].Payload)) {
      if (!used_by_other(i, local_types[i])) {
        answer[i].Payload = local_types[i];
      } else {
        answer.erase(answer.begin() + static_cast<std::ptrdiff_t>(i));
        // local_types must stay in step with answer, as it is read again in this loop.
        // remote_types is not read after the renumbering above and can stay longer.
        local_types.erase(local_types.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }

  w.Format = std::move(answer);
  // When only event formats matched, media stays at its defaults and BuildSdpMedia later refuses
  // the call.
  Media media = taken.value_or(Media{});
  if (!w.Bandwidth.empty()) {
    const Bandwidth& b = w.Bandwidth.front();
    // An agreed image attribute halves the rate: TIAS 1024000 / 2000 gives 512 and AS 1024 / 2
    // gives the same. Types other than AS and TIAS leave Bitrate alone.
    bool halved = !media.Imageattr.empty();
    if (b.Type == "AS") media.Bitrate = static_cast<int>(halved ? b.Value / 2 : b.Value);
    if (b.Type == "TIAS") media.Bitrate = static_cast<int>(b.Value / (halved ? 2000 : 1000));
  }
  if (w.Type == "video") {
    // The subtype follows the content attribute of our own line, as w was copied from the
    // template.
    std::string content = flatsdp::FirstAttrValue(w, "content");
    if (content.empty() || content == "main") media.SubType = "main";
    if (content == "slides") media.SubType = "content";
  }
  return std::make_pair(std::move(w), std::move(media));
}

// Goes through the local lines and gives each role the first remote line that agrees. The index
// recorded with it is what BuildSdpMedia uses to place the answer.
common::Result<MediaNegotiatingResult> Service::negotiateMedia(const flatsdp::Session& remote,
                                                              const std::vector<flatsdp::Media>& local,
                                                              const std::vector<Bandwidth>& s) {
  const auto& remote_media = remote.Media;
  if (remote_media.empty()) return common::Fail("no media in remote sdp");
  MediaNegotiatingResult r;
  enum Role { kAudio, kVideo, kContent, kApplication };
  std::array<bool, 4> seen{};
  for (const auto& l : local) {
    Role role;
    if (flatsdp::IsAudioMedia(l)) {
      role = kAudio;
    } else if (flatsdp::IsMainVideo(l)) {
      role = kVideo;
    } else if (flatsdp::IsContentVideo(l)) {
      role = kContent;
    } else if (l.Type == "application") {
      role = kApplication;
    } else {
      continue;
    }
    // One local line per role answers; a template has no more.
    if (seen[role]) continue;
    seen[role] = true;
    // Both arrays are indexed by Role, so their order must match the enum's.
    std::optional<flatsdp::Media>* external[] = {&r.ExternalAudio, &r.ExternalVideo, &r.ExternalContent,
                                                 &r.ExternalApplication};
    int* index[] = {&r.AudioIndex, &r.VideoIndex, &r.ContentIndex, &r.ApplicationIndex};
    *external[role] = flatsdp::CopySdpMedia(l);

    for (int i = 0; i < static_cast<int>(remote_media.size()); ++i) {
      const flatsdp::Media& m = remote_media[i];
      // A stream offered with port 0 is declined by the offerer (RFC 3264 section 8.2).
      if (m.Port == 0 || !flatsdp::IsMediaEqual(l, m)) continue;
      // Each attempt starts from a fresh copy, so changes made for a remote line that then failed
      // do not leak into the next attempt.
      flatsdp::Media w = flatsdp::CopySdpMedia(l);
      // The answer keeps the offer's profile (RFC 3264 section 6): an RTP/AVPF line is
      // answered RTP/AVPF, never re-labelled with our template's RTP/AVP.
      w.Proto = m.Proto;
      w.Mode = AnswerDirection(l.Mode, RemoteDirection(remote, m));
      if (role == kApplication) {
        auto bfcp = negotiateApplication(w, m);
        // No agreement moves on to the next remote line; the role is unanswered only after all
        // have been tried.
        if (!bfcp) continue;
        r.ExternalApplication = std::move(w);
        r.InternalApplication = std::move(bfcp);
        r.ApplicationIndex = i;
        break;
      }
      auto agreed = negotiateFormatsForMedia(std::move(w), m, s);
      if (!agreed) continue;
      auto& [line, media] = *agreed;
      if (role != kAudio) {
        std::string label = flatsdp::FirstAttrValue(m, "label");
        bool has_label = std::any_of(m.Attributes.begin(), m.Attributes.end(),
                                     [](const flatsdp::Attr& a) { return a.Name == "label"; });
        // An offered label replaces the value of a label our line already has; none is added to a
        // line without one.
        if (has_label) {
          for (auto& a : line.Attributes) {
            if (a.Name == "label") a.Value = label;
          }
        }
      }
      if (role == kAudio) {
        for (const auto& f : line.Format) {
          if (f.Name == "telephone-event") {
            // Read after the formats were renumbered, so it is the number the answer announces.
            // The first event format counts.
            r.DtmfPayloadType = f.Payload;
            break;
          }
        }
        r.InternalAudio = std::move(media);
      } else if (role == kVideo) {
        r.InternalVideo = std::move(media);
      } else {
        r.InternalContent = std::move(media);
      }
      *external[role] = std::move(line);
      *index[role] = i;
      break;
    }
  }
  // Has to wait until all roles are settled, since the slides line may be matched after the
  // application line.
  LinkFloorToSlides(r);
  int64_t h = KbpsOf(s);
  for (auto* media : {&r.InternalVideo, &r.InternalContent}) {
    if (!*media) continue;
    (*media)->DualVideoBitrate = (*media)->Bitrate;
    // Two videos share the session bandwidth, so each may use half at most: a session of 1024 caps
    // a 1024 stream at 512. h is 0 when the session type is not AS or TIAS, and then nothing is
    // capped.
    if (h != 0 && h / 2 < (*media)->DualVideoBitrate) (*media)->DualVideoBitrate = static_cast<int>(h / 2);
  }
  return r;
}

// An error and a plain disagreement both come back as nullopt, and only the error is logged. w is
// passed by reference because the caller uses it as the answer line.
std::optional<medianegotiator::Bfcp> Service::negotiateApplication(flatsdp::Media& w, const flatsdp::Media& m) {
  auto result = medianegotiator::CompareApplication(w, m);
  if (!result) {
    log_.Errorf("error on negotiating application: %s", result.error().Text());
    return std::nullopt;
  }
  return *result;
}

// Settles the session bandwidth first, as it caps the lines, then the media, then the session
// around them. On failure the result carries the error alone, because the negotiated media are
// moved in only after the lines were built.
NegotiatingResult Service::NegotiateSDP(const flatsdp::Session& remote, const flatsdp::Session& local) {
  NegotiatingResult out;
  // The offer's bandwidth comes first and sets the type: TIAS 512000 against our AS 1024 is
  // answered as TIAS 512000.
  auto s = negotiateBandwidth(remote.Bandwidth, local.Bandwidth, {});
  auto media = negotiateMedia(remote, local.Media, s);
  if (!media) {
    out.Error = media.error();
    return out;
  }
  auto lines = media->BuildSdpMedia(remote.Media);
  if (!lines) {
    out.Error = lines.error();
    return out;
  }
  static_cast<MediaNegotiatingResult&>(out) = std::move(*media);

  flatsdp::Session answer;
  answer.Version = 0;
  // A new dialog takes session id and version from the clock; KeepDialogOrigin replaces them when
  // local is an earlier answer of ours.
  answer.Origin = {"kamu", std::to_string(now_()), std::to_string(now_()), "IN", "IP4", ""};
  answer.Name = "-";
  flatsdp::Timing timing;
  // RFC 3264 wants the answer's t= line to equal the offer's, so ours is not taken from the
  // template.
  if (!remote.Timing.empty()) {
    timing.Start = remote.Timing.front().Start;
    timing.Stop = remote.Timing.front().Stop;
  }
  answer.Timing = {timing};
  answer.Bandwidth = s;
  answer.Media = std::move(*lines);
  // Must follow the assignments above, because it compares the whole answer with the previous one
  // to choose the version.
  KeepDialogOrigin(local, answer);
  if (out.InternalContent) out.InternalContent->Framerate = 15;
  out.AnswerSdp = std::move(answer);
  return out;
}

// Continues the origin of a previous description of ours. A foreign user name, a version that is
// no number or an empty session id leaves next with its new origin.
void KeepDialogOrigin(const flatsdp::Session& previous, flatsdp::Session& next) {
  // Only an SDP of ours from earlier in the dialog carries the session we continue.
  if (previous.Origin.Username != next.Origin.Username) return;
  auto version = ParseVersion(previous.Origin.SessionVersion);
  if (!version || previous.Origin.SessionID.empty()) return;
  // The comparison works on a copy that borrows the previous origin, connection and ports, so
  // fields not yet filled in do not count as a change.
  flatsdp::Session same = next;
  same.Origin = previous.Origin;
  same.Connection = previous.Connection;
  for (size_t i = 0; i < same.Media.size() && i < previous.Media.size(); ++i) {
    // Only -1 is filled. A line that had a port before and is rejected now keeps its 0, differs
    // from previous and raises the version.
    if (same.Media[i].Port == -1) same.Media[i].Port = previous.Media[i].Port;
  }
  // next receives only the origin fields; its ports stay at -1 for the caller to fill in.
  next.Origin.SessionID = previous.Origin.SessionID;
  next.Origin.Address = previous.Origin.Address;
  // RFC 3264 section 8: the version grows by one exactly when the description changes.
  next.Origin.SessionVersion = same == previous ? previous.Origin.SessionVersion : std::to_string(*version + 1);
}

}  // namespace sdpnegotiator
