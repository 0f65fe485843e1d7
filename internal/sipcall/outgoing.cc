// Outgoing calls: a phone call the platform asks for over gRPC, through the trunks of an
// organization's call group, and a call to a SIP terminal an operator asks for over REST,
// through a stored trunk's healthy routes. Both send the INVITE without waiting for its
// answer, then build the call and put it into the table; the dialog's answers do the rest
// (invite_states.cc).

#include "internal/sipcall/outgoing.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/sdpnegotiator/template.h"
#include "internal/services/database/datatypes/call_time.h"
#include "internal/sipcall/call.h"
#include "internal/sipcall/call_key.h"
#include "pkg/flatsdp/helpers.h"
#include "pkg/flatsdp/writer.h"
#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/media_controller.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/sip/values.h"
#include "pkg/sipstack/util/rand.h"

namespace sipcall {

namespace sip = sipstack::sip;
namespace session_states = sipua::session;
using PhoneStatus = signalling::UpdatePhoneCallStatusRequest;
using database::datatypes::CallProfile;
using database::datatypes::Trunk;

namespace {

// Wall-clock time, used as a number for the origin line of an offer and not for measuring
// intervals.
int64_t OfferMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Accepts plain decimal digits, so signs and spaces are refused. ParseTrunkEntry relies on this
// before calling std::stoi, which throws on text without a number.
bool PortDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The session part of an offer of ours: the template's session bandwidth, no media yet.
flatsdp::Session OfferSessionOf(const flatsdp::Session& from_template, const std::string& address) {
  flatsdp::Session offer;
  offer.Bandwidth = from_template.Bandwidth;
  offer.Name = "kamu";
  // SDP requires a timing line, so the offer gets one default entry.
  offer.Timing = {flatsdp::Timing{}};
  // One reading serves as both session id and version, so a new offer starts with the two equal.
  const std::string now = std::to_string(OfferMillis());
  offer.Origin = {.Username = "kamu", .SessionID = now, .SessionVersion = now, .Network = "IN", .Type = "IP4",
                  .Address = address};
  return offer;
}

// Callers pass the negated result to preparePorts, so the kind of media in the offer decides which
// ports are taken.
bool OfferHasVideo(const flatsdp::Session& session) {
  for (const auto& media : session.Media)
    if (media.Type == "video") return true;
  return false;
}

// The call's ports written into the offer; a line left without a port of its role stays
// rejected.
void FillOfferPortsAll(const flatsdp::LocalPorts& ports, const std::string& address, flatsdp::Session& offer) {
  // The order matters: the ports are written first, and a line that is still negative afterwards
  // becomes 0. In SDP a media line with port 0 is not in use, while a negative port would not be
  // valid at all.
  flatsdp::EnrichSdpWithNetworkParams(ports, address, offer);
  for (auto& media : offer.Media)
    if (media.Port < 0) media.Port = 0;
}

std::string OfferText(const flatsdp::Session& session) {
  auto text = flatsdp::Write(session);
  return text ? *text : "";
}

// Returned by value so that the entries of a group can be laid over the configured files for one
// call without changing the shared configuration.
std::map<std::string, std::string> ConfiguredAudioFiles(const config::Config& cfg) { return cfg.AudioFiles; }

}  // namespace

// Reading the bytes as unsigned keeps UTF-8 text acceptable: a byte such as 0xD0 would be negative
// in a signed char and count as below 0x20. Carriage return and line feed are caught, which would
// otherwise break a SIP header line.
bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Rewrites numbers starting with +7 into the form dialled through the trunk. With 12 characters,
// "+71234567890" becomes "81234567890". With another length the 7 stays behind the prefix:
// "+7123456" becomes "8107123456". Other numbers pass unchanged.
std::string DialledNumber(const std::string& phone) {
  if (!phone.starts_with("+7")) return phone;
  if (phone.size() == 12) return "8" + phone.substr(2);
  return "810" + phone.substr(1);
}

// Looks for the exact group, then the organization's own "default" group, then the "default" group
// of the "default" organization. The result points into the given map, so it's valid as long as
// that map is left unchanged; null means that none of the three exists.
const config::Group* ChooseGroup(const config::Organizations& organizations, const std::string& organization_id,
                                 const std::string& group_id) {
  if (auto org = organizations.find(organization_id); org != organizations.end()) {
    if (auto group = org->second.find(group_id); group != org->second.end()) return &group->second;
    if (auto group = org->second.find("default"); group != org->second.end()) return &group->second;
  }
  if (auto org = organizations.find("default"); org != organizations.end()) {
    if (auto group = org->second.find("default"); group != org->second.end()) return &group->second;
  }
  return nullptr;
}

// Splits a "host:port" entry. "gw" gets the default port and "gw:5070" gets 5070. A second colon,
// as in an IPv6 address, gives nullopt, and the caller skips the entry. A port that isn't a
// number, or is too large, is returned as 0: "gw:70000" gives port 0.
std::optional<TrunkEntry> ParseTrunkEntry(const std::string& entry) {
  const auto colon = entry.find(':');
  if (colon == std::string::npos) return TrunkEntry{.host = entry, .port = kDefaultSipPort};
  if (entry.find(':', colon + 1) != std::string::npos) return std::nullopt;
  const std::string port = entry.substr(colon + 1);
  int value = 0;
  // Five digits at most, so the value fits an int and std::stoi can't overflow; the range check
  // follows.
  if (PortDigits(port) && port.size() <= 5) value = std::stoi(port);
  if (value > 65535) value = 0;
  return TrunkEntry{.host = entry.substr(0, colon), .port = value};
}

std::string RequestLine::User() const { return uri.User().value_or(""); }
int RequestLine::Port() const { return uri.Port().value_or(kDefaultSipPort); }

// Turns the operator's text into a complete request line with scheme, port and transport. For a
// trunk named "gw", "1234" becomes user "1234" at host "gw", with the default port and transport
// tcp, while "sips:room@host" is taken as "sip:room@host".
common::Result<RequestLine> prepareRequestLine(const std::string& remote, const Trunk& trunk) {
  std::string text = remote;
  if (text.starts_with("sips:")) text.erase(0, 5);
  if (!text.starts_with("sip:")) text.insert(0, "sip:");
  const auto refuse = [&](std::string_view why) {
    return common::Fail(fmt::format("invalid 'remote' field {}, error: {}", text, why));
  };
  // Checked before parsing, so the parser and the later log lines about the request line don't get
  // such text.
  if (HasControlCharacter(text)) return refuse("control character in SIP URI");
  RequestLine line;
  if (auto parsed = sip::parser::ParseSipUri(text, line.uri); !parsed) return refuse(parsed.error().Text());
  if (line.uri.Host().empty()) return refuse("empty host part of SIP URI");
  // A URI may lack a user, but "sip:@host" has one that is empty, and that is refused.
  if (line.uri.User() && line.uri.User()->empty()) return refuse("empty user part of SIP URI");
  // The port is filled in before the host may be replaced below, so a port typed after a bare
  // number is kept and applies to the trunk's host.
  if (!line.uri.Port()) line.uri.SetPort(static_cast<sip::Port>(kDefaultSipPort));
  const auto* params = line.uri.UriParams();
  if (params && params->Has("transport")) {
    line.transport = params->Text("transport");
  } else {
    // The default is written into the URI as well as into the line, so the printed URI and the
    // transport used for sending agree.
    line.uri.EnsureUriParams().Add("transport", std::string("tcp"));
    line.transport = "tcp";
  }
  // Without a user, what was parsed as the host is really the number to dial, and the trunk's name
  // takes its place as host. The default trunk is exempt: there a bare host is the terminal's own
  // address.
  if (!line.uri.User() && trunk.ID != kDefaultTrunkID) {
    line.uri.SetUser(line.uri.Host());
    line.uri.SetHost(trunk.Name);
  }
  return line;
}

// Picks the caller's number: the trunk's own number if it has one, else the PIN of the event, else
// "1000". The result is not empty, so the From header gets a user in these cases.
std::string TerminalFromUser(const Trunk& trunk, const proto::EventResponse& event) {
  if (!trunk.CliNumber.empty()) return trunk.CliNumber;
  if (event.has_event() && event.event().has_pstn()) return std::to_string(event.event().pstn().pin());
  return "1000";
}

// ---- look-ups ----

asio::awaitable<common::Result<proto::EventResponse>> CallsManager::getEvent(std::string event_id, std::string slug,
                                                                             std::string room) const {
  // The first identifier that isn't empty decides, in the order event id, slug, room. If its
  // look-up fails, that is the result; the remaining identifiers aren't tried.
  auto* api = base_.ApiClient;
  if (!api) co_return common::Fail("failed to request event by any id: no client API");
  // A coroutine lambda reads its captures from the lambda object, so by_id must outlive the calls
  // made through it. It does, because getEvent awaits them while its own frame is alive. The flag
  // selects which part of the response must be present: the organization or the event.
  const auto by_id = [api](std::string id, bool organization) -> asio::awaitable<common::Result<proto::EventResponse>> {
    auto found = co_await api->GetEventByID(std::move(id));
    if (!found) co_return common::Fail("failed to request event by id: " + found.error().Text());
    if (organization ? !found->has_organization() : !found->has_event())
      co_return common::Fail("failed to request event by id: <nil>");
    co_return found;
  };
  if (!event_id.empty()) co_return co_await by_id(std::move(event_id), false);
  if (!slug.empty()) {
    auto found = co_await api->GetEventBySlug(std::move(slug));
    if (!found) co_return common::Fail("failed to request event by kamu_slug: " + found.error().Text());
    if (!found->has_event()) co_return common::Fail("failed to request event by kamu_slug: <nil>");
    // The slug and room look-ups serve to learn the event's id. The event is then loaded again by
    // that id, this time insisting on the organization, whose id completeOutgoing passes to the
    // call.
    co_return co_await by_id(found->event().id(), true);
  }
  if (!room.empty()) {
    auto found = co_await api->GetEventBySIPNumber(std::move(room));
    if (!found) co_return common::Fail("failed to request event by kamu_room: " + found.error().Text());
    if (!found->has_event()) co_return common::Fail("failed to request event by kamu_room: <nil>");
    co_return co_await by_id(found->event().id(), true);
  }
  co_return common::Fail("failed to request event by any id");
}

// The id has priority over the name, and the default trunk is used when neither is given. A wrong
// id or name is an error and doesn't fall back to the default, so a call can't leave through a
// trunk nobody asked for.
common::Result<Trunk> CallsManager::getTrunk(const std::string& trunk_id, const std::string& trunk_name) const {
  if (!trunk_id.empty()) {
    auto trunk = db_.GetTrunkByID(trunk_id);
    if (!trunk) return common::Fail("GetTrunkByID error: " + trunk.error().Text());
    return trunk;
  }
  if (!trunk_name.empty()) {
    auto trunk = db_.GetTrunkByName(trunk_name);
    if (!trunk) return common::Fail("GetTrunkByName error: " + trunk.error().Text());
    return trunk;
  }
  auto trunk = db_.GetTrunkByID(kDefaultTrunkID);
  if (!trunk) return common::Fail("default trunk not found");
  return trunk;
}

// ---- one INVITE ----

asio::awaitable<common::Result<CallsManager::SessionPtr>> CallsManager::sendInvite(std::string offer, std::string user,
                                                                                   std::string host, int port,
                                                                                   std::string transport,
                                                                                   std::string display_name,
                                                                                   std::string from_user) {
  // Sends one INVITE and returns its session without waiting for the answer. An error here means
  // that the request couldn't be sent; a refusal by the remote side comes later as a dialog
  // status.
  auto ua = SipUA();
  std::optional<sipua::account::Profile> profile;
  {
    // The profile is copied under the lock. The changes below then affect this call alone, and the
    // lock isn't held across the co_await.
    std::lock_guard lock(sip_mu_);
    profile = SipProfile;
  }
  if (!ua || !profile) co_return common::Fail("the SIP stack is not running");
  // The user goes in as a value: the URI's printer escapes it (RFC 3261 25.1), so no
  // character of it can change where the request goes.
  const auto with_user = [&](const std::string& host_port) -> common::Result<sip::Uri> {
    auto uri = sip::parser::ParseUri("sip:" + host_port);
    if (!uri) return uri;
    // An empty user is set as no user at all, which keeps a stray "@" out of the printed URI.
    uri->SetUser(user.empty() ? sip::MaybeString() : sip::MaybeString(user));
    return uri;
  };
  auto to = with_user(sip::JoinHostPort(host, static_cast<sip::Port>(port)));
  if (!to) co_return std::unexpected(to.error());
  // With a station address configured, the request goes there while To still names the target.
  // Without one, the two URIs are the same.
  auto request_uri = config_->SipStationAddress.empty() ? to : with_user(config_->SipStationAddress);
  if (!request_uri) co_return std::unexpected(request_uri.error());
  profile->DisplayName = std::move(display_name);
  profile->URI.SetUser(sip::MaybeString(std::move(from_user)));
  // Cloned after the user is set, so the Contact carries the same user as From. The clone also
  // keeps the transport parameter out of the profile's own URI.
  auto contact = profile->URI.Clone();
  contact.EnsureUriParams().Add("transport", sip::ToLowerAscii(transport));
  profile->ContactURI = std::move(contact);
  const sipua::session::Context forever;
  co_return co_await ua->InviteWithContext(forever, *profile, *to, *request_uri, std::move(offer), {},
                                           sip::ToUpperAscii(transport));
}

// ---- the phone call ----

asio::awaitable<common::Result<OutgoingSetup>> CallsManager::invitePstnUser(const sipserver::StartCallRequest& request,
                                                                            std::shared_ptr<CallPorts>& ports,
                                                                            const logger::Logger& log) {
  // The number as dialled goes into the INVITE and the log; the record keeps the number as it was
  // requested.
  const std::string number = DialledNumber(request.phonenumber());
  static const config::Organizations kNoOrganizations;
  // The pointer leads into the configuration and is read again after the co_awaits below, so the
  // organizations must stay in place until this function ends.
  const config::Group* group =
      ChooseGroup(base_.Organizations ? *base_.Organizations : kNoOrganizations, request.organizationid(),
                  request.groupid());
  // The group must be complete before ports are taken. The check for media also makes the front()
  // call below valid.
  if (!group || group->SdpTemplate.Media.empty() || group->OutgoingTrunks.empty() || group->PhoneNumber.empty())
    co_return common::Fail("invalid group: a field is empty");
  if (HasControlCharacter(group->PhoneNumber)) co_return common::Fail("invalid group: control character in a field");
  const flatsdp::Session sdp_template = flatsdp::CloneSdp(group->SdpTemplate);
  const std::string& address = config_->SIP.HostRemoteAddr;
  flatsdp::Session offer = OfferSessionOf(sdp_template, address);
  // The first media line of the template is the one offered. It's copied, so writing the ports
  // doesn't touch the group's template.
  offer.Media.push_back(flatsdp::CopySdpMedia(sdp_template.Media.front()));
  auto taken = preparePorts(!OfferHasVideo(offer));
  if (!taken) co_return common::Fail("failed to prepare ports: " + taken.error().Text());
  // Handed to the caller at once: if a later step fails, the caller's give_up frees the ports
  // through this reference.
  ports = *taken;
  FillOfferPortsAll(ports->ports, address, offer);
  // Written after the ports are filled in, and once for the whole loop, so the trunks are offered
  // the same text.
  const std::string offer_text = OfferText(offer);

  OutgoingSetup setup;
  std::string host;
  int port = 0;
  // Tries the trunks in order until an INVITE can be sent. Since the answer isn't awaited, a trunk
  // that takes the INVITE and refuses it later doesn't lead to the next one.
  for (const auto& entry : group->OutgoingTrunks) {
    auto parsed = ParseTrunkEntry(entry);
    if (!parsed) {
      log.Errorf("wrong trunk address for outgoing call to phone number: %s", number);
      continue;
    }
    host = parsed->host;
    port = parsed->port;
    auto sent = co_await sendInvite(offer_text, number, host, port, group->Transport, "", group->PhoneNumber);
    if (sent) {
      setup.session = *sent;
      break;
    }
    log.Errorf("target phone number: %s, trunk: %s, error: %v", number, entry, sent.error());
  }
  // After a break, host and port are those of the trunk that took the INVITE.
  setup.trunk_address = fmt::format("{}:{}/{}", host, port, group->Transport);
  if (!setup.session) co_return common::Fail("cannot connect any trunk");
  setup.offer = std::move(offer);
  setup.ports = ports;
  setup.remote = number;
  setup.audio_files = ConfiguredAudioFiles(*config_);
  // The group's own files replace configured ones with the same key; the other configured files
  // stay.
  for (const auto& [key, file] : group->AudioIVR) setup.audio_files[key] = file;
  co_return setup;
}

asio::awaitable<void> CallsManager::HandleGrpcOutgoingCall(sipserver::StartCallRequest request) {
  const std::string id = sipstack::util::NewUUIDv4();
  auto log = log_.Named("outgoing sip call (GRPC)").With("id", id);
  log.Info("starting new outgoing sip call");
  auto* media = base_.MediaControllerClient;
  // Starts as the id from the request and is replaced once the event is found. The lambdas below
  // capture it by reference, so a later report carries the resolved id, also when the request
  // named a slug or a room.
  std::string event_id = request.eventid();
  const auto report_error = [&]() -> asio::awaitable<void> {
    if (media) (void)co_await media->UpdatePhoneCallStatus(event_id, request.callsessionid(), PhoneStatus::ERROR);
  };
  std::shared_ptr<CallPorts> ports;
  // Logs, frees the ports if they were taken, and reports the error. It must not be used after
  // completeOutgoing, which frees the ports itself on failure.
  const auto give_up = [&](const common::Error& error) -> asio::awaitable<void> {
    log.Errorf("error on inviting: %v", error);
    if (ports) freePorts(*ports);
    co_await report_error();
  };
  // The raw number is checked before the look-ups, since it later goes into the INVITE, the record
  // and the logs.
  if (HasControlCharacter(request.phonenumber())) {
    co_await give_up(common::Error("invalid phone number: control character"));
    co_return;
  }
  if (!SipUA()) {
    co_await give_up(common::Error("the SIP stack is not running"));
    co_return;
  }
  auto event = co_await getEvent(request.eventid(), request.slug(), request.sipnumber());
  if (!event) {
    co_await report_error();
    co_return;
  }
  // From here log and event_id describe the event that was found, and the reports and log lines of
  // the lambdas follow, since both are captured by reference.
  event_id = event->event().id();
  log = log.With("event_id", event_id);
  const config::Tenant* tenant = GetDefaultTenant();
  if (!tenant) {
    log.Error("GetDefaultTenant error: tenant is nil");
    co_await report_error();
    co_return;
  }
  const config::SipEndpoint* endpoint = tenant->GetDefaultSipEndpoint();
  if (!endpoint) {
    log.Error("GetDefaultSipEndpoint error: endpoint is nil");
    co_await report_error();
    co_return;
  }
  // Held until the call is in the table: the dialog's answers wait for it.
  auto in_flight = setups_.Begin();
  // Taken before the INVITE is sent. AwaitCall counts set-ups in flight, so without this an early
  // answer would find no call and be dropped.
  if (!in_flight) {
    co_await give_up(common::Error("the SIP stack is not running"));
    co_return;
  }
  auto setup = co_await invitePstnUser(request, ports, log);
  if (!setup) {
    co_await give_up(setup.error());
    co_return;
  }
  setup->id = id;
  setup->event = std::move(*event);
  setup->record_remote = request.phonenumber();
  // The call keeps the tenant's default endpoint session as its template, while the offer already
  // sent was made from the group's template.
  setup->sdp_template = endpoint->Session();
  setup->params = {.OutgoingRequestNumber = request.phonenumber(),
                   .OutgoingTargetNumber = request.phonenumber(),
                   .OutgoingCallSessionId = request.callsessionid(),
                   .OrganizationID = request.organizationid()};
  setup->log = log;
  auto completed = co_await completeOutgoing(*setup);
  // Just the report is left to do: completeOutgoing has already ended the session, freed the ports
  // and logged the reason.
  if (!completed) co_await report_error();
}

asio::awaitable<void> CallsManager::CancelGrpcOutgoingCall(std::string call_session_id) {
  // Calls started over REST carry an empty session id, so an empty id here would match one of them
  // and hang up the wrong call.
  if (call_session_id.empty()) co_return;
  CallPtr found;
  {
    // The table is read under a shared lock, and the found call is kept by its shared pointer, so
    // Post runs after the lock is released and the call can't vanish in between.
    std::shared_lock lock(sipCallsMutex);
    for (const auto& [key, c] : sipCalls) {
      auto params = c->GetOutgoingCallParams();
      if (params && params->OutgoingCallSessionId == call_session_id) {
        found = c;
        break;
      }
    }
  }
  if (!found) co_return;
  // The status travels with the hang-up, so that this end is told apart from an ordinary one and
  // reported as cancelled.
  found->Post(input::Hangup{.reason = "canceled by conference owner", .status = PhoneStatus::CANCELLED});
}

// ---- the call to a SIP terminal ----

asio::awaitable<common::Result<OutgoingSetup>> CallsManager::inviteSipTerminal(const StartOutgoingParams& params,
                                                                               const proto::EventResponse& event,
                                                                               const Trunk& trunk,
                                                                               CallProfile& profile,
                                                                               std::shared_ptr<CallPorts>& ports,
                                                                               const logger::Logger& log) {
  // The checks of the request line and of the trunk's number come before the ports are taken, so
  // their early returns have nothing to free.
  static const config::Payloads kNoPayloads;
  flatsdp::Session sdp_template = sdpnegotiator::MakeSdpTemplate(base_.Payloads ? *base_.Payloads : kNoPayloads,
                                                                 profile.Bandwidth, profile.Audio, profile.Video,
                                                                 profile.Content);
  // Lines other than audio are marked as having no port yet. FillOfferPortsAll gives them one if
  // the call's ports have a matching role, and otherwise turns the mark into 0.
  for (auto& media : sdp_template.Media)
    if (media.Type != "audio") media.Port = -1;
  auto line = prepareRequestLine(params.Remote, trunk);
  if (!line) co_return std::unexpected(line.error());
  // This number may become the user of the From header, so it gets the same check as the
  // operator's text.
  if (HasControlCharacter(trunk.CliNumber)) co_return common::Fail("invalid trunk 'cli_number': control character");
  const std::string from_user = TerminalFromUser(trunk, event);
  const std::string display_name = event.event().slug();
  const std::string& address = config_->SIP.HostRemoteAddr;
  auto taken = preparePorts(!OfferHasVideo(sdp_template));
  if (!taken) co_return common::Fail("failed to prepare ports: " + taken.error().Text());
  // Given to the caller before a further step can fail, as in invitePstnUser, because the caller
  // frees the ports on an error.
  ports = *taken;
  // The template takes the ports too: later renegotiations start from it.
  FillOfferPortsAll(ports->ports, address, sdp_template);
  flatsdp::Session offer = OfferSessionOf(sdp_template, address);
  // Media and connection come from the template after its ports were filled in, so the offer and
  // the template kept for later negotiation agree.
  offer.Media = sdp_template.Media;
  offer.Connection = sdp_template.Connection;
  const std::string offer_text = OfferText(offer);

  OutgoingSetup setup;
  const std::string user = line->User();
  std::string host = line->uri.Host();
  int port = line->Port();
  std::string transport = line->transport;
  // A trunk with routes is reached through them and the host of the request line is passed over.
  // Routes that aren't "OK" are skipped, and if no INVITE can be sent the check for a session
  // below reports it.
  if (!trunk.Routes.empty()) {
    for (const auto& route : trunk.Routes) {
      if (route.Status != "OK") continue;
      // This copy with the route's address serves the log lines; the INVITE itself is built by
      // sendInvite from the user and the route.
      RequestLine at = *line;
      at.uri.SetHost(route.Address);
      at.uri.SetPort(static_cast<sip::Port>(route.Port));
      log.Infof("sending invite with Request Line: %s", at.uri.String());
      auto sent = co_await sendInvite(offer_text, user, route.Address, static_cast<int>(route.Port), route.Transport,
                                      display_name, from_user);
      if (sent) {
        setup.session = *sent;
        // Host, port and transport move to the route that took the INVITE, so the remote name and
        // the trunk address below describe the way really used.
        host = route.Address;
        port = static_cast<int>(route.Port);
        transport = route.Transport;
        break;
      }
      log.Errorf("sending invite error: Request Line %s, address %s:%d/%s, error: %v", at.uri.String(), route.Address,
                 route.Port, route.Transport, sent.error());
    }
  } else {
    log.Infof("sending invite with Request Line: %s", line->uri.String());
    auto sent = co_await sendInvite(offer_text, user, host, port, transport, display_name, from_user);
    // With a single target the cause is returned to the operator directly, while the route loop
    // logs its causes and ends in one general error.
    if (!sent) {
      const std::string text = fmt::format("sending invite error: Request Line {}, address {}:{}/{}, error: {}",
                                           line->uri.String(), host, port, transport, sent.error().Text());
      log.Error(text);
      co_return common::Fail(text);
    }
    setup.session = *sent;
  }
  if (!setup.session) {
    log.Error("sending invite error: no trunk routes available");
    co_return common::Fail("sending invite error: no trunk routes available");
  }
  log.Infof("invite with Request Line %s is sent", line->uri.String());
  setup.offer = std::move(offer);
  setup.ports = ports;
  // User "1234" at host "gw" gives "1234@gw"; without a user the host stands alone.
  setup.remote = user.empty() ? host : user + "@" + host;
  setup.trunk_address = fmt::format("{}:{}/{}", host, port, sip::ToUpperAscii(transport));
  setup.audio_files = ConfiguredAudioFiles(*config_);
  setup.sdp_template = std::move(sdp_template);
  co_return setup;
}

asio::awaitable<common::Result<database::datatypes::Call>> CallsManager::HandleRestOutgoingCall(
    StartOutgoingParams params) {
  const std::string id = sipstack::util::NewUUIDv4();
  auto log = log_.Named("outgoing sip call (REST)").With("id", id);
  log.Info("starting new outgoing sip call");
  // Checked first, because the text is written to the record and to error messages as well as into
  // the URI.
  if (HasControlCharacter(params.Remote))
    co_return common::Fail("invalid 'remote' field: control character in SIP URI");
  if (!SipUA()) co_return common::Fail("the SIP stack is not running");
  auto event = co_await getEvent("", params.KamuSlug, params.KamuRoom);
  if (!event) co_return std::unexpected(event.error());
  log = log.With("event_id", event->event().id());
  auto trunk = getTrunk(params.TrunkID, params.TrunkName);
  if (!trunk) co_return std::unexpected(trunk.error());
  auto profile = db_.GetCallProfileByID(trunk->CallProfileID);
  if (!profile) co_return std::unexpected(profile.error());
  // Zero means that the request names no bandwidth, so the profile's value stays. The override
  // must come before inviteSipTerminal, which builds the SDP template from it.
  if (params.Bandwidth != 0) profile->Bandwidth = params.Bandwidth;
  // Held until the call is in the table: the dialog's answers wait for it.
  auto in_flight = setups_.Begin();
  if (!in_flight) co_return common::Fail("the SIP stack is not running");
  std::shared_ptr<CallPorts> ports;
  auto setup = co_await inviteSipTerminal(params, *event, *trunk, *profile, ports, log);
  if (!setup) {
    // Ports are null if the failure came before they were taken. After this point completeOutgoing
    // is the one to free them.
    if (ports) freePorts(*ports);
    co_return std::unexpected(setup.error());
  }
  setup->id = id;
  // Moved after inviteSipTerminal has read the slug and PIN from it; the local event must not be
  // used from here on.
  setup->event = std::move(*event);
  setup->record_remote = params.Remote;
  setup->trunk = *trunk;
  setup->profile = *profile;
  setup->params = {.OutgoingRequestNumber = params.Remote,
                   .OutgoingTargetNumber = params.Remote,
                   .OutgoingCallSessionId = {},
                   .OrganizationID = {}};
  setup->log = log;
  auto completed = co_await completeOutgoing(*setup);
  if (!completed) co_return std::unexpected(completed.error());
  co_return (*completed)->Get();
}

// ---- completion ----

asio::awaitable<common::Result<LiveRecordPtr>> CallsManager::completeOutgoing(OutgoingSetup& setup) {
  auto& session = setup.session;
  auto& log = setup.log;
  // Undoes the sent INVITE for failures before the call exists. Once NewCall has taken the session
  // and the ports, the call has to be closed through CloseCallExecution instead.
  const auto abandon = [&] {
    (void)session->End();
    freePorts(*setup.ports);
  };
  session->SetExternalAddress(config_->SIP.HostRemoteAddr, static_cast<sip::Port>(config_->SIP.SipPort));
  // The key comes from the session, so it can't be known until the INVITE has been sent. A failure
  // here has no record to update, unlike the getCallId failure below.
  auto key = getCallKeyBySession(session.get());
  if (!key) {
    log.Errorf("getCallKeyBySession: %v", key.error());
    abandon();
    co_return common::Fail("getCallKeyBySession: " + key.error().Text());
  }
  const auto& event = setup.event.event();
  database::datatypes::Call record;
  record.ID = *key;
  record.Remote = setup.record_remote;
  record.Direction = std::string(session_states::kOutgoing);
  record.KamuSlug = event.slug();
  // Set for events with a phone PIN; otherwise the room of the record stays empty.
  if (event.has_pstn()) record.KamuRoom = std::to_string(event.pstn().pin());
  record.TrunkID = setup.trunk.ID;
  record.TrunkName = setup.trunk.Name;
  record.TrunkAddress = setup.trunk_address;
  record.Status = "NEW";
  // Kept in progress before it is stored: an answer may already be on its way.
  auto live = std::make_shared<LiveRecord>(record);
  {
    std::lock_guard lock(records_mu_);
    callInProgressStorage[*key] = live;
  }
  const auto stored = db_.CreateCall(record);
  // The live record was made before the storage stamped the start time, so that one field is
  // copied back. Replacing the whole record could undo a change an early answer has already made.
  live->Update([&](auto& r) { r.Start = stored.Start; });
  auto call_id = getCallId(session.get());
  if (!call_id) {
    log.Errorf("getCallId error: %v", call_id.error());
    abandon();
    // The record is in progress and stored by now, so the failure has to be entered there too,
    // besides ending the session.
    handleError(live, "getCallId error: " + call_id.error().Text());
    co_return common::Fail("getCallId error: " + call_id.error().Text());
  }
  auto call_log = log.With("call_id", *call_id, "from", setup.remote, "to", event.slug());
  // Outgoing calls are given the offer already sent as local_sdp, against which the remote answer
  // is read. They have no setup_place, since they don't pass through admission.
  auto c = NewCall({
      .id = setup.id,
      .event_id = event.id(),
      .org_id = setup.event.organization().id(),
      .on_cloud = event.is_on_cloud(),
      .call_key = *key,
      .call_to = event.slug(),
      .call_from = setup.remote,
      .call_id = *call_id,
      .record = live,
      .direction = std::string(session_states::kOutgoing),
      .trunk = setup.trunk,
      .call_profile = setup.profile,
      .sdp_template = std::move(setup.sdp_template),
      .guests_allowed = true,
      .ports = setup.ports,
      .grpc = {.APIClientController = base_.ApiClient, .MediaControllerClient = base_.MediaControllerClient},
      .port_getter = &LocalPortWatcher,
      .ws_cfg = {.Event = {.Slug = event.slug(), .EventID = event.id(), .RemoteName = {}, .UserID = {}, .Token = {}},
                 .ConnectTimeout = base_.ConnectTimeout},
      .session = session,
      .cfg = config_,
      .log = call_log,
      .close_callback = CloseCallbackOfCalls(),
      .fail_callback = FailCallbackOfCalls(),
      .negotiator = sdpNegotiator.get(),
      .audio_files = std::move(setup.audio_files),
      .video_files = config_->VideoFiles,
      .db = &db_,
      .executor = calls_executor_,
      .confirm_timeout = timings_.ConfirmTimeout,
      .bfcp_reinvite_wait = timings_.BfcpReInviteWait,
      .local_sdp = std::move(setup.offer),
      .services = CallServices(),
      .timings = call_timings_,
  });
  // Set before the call enters the table, because CancelGrpcOutgoingCall searches the table by the
  // session id in these parameters.
  co_await c->SetOutgoingCallParams(setup.params);
  // This makes the call visible and wakes the dialog handlers waiting in AwaitCall, so the call
  // has to be complete by now.
  AddCall(*key, c);
  // A drain that started meanwhile found no call of this set-up in its table.
  if (stop_.IsClosed()) {
    co_await c->CloseCallExecution("service stopped");
    // Returned as a success: the call closes itself and its record, so the callers must not report
    // an error or free the ports again.
    co_return live;
  }
  co_return live;
}

}  // namespace sipcall
