// Negotiators of H.263 (RFC 4629), H.263-1998 and H.264 (RFC 6184), and the RFC 6236 image
// attribute applied to H.264.

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/medianegotiator/negotiators.h"
#include "internal/medianegotiator/text.h"
#include "pkg/flatsdp/text.h"

namespace medianegotiator {
namespace {

// Bounds custom H.263 sizes and imageattr sizes alike. With a rate of at most 30 it keeps a weight
// at or below 30 * 4096 * 4096 = 503316480.
constexpr int kMaxPictureSide = 4096;
constexpr int kMaxMpi = 32;

struct StandardSize {
  std::string_view name;
  int width;
  int height;
};

constexpr std::array<StandardSize, 5> kStandardSizes{{
    {"sqcif", 128, 96}, {"qcif", 176, 144}, {"cif", 352, 288}, {"cif4", 704, 576}, {"cif16", 1408, 1152},
}};

const StandardSize* FindStandardSize(std::string_view name) {
  for (const auto& size : kStandardSizes) {
    if (size.name == name) return &size;
  }
  return nullptr;
}

// Expects an MPI from 1 to 32, which the callers check, as zero would divide by zero. The rate is
// whole-number division: MPI 2 gives 15, MPI 4 gives 7 and MPI 32 gives 0.
h263ResParam MakeSize(std::string_view name, int width, int height, int mpi) {
  h263ResParam size;
  size.Name = std::string(name);
  size.Width = width;
  size.Height = height;
  size.Mpi = static_cast<uint8_t>(mpi);
  size.Framerate = static_cast<uint8_t>(30 / mpi);
  // The weight is pixels per second and orders the answer: CIF at MPI 2 has 15 * 352 * 288 =
  // 1520640 and goes ahead of QCIF at MPI 1 with 30 * 176 * 144 = 760320.
  size.Weight = static_cast<int64_t>(size.Framerate) * width * height;
  return size;
}

// Adds a standard size when the MPI is one RFC 4629 allows (1 to 32); other values leave the
// size out rather than failing the whole line.
void AddStandardSize(h263Params& params, const StandardSize& size, std::string_view value) {
  auto mpi = ParseInt(value, 1, kMaxMpi);
  if (mpi) params.Resolutions.push_back(MakeSize(size.name, size.width, size.height, static_cast<int>(*mpi)));
}

bool StoreText(h263Params& params, std::string_view name, std::string_view value) {
  std::string* slot = nullptr;
  if (name == "par") slot = &params.PAR;
  if (name == "cpcf") slot = &params.CPCF;
  if (name == "bpp") slot = &params.BPP;
  if (name == "hrd") slot = &params.HRD;
  if (name == "maxbr") slot = &params.MAXBP;
  if (slot == nullptr) return false;
  *slot = std::string(value);
  return true;
}

std::string* AnnexSlot(h263Params& params, std::string_view name) {
  if (name == "f") return &params.AnnexF;
  if (name == "i") return &params.AnnexI;
  if (name == "j") return &params.AnnexJ;
  if (name == "k") return &params.AnnexK;
  if (name == "n") return &params.AnnexN;
  if (name == "p") return &params.AnnexP;
  if (name == "t") return &params.AnnexT;
  return nullptr;
}

// The shared frame of the three video negotiators: the same codec on both sides, one fmtp line
// each.
std::optional<common::Error> CheckVideoFrame(std::string_view codec, std::string_view mismatch_text,
                                             const flatsdp::Format& local, const flatsdp::Format& remote,
                                             bool& matches) {
  // A different codec or clock is reported through matches, not as an error; the error is kept for
  // the same codec without exactly one fmtp line on either side. The codec argument must be upper
  // case, since the remote name is raised before the comparison.
  matches = Upper(remote.Name) == codec && EqualFold(remote.Name, local.Name) && remote.ClockRate == local.ClockRate;
  if (!matches) return std::nullopt;
  if (local.Params.size() != 1 || remote.Params.size() != 1) return common::Error(std::string(mismatch_text));
  return std::nullopt;
}

// RFC 3551 gives payload type 34 to H.263 at 90 kHz, so an offer may list it without rtpmap.
flatsdp::Format WithStaticH263Name(const flatsdp::Format& remote) {
  flatsdp::Format named = remote;
  if (named.Payload == 34 && named.Name.empty() && named.ClockRate == 0) {
    named.Name = "H263";
    named.ClockRate = 90000;
  }
  return named;
}

// Builds what the video codecs share. The answer takes our payload type and feedback but the
// remote's name and clock, so the peer gets back its own spelling.
FormatMatch VideoMatch(const flatsdp::Format& local, const flatsdp::Format& remote, std::string fmtp) {
  FormatMatch match;
  match.Answer.Payload = local.Payload;
  match.Answer.Name = remote.Name;
  match.Answer.ClockRate = remote.ClockRate;
  match.Answer.Feedback = local.Feedback;
  match.Answer.Params = {std::move(fmtp)};
  match.Media.Type = "video";
  match.Media.SipPayloadType = remote.Payload;
  match.Media.KamuPayloadType = local.Payload;
  match.Media.Name = remote.Name;
  match.Media.Clockrate = remote.ClockRate;
  return match;
}

// Gives an empty result when codec, clock or sizes do not meet, and an error when an fmtp line is
// missing, repeated or malformed. The remote line is parsed first, so its error is reported when
// both are bad.
FormatResult H263Negotiate(bool plus, const flatsdp::Format& local, const flatsdp::Format& raw_remote) {
  flatsdp::Format remote = plus ? raw_remote : WithStaticH263Name(raw_remote);
  bool matches = false;
  auto mismatch = CheckVideoFrame(plus ? "H263-1998" : "H263",
                                  plus ? "parameters mismatch in sdp h.263+ format, must be one parameter"
                                       : "parameters mismatch in sdp h.263 format, must be one parameter",
                                  local, remote, matches);
  if (!matches) return std::nullopt;
  if (mismatch) return std::unexpected(*mismatch);
  auto parse = plus ? h263pParseParamString : h263ParseParamString;
  auto remote_params = parse(remote.Params.front());
  if (!remote_params) return std::unexpected(remote_params.error());
  auto local_params = parse(local.Params.front());
  if (!local_params) return std::unexpected(local_params.error());
  auto sizes = h263GetResultParams(*local_params, *remote_params, plus);
  if (sizes.empty()) return std::nullopt;
  FormatMatch match = VideoMatch(local, remote, h263GetResultSdp(sizes));
  match.Media.Width = sizes.front().Width;
  match.Media.Height = sizes.front().Height;
  match.Media.Framerate = sizes.front().Framerate;
  return match;
}

}  // namespace

// Stricter than the H.263-1998 parser: a non-empty piece without exactly one "=" fails the whole
// line. Blanks are trimmed around a piece but not inside it, so "cif = 1" matches no known name
// and is skipped.
common::Result<h263Params> h263ParseParamString(std::string_view text) {
  if (text.empty()) return common::Fail("empty parameters list in h.263 sdp format");
  h263Params params;
  for (std::string_view raw : flatsdp::Split(text, ';')) {
    std::string piece = Lower(flatsdp::Trim(raw));
    if (piece.empty()) continue;  // "CIF=1;" from peers that end every piece with ";"
    auto parts = flatsdp::Split(piece, '=');
    if (parts.size() != 2) return common::Fail("wrong h.263 parameters format in sdp");
    if (const auto* size = FindStandardSize(parts[0])) {
      AddStandardSize(params, *size, parts[1]);
    } else {
      StoreText(params, parts[0], parts[1]);
    }
  }
  return params;
}

// Looks names up before it counts "=" signs, so an unknown piece such as "foo=1=2" is skipped,
// while a known name with a wrong shape fails the line.
common::Result<h263Params> h263pParseParamString(std::string_view text) {
  if (text.empty()) return common::Fail("empty parameters list in h.263+ sdp format");
  constexpr std::string_view kWrong = "wrong h.263+ parameters format in sdp";
  h263Params params;
  for (std::string_view raw : flatsdp::Split(text, ';')) {
    std::string piece = Lower(flatsdp::Trim(raw));
    if (piece.empty()) continue;
    auto parts = flatsdp::Split(piece, '=');
    std::string_view name = parts[0];
    // Annex names may stand alone: "F" is stored as "1" and "F=2" as "2", but a second "=" is an
    // error.
    if (std::string* annex = AnnexSlot(params, name)) {
      if (parts.size() > 2) return common::Fail(std::string(kWrong));
      *annex = parts.size() == 1 ? std::string("1") : std::string(parts[1]);
      continue;
    }
    const auto* size = FindStandardSize(name);
    bool is_text = name == "par" || name == "cpcf" || name == "bpp" || name == "hrd" || name == "maxbr";
    if (name != "custom" && size == nullptr && !is_text) continue;
    if (parts.size() != 2) return common::Fail(std::string(kWrong));
    if (size != nullptr) {
      AddStandardSize(params, *size, parts[1]);
    } else if (is_text) {
      StoreText(params, name, parts[1]);
    } else {
      auto values = flatsdp::Split(parts[1], ',');
      if (values.size() != 3) return common::Fail(std::string(kWrong));
      auto width = ParseInt(values[0], INT32_MIN, INT32_MAX);
      auto height = ParseInt(values[1], INT32_MIN, INT32_MAX);
      auto mpi = ParseInt(values[2], INT32_MIN, INT32_MAX);
      // Text that is not a number fails the line, whereas a number outside the allowed sizes drops
      // this entry alone. The int32 range draws that border: 2147483647 is skipped below,
      // 2147483648 is an error here.
      if (!width || !height || !mpi) return common::Fail(std::string(kWrong));
      // Sizes no codec produces and intervals RFC 4629 does not allow would divide by zero
      // or overflow the weight; such a size is left out.
      if (*width < 1 || *width > kMaxPictureSide || *height < 1 || *height > kMaxPictureSide || *mpi < 1 ||
          *mpi > kMaxMpi) {
        continue;
      }
      params.Resolutions.push_back(
          MakeSize("custom", static_cast<int>(*width), static_cast<int>(*height), static_cast<int>(*mpi)));
    }
  }
  return params;
}

// Walks the remote's sizes and pairs each with the first local one that fits, so sizes known to
// one side drop out. Ours "QCIF=1;CIF=1;SQCIF=1" against "CIF=2;QCIF=1" gives cif=2 and qcif=1.
std::vector<h263ResParam> h263GetResultParams(const h263Params& local, const h263Params& remote, bool plus) {
  std::vector<h263ResParam> taken;
  for (const auto& r : remote.Resolutions) {
    for (const auto& l : local.Resolutions) {
      // Custom entries all carry the name "custom", so H.263-1998 must compare the dimensions as
      // well; for standard sizes the name already fixes them.
      if (l.Name != r.Name || (plus && (l.Width != r.Width || l.Height != r.Height))) continue;
      // The larger MPI is the slower rate, which both sides can keep up with: 1 against 2 takes 2,
      // hence 15 frames per second rather than 30.
      taken.push_back(r.Mpi > l.Mpi ? r : l);
      break;
    }
  }
  // Callers take the first entry as the stream's size. Stable sorting keeps the remote's order
  // among equal weights, as between two sizes at MPI 32, whose weights are both 0.
  std::stable_sort(taken.begin(), taken.end(),
                   [](const h263ResParam& a, const h263ResParam& b) { return a.Weight > b.Weight; });
  return taken;
}

std::string h263GetResultSdp(const std::vector<h263ResParam>& sizes) {
  std::string out;
  for (const auto& size : sizes) {
    if (!out.empty()) out += ';';
    if (size.Name == "custom") {
      out += fmt::format("{}={},{},{}", size.Name, size.Width, size.Height, size.Mpi);
    } else {
      out += fmt::format("{}={}", size.Name, size.Mpi);
    }
  }
  return out;
}

FormatResult h263ParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>&) {
  return H263Negotiate(false, local, remote);
}

