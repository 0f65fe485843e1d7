#pragma once
// Small value types of SIP messages: optional texts and ports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sipstack::sip {

// A text that may be absent: a parameter without "=" (a flag), an address without display
// name, a URI without user or password. Absent differs from the empty text everywhere.
using MaybeString = std::optional<std::string>;

using Port = std::uint16_t;
// An optional port (a URI or Via sent-by without one).
using MaybePort = std::optional<Port>;

// The port in decimal, the empty text when absent.
std::string PortString(const MaybePort& port);
// Appends `value` in decimal (the printing of ports, numbers and status codes, without fmt).
void AppendDecimal(std::string& out, std::uint64_t value);

// A method name as written ("INVITE", "ACK", ...). The message predicates compare it exactly;
// MethodEquals ignores case.
using RequestMethod = std::string;
inline constexpr std::string_view kInvite = "INVITE";
inline constexpr std::string_view kAck = "ACK";
inline constexpr std::string_view kCancel = "CANCEL";
inline constexpr std::string_view kBye = "BYE";
inline constexpr std::string_view kRegister = "REGISTER";
inline constexpr std::string_view kOptions = "OPTIONS";
inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kUpdate = "UPDATE";
inline constexpr std::string_view kPrack = "PRACK";
inline constexpr std::string_view kSubscribe = "SUBSCRIBE";
inline constexpr std::string_view kNotify = "NOTIFY";
inline constexpr std::string_view kRefer = "REFER";
inline constexpr std::string_view kMessage = "MESSAGE";
inline constexpr std::string_view kPublish = "PUBLISH";

// Method names equal without regard to (ASCII) case: invite equals INVITE.
bool MethodEquals(std::string_view a, std::string_view b);

// ASCII case mapping of protocol tokens (header names, transports, schemes).
std::string ToLowerAscii(std::string_view s);
// ToLowerAscii into `out`, whose room is reused.
void AssignLowerAscii(std::string_view s, std::string& out);
std::string ToUpperAscii(std::string_view s);
void AssignUpperAscii(std::string_view s, std::string& out);

}  // namespace sipstack::sip
