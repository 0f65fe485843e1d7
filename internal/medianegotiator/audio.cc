// Negotiators of the audio codecs and of RFC 4733 telephone-event.

#include <fmt/format.h>

#include "internal/medianegotiator/negotiators.h"
#include "internal/medianegotiator/text.h"
#include "pkg/flatsdp/text.h"

namespace medianegotiator {
namespace {

constexpr int kDtmfDefaultClock = 8000;

// G.711 and G.722 have static payload types, so a remote format without rtpmap (empty name,
// clock rate 0) is still the codec.
FormatResult StaticAudioNegotiate(std::string_view codec, const flatsdp::Format& local,
                                  const flatsdp::Format& remote) {
  if (local.Name != codec) return std::nullopt;
  if (remote.Payload != local.Payload) return std::nullopt;
  if (!remote.Name.empty() && !EqualFold(remote.Name, local.Name)) return std::nullopt;
  if (remote.ClockRate != 0 && remote.ClockRate != local.ClockRate) return std::nullopt;

  FormatMatch match;
  match.Answer.Payload = local.Payload;
  match.Answer.Name = local.Name;
  match.Answer.ClockRate = local.ClockRate;
  match.Answer.Feedback = local.Feedback;
  match.Media.Type = "audio";
  match.Media.SipPayloadType = local.Payload;
  match.Media.KamuPayloadType = local.Payload;
  match.Media.Name = local.Name;
  match.Media.Clockrate = local.ClockRate;
  return match;
}

std::string_view FirstParams(const flatsdp::Format& format) {
  return format.Params.empty() ? std::string_view() : std::string_view(format.Params.front());
}

}  // namespace

FormatResult pcmuParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>&) {
  return StaticAudioNegotiate("PCMU", local, remote);
}

FormatResult pcmaParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>&) {
  return StaticAudioNegotiate("PCMA", local, remote);
}

FormatResult g722ParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>&) {
  return StaticAudioNegotiate("G722", local, remote);
}

std::vector<std::pair<std::string, int64_t>> opusParseParamString(std::string_view text) {
  std::vector<std::pair<std::string, int64_t>> params;
  if (text.empty()) return params;
  // RFC 7587 examples carry blanks after ";", so every piece is trimmed.
  for (std::string_view piece : flatsdp::Split(text, ';')) {
    auto parts = flatsdp::Split(flatsdp::Trim(piece), '=');
    if (parts.size() != 2) continue;
    auto name = flatsdp::Trim(parts[0]);
    auto value = ParseInt(flatsdp::Trim(parts[1]), 0, INT32_MAX);
    if (name.empty() || !value) continue;
    bool seen = false;
    for (const auto& [n, v] : params) seen = seen || n == name;
    if (!seen) params.emplace_back(std::string(name), *value);
  }
  return params;
}

FormatResult opusParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>&) {
  if (local.Name != "opus") return common::Fail("opus - local.Name != opus");
  if (!EqualFold(remote.Name, local.Name) || (remote.ClockRate != 0 && remote.ClockRate != local.ClockRate)) {
    return common::Fail("opus - different codec names or clockrates");
  }
  if (remote.Channels != local.Channels) return common::Fail("opus - different number of channels");

  auto local_params = opusParseParamString(FirstParams(local));
  auto remote_params = opusParseParamString(FirstParams(remote));
  // What the remote can receive lowers what we announce; parameters only the remote names
  // describe its own sending and stay out of our answer.
  for (auto& [name, value] : local_params) {
    if (name != "maxplaybackrate" && name != "sprop-maxcapturerate" && name != "maxaveragebitrate") continue;
    for (const auto& [rname, rvalue] : remote_params) {
      if (rname == name && rvalue < value) value = rvalue;
    }
  }

  FormatMatch match;
  match.Answer.Payload = local.Payload;
  match.Answer.Name = remote.Name;
  match.Answer.ClockRate = local.ClockRate;
  match.Answer.Channels = remote.Channels;
  match.Answer.Feedback = local.Feedback;
  std::string fmtp;
  for (const auto& [name, value] : local_params) {
    if (!fmtp.empty()) fmtp += ';';
    fmtp += fmt::format("{}={}", name, value);
  }
  match.Answer.Params.push_back(std::move(fmtp));
  if (match.Answer.Params.front().empty()) match.Answer.Params.clear();
  match.Media.Type = "audio";
  match.Media.SipPayloadType = remote.Payload;
  match.Media.KamuPayloadType = local.Payload;
  match.Media.Name = local.Name;
  match.Media.Clockrate = remote.ClockRate != 0 ? remote.ClockRate : local.ClockRate;
  return match;
}

common::Result<std::set<int>> dtmfParseParamString(std::string_view text) {
  std::set<int> events;
  for (std::string_view item : flatsdp::Split(text, ',')) {
    auto parts = flatsdp::Split(item, '-');
    if (parts.size() > 2) return common::Fail("wrong telephone-event parameters format in sdp");
    auto first = ParseInt(parts[0], 0, 255);
    auto last = parts.size() == 2 ? ParseInt(parts[1], 0, 255) : first;
    if (!first || !last) return common::Fail("wrong telephone-event parameters format in sdp");
    for (int64_t e = *first; e <= *last; ++e) events.insert(static_cast<int>(e));
  }
  return events;
}

std::string dtmfWriteEventList(const std::set<int>& events) {
  std::string out;
  for (auto it = events.begin(); it != events.end();) {
    int first = *it;
    int last = first;
    for (++it; it != events.end() && *it == last + 1; ++it) last = *it;
    if (!out.empty()) out += ',';
    out += first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
  }
  return out;
}

FormatResult dtmfParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>&) {
  if (remote.Name != "telephone-event") return std::nullopt;
  int local_clock = local.ClockRate == 0 ? kDtmfDefaultClock : local.ClockRate;
  int remote_clock = remote.ClockRate == 0 ? kDtmfDefaultClock : remote.ClockRate;
  if (local.Name != remote.Name || local_clock != remote_clock) return std::nullopt;
  if (remote.Params.size() > 1 || local.Params.size() != 1) {
    return common::Fail(
        "parameters mismatch in sdp telephone-event format, must be up to 1 parameter for remote 1 & 1 for local");
  }

  FormatMatch match;
  match.Media.Type = "audio";
  match.Media.Name = "telephone-event";
  match.Media.SipPayloadType = remote.Payload;
  match.Media.KamuPayloadType = local.Payload;
  match.Media.Clockrate = remote_clock;

  if (remote.Params.empty() || remote.Params.front() == local.Params.front()) {
    match.Answer = remote;
    match.Answer.ClockRate = remote_clock;
    match.Answer.Params = local.Params;
    return match;
  }
  auto remote_events = dtmfParseParamString(remote.Params.front());
  if (!remote_events) return std::unexpected(remote_events.error());
  auto local_events = dtmfParseParamString(local.Params.front());
  if (!local_events) return std::unexpected(local_events.error());
  std::set<int> common_events;
  for (int e : *local_events) {
    if (remote_events->contains(e)) common_events.insert(e);
  }
  if (common_events.empty()) return std::nullopt;
  match.Answer.Payload = local.Payload;
  match.Answer.Name = local.Name;
  match.Answer.ClockRate = local_clock;
  match.Answer.Feedback = local.Feedback;
  match.Answer.Params = {dtmfWriteEventList(common_events)};
  return match;
}

}  // namespace medianegotiator
