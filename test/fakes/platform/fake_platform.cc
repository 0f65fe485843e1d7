/*
 * Answers two gRPC fakes and a signalling server from JSON held in memory. An observer turns each
 * RPC into a line for the sink, while the handlers set by AnswerFromRooms read the rooms, the SIP
 * user and the wrong-code counts under mu_. ApplyScript swaps that state while the servers run,
 * and RunCommand reaches it through a table of named commands. Start-up order matters: room
 * handlers, signalling, script, and gRPC last, so that no call arrives before its answers are in
 * place.
 */
#include "test/fakes/platform/fake_platform.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <google/protobuf/util/json_util.h>

namespace fakes::platform {

using Json = nlohmann::json;

namespace {

// The first match wins. A room without the key counts as having an empty value, so looking up ""
// finds the first room that lacks it. The pointer goes into rooms_ itself, so callers hold mu_ for
// as long as they use it.
const Json* FindRoom(const Json& rooms, const char* key, const std::string& value) {
  for (const auto& room : rooms)
    if (room.value(key, "") == value) return &room;
  return nullptr;
}

void FillEvent(const Json& room, proto::EventResponse* out) {
  auto* event = out->mutable_event();
  event->set_id(room.value("id", ""));
  event->set_slug(room.value("slug", ""));
  event->set_is_on_cloud(room.value("on_cloud", false));
  const std::string pin = room.value("pin", "");
  // mutable_pstn() creates the submessage, so a room with neither PIN nor number leaves it unset.
  // The PIN is sent as a number here, "0042" as 42, whereas GetAccessCode and CheckAccessCode use
  // the string.
  if (!pin.empty()) event->mutable_pstn()->set_pin(std::stoi(pin));
  if (room.contains("number")) event->mutable_pstn()->set_number(room["number"].get<std::string>());
  for (const auto& param : room.value("params", Json::array())) out->add_params(param.get<std::string>());
  // A room whose "organization" is null has none.
  if (!room.contains("organization") || !room["organization"].is_null())
    out->mutable_organization()->set_id(room.value("organization", ""));
}

std::string ToJson(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  // Keeps the .proto spelling, so that a request line shows sip_number and not sipNumber.
  options.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(message, &out, options).ok()) return "{}";
  return out;
}

}  // namespace

FakePlatform::FakePlatform(const Json& script, LineSink sink) : sink_(std::move(sink)) {
  if (!script.is_object() && !script.is_null()) throw std::invalid_argument("the script must be a JSON object");
  auto observe = [this](std::string_view method, const google::protobuf::Message& request) {
    Emit({{"rpc", method}, {"request", Json::parse(ToJson(request), nullptr, false)}});
  };
  api_.OnEveryRequest(observe);
  media_.OnEveryRequest(observe);
  AnswerFromRooms();
  // ApplyScript dereferences signalling_ when the script has a subscribe_reply, so this server has
  // to exist first.
  signalling_ = SignallingServer::Start();
  ApplyScript(script.is_null() ? Json::object() : script);
  grpc_ = FakeServer::Start({&api_, &media_});
  AddCommand("push", [this](const Json& c) {
    signalling_->PushEvent(c.at("method").get<std::string>(), c.value("params", Json()));
    return Json{{"ok", "push"}};
  });
  AddCommand("drop", [this](const Json&) {
    signalling_->DropConnections();
    return Json{{"ok", "drop"}};
  });
  AddCommand("script", [this](const Json& c) {
    ApplyScript(c);
    return Json{{"ok", "script"}};
  });
}

FakePlatform::~FakePlatform() {
  // Members are destroyed in reverse order of declaration, which would take rooms_, mu_ and sink_
  // away before grpc_. The server is stopped here, while the state its handlers use still exists.
  if (grpc_) grpc_->Stop();
}

Json FakePlatform::ReadyLine() const {
  return {{"ready", true},
          {"grpc_port", grpc_->Port()},
          {"signalling_port", signalling_->Port()},
          {"signalling_url", signalling_->Url()}};
}

void FakePlatform::Emit(const Json& line) {
  if (sink_) sink_(line.dump());
}

