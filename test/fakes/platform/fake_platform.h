#pragma once
// The fake platform as one object: the client API and the media controller on one gRPC server,
// and the signalling service, answering from a JSON script. The in-process rigs use it
// directly; the fake_platform process wraps it with a ready line, one JSON line per request
// received, and JSON-line commands on standard input.
//
// Script (every key optional):
//   {"rooms": [{"number": "1234567", "slug": "room-a", "id": "ev-1", "organization": "org-1",
//               "params": ["guest_access"], "pin": "4321", "on_cloud": false}],
//    "sip_user": {"id": "user-1", "token": "token-1"},
//    "rpcs": {"GetEventBySipNumber": {"fail": {"code": 14, "message": "down"}},
//             "GetUserForSIP": {"delay_ms": 200}, "GetEventByID": {"ok": true}},
//    "subscribe_reply": "server:you_joined_to_room_with_access_code", "pin_attempts": "per_call"}
// A room's "pin" is its access code: GetAccessCode gives it, CheckAccessCode accepts it and
// counts the wrong ones (three allowed), per event; with "pin_attempts": "per_call" per
// participant, and every GetUserForSIP gives a user of its own ("<id>-<n>"), so that each
// call has three attempts of its own. A room whose "organization" is null has none. A room's
// "lookup_delay_ms" holds the answer to its look-up by number that long (the other rooms'
// look-ups are not held).
// ("subscribe_reply": the method that answers a subscription, "server:you_joined" by default,
// "" for none; or {"method": ..., "params": {...}} for a reply with its own params.)
//
// Commands (one JSON object a line): {"cmd": "push", "method": "...", "params": {...}},
// {"cmd": "drop"}, {"cmd": "script", ...a script whose keys replace the current ones...}; the
// process adds its own ("methods", "received", "received_counts", "send_pli", "outputs",
// "translator"), and reads one key of the script more: "translator_video", a clip that every
// translator output plays (MediaForwarders::PlayToTranslators).
// Each is answered by one line {"ok": "<cmd>"} or {"error": "..."}.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "test/fakes/fake_api_clients.h"
#include "test/fakes/fake_media_controller.h"
#include "test/fakes/fake_server.h"
#include "test/fakes/platform/signalling_server.h"

namespace fakes::platform {

class FakePlatform {
 public:
  // Writes one line of output (a request seen, a command's answer). Called from the RPC
  // threads and the command reader.
  using LineSink = std::function<void(const std::string& line)>;
  using Command = std::function<nlohmann::json(const nlohmann::json& command)>;

  // Throws when a server cannot listen or the script is not an object.
  FakePlatform(const nlohmann::json& script, LineSink sink = {});
  ~FakePlatform();

  int GrpcPort() const { return grpc_->Port(); }
  int SignallingPort() const { return signalling_->Port(); }
  // {"ready": true, "grpc_port": ..., "signalling_port": ..., "signalling_url": "..."}
  nlohmann::json ReadyLine() const;

  // Replaces the keys the script gives (rooms, sip_user, rpcs).
  void ApplyScript(const nlohmann::json& script);
  // Runs one command and gives its answer line.
  nlohmann::json RunCommand(const nlohmann::json& command);
  // A command of another name (the media fakes add theirs).
  void AddCommand(std::string name, Command command);

  FakeApiClients& Api() { return api_; }
  FakeMediaController& MediaController() { return media_; }
  SignallingServer& Signalling() { return *signalling_; }

 private:
  void AnswerFromRooms();
  void Emit(const nlohmann::json& line);

  FakeApiClients api_;
  FakeMediaController media_;
  std::unique_ptr<FakeServer> grpc_;
  std::unique_ptr<SignallingServer> signalling_;
  LineSink sink_;
  std::mutex mu_;
  nlohmann::json rooms_ = nlohmann::json::array();
  nlohmann::json sip_user_ = {{"id", "sip-user"}, {"token", "sip-token"}};
  std::map<std::string, Command> commands_;
  // Wrong access codes checked, by event (and with "pin_attempts": "per_call" by user too).
  std::map<std::string, int> wrong_codes_;
  bool attempts_per_call_ = false;
  int sip_users_given_ = 0;
};

}  // namespace fakes::platform