FormatResult h263pParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                  const std::vector<std::string>&) {
  return H263Negotiate(true, local, remote);
}

// Each non-empty piece needs an "=", even one whose name is unknown and then ignored. Values out
// of range fail the line, unlike the sizes in H.263, and a repeated max parameter is kept as a
// further entry.
common::Result<h264Params> h264ParseParamString(std::string_view text) {
  if (text.empty()) return common::Fail("empty parameters list in h.264 sdp format");
  // Without profile-level-id RFC 6184 section 8.1 means the baseline profile at level 1.
  h264Params params;
  params.ProfileLevel = ProfileLevelId{H264Profile::kBaseline, H264Level::k1};
  for (std::string_view raw : flatsdp::Split(text, ';')) {
    std::string piece = Lower(flatsdp::Trim(raw));
    if (piece.empty()) continue;
    // Only the first "=" separates: base64 values such as sprop-parameter-sets end in "=".
    size_t eq = piece.find('=');
    if (eq == std::string::npos) return common::Fail("wrong h.264 parameters format in sdp");
    std::string_view name = flatsdp::Trim(std::string_view(piece).substr(0, eq));
    std::string_view value = flatsdp::Trim(std::string_view(piece).substr(eq + 1));
    if (name == "profile-level-id") {
      auto id = ParseProfileLevelId(value);
      if (!id) return common::Fail("wrong h.264 parameters format in sdp (profile-level-id)");
      params.ProfileLevel = *id;
    } else if (name == "packetization-mode") {
      auto mode = ParseInt(value, 0, 2);
      if (!mode) return common::Fail("wrong h.264 parameters format in sdp (packetization-mode)");
      params.PacketizationMode = static_cast<int>(*mode);
    } else if (name == "level-asymmetry-allowed") {
      auto allowed = ParseInt(value, 0, 1);
      if (!allowed) return common::Fail("wrong h.264 parameters format in sdp (level-asymmetry-allowed)");
      params.LevelAsymmetryAllowed = static_cast<int>(*allowed);
    } else if (name == "max-mbps" || name == "max-smbps" || name == "max-fs" || name == "max-cpb" ||
               name == "max-dpb" || name == "max-br") {
      auto number = ParseInt(value, 0, INT32_MAX);
      if (!number) return common::Fail(fmt::format("wrong h.264 parameters format in sdp ({})", name));
      params.AdditionalParams.push_back({std::string(name), *number});
    }
  }
  return params;
}

