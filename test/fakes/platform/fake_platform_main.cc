// The fake platform as a process, for the process tests and benchmarks of the server:
//
//   fake_platform script.json      (or "-" for no script)
//
// prints one ready line with its ports, then one JSON line per request received; reads
// JSON-line commands on standard input (see fake_platform.h) and ends at its end or on
// SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/fakes/platform/answerer.h"
#include "test/fakes/platform/fake_platform.h"
#include "test/fakes/platform/media_forwarders.h"

namespace {

std::mutex out_mu;

std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The media end of every call: one answering peer per offer, kept for the life of the process.
class Answerers {
 public:
  explicit Answerers(fakes::platform::AnswererOptions options) : options_(std::move(options)) {}
  std::optional<std::string> Answer(const std::string& offer) {
    auto answerer = std::make_shared<fakes::platform::Answerer>(options_);
    auto answer = answerer->Answer(offer);
    std::lock_guard lock(mu_);
    all_.push_back(answerer);
    return answer;
  }
  std::vector<std::shared_ptr<fakes::platform::Answerer>> All() {
    std::lock_guard lock(mu_);
    return all_;
  }
  std::shared_ptr<fakes::platform::Answerer> Newest() {
    std::lock_guard lock(mu_);
    return all_.empty() ? nullptr : all_.back();
  }

 private:
  fakes::platform::AnswererOptions options_;
  std::mutex mu_;
  std::vector<std::shared_ptr<fakes::platform::Answerer>> all_;
};

void WriteLine(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  nlohmann::json script = nlohmann::json::object();
  if (argc > 1 && std::string(argv[1]) != "-") {
    std::ifstream in(argv[1]);
    script = nlohmann::json::parse(in, nullptr, false);
    if (script.is_discarded() || !script.is_object()) {
      std::fprintf(stderr, "fake_platform: %s is no JSON object\n", argv[1]);
      return 2;
    }
  }
  fakes::platform::FakePlatform platform(script, WriteLine);
  // The transcoder and translator outputs answer the media controller; the script's own
  // answers of those RPCs (failures, delays) still hold.
  fakes::platform::MediaForwarders forwarders(platform.MediaController());
  // "translator_video": a clip (RTP framed as RFC 4571) every translator output plays.
  if (const std::string clip = script.value("translator_video", ""); !clip.empty()) {
    auto packets = fakes::platform::ReadFramedRtp(clip);
    if (!packets || packets->empty()) {
      std::fprintf(stderr, "fake_platform: %s holds no RTP framed as RFC 4571\n", clip.c_str());
      return 2;
    }
    forwarders.PlayToTranslators(std::move(*packets));
  }
  platform.ApplyScript(script);
  // "answer_video": false: the answering peers send no presentation video on mid "5".
  Answerers answerers({.send_video = script.value("answer_video", true)});
  platform.Signalling().SetOfferAnswerer([&answerers](const std::string& offer) { return answerers.Answer(offer); });
  // {"cmd":"outputs"}: the outputs made so far.
  platform.AddCommand("outputs", [&forwarders](const nlohmann::json&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& o : forwarders.Outputs()) {
      list.push_back({{"id", o.id}, {"event_id", o.eventID}, {"transcoder", o.transcoder}, {"removed", o.removed},
                      {"payload_type", o.payloadType}, {"received", forwarders.Received(o.id).size()}});
    }
    return nlohmann::json{{"ok", "outputs"}, {"outputs", list}};
  });
  // {"cmd":"received","mid":"1"}: the RTP packets the newest call's peer received on a mid.
  platform.AddCommand("received", [&answerers](const nlohmann::json& c) {
    nlohmann::json packets = nlohmann::json::array();
    if (auto answerer = answerers.Newest()) {
      for (const auto& p : answerer->Received(c.at("mid").get<std::string>())) packets.push_back(Hex(p));
    }
    return nlohmann::json{{"ok", "received"}, {"packets", packets}};
  });
  // {"cmd":"received_counts","mid":"1"}: per call, in the order of their offers, how many RTP
  // packets its peer received on a mid and the sequence number of the last.
  platform.AddCommand("received_counts", [&answerers](const nlohmann::json& c) {
    const std::string mid = c.at("mid").get<std::string>();
    nlohmann::json counts = nlohmann::json::array(), last = nlohmann::json::array();
    for (const auto& answerer : answerers.All()) {
      const auto count = answerer->CountReceived(mid);
      counts.push_back(count.packets);
      last.push_back(count.last_sequence);
    }
    return nlohmann::json{{"ok", "received_counts"}, {"counts", counts}, {"last_sequences", last}};
  });
  // {"cmd":"send_pli","mid":"3"}: every call's peer asks the sender of the stream it receives
  // on a mid for a key frame; "sent": the peers that had such a stream.
  platform.AddCommand("send_pli", [&answerers](const nlohmann::json& c) {
    const std::string mid = c.at("mid").get<std::string>();
    int sent = 0;
    for (const auto& answerer : answerers.All()) sent += answerer->SendPLI(mid) ? 1 : 0;
    return nlohmann::json{{"ok", "send_pli"}, {"sent", sent}};
  });
  // {"cmd":"translator","packet":"<hex>"}: the newest translator output sends one packet.
  platform.AddCommand("translator", [&forwarders](const nlohmann::json& c) {
    if (!forwarders.SendFromTranslator(Unhex(c.at("packet").get<std::string>()))) {
      return nlohmann::json{{"error", "no translator output"}};
    }
    return nlohmann::json{{"ok", "translator"}};
  });
  // {"cmd":"methods"}: the signalling methods received so far, in order.
  platform.AddCommand("methods", [&platform](const nlohmann::json&) {
    return nlohmann::json{{"ok", "methods"}, {"methods", platform.Signalling().Methods()}};
  });
  WriteLine(platform.ReadyLine().dump());
  // SIGTERM ends the process through its default action; standard input's end ends it here.
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto command = nlohmann::json::parse(line, nullptr, false);
    if (command.is_discarded()) {
      WriteLine(nlohmann::json{{"error", "no JSON: " + line}}.dump());
      continue;
    }
    WriteLine(platform.RunCommand(command).dump());
  }
  std::fflush(stdout);
  _exit(0);
}
