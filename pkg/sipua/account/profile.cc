/*
 * Builds the local identity and renders it as text and as a Contact. NewProfile copies the URI,
 * derives ContactURI from the stack's network info and makes a new instance id; Contact() later
 * joins these with the extra parameters.
 */
#include "pkg/sipua/account/profile.h"

#include <uuid/uuid.h>

#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipua/stack/sip_stack.h"
#include "pkg/sipua/utils/structured_logger.h"

namespace sipua::account {

namespace {

sipstack::log::Logger Log() { return utils::NewStructuredLogger(5, "UserAgent"); }

// A time-based (version 1) UUID; the all-zero one when none can be made.
std::string TimeUUID() {
  uuid_t id;
  if (uuid_generate_time_safe(id) != 0) {
    // Not guaranteed unique across processes, still time-based.
    uuid_generate_time(id);
  }
  // 36 characters of text and the closing NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

std::string AuthInfo::String() const { return fmt::format("AuthInfo<user={} realm={}>", AuthUser, Realm); }

std::string Profile::String() const {
  return fmt::format("Profile<uri={} display_name={} auth={}>", URI.String(), DisplayName,
                     AuthInfo ? AuthInfo->String() : std::string("none"));
}

sip::Address Profile::Contact() const {
  sip::Address contact;
  contact.uri = ContactURI ? ContactURI->Clone() : URI.Clone();
  // The parameter list is optional and must exist before the Add calls below.
  contact.params.emplace();
  if (InstanceID != "nil") contact.params->Add("+sip.instance", InstanceID);
  for (const auto& [name, value] : ContactParams) contact.params->Add(name, value);
  return contact;
}

Profile NewProfile(const sip::Uri& uri, std::string display_name, std::optional<account::AuthInfo> auth,
                   std::uint32_t expires, const stack::SipStack* stack) {
  Profile p;
  p.URI = uri.Clone();
  p.DisplayName = std::move(display_name);
  p.AuthInfo = std::move(auth);
  p.Expires = expires;
  if (stack) {
    std::string transport = "udp";
    if (const auto* params = uri.UriParams()) {
      // The parameter must be present and also carry a value; otherwise udp stays.
      if (auto t = params->Get("transport"); t && *t) transport = **t;
    }
    const auto info = stack->GetNetworkInfo(transport);
    const std::string text = fmt::format("sip:{}@{}:{};transport={}", uri.User().value_or(""), info.Host,
                                         sip::PortString(info.Port), transport);
    if (auto contact = sipstack::sip::parser::ParseUri(text)) {
      p.ContactURI = std::move(*contact);
    } else {
      // Not fatal: ContactURI stays unset, as it does without a stack, and Contact() falls back to
      // URI.
      Log().Errorf("Error parsing contact URI: {}", contact.error().Text());
    }
  }
  // The quotes and angle brackets are stored as part of the value, since Contact() adds it
  // unchanged. Each call makes a new id, so two profiles of one URI count as different instances.
  p.InstanceID = fmt::format("\"<urn:uuid:{}>\"", TimeUUID());
  return p;
}

}  // namespace sipua::account