std::optional<h264Params> h264GetResultParams(const h264Params& local, const h264Params& remote) {
  // RFC 6184 section 8.2.2: only the profile and the packetization mode tell two H.264
  // configurations apart; level-asymmetry-allowed only decides the answer's level.
  if (local.ProfileLevel.Profile != remote.ProfileLevel.Profile) return std::nullopt;
  if (local.PacketizationMode != remote.PacketizationMode) return std::nullopt;
  bool asymmetry = local.LevelAsymmetryAllowed == 1 && remote.LevelAsymmetryAllowed == 1;
  // Without asymmetry on both sides the lower level is answered, so 3.1 against 1.3 gives 1.3;
  // with it our own level stands.
  auto id = H264AnswerProfileLevelId(local.ProfileLevel, remote.ProfileLevel, asymmetry);
  if (!id) return std::nullopt;
  h264Params result;
  result.ProfileLevel = *id;
  result.PacketizationMode = local.PacketizationMode;
  result.LevelAsymmetryAllowed = local.LevelAsymmetryAllowed;
  // A max parameter survives when both sides name it, at the smaller value and in our order:
  // max-fs 3600 against 1620 leaves 1620, and a max-mbps from one side alone is dropped.
  for (const auto& l : local.AdditionalParams) {
    for (const auto& r : remote.AdditionalParams) {
      if (r.Name != l.Name) continue;
      result.AdditionalParams.push_back({l.Name, std::min(l.Value, r.Value)});
      break;
    }
  }
  return result;
}