void FakePlatform::AnswerFromRooms() {
  // Builds the look-up handler for one room key; field picks the value out of the request, so one
  // body serves three request types.
  auto by = [this](const char* key, auto field) {
    return [this, key, field](const auto& request, proto::EventResponse* response) {
      std::lock_guard lock(mu_);
      const Json* room = FindRoom(rooms_, key, field(request));
      if (!room) return grpc::Status(grpc::StatusCode::NOT_FOUND, "event not found");
      FillEvent(*room, response);
      return grpc::Status::OK;
    };
  };
  api_.On<proto::GetEventBySIPNumberRequest, proto::EventResponse>(
      "GetEventBySipNumber", [this, found = by("number", [](const auto& r) { return r.sip_number(); })](
                                 const proto::GetEventBySIPNumberRequest& request, proto::EventResponse* response) {
        std::chrono::milliseconds delay{0};
        {
          std::lock_guard lock(mu_);
          if (const Json* room = FindRoom(rooms_, "number", request.sip_number()))
            delay = std::chrono::milliseconds(room->value("lookup_delay_ms", 0));
        }
        // Slept without mu_, so other look-ups go on meanwhile. found locks the non-recursive mu_
        // itself and searches again, so the answer comes from the rooms as they are after the
        // delay.
        std::this_thread::sleep_for(delay);
        return found(request, response);
      });
  api_.On<proto::GetEventByIDRequest, proto::EventResponse>("GetEventByID",
                                                            by("id", [](const auto& r) { return r.event_id(); }));
  api_.On<proto::GetEventBySlugRequest, proto::EventResponse>("GetEventBySlug",
                                                              by("slug", [](const auto& r) { return r.slug(); }));
  api_.On<proto::GetUserForSIPRequest, proto::AuthResponse>(
      "GetUserForSIP", [this](const proto::GetUserForSIPRequest&, proto::AuthResponse* response) {
        std::lock_guard lock(mu_);
        const std::string id = sip_user_.value("id", "");
        // Per call, "user-1" becomes "user-1-1", then "user-1-2"; CheckAccessCode counts by the
        // user id it is sent.
        response->mutable_user()->set_id(attempts_per_call_ ? id + "-" + std::to_string(++sip_users_given_) : id);
        response->set_accesstoken(sip_user_.value("token", ""));
        return grpc::Status::OK;
      });
  api_.On<proto::RequiredAccessCodeRequest, proto::RequiredAccessCodeResponse>(
      "IsRequiredAccessCode", [this](const proto::RequiredAccessCodeRequest& request,
                                     proto::RequiredAccessCodeResponse* response) {
        std::lock_guard lock(mu_);
        const Json* room = FindRoom(rooms_, "id", request.eventid());
        response->set_isrequired(room && !room->value("pin", "").empty());
        return grpc::Status::OK;
      });
  // Right when it is the room's PIN; a room allows three wrong ones, counted per event (or per
  // participant).
  api_.On<proto::CheckAccessCodeRequest, proto::CheckAccessCodeResponse>(
      "CheckAccessCode", [this](const proto::CheckAccessCodeRequest& request,
                                proto::CheckAccessCodeResponse* response) {
        std::lock_guard lock(mu_);
        const Json* room = FindRoom(rooms_, "id", request.eventid());
        // The test for an empty PIN keeps a blank code from being right in a room without one.
        // There, and for an unknown event, every code is wrong.
        const bool right = room && !room->value("pin", "").empty() && room->value("pin", "") == request.accesscode();
        const std::string counted =
            attempts_per_call_ ? request.eventid() + "/" + request.userid() : request.eventid();
        // A right code neither adds to the count nor clears it: two wrong codes and then the right
        // one give success with a fault count of 2.
        if (!right) ++wrong_codes_[counted];
        response->set_issuccess(right);
        response->set_countfaultattempts(wrong_codes_[counted]);
        response->set_maxcodeaccessattempts(3);
        return grpc::Status::OK;
      });
  api_.On<proto::AccessCodeRequest, proto::AccessCodeResponse>(
      "GetAccessCode", [this](const proto::AccessCodeRequest& request, proto::AccessCodeResponse* response) {
        std::lock_guard lock(mu_);
        const Json* room = FindRoom(rooms_, "id", request.eventid());
        response->set_accesscode(room ? room->value("pin", "") : "");
        return grpc::Status::OK;
      });
}

void FakePlatform::ApplyScript(const Json& script) {
  {
    // Each key replaces its value whole, so new rooms are not merged with the old. A pin_attempts
    // other than "per_call" goes back to counting per event; counts already made stay.
    std::lock_guard lock(mu_);
    if (script.contains("rooms")) rooms_ = script["rooms"];
    if (script.contains("sip_user")) sip_user_ = script["sip_user"];
    if (script.contains("pin_attempts")) attempts_per_call_ = script["pin_attempts"] == "per_call";
  }
  if (script.contains("subscribe_reply")) {
    const auto& reply = script["subscribe_reply"];
    if (reply.is_string()) signalling_->SetSubscribeReply(reply.get<std::string>());
    else signalling_->SetSubscribeReply(reply.value("method", ""), reply.value("params", Json::object()));
  }
  if (!script.contains("rpcs")) return;
  for (const auto& [rpc, answer] : script["rpcs"].items()) {
    // {"ok": true}: the answers from the rooms and the SIP user again, without delay.
    if (answer.value("ok", false)) {
      // Registers all the room and user handlers again, not just the one named, while the delay is
      // cleared for the named RPC alone. As this comes first, {"ok": true, "delay_ms": 200} ends
      // with a delay of 200 ms.
      AnswerFromRooms();
      api_.Delay(rpc, std::chrono::milliseconds(0));
      media_.Delay(rpc, std::chrono::milliseconds(0));
    }
    // The RPC is served by whichever fake implements it; the other never sees the name.
    for (FakeService* service : {static_cast<FakeService*>(&api_), static_cast<FakeService*>(&media_)}) {
      if (answer.contains("fail")) {
        const auto& fail = answer["fail"];
        service->Fail(rpc, grpc::Status(static_cast<grpc::StatusCode>(fail.value("code", 14)),
                                        fail.value("message", "failed")));
      }
      if (answer.contains("delay_ms")) service->Delay(rpc, std::chrono::milliseconds(answer["delay_ms"].get<int>()));
    }
  }
}

void FakePlatform::AddCommand(std::string name, Command command) { commands_[std::move(name)] = std::move(command); }

Json FakePlatform::RunCommand(const Json& command) {
  // A std::exception from a command becomes its answer, so a push without "method" gives an error
  // line and the caller can go on to the next command.
  try {
    const std::string name = command.at("cmd").get<std::string>();
    auto it = commands_.find(name);
    if (it == commands_.end()) return {{"error", "unknown command " + name}};
    return it->second(command);
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

}  // namespace fakes::platform
