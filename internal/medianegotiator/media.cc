/*
 * Picks the codec negotiator for a pair of formats and renders negotiated streams as log text.
 * CompareMediaFormats chooses by the local payload type, directly for four static types and
 * through FindCodecNegotiator for dynamic ones, then returns whatever the negotiator decides. The
 * codec table is constant, so lookups share no changing state.
 */
#include "internal/medianegotiator/media.h"

#include <fmt/format.h>

#include "internal/medianegotiator/negotiators.h"
#include "internal/medianegotiator/text.h"

namespace medianegotiator {

std::string String(const std::optional<Media>& media) {
  if (!media) return "media is nil";
  const Media& m = *media;
  if (m.Type == "audio") {
    // The payload types are uint8_t, which fmt prints as numbers and not as characters.
    return fmt::format("media for translator/sfu - audio: Sip/Kamu PT {}/{}, {}/{} {} Kbps", m.SipPayloadType,
                       m.KamuPayloadType, m.Name, m.Clockrate, m.Bitrate);
  }
  if (m.Type == "video") {
    return fmt::format(
        "media for translator/sfu - video/content: {}, Sip/Kamu PT {}/{}, {}/{} {}x{}/{} {} Kbps (dual video "
        "bitrate is {} kbps), profile {}, level {}",
        m.SubType, m.SipPayloadType, m.KamuPayloadType, m.Name, m.Clockrate, m.Width, m.Height, m.Framerate,
        m.Bitrate, m.DualVideoBitrate, m.Profile, m.Level);
  }
  return fmt::format("media.Type {}, add fields in String() for it", m.Type);
}

std::string ShortString(const std::optional<Media>& media) {
  if (!media) return "none";
  const Media& m = *media;
  if (m.Type == "audio") return fmt::format("{}/{} {} Kbps", m.Name, m.Clockrate, m.Bitrate);
  if (m.Type == "video") {
    return fmt::format("{}/{} {}x{}/{} {} Kbps", m.Name, m.Clockrate, m.Width, m.Height, m.Framerate, m.Bitrate);
  }
  return "none";
}

namespace {

struct TableEntry {
  std::string_view name;  // lower case
  codecParamsNegotiate negotiate;
};

// Built at compile time and only read.
constexpr TableEntry kCodecTable[] = {
    {"telephone-event", dtmfParamsNegotiate}, {"pcma", pcmaParamsNegotiate}, {"pcmu", pcmuParamsNegotiate},
    {"g722", g722ParamsNegotiate},           {"opus", opusParamsNegotiate}, {"h263", h263ParamsNegotiate},
    {"h263-1998", h263pParamsNegotiate},     {"h264", h264ParamsNegotiate},
};

}  // namespace

// Lowers only the name asked for, so a table row with a capital letter would never be found.
// Returns null for an unknown codec, which the caller must check before calling.
codecParamsNegotiate FindCodecNegotiator(std::string_view name) {
  std::string lower = Lower(name);
  for (const auto& entry : kCodecTable) {
    if (entry.name == lower) return entry.negotiate;
  }
  return nullptr;
}

FormatResult CompareMediaFormats(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>& extra) {
  codecParamsNegotiate negotiate = nullptr;
  // Static types skip the name comparison, so the remote format reaches the negotiator unchecked
  // and any mismatch has to be found there.
  switch (local.Payload) {
    case 0: negotiate = pcmuParamsNegotiate; break;
    case 8: negotiate = pcmaParamsNegotiate; break;
    case 9: negotiate = g722ParamsNegotiate; break;
    case 34: negotiate = h263ParamsNegotiate; break;
    default:
      // The remaining types below 96 are no match rather than an error, whatever their name.
      if (local.Payload < 96) return std::nullopt;
      if (!EqualFold(local.Name, remote.Name)) return std::nullopt;
      negotiate = FindCodecNegotiator(local.Name);
      // Reached only when both names agree but the codec has no table row, which is why this is an
      // error and not a plain mismatch.
      if (negotiate == nullptr) return common::Fail("not supported codec");
  }
  return negotiate(local, remote, extra);
}

}  // namespace medianegotiator