std::string h264GetResultSdp(const h264Params& result) {
  std::string out = fmt::format("profile-level-id={};packetization-mode={}", ProfileLevelIdString(result.ProfileLevel),
                                result.PacketizationMode);
  if (result.LevelAsymmetryAllowed != 0) out += fmt::format(";level-asymmetry-allowed={}", result.LevelAsymmetryAllowed);
  for (const auto& p : result.AdditionalParams) out += fmt::format(";{}={}", p.Name, p.Value);
  return out;
}

namespace {

struct LevelSize {
  H264Level level;
  int width;
  int height;
  uint8_t fps;
};

// Size and rate for a level when no max parameter overrides them. The lookup compares for
// equality, so the order of the rows has no meaning.
constexpr std::array<LevelSize, 17> kLevelSizes{{
    {H264Level::k1b, 128, 96, 30},    {H264Level::k1, 128, 96, 30},     {H264Level::k1_1, 176, 144, 30},
    {H264Level::k1_2, 352, 288, 15},  {H264Level::k1_3, 352, 288, 30},  {H264Level::k2, 352, 288, 30},
    {H264Level::k2_1, 352, 480, 30},  {H264Level::k2_2, 720, 480, 15},  {H264Level::k3, 720, 480, 30},
    {H264Level::k3_1, 1280, 720, 30}, {H264Level::k3_2, 1280, 720, 60}, {H264Level::k4, 1920, 1080, 30},
    {H264Level::k4_1, 1920, 1080, 30}, {H264Level::k4_2, 1920, 1080, 60}, {H264Level::k5, 1920, 1080, 60},
    {H264Level::k5_1, 3840, 2160, 30}, {H264Level::k5_2, 3840, 2160, 60},
}};

// Returns 0 for an absent name, which lies below all thresholds it is compared with; for a
// repeated name the later entry counts.
int64_t LastParam(const h264Params& params, std::string_view name) {
  int64_t value = 0;
  for (const auto& p : params.AdditionalParams) {
    if (p.Name == name) value = p.Value;
  }
  return value;
}

}  // namespace

