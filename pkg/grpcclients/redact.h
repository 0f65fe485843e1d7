#pragma once
// The text form of a protocol-buffer message for log lines, with every secret value replaced:
// tokens, tickets, access codes and passwords never reach a log.

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace grpcclients {

inline constexpr std::string_view kRedacted = "[redacted]";

// Whether a field of this name holds a secret (compared without case and underscores).
bool IsSecretField(std::string_view name);

// One-line text form; a non-empty secret text, and every text below a secret field, is
// written as "[redacted]".
std::string RedactedText(const google::protobuf::Message& message);

}  // namespace grpcclients
