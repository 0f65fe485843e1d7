// The generated schemas as the platform defines them: what each file holds, where every RPC
// stands in its service, and the names that travel in the text and JSON forms. The platform's
// services are written in other languages from the same files, so a renamed field, a moved RPC
// or a lost reservation is a silent wire break that only these checks catch.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "proto/api_client/api_client.pb.h"
#include "proto/audiohub/audiohub.pb.h"
#include "proto/dmz_proxy/dmz_proxy.pb.h"
#include "proto/dmz_receiver/dmz_receiver.pb.h"
#include "proto/mediacontroller/mediacontroller.pb.h"
#include "proto/recorder/recorder.pb.h"
#include "proto/sfu/sfu.pb.h"
#include "proto/signalling/signalling.pb.h"
#include "proto/sipserver/sipserver.pb.h"
#include "proto/siptranslator/siptranslator.pb.h"
#include "proto/transcoder_server/transcoder_server.pb.h"
#include "proto/transcoder_server_callbacks/transcoder_server_callbacks.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Holds the schemas of the generated code linked into this binary. Its lookups return null for an
// unknown name, which is why the tests assert on the result before using it.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// Counts the message itself and then everything nested below it, to any depth. A message with one
// nested type and one map field gives 3, because the map's entry type is a nested message too.
int CountMessages(const Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

// Counts the enums declared inside the message and its nested types, so a message without any
// gives 0. Enums at file level are not seen here and are added by the caller.
int CountEnums(const Descriptor* d) {
  int n = d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountEnums(d->nested_type(i));
  return n;
}

// One row describes one schema file. The counts are totals, so adding a message, an enum or an RPC
// to a schema means changing its row as well.
struct FileCase {
  const FileDescriptor* (*file)();  // touching a type links the file's code into the test
  // The path as other files import it, which is also the key in the descriptor pool.
  std::string name;
  std::string package;
  // Compared in the order of the import statements, so reordering them fails too.
  std::vector<std::string> imports;
  int messages;                                       // nested types and map entries included
  int enums;                                          // nested enums included
  std::vector<std::pair<std::string, int>> services;  // name, RPC count
};

TEST(SchemaFilesTest, EachFileHoldsItsMessagesEnumsAndServices) {
  // Entries are function pointers made from lambdas without captures, evaluated later in the loop.
  // A service can be listed with 0 RPCs, as DmzProxyInner is: it still has to exist.
  const std::vector<FileCase> cases = {
      {[] { return proto::EventResponse::descriptor()->file(); },
       "api_client/api_client.proto",
       "proto",
       {"google/protobuf/struct.proto", "google/protobuf/empty.proto",
        "google/protobuf/timestamp.proto", "google/protobuf/wrappers.proto"},
       182,
       2,
       {{"ApiClients", 93}}},
      {[] { return mediacontroller::Address::descriptor()->file(); },
       "mediacontroller/mediacontroller.proto",
       "mediacontroller",
       {"signalling/signalling.proto", "recorder/recorder.proto",
        "transcoder_server/transcoder_server.proto", "sfu/sfu.proto",
        "siptranslator/siptranslator.proto", "sipserver/sipserver.proto", "audiohub/audiohub.proto",
        "google/protobuf/empty.proto"},
       32,
       0,
       {{"mediacontroller", 64}}},
      {[] { return siptranslator::Output::descriptor()->file(); },
       "siptranslator/siptranslator.proto",
       "siptranslator",
       {"dmz_proxy/dmz_proxy.proto", "google/protobuf/empty.proto"},
       10,
       2,
       {{"Siptranslator", 7}}},
      {[] { return transcoder_server::Address::descriptor()->file(); },
       "transcoder_server/transcoder_server.proto",
       "transcoder_server",
       {"dmz_proxy/dmz_proxy.proto", "google/protobuf/empty.proto"},
       14,
       1,
       {{"TranscoderServer", 7}}},
      {[] { return transcoder_server_callbacks::RequestKeyFrameRequest::descriptor()->file(); },
       "transcoder_server_callbacks/transcoder_server_callbacks.proto",
       "transcoder_server_callbacks",
       {},
       2,
       0,
       {{"TranscoderServerCallbacks", 1}}},
      {[] { return sipserver::StartCallRequest::descriptor()->file(); },
       "sipserver/sipserver.proto",
       "sipserver",
       {"dmz_proxy/dmz_proxy.proto"},
       6,
       0,
       {{"Sipserver", 3}}},
      {[] { return recorder::StartRecordToFileRequest::descriptor()->file(); },
       "recorder/recorder.proto",
       "recorder",
       {"dmz_proxy/dmz_proxy.proto", "google/protobuf/empty.proto", "signalling/signalling.proto"},
       7,
       0,
       {{"Recorder", 6}}},
      {[] { return dmz_proxy::ProxyMetaData::descriptor()->file(); },
       "dmz_proxy/dmz_proxy.proto",
       "dmz_proxy",
       {"dmz_receiver/dmz_receiver.proto"},
       3,
       0,
       {{"DmzProxyOuter", 1}, {"DmzProxyInner", 0}}},
      {[] { return dmz_receiver::ServiceMeta::descriptor()->file(); },
       "dmz_receiver/dmz_receiver.proto",
       "dmz_receiver",
       {"google/protobuf/empty.proto"},
       4,
       1,
       {{"ProxyReceiver", 2}}},
      {[] { return signalling::UserInfo::descriptor()->file(); },
       "signalling/signalling.proto",
       "signalling",
       {"google/protobuf/empty.proto"},
       35,
       6,
       {{"Signalling", 14}}},
      {[] { return proto::LaunchReq::descriptor()->file(); },
       "audiohub/audiohub.proto",
       "proto",
       {"signalling/signalling.proto", "dmz_proxy/dmz_proxy.proto", "google/protobuf/empty.proto"},
       37,
       1,
       {{"AudioHub", 20}}},
      {[] { return sfu::Address::descriptor()->file(); },
       "sfu/sfu.proto",
       "sfu",
       {"signalling/signalling.proto", "dmz_proxy/dmz_proxy.proto", "api_client/api_client.proto",
        "google/protobuf/empty.proto"},
       55,
       5,
       {{"Sfu", 23}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileDescriptor* file = c.file();
    // A wrong file would make the remaining checks meaningless, so this one stops the test.
    ASSERT_EQ(file->name(), c.name);
    // Looking the file up by name has to give the very same descriptor object, so the name leads
    // to this schema and to no second copy.
    EXPECT_EQ(Pool().FindFileByName(c.name), file);
    EXPECT_EQ(file->package(), c.package);
    // The presence and default rules checked further down are those of proto3.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i)
      imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    int messages = 0;
    // Starts with the file-level enums, since CountEnums covers those inside messages. The message
    // total starts at 0 because CountMessages includes the message it is given.
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages += CountMessages(file->message_type(i));
      enums += CountEnums(file->message_type(i));
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(enums, c.enums);
    // Stops on a mismatch so that the index into c.services below stays in range.
    ASSERT_EQ(file->service_count(), static_cast<int>(c.services.size()));
    for (int i = 0; i < file->service_count(); ++i) {
      EXPECT_EQ(file->service(i)->name(), c.services[i].first);
      // Checks the count alone; the names and their order are compared in the service test further
      // down.
      EXPECT_EQ(file->service(i)->method_count(), c.services[i].second);
    }
  }
}

// Both files are in the package "proto": a top-level name of one must never stand in the other.
TEST(SchemaFilesTest, ClientApiAndAudioHubShareThePackageWithoutSharingNames) {
  // A message type from each file leads to its descriptor; the two types themselves do not matter
  // here.
  const FileDescriptor* api = proto::EventResponse::descriptor()->file();
  const FileDescriptor* hub = proto::LaunchReq::descriptor()->file();
  // Top-level messages are enough: nested ones are qualified by their parent and cannot clash
  // across files.
  for (int i = 0; i < hub->message_type_count(); ++i) {
    const std::string& name = hub->message_type(i)->name();
    EXPECT_EQ(api->FindMessageTypeByName(name), nullptr) << name;
    // Messages and enums share one namespace within a package, so a message name in one file must
    // not be an enum name in the other either.
    EXPECT_EQ(api->FindEnumTypeByName(name), nullptr) << name;
  }
  // Values of a top-level enum belong to the package and not to the enum, so they could clash as
  // well. "OPUS" comes from CodecsEnum in one file and "record_in_progress" from TaskStatus in the
  // other.
  EXPECT_EQ(api->FindEnumValueByName("OPUS"), nullptr);
  EXPECT_EQ(hub->FindEnumValueByName("record_in_progress"), nullptr);
}

// The list is complete and ordered, so a new RPC has to be added at its exact position.
struct ServiceOrder {
  std::string service;  // full name
  std::vector<std::string> rpcs;
};

// Every RPC at its place: generated stubs address methods by name, but the platform's own
// reflection and tooling list them in this order.
TEST(SchemaServicesTest, EveryRpcStandsAtItsPlace) {
  // clang-format off
  const std::vector<ServiceOrder> cases = {
      {"proto.ApiClients",
       {"GetEventByID", "GetEventBySipNumber", "GetEventsByIDs", "GetOrganizationsByIDs",
        "GetUserByID", "GetUserForSIP", "GetDomainByID", "GetDefaultOrganization",
        "GetOrganizationByID", "GetOrganizationDomains", "GetOrganizationGroups",
        "GetOrganizationsInGroup", "OpenEventSession", "CloseEventSession", "OpenBreakoutRooms",
        "CloseBreakoutRooms", "AddBreakoutRooms", "RemoveBreakoutRooms", "GetBreakoutRooms",
        "OpenUserSession", "SaveSessionParams", "CloseUserSession", "GetTurnServers",
        "GetEventBySlug", "AddAdminToEvent", "RemoveAdminFromEvent", "CreateTrace",
        "GetEventIDBySipNumber", "WaitingRoomInEvent", "AccessOnlyWithModeratorsInEvent",
        "GetModeratorsByEventID", "GetUsersByIDs", "GetPolicyParams", "GetOrgPolicy",
        "SetOrgPolicy", "GetPolicyValue", "GetTicket", "GetPushTokensByUserID", "DeletePushToken",
        "CreateEventForCall", "DeleteEvent", "GetRootPolicyValue",
        "GetOrganizationIDsByDomainNames", "CheckOnPremResources", "SearchContacts",
        "RemoveWebinarSpeakersFromEvent", "CreateEvent", "CreateEventV2", "GetUsersSessions",
        "GetEventSessions", "GetEventParams", "UpdateEventParams", "Feedback",
        "GetChatFileDownloadPolicy", "GetOrganizationByDomainIDs", "GetDLPSettings", "GetTechUser",
        "IsRequiredAccessCode", "CheckAccessCode", "GetAccessCode", "RecordGetByID",
        "RecordsFetch", "RecordCreate", "RecordConvertTaskGetByID", "RecordConvertTaskFetch",
        "RecordConvertTaskCreate", "RecordConvertTaskUpdateStatus",
        "RecordsCleanExpiredConvertTasks", "RecordConvertTaskSetS3SourcePath",
        "RecordConvertTaskSetRecordEndAt", "RecordConvertTaskDelete", "SendRecordLinkToEmail",
        "CheckRecordTicket", "RecordSpeechTaskCreate", "RecordSpeechTaskUpdate",
        "TranslationGetByID", "TranslationCreate", "TranslationEndedSuccessfully",
        "TranslationEndedWithError", "GetUsers", "GetUsersByEmails", "GetUsersByOrgID",
        "CreateUser", "UpdateUser", "CreateInvite", "GetInvite", "DeleteInvite",
        "CreatePredefinedPhoneNumbers", "GetPredefinedPhoneNumbers",
        "DeletePredefinedPhoneNumbers", "CreatePhoneCallSession", "SavePhoneCallSessionStatus",
        "ReportCallsToPhone"}},
      {"mediacontroller.mediacontroller",
       {"StopEventExternal", "EventEnded", "GetEventInfo", "GetEventServers",
        "RestartDeadAudiohub", "RestartDeadSFU", "CheckEventExist", "SetEventLiveSFU",
        "GetUserDetailInfo", "GetTechTurnsSFUOfferer", "GetTurnServersForUser",
        "GetTechTurnForSFU", "JoinUser", "SetEventLive", "UserMediaConnected",
        "FindSpeakersBySearchString", "UpdatePhoneCallStatus", "GetEventCountSpeakers",
        "JoinUserOnHold", "ChangeTiles", "StartRecordToFileRecorder", "StopRecordToFileRecorder",
        "SetRecordLiveRecorder", "StartTranslationRecorder", "StopTranslationRecorder",
        "SetTranslationLiveRecorder", "AddOutputSipTranslator", "RemoveOutputSipTranslator",
        "RequestKeyFrameSipTranslator", "SetBitrateSipTranslator",
        "SetVideoOutputParamsSipTranslator", "SetOutputLiveSipTranslator", "StartCall",
        "CancelCall", "AddVideoOutputTransServer", "RemoveOutputTransServer",
        "RequestKeyFrameTransServer", "SetBitrateTransServer", "SetVideoOutputParamsTransServer",
        "SetOutputLiveTransServer", "ReceiveOfferSFU", "ChangeMicStateSFU",
        "ChangeNoiseSuppressionStateSFU", "ChangeVideoStateSFU", "ChangeContentStateSFU",
        "GetVideoFromUserSFU", "GetContentFromUserSFU", "StopVideoFromUserSFU", "StopEventSFU",
        "StopUserSFU", "AddIceCandidatesSFU", "ConnectToAnotherSFU", "ChangeConferenceStateSFU",
        "ChangeVideoQualitySFU", "ChangeScreenSharingQualitySFU", "ChangeTileModeSFU",
        "ChangeInputClientVideoQualitySFU", "ConnectAnotherAudiohub",
        "StartRecordAudioToFileAudiohub", "StopRecordAudioToFileAudiohub",
        "SetRecordAudioLiveAudiohub", "StartSpeechRecord", "StopSpeechRecord", "SupportedFeatures"}},
      {"sipserver.Sipserver",
       {"StartCall", "CancelCall", "GetCallGroupsByOrgID"}},
      {"transcoder_server_callbacks.TranscoderServerCallbacks",
       {"RequestKeyFrame"}},
      {"siptranslator.Siptranslator",
       {"AddOutput", "RemoveOutput", "RequestKeyFrame", "SetBitrate", "SetVideoOutputParams",
        "RequestNack", "SetOutputLive"}},
      {"transcoder_server.TranscoderServer",
       {"AddVideoOutput", "RequestKeyFrame", "SetBitrate", "SetVideoOutputParams", "RequestNack",
        "RemoveOutput", "SetOutputLive"}},
      {"signalling.Signalling",
       {"StartEvent", "StopEvent", "JoinUser", "DisconnectUser", "UserMediaConnected",
        "FindSpeakersBySearchString", "UpdatePhoneCallStatus", "GetEventCountSpeakers",
        "JoinUserOnHold", "TilesChangedNotify", "SetEventLive", "IsLiveEvent",
        "HealthCheckSignalling", "GetUserDetailInfo"}},
      {"recorder.Recorder",
       {"StartRecordToFile", "StopRecordToFile", "SetRecordLive", "StartTranslation",
        "StopTranslation", "SetTranslationLive"}},
      {"dmz_proxy.DmzProxyOuter",
       {"HealthCheck"}},
      {"dmz_proxy.DmzProxyInner",
       {}},
      {"dmz_receiver.ProxyReceiver",
       {"RegisterService", "DeRegisterService"}},
      {"proto.AudioHub",
       {"LaunchEvent", "AttachSpeaker", "DetachSpeaker", "SetEventLiveState", "TerminateEvent",
        "GetActiveVoiceDetect", "SetMicState", "SetNoiseSuppressionState", "HealthCheckAudiohub",
        "AddTrack", "DeleteAllSpeakersFromSFU", "ConnectSFUPC", "ConnectSFUDirect",
        "RequestConnectAnotherAudiohubs", "ConnectAnotherAudiohub", "StartRecordAudioToFile",
        "StopRecordAudioToFile", "SetRecordAudioLive", "StartSpeechRecord", "StopSpeechRecord"}},
      {"sfu.Sfu",
       {"StartEvent", "AudioHubRestarted", "ReceiveOffer", "ChangeMicState",
        "ChangeNoiseSuppressionState", "ChangeVideoState", "ChangeContentState",
        "GetVideoFromUser", "GetContentFromUser", "StopVideoFromUser", "StopEvent", "StopUser",
        "StopRemoteUser", "SetEventLive", "HealthCheckSFU", "AddIceCandidates",
        "ConnectToAnotherSFU", "ChangeConferenceState", "ChangeVideoQuality",
        "ChangeScreenSharingQuality", "ChangeTileMode", "GetUserDetailInfo",
        "ChangeInputClientVideoQuality"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    // Takes the full name with its package, such as "sipserver.Sipserver".
    const auto* service = Pool().FindServiceByName(c.service);
    ASSERT_NE(service, nullptr);
    std::vector<std::string> rpcs;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      rpcs.push_back(method->name());
      // All RPCs are unary: one request, one response. Making one a stream would keep its name and
      // place but change how both ends have to call it.
      EXPECT_FALSE(method->client_streaming()) << method->name();
      EXPECT_FALSE(method->server_streaming()) << method->name();
    }
    // Comparing whole lists catches a missing, an added and a moved RPC alike, and a failure
    // prints both lists. For a service without RPCs two empty lists are compared.
    EXPECT_EQ(rpcs, c.rpcs);
  }
}

// Ties the path of an RPC to its position and message types, so a change to any of them shows up
// against a single name.
struct MethodCase {
  std::string path;
  // Counted from 1, whereas descriptors count from 0: GetTicket is at index 36 and has place 37.
  int place;  // 1-based position in its service
  // Full names, because a service may take messages from another package: mediacontroller's
  // UpdatePhoneCallStatus takes a signalling request.
  std::string request;
  std::string response;
};

// The RPCs this program calls and serves, by the path that goes on the wire.
TEST(SchemaServicesTest, CalledAndServedMethodsHaveTheirPathsPlacesAndTypes) {
  // A place here has to agree with the ordered lists in the test above. Inserting an RPC before
  // one of these shifts its place, so both tables change together.
  const std::vector<MethodCase> cases = {
      {"/proto.ApiClients/GetEventByID", 1, "proto.GetEventByIDRequest", "proto.EventResponse"},
      {"/proto.ApiClients/GetEventBySipNumber", 2, "proto.GetEventBySIPNumberRequest",
       "proto.EventResponse"},
      {"/proto.ApiClients/GetUserForSIP", 6, "proto.GetUserForSIPRequest", "proto.AuthResponse"},
      {"/proto.ApiClients/GetEventBySlug", 24, "proto.GetEventBySlugRequest",
       "proto.EventResponse"},
      {"/proto.ApiClients/GetTicket", 37, "proto.GetTicketRequest", "proto.TicketResponse"},
      {"/proto.ApiClients/IsRequiredAccessCode", 58, "proto.RequiredAccessCodeRequest",
       "proto.RequiredAccessCodeResponse"},
      {"/proto.ApiClients/CheckAccessCode", 59, "proto.CheckAccessCodeRequest",
       "proto.CheckAccessCodeResponse"},
      {"/proto.ApiClients/GetAccessCode", 60, "proto.AccessCodeRequest",
       "proto.AccessCodeResponse"},
      // The older lookup by SIP number is a different RPC, never the one called.
      {"/proto.ApiClients/GetEventIDBySipNumber", 28, "proto.GetEventIDBySipNumberRequest",
       "proto.GetEventIDBySipNumberResponse"},
      {"/mediacontroller.mediacontroller/UpdatePhoneCallStatus", 17,
       "signalling.UpdatePhoneCallStatusRequest", "google.protobuf.Empty"},
      {"/mediacontroller.mediacontroller/ChangeTiles", 20, "signalling.ChangeTilesRequest",
       "google.protobuf.Empty"},
      {"/mediacontroller.mediacontroller/AddOutputSipTranslator", 27,
       "siptranslator.AddOutputRequest", "google.protobuf.Empty"},
      {"/mediacontroller.mediacontroller/RemoveOutputSipTranslator", 28,
       "siptranslator.RemoveOutputRequest", "google.protobuf.Empty"},
      {"/mediacontroller.mediacontroller/RequestKeyFrameSipTranslator", 29,
       "siptranslator.RequestKeyFrameRequest", "google.protobuf.Empty"},
      {"/mediacontroller.mediacontroller/SetBitrateSipTranslator", 30,
       "siptranslator.SetBitrateRequest", "google.protobuf.Empty"},
      {"/mediacontroller.mediacontroller/SetOutputLiveSipTranslator", 32,
       "siptranslator.SetOutputLiveRequest", "google.protobuf.Empty"},
      {"/mediacontroller.mediacontroller/AddVideoOutputTransServer", 35,
       "transcoder_server.AddVideoOutputRequest", "transcoder_server.AddVideoOutputResponse"},
      {"/mediacontroller.mediacontroller/RemoveOutputTransServer", 36,
       "transcoder_server.RemoveOutputRequest", "transcoder_server.RemoveOutputResponse"},
      {"/mediacontroller.mediacontroller/RequestKeyFrameTransServer", 37,
       "transcoder_server.RequestKeyFrameRequest", "transcoder_server.RequestKeyFrameResponse"},
      {"/mediacontroller.mediacontroller/SetBitrateTransServer", 38,
       "transcoder_server.SetBitrateRequest", "google.protobuf.Empty"},
      {"/mediacontroller.mediacontroller/SetOutputLiveTransServer", 40,
       "transcoder_server.SetOutputLiveRequest", "transcoder_server.SetOutputLiveResponse"},
      {"/mediacontroller.mediacontroller/ChangeNoiseSuppressionStateSFU", 43,
       "sfu.ChangeNoiseSuppressionStateRequest", "sfu.ChangeNoiseSuppressionStateResponse"},
      {"/sipserver.Sipserver/StartCall", 1, "sipserver.StartCallRequest",
       "sipserver.StartCallResponse"},
      {"/sipserver.Sipserver/CancelCall", 2, "sipserver.CancelCallRequest",
       "sipserver.CancelCallResponse"},
      {"/sipserver.Sipserver/GetCallGroupsByOrgID", 3, "sipserver.GetCallGroupsRequest",
       "sipserver.GetCallGroupsResponse"},
      {"/transcoder_server_callbacks.TranscoderServerCallbacks/RequestKeyFrame", 1,
       "transcoder_server_callbacks.RequestKeyFrameRequest",
       "transcoder_server_callbacks.RequestKeyFrameResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Splits at the last slash. In "/proto.ApiClients/GetTicket" it is at 17, so substr(1, 16)
    // gives "proto.ApiClients" and the rest from 18 gives "GetTicket".
    const auto slash = c.path.rfind('/');
    const auto* service = Pool().FindServiceByName(c.path.substr(1, slash - 1));
    ASSERT_NE(service, nullptr);
    const auto* method = service->FindMethodByName(c.path.substr(slash + 1));
    ASSERT_NE(method, nullptr);
    // Rebuilds the path from the descriptors, in the form gRPC sends it: slash, full service name,
    // slash, method name.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(), c.path);
    EXPECT_EQ(method->index() + 1, c.place);
    // The path says nothing about the message types. Two ends that disagree on them would still
    // connect and then misread each other's bytes.
    EXPECT_EQ(method->input_type()->full_name(), c.request);
    EXPECT_EQ(method->output_type()->full_name(), c.response);
  }
}

// Covers the three forms a field travels in: number and type for the binary form, the written name
// for text, and json_name for JSON.
struct FieldCase {
  std::string field;  // message full name, "." and the field name as written
  int number;
  // The declared type, which is finer than the wire encoding: an enum and an int32 are both
  // varints but are told apart here.
  FieldDescriptor::Type type;
  // Also true for a map field, which is a repeated entry message underneath. That is why
  // sfu.ReceiveOfferRequest.Transceivers has true with TYPE_MESSAGE.
  bool repeated;
  // Follows from the field name unless the schema sets it: "sip_number" becomes "sipNumber", and
  // "PIN" stays as it is.
  std::string json_name;
};

// Names the platform spells oddly: they are wire names in the JSON and text forms, so they stay.
TEST(SchemaFieldsTest, NamesNumbersTypesAndJsonNamesAreThePlatforms) {
  using F = FieldDescriptor;
  // A selection, not all fields. The two AlertBeforeSharingOrgPolicyParam rows have a JSON name
  // set by hand: "Enabled" travels as "is_enabled", which the usual rule would not give.
  const std::vector<FieldCase> cases = {
      {"proto.GetEventBySIPNumberRequest.sip_number", 1, F::TYPE_STRING, false, "sipNumber"},
      {"proto.GetUserForSIPRequest.FromUsername", 1, F::TYPE_STRING, false, "FromUsername"},
      {"proto.GetUserForSIPRequest.Role", 3, F::TYPE_ENUM, false, "Role"},
      {"proto.RequiredAccessCodeRequest.EventId", 1, F::TYPE_STRING, false, "EventId"},
      {"proto.EventResponse.webinarSpeakers", 5, F::TYPE_STRING, true, "webinarSpeakers"},
      {"proto.Event.is_on_cloud", 6, F::TYPE_BOOL, false, "isOnCloud"},
      {"proto.PSTN.PIN", 2, F::TYPE_INT32, false, "PIN"},
      {"proto.Organization.PolicyParamsList", 6, F::TYPE_MESSAGE, false, "PolicyParamsList"},
      {"proto.OrgPolicyParamsList.CloudConfsAccessBlockByUserIPEnabled", 2, F::TYPE_MESSAGE, false,
       "CloudConfsAccessBlockByUserIPEnabled"},
      {"proto.AlertBeforeSharingOrgPolicyParam.Enabled", 1, F::TYPE_BOOL, false, "is_enabled"},
      {"proto.AlertBeforeSharingOrgPolicyParam.Values", 2, F::TYPE_MESSAGE, false, "values"},
      {"proto.User.UnmaskedName", 14, F::TYPE_STRING, false, "UnmaskedName"},
      {"proto.CheckAccessCodeResponse.MaxCodeAccessAttempts", 3, F::TYPE_INT32, false,
       "MaxCodeAccessAttempts"},
      {"proto.TurnServers.url", 1, F::TYPE_STRING, true, "url"},
      {"proto.RemoveBreakoutRoomsRequest.breakout_romms_id", 2, F::TYPE_STRING, true,
       "breakoutRommsId"},
      {"proto.UserSession.userID", 4, F::TYPE_STRING, false, "userID"},
      {"proto.PolicyParam.default", 5, F::TYPE_STRING, false, "default"},
      {"proto.GetOrganizationIDsByDomainNamesResponse.OrganizationIDs", 3, F::TYPE_MESSAGE, true,
       "OrganizationIDs"},
      {"proto.ReportCallsToPhoneRequest.Offset", 2, F::TYPE_UINT64, false, "Offset"},
      {"proto.GetDLPSettingsResponse.Port", 2, F::TYPE_UINT64, false, "Port"},
      {"mediacontroller.RestartDeadSFUResponse.deadSesionIDs", 1, F::TYPE_STRING, true,
       "deadSesionIDs"},
      {"mediacontroller.GetTurnServersForUserResponse.turn_servers", 1, F::TYPE_MESSAGE, true,
       "turnServers"},
      {"mediacontroller.GetUserDetailInfoRequest.EventId", 2, F::TYPE_STRING, false, "EventId"},
      {"mediacontroller.GetTechTurnsSFUOffererResponse.IceServers", 10, F::TYPE_MESSAGE, true,
       "IceServers"},
      {"mediacontroller.DeadServer.errorStatusCode", 3, F::TYPE_UINT32, false, "errorStatusCode"},
      {"siptranslator.Output.Quality", 8, F::TYPE_MESSAGE, false, "Quality"},
      {"siptranslator.Output.HideSessionID", 7, F::TYPE_STRING, false, "HideSessionID"},
      {"transcoder_server.AddVideoOutputRequest.OutSSRC", 7, F::TYPE_INT32, false, "OutSSRC"},
      {"transcoder_server.AddVideoOutputRequest.CallbackAddress", 10, F::TYPE_MESSAGE, false,
       "CallbackAddress"},
      {"transcoder_server.SetBitrateRequest.OutputID", 2, F::TYPE_STRING, false, "OutputID"},
      {"transcoder_server.RequestNackRequest.ID", 1, F::TYPE_STRING, false, "ID"},
      {"siptranslator.RequestNackRequest.OutputID", 1, F::TYPE_STRING, false, "OutputID"},
      {"signalling.JoinUserRequest.userInfo", 10, F::TYPE_MESSAGE, false, "userInfo"},
      {"signalling.JoinUserRequest.UserRequestMeta", 6, F::TYPE_MESSAGE, false, "UserRequestMeta"},
      {"signalling.VideoStream.is_enabled", 1, F::TYPE_BOOL, false, "isEnabled"},
      {"signalling.Screensharing.in", 2, F::TYPE_MESSAGE, true, "in"},
      {"signalling.GetUserDetailInfoRequest.EventId", 2, F::TYPE_STRING, false, "EventId"},
      {"proto.AttachSpeakerReq.UserID", 16, F::TYPE_STRING, false, "UserID"},
      {"proto.AttachSpeakerReq.ClientName", 9, F::TYPE_ENUM, false, "ClientName"},
      {"proto.DeleteAllSpeakersFromSFUReq.ProxyInfo", 3, F::TYPE_MESSAGE, false, "ProxyInfo"},
      {"proto.StartRecordAudioToFileRequest.isOnCloud", 3, F::TYPE_BOOL, false, "isOnCloud"},
      {"proto.ConnectSFUDirectResp.AudiohubUDPPort", 2, F::TYPE_UINT32, false, "AudiohubUDPPort"},
      {"sfu.ReceiveOfferRequest.turn_servers", 16, F::TYPE_MESSAGE, false, "turnServers"},
      {"sfu.ReceiveOfferRequest.prefferedCodecs", 17, F::TYPE_MESSAGE, false, "prefferedCodecs"},
      {"sfu.ReceiveOfferRequest.Transceivers", 9, F::TYPE_MESSAGE, true, "Transceivers"},
      {"sfu.ReceiveOfferResponse.AudiobHubLogicalDC", 6, F::TYPE_STRING, false,
       "AudiobHubLogicalDC"},
      {"sfu.AudioHubRestartedRequest.AudiohubID", 4, F::TYPE_STRING, false, "AudiohubID"},
      {"sfu.StartEventRequest.AudioHubID", 6, F::TYPE_STRING, false, "AudioHubID"},
      {"sfu.ChangeTileModeRequest.tilesParams", 3, F::TYPE_MESSAGE, false, "tilesParams"},
      {"sfu.ChangeTileModeResponse.sidePanelParams", 1, F::TYPE_MESSAGE, false, "sidePanelParams"},
      {"dmz_proxy.HealthCheckRequest.DestinationPort", 7, F::TYPE_INT32, false, "DestinationPort"},
      {"dmz_receiver.RegisterServiceRequest.OrgProxies", 9, F::TYPE_MESSAGE, true, "OrgProxies"},
      {"recorder.StartTranslationRequest.userInfo", 6, F::TYPE_MESSAGE, false, "userInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Looks up by message full name plus field name, with exact case, so a respelled field comes
    // back null and stops the test.
    const auto* field = Pool().FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    // The number is what identifies a field in the binary form. Changing it makes old and new
    // peers drop or misread the value without an error.
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->type(), c.type);
    EXPECT_EQ(field->is_repeated(), c.repeated);
    // json_name() is filled in for a field without an explicit one as well, so the check works for
    // both kinds.
    EXPECT_EQ(field->json_name(), c.json_name);
  }
}

// Lookalikes that must not exist: a fix of the platform's spelling would be a wire break.
TEST(SchemaFieldsTest, CorrectedSpellingsDoNotExist) {
  // A null result would also come from a wrong message name. The rows above look up the existing
  // spelling in each of these messages, which shows that the messages themselves are there.
  for (const char* name :
       {"proto.RemoveBreakoutRoomsRequest.breakout_rooms_id",
        "mediacontroller.RestartDeadSFUResponse.deadSessionIDs",
        "sfu.ReceiveOfferRequest.preferredCodecs", "sfu.ReceiveOfferResponse.AudioHubLogicalDC",
        "sfu.AudioHubRestartedRequest.AudioHubID", "signalling.GetUserDetailInfoRequest.EventID"}) {
    EXPECT_EQ(Pool().FindFieldByName(name), nullptr) << name;
  }
  // The reverse check for message types: these spellings have to be present exactly as written,
  // doubled "Get" and mixed case included.
  for (const char* name :
       {"sfu.PrefferedCodecs", "sfu.PrefferedCodec", "proto.GetGetTurnServersRequest",
        "proto.GetEventBySIPNumberRequest", "proto.GetDomainByIdRequest"}) {
    EXPECT_NE(Pool().FindMessageTypeByName(name), nullptr) << name;
  }
}

// Both kinds of gap leave a number without a field. They differ in whether the schema forbids
// taking it later.
struct NumbersCase {
  std::string message;
  // The complete list for the message, since the total is compared as well.
  std::vector<int> reserved;  // numbers no field may take
  // Numbers of interest, not a complete list of gaps; the highest field number is not checked.
  std::vector<int> unused;    // numbers skipped without a reservation
};

TEST(SchemaFieldsTest, ReservedAndSkippedNumbers) {
  // For AttachSpeakerReq, 10 is reserved, while 1, 3, 6 and 7 are merely free. Giving a field one
  // of the free numbers compiles without complaint and fails only here.
  const std::vector<NumbersCase> cases = {
      {"proto.AttachSpeakerReq", {10}, {1, 3, 6, 7}},
      {"sfu.ReceiveOfferRequest", {8}, {13}},
      {"sfu.ConnectToAnotherSFURequest", {}, {1, 5, 7, 8}},
      {"proto.OrgPolicyParamsList", {}, {1}},
      {"proto.RemoveBreakoutRoomsRequest", {}, {1}},
      {"proto.GetOrganizationIDsByDomainNamesResponse", {}, {1, 2}},
      {"siptranslator.Output", {}, {6}},
      {"transcoder_server.AddVideoOutputRequest", {}, {4, 5}},
      {"signalling.JoinUserRequest", {}, {5, 8}},
      {"signalling.StartEventRequest", {}, {2, 3}},
      {"mediacontroller.GetTurnServersForUserRequest", {}, {6}},
      {"dmz_proxy.HealthCheckRequest", {}, {3, 4, 6}},
      {"sfu.GetUserDetailInfoResponse", {}, {11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto* message = Pool().FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    // Adds up the widths of the ranges so that a reservation beyond those listed is noticed.
    int reserved_numbers = 0;
    for (int i = 0; i < message->reserved_range_count(); ++i) {
      // The end of a message's reserved range is exclusive: a lone 10 is stored as 10 to 11 and
      // counts as 1.
      reserved_numbers += message->reserved_range(i)->end - message->reserved_range(i)->start;
    }
    // Equal totals, together with the membership check below, mean that exactly the listed numbers
    // are reserved.
    EXPECT_EQ(reserved_numbers, static_cast<int>(c.reserved.size()));
    for (int n : c.reserved) {
      EXPECT_TRUE(message->IsReservedNumber(n)) << n;
      EXPECT_EQ(message->FindFieldByNumber(n), nullptr) << n;
    }
    for (int n : c.unused) {
      // Fails when a gap is turned into a reservation too; such a number then moves to the other
      // list, and the set of reserved numbers in the sweep test grows with it.
      EXPECT_FALSE(message->IsReservedNumber(n)) << n;
      EXPECT_EQ(message->FindFieldByNumber(n), nullptr) << n;
    }
  }
}

// In proto3 a plain scalar set to its default is not sent, so a reader cannot tell it from an
// unset one. A field marked optional or placed in a one-of can make that difference.
struct PresenceCase {
  std::string field;
  bool explicit_presence;  // a set empty value travels and reads back as set
  // Empty for a proto3 optional field, even though the compiler wraps such a field in a one-of of
  // its own.
  std::string oneof;       // a real one-of, if any
};

TEST(SchemaFieldsTest, OnlyTheDeclaredFieldsTrackPresenceOfScalars) {
  // The rows marked false are as important as the others. ServerURL stands beside two optional
  // fields of the same message, and making it optional as well would change what an empty value
  // means to a reader.
  const std::vector<PresenceCase> cases = {
      {"proto.Translation.StopUserID", true, ""},
      {"proto.Translation.Error", true, ""},
      {"proto.Translation.ServerURL", false, ""},
      {"proto.InviteInfo.User.IntermediateID", true, ""},
      {"proto.CreateInviteRequest.IntermediateID", true, ""},
      {"proto.CreateInviteRequest.ValidBefore", true, ""},
      {"proto.CreateInviteRequest.Name", false, ""},
      {"proto.NullableTS.null", true, "kind"},
      {"proto.NullableTS.data", true, "kind"},
      {"proto.UpdateUserRequest.Status", false, ""},
      {"proto.TranslationEndedWithErrorRequest.Error", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const auto* field = Pool().FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    // True for optional fields and one-of members, false for plain scalars. It would be true for
    // any singular message field too, so the table keeps such fields out except as one-of members.
    EXPECT_EQ(field->has_presence(), c.explicit_presence);
    // Skips the synthetic one-of behind an optional field. With containing_oneof() the optional
    // rows would report a generated name in place of an empty one.
    const auto* oneof = field->real_containing_oneof();
    EXPECT_EQ(oneof == nullptr ? "" : oneof->name(), c.oneof);
  }
}

// The standard rule: underscores dropped and the letter after each one raised; the first
// letter stays as written.
std::string StandardJsonName(const std::string& name) {
  // "breakout_romms_id" gives "breakoutRommsId", while "PIN" and "userID" come out unchanged.
  std::string out;
  bool raise = false;
  for (char ch : name) {
    if (ch == '_') {
      // Sets a flag and writes nothing, so two underscores in a row act like one and a trailing
      // underscore simply disappears.
      raise = true;
    } else {
      // The cast to unsigned char is needed because toupper is undefined for negative values. A
      // digit after an underscore stays the same and uses up the flag.
      out += raise ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      raise = false;
    }
  }
  return out;
}

// Collects deviations from the proto3 defaults over all files. Sets make the outcome independent
// of the order in which files and messages are visited.
struct Sweep {
  std::set<std::string> custom_json;        // "Message.field=json"
  std::set<std::string> reserved;           // "Message=number"
  std::set<std::string> explicit_presence;  // proto3 optional fields
  std::set<std::string> oneofs;             // real one-ofs
  std::set<std::string> maps;
  // Shared by both kinds of name: an entry is either a message's or a field's full name.
  std::set<std::string> options;  // messages or fields that carry options
};

// Adds to what is already in out, so a single Sweep can gather the results of many calls.
void SweepMessage(const Descriptor* d, Sweep& out) {
  // A non-zero encoded size means some option is set. The entry type generated for a map carries
  // the map_entry option by itself, so it is left out; otherwise each map would be reported.
  if (d->options().ByteSizeLong() != 0 && !d->options().map_entry())
    out.options.insert(d->full_name());
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Compares with the name the usual rule gives. For "Enabled" the rule gives "Enabled" but the
    // schema says "is_enabled", so "proto.AlertBeforeSharingOrgPolicyParam.Enabled=is_enabled" is
    // recorded.
    if (f->json_name() != StandardJsonName(f->name())) {
      out.custom_json.insert(f->full_name() + "=" + f->json_name());
    }
    // Asks for the keyword and not for presence in general, which one-of members and singular
    // message fields have without it.
    if (f->has_optional_keyword()) out.explicit_presence.insert(f->full_name());
    if (f->is_map()) out.maps.insert(f->full_name());
    // An explicit json_name is stored in the field itself and not in its options, so it is not
    // reported a second time here.
    if (f->options().ByteSizeLong() != 0) out.options.insert(f->full_name());
  }
  // Real one-ofs come first; the synthetic ones of proto3 optional fields follow them.
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
    out.oneofs.insert(d->oneof_decl(i)->full_name());
  }
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    // Lists the numbers one by one, with the end exclusive, so a range of 4 to 6 would give three
    // entries.
    for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) {
      out.reserved.insert(d->full_name() + "=" + std::to_string(n));
    }
  }
  // Goes down to nested types such as proto.InviteInfo.User. Generated map entries are visited
  // too, but their fields "key" and "value" follow the defaults and add nothing.
  for (int i = 0; i < d->nested_type_count(); ++i) SweepMessage(d->nested_type(i), out);
}

// Across all twelve files: only the declared exceptions to the defaults exist, so a stray
// json_name, reservation, optional or one-of shows up here.
TEST(SchemaFieldsTest, OnlyTheDeclaredExceptionsToTheDefaultsExist) {
  // One instance for all files, so the sets below are the totals over the whole schema.
  Sweep sweep;
  // The files are listed by hand through one type from each. A new schema file is not covered
  // until it is added here and to the table of files above.
  for (const FileDescriptor* file :
       {proto::EventResponse::descriptor()->file(), proto::LaunchReq::descriptor()->file(),
        dmz_proxy::ProxyMetaData::descriptor()->file(),
        dmz_receiver::ServiceMeta::descriptor()->file(),
        mediacontroller::Address::descriptor()->file(),
        recorder::StartRecordToFileRequest::descriptor()->file(),
        sfu::Address::descriptor()->file(), signalling::UserInfo::descriptor()->file(),
        sipserver::StartCallRequest::descriptor()->file(),
        siptranslator::Output::descriptor()->file(),
        transcoder_server::Address::descriptor()->file(),
        transcoder_server_callbacks::RequestKeyFrameRequest::descriptor()->file()}) {
    SCOPED_TRACE(file->name());
    // No file-level options are set at all, including those that steer the generated code of a
    // particular language.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u);
    for (int i = 0; i < file->message_type_count(); ++i) SweepMessage(file->message_type(i), sweep);
  }
  // The sets have to match both ways: an extra exception fails, and so does one that has
  // disappeared.
  EXPECT_EQ(sweep.custom_json,
            (std::set<std::string>{"proto.AlertBeforeSharingOrgPolicyParam.Enabled=is_enabled",
                                   "proto.AlertBeforeSharingOrgPolicyParam.Values=values"}));
  // These are the two messages with a non-empty reserved list in the numbers test, so a new
  // reservation has to be entered in both places.
  EXPECT_EQ(sweep.reserved,
            (std::set<std::string>{"proto.AttachSpeakerReq=10", "sfu.ReceiveOfferRequest=8"}));
  // The same five optional fields appear in the presence table. A further optional field needs an
  // entry here, and a row there if it is to be checked by name.
  EXPECT_EQ(sweep.explicit_presence,
            (std::set<std::string>{"proto.Translation.StopUserID", "proto.Translation.Error",
                                   "proto.InviteInfo.User.IntermediateID",
                                   "proto.CreateInviteRequest.IntermediateID",
                                   "proto.CreateInviteRequest.ValidBefore"}));
  // NullableTS is the one message with a written one-of, whose members "null" and "data" are
  // checked above.
  EXPECT_EQ(sweep.oneofs, (std::set<std::string>{"proto.NullableTS.kind"}));
  // A map and a repeated entry message with the same fields look alike on the wire but differ in
  // JSON, where a map becomes an object, so a change between them has to be noticed.
  EXPECT_EQ(
      sweep.maps,
      (std::set<std::string>{
          "proto.UsersResponse.users", "proto.GetOrganizationByDomainIDsResponse.Organizations",
          "proto.GetOrganizationIDsByDomainNamesResponse.OrganizationIDs",
          "sfu.ReceiveOfferRequest.Transceivers", "sfu.ReceiveOfferResponse.AddedTransceivers",
          "sfu.ConnectToAnotherSFURequest.Transceivers"}));
  // No message or field carries an option, so marking one deprecated, for example, already fails
  // here.
  EXPECT_EQ(sweep.options, (std::set<std::string>{}));
}

// A value's position in the list is its number: "error" is the sixth entry of proto.TaskStatus and
// therefore has number 5.
struct EnumCase {
  std::string name;
  std::vector<std::string> values;  // in number order from 0
};

TEST(SchemaEnumsTest, ValuesAreNumberedInOrderFromZero) {
  // Some values differ only in case, such as "DEFAULT" in sfu.VideoQuality and "Default" in
  // sfu.InputClientVideoQuality. Both enums sit at package level and share its scope, so the case
  // is all that keeps the two names apart.
  const std::vector<EnumCase> cases = {
      {"proto.GetUserForSIPRequest.UserRole", {"UNKNOWN", "DEVICE", "FROM_PSTN", "TO_PSTN"}},
      {"proto.TaskStatus",
       {"record_in_progress", "record_uploading", "job_ready", "job_processing", "job_success",
        "error"}},
      {"signalling.UpdatePhoneCallStatusRequest.CallStatus",
       {"UNKNOWN", "CONNECTING", "RINGING", "BUSY", "SUCCESS", "IGNORED", "NOT_AVAILABLE",
        "NOT_EXIST", "CANCELLED", "COMPLETED", "ERROR"}},
      {"signalling.TileMode", {"MOSAIC", "SIDEPANEL", "SPOTLIGHT"}},
      {"signalling.Error",
       {"UNSPECIFIED", "UNKNOWN_AUTH_PROVIDER", "FORBIDDEN_AUTH_PROVIDER",
        "CONFERENCE_ACCESS_DENIED"}},
      {"signalling.ProtocolType", {"UDP", "TCP"}},
      {"signalling.DirectionType", {"OUTGOING", "INCOMING"}},
      {"signalling.ClientName", {"UNKNOWN", "SIP_DEVICE", "SIP_PSTN", "WEB", "IOS", "ANDROID"}},
      {"siptranslator.VideoCodec", {"H263", "H264", "H265", "VP8", "H263P", "H264HP", "VP9"}},
      {"siptranslator.VideoType", {"FACES", "ALL"}},
      {"transcoder_server.Codecs", {"H263", "H264", "H265", "VP8", "H263P", "H264HP", "VP9"}},
      {"proto.CodecsEnum", {"OPUS", "G722", "G711_PCMU", "G711_PCMA"}},
      {"dmz_receiver.ServiceType",
       {"Sfu", "AudioHub", "DmzProxy", "Recorder", "RecordDelivery", "RecordConverter", "Turn",
        "SipTranscoder", "SipTranslator", "SipServer", "KmsService"}},
      {"sfu.TransceiverDirection", {"RecvOnly", "SendOnly"}},
      {"sfu.TransceiverType", {"Video", "ScreenSharing", "Audio", "AudioScreenSharing", "Padding"}},
      {"sfu.VideoQuality", {"DEFAULT", "GOOD"}},
      {"sfu.InputClientVideoQuality", {"Default", "High", "Medium", "Low"}},
      {"sfu.TileMode", {"MOSAIC", "SIDEPANEL", "SPOTLIGHT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A nested enum is found under its message, as in "proto.GetUserForSIPRequest.UserRole", and a
    // top-level one directly under the package.
    const auto* type = Pool().FindEnumTypeByName(c.name);
    ASSERT_NE(type, nullptr);
    std::vector<std::string> values;
    for (int i = 0; i < type->value_count(); ++i) {
      // Values are visited in the order they are declared, so a gap, an alias for an earlier
      // number or two swapped lines make the index and the number differ.
      EXPECT_EQ(type->value(i)->number(), i);
      values.push_back(type->value(i)->name());
    }
    // The number is what travels in binary and the name in JSON and text. With the numbers fixed
    // above, comparing the names in order pins both.
    EXPECT_EQ(values, c.values);
  }
}

}  // namespace