// Settles size and rate in three steps, each able to override the one before: the level's table
// row, the agreed max parameters, then the imageattr. The local payload type is left to the
// caller.
Media h264GetResultMedia(const flatsdp::Format& remote, const h264Params& result, std::string_view imageattr) {
  Media media;
  media.Type = "video";
  media.SipPayloadType = remote.Payload;
  media.Name = remote.Name;
  media.Clockrate = remote.ClockRate;
  media.Profile = std::string(ProfileText(result.ProfileLevel.Profile));
  media.Level = std::string(LevelText(result.ProfileLevel.Level));
  for (const auto& entry : kLevelSizes) {
    if (entry.level != result.ProfileLevel.Level) continue;
    media.Width = entry.width;
    media.Height = entry.height;
    media.Framerate = entry.fps;
  }
  int64_t mbps = LastParam(result, "max-mbps");
  int64_t smbps = LastParam(result, "max-smbps");
  int64_t fs = LastParam(result, "max-fs");
  auto set = [&media](int w, int h, uint8_t fps, std::string_view level) {
    media.Width = w;
    media.Height = h;
    media.Framerate = fps;
    media.Level = std::string(level);
  };
  // The thresholds rise from rule to rule and the last one that holds decides, so the order must
  // stay. With max-mbps 245000 and max-fs 8160 each rule holds, and 1920x1080 at 30 with level 4.1
  // remains.
  if ((mbps >= 40500 || smbps >= 40500) && fs >= 1344) set(720, 480, 25, "3");
  if ((mbps >= 40500 || smbps >= 40500) && fs >= 1620) set(720, 480, 30, "3");
  if ((mbps >= 108000 || smbps >= 108000) && fs >= 3600) set(1280, 720, 30, "3.1");
  if (mbps >= 216000 && fs >= 5120) set(1280, 720, 60, "3.2");
  if (mbps >= 245000 && fs >= 8160) set(1920, 1080, 30, "4.1");
  // Has to come last, because it subtracts from the rate chosen above: 30 becomes 25.
  applyImageattr(media, imageattr);
  return media;
}

