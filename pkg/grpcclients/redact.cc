/*
 * Renders a protobuf message as one line of text with its secrets masked, working on a copy so
 * that the caller's message stays untouched. The walk uses reflection, so it handles every message
 * type without generated code. At each level a field is judged by its name, and the verdict is
 * handed down: once a field counts as secret, every string below it is replaced whatever its own
 * name is.
 */
#include "pkg/grpcclients/redact.h"

#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

namespace grpcclients {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The caller must pass a field whose C++ type is string, which covers both string and bytes. Empty
// values stay empty, so a log still shows that a secret was missing.
void RedactText(Message& message, const FieldDescriptor* field) {
  const Reflection* r = message.GetReflection();
  if (field->is_repeated()) {
    for (int i = 0; i < r->FieldSize(message, field); ++i) {
      if (!r->GetRepeatedString(message, field, i).empty()) {
        r->SetRepeatedString(&message, field, i, std::string(kRedacted));
      }
    }
  } else if (!r->GetString(message, field).empty()) {
    r->SetString(&message, field, std::string(kRedacted));
  }
}

void Redact(Message& message, bool under_secret) {
  const Reflection* r = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set, so the MutableMessage call below never creates a submessage
  // that was absent.
  r->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const bool secret = under_secret || IsSecretField(field->name());
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      if (secret) RedactText(message, field);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < r->FieldSize(message, field); ++i) {
          Redact(*r->MutableRepeatedMessage(&message, field, i), secret);
        }
      } else {
        Redact(*r->MutableMessage(&message, field), secret);
      }
    }
  }
}

}  // namespace

// Folds the name, then looks for a word anywhere in it: "refresh_token" becomes "refreshtoken",
// which contains "token".
bool IsSecretField(std::string_view name) {
  std::string folded;
  for (char c : name) {
    // std::tolower is undefined for negative values, hence the cast to unsigned char first.
    if (c != '_') folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static constexpr std::array<std::string_view, 6> kWords = {
      "token", "ticket", "accesscode", "password", "passwd", "secret"};
  for (std::string_view word : kWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string RedactedText(const Message& message) {
  // New() gives an empty message of the same dynamic type, owned here.
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  Redact(*copy, false);
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  // Single-line mode leaves a space after the last field, which the loop below trims.
  printer.PrintToString(*copy, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace grpcclients
