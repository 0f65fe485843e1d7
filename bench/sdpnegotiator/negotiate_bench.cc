// NegotiateSDP on the largest offers the reader accepts: up to 64 m-lines of 128 formats.
// Reported with the fitted complexity over the number of m-lines.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/sdpnegotiator/service.h"
#include "internal/sdpnegotiator/template.h"
#include "internal/services/database/localstorage/local_storage.h"
#include "pkg/flatsdp/reader.h"

namespace {

// One audio line, then video lines whose H.264 formats all differ from ours in packetization
// mode, so that every line is compared format by format; only the last video line agrees.
std::string Offer(int media) {
  // The audio line leaves 0 and 8 without an rtpmap, as static payload types may be; only the
  // dynamic 101 needs its mapping spelled out.
  std::string text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nb=AS:4000\r\nt=0 0\r\n"
                     "m=audio 10000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
  constexpr int kFormats = 6;
  for (int m = 1; m < media; ++m) {
    // Ports go up in twos from 10002, keeping each RTP port even and the odd one above it free for
    // RTCP.
    text += "m=video " + std::to_string(10000 + 2 * m) + " RTP/AVP";
    for (int pt = 96; pt < 96 + kFormats; ++pt) text += " " + std::to_string(pt);
    text += "\r\n";
    // With media = 4 the video lines are m = 1, 2 and 3, and only m = 3 gets mode 1. With media =
    // 2 the single video line is also the last, so it agrees.
    std::string mode = m + 1 == media ? "1" : "2";
    for (int pt = 96; pt < 96 + kFormats; ++pt) {
      text += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\na=fmtp:" + std::to_string(pt) +
              " profile-level-id=42e01f;packetization-mode=" + mode + ";max-fs=8160\r\n";
    }
  }
  return text;
}

// Our side of the negotiation, keyed by payload number. The numbers overlap the offer's on purpose
// or not, but mean other codecs: 96 is H263-1998 here and H264 in the offer's video lines.
config::Payloads Payloads() {
  config::Payloads p;
  auto add = [&p](uint8_t pt, std::string name, int clock, std::vector<std::string> params, int channels = 0) {
    flatsdp::Format f;
    f.Payload = pt;
    f.Name = std::move(name);
    f.ClockRate = clock;
    f.Channels = channels;
    f.Params = std::move(params);
    p[pt] = f;
  };
  add(0, "PCMU", 8000, {});
  add(8, "PCMA", 8000, {});
  add(9, "G722", 8000, {});
  add(34, "H263", 90000, {"CIF=1;QCIF=1"});
  add(96, "H263-1998", 90000, {"CIF=1;QCIF=1"});
  // The two H264 entries differ only in packetization mode, 1 and 0, so neither equals the mode 2
  // that fills the offer's earlier video lines.
  add(97, "H264", 90000, {"profile-level-id=42e01f;packetization-mode=1"});
  add(98, "H264", 90000, {"profile-level-id=42e01f;packetization-mode=0"});
  add(101, "telephone-event", 8000, {"0-15"});
  add(111, "opus", 48000, {"useinbandfec=1"}, 2);
  return p;
}

void BM_NegotiateSDP(benchmark::State& state) {
  // mkdtemp overwrites the six X characters in place, hence a mutable string whose final contents
  // become the directory path.
  std::string pattern = (std::filesystem::temp_directory_path() / "sdpneg-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return state.SkipWithError("mkdtemp");
  std::filesystem::path dir = pattern;
  database::localstorage::StorageOptions options;
  options.admin_initial_password = "Bench-Adm1n";
  options.legacy_password_salt = "0123456789abcdefg";
  auto db = database::localstorage::Service::New({(dir / "s.yaml").string(), (dir / "u.yaml").string(),
                                                  (dir / "c.yaml").string(), (dir / "t.yaml").string()},
                                                 options, [](auto, const auto&, const auto&) {});
  if (!db) return state.SkipWithError(db.error().Text().c_str());
  sdpnegotiator::Service service(**db, logger::Logger(), {});
  auto offer = flatsdp::Parse(Offer(static_cast<int>(state.range(0))));
  if (!offer) return state.SkipWithError(offer.error().Text().c_str());
  auto local = sdpnegotiator::MakeSdpTemplate(Payloads(), 1920, {"opus", "g722", "g711u", "g711a"},
                                              {"h264", "h263p", "h263"}, {"h264"});
  // Storage, parsing and the template are prepared above, so the timing covers negotiation alone.
  for (auto _ : state) {
    auto result = service.NegotiateSDP(*offer, local);
    benchmark::DoNotOptimize(result);
  }
  // N counts all m-lines, audio included, so the fit is against 1 audio line plus N - 1 video
  // lines.
  state.SetComplexityN(state.range(0));
  std::filesystem::remove_all(dir);
}

// Sizes run 2, 4, 8, 16, 32, 64; the largest offer has 63 video lines of 6 formats, 378 in all.
BENCHMARK(BM_NegotiateSDP)->RangeMultiplier(2)->Range(2, 64)->Complexity();

}  // namespace

BENCHMARK_MAIN();