// Leaves media untouched unless a usable recv set is found, so an attribute without recv, with "*"
// or with ranges alone keeps the size and rate already set.
void applyImageattr(Media& media, std::string_view imageattr) {
  if (imageattr.empty()) return;
  auto tokens = flatsdp::Split(imageattr, ' ');
  auto recv = std::find(tokens.begin(), tokens.end(), "recv");
  if (recv == tokens.end()) return;
  // Searching from after recv handles both orders: send sets that follow are cut off, and when
  // send came first the range runs to the last token.
  auto end = std::find(recv + 1, tokens.end(), "send");
  int64_t best_x = 0, best_y = 0;
  // Starts at the value a set without q gets, so such a set can win, while one marked below 0.5 is
  // not taken even when it stands alone.
  double best_q = 0.5;
  for (auto it = recv + 1; it != end; ++it) {
    std::string_view candidate = *it;
    // Brackets are cut at the two ends alone, so a range such as "x=[320:16:640]" keeps its own;
    // it then fails to parse as a number, x becomes 0 and the size check drops the set.
    if (!candidate.empty() && candidate.front() == '[') candidate.remove_prefix(1);
    if (!candidate.empty() && candidate.back() == ']') candidate.remove_suffix(1);
    int64_t x = 0, y = 0;
    double q = 0.5;
    for (std::string_view piece : flatsdp::Split(candidate, ',')) {
      auto parts = flatsdp::Split(piece, '=');
      if (parts.size() != 2) break;
      if (parts[0] == "q") {
        // q is "0" or "1" or "0." followed by up to four digits (RFC 6236).
        std::string text(parts[1]);
        char* stop = nullptr;
        double value = std::strtod(text.c_str(), &stop);
        // A malformed or out-of-range q counts as 0, so the set loses instead of falling back to
        // 0.5.
        q = (stop != nullptr && *stop == '\0' && !text.empty() && value >= 0 && value <= 1) ? value : 0;
      } else if (parts[0] == "x") {
        x = ParseInt(parts[1], 0, INT32_MAX).value_or(0);
      } else if (parts[0] == "y") {
        y = ParseInt(parts[1], 0, INT32_MAX).value_or(0);
      }
    }
    // Sizes no sender would produce are not asked for.
    if (x < 1 || x > kMaxPictureSide || y < 1 || y > kMaxPictureSide) continue;
    // On equal q the later set wins. In "[x=1280,y=720,q=0.4] [x=640,y=360]" the first stays below
    // 0.5 and the second is taken.
    if (q >= best_q) {
      best_x = x;
      best_y = y;
      best_q = q;
    }
  }
  if (best_x < 1 || best_y < 1) return;
  media.Width = static_cast<int>(best_x);
  media.Height = static_cast<int>(best_y);
  // A smaller picture is asked of the transcoder at a slightly lower rate, never below 1.
  media.Framerate = media.Framerate > 5 ? static_cast<uint8_t>(media.Framerate - 5) : uint8_t{1};
  media.Imageattr = fmt::format("{}x{}", best_x, best_y);
}

// Takes the same path as H.263, with the same kinds of outcome, and reads the first extra entry as
// the imageattr; no entry means no picture preference.
FormatResult h264ParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>& extra) {
  bool matches = false;
  auto mismatch =
      CheckVideoFrame("H264", "parameters mismatch in sdp h.264 format, must be one parameter", local, remote, matches);
  if (!matches) return std::nullopt;
  if (mismatch) return std::unexpected(*mismatch);
  auto remote_params = h264ParseParamString(remote.Params.front());
  if (!remote_params) return std::unexpected(remote_params.error());
  auto local_params = h264ParseParamString(local.Params.front());
  if (!local_params) return std::unexpected(local_params.error());
  auto result = h264GetResultParams(*local_params, *remote_params);
  if (!result) return std::nullopt;
  FormatMatch match = VideoMatch(local, remote, h264GetResultSdp(*result));
  // This replaces the Media that VideoMatch filled, so our payload type, unknown to
  // h264GetResultMedia, must be set again afterwards.
  match.Media = h264GetResultMedia(remote, *result, extra.empty() ? std::string_view() : std::string_view(extra[0]));
  match.Media.KamuPayloadType = local.Payload;
  return match;
}

}  // namespace medianegotiator
