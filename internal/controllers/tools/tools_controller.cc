/*
 * Turns a JSON form with a text and an optional key into the encrypted or decrypted text and
 * answers it as JSON. Encrypt and Decrypt differ only in the flag they pass to Run, which reads
 * the form, checks the right to the server's own key, calls the AES function and picks the answer.
 * Both checks come before the AES call, so a refused form does no cryptographic work. The schema
 * tables describe the fields for Schemas(); Run binds plain JSON and doesn't validate against
 * them.
 */
#include "internal/controllers/tools/tools_controller.h"

#include <fmt/format.h>

namespace toolscontroller {

using httpserver::Context;
using httpserver::HtmlEscape;
using httpserver::Json;
using httpserver::Response;
using httpserver::TextAnswer;
using httpserver::http::status;

namespace {

using httpserver::FieldKind;
using httpserver::Schema;
using httpserver::SchemaField;

constexpr std::string_view kPackage = "tools";

constexpr SchemaField kFormFields[] = {
    {"text", "Text", FieldKind::kText, {}, nullptr, "Текст"},
    {"key", "Key", FieldKind::kText, {}, nullptr,
     "Ключ AES длиной 16, 24 или 32 байта; без ключа используется ключ сервера (только для роли admin)"},
};
constexpr Schema kEncryptForm{kPackage, "encryptForm", kFormFields, "Текст для шифрования"};
constexpr Schema kDecryptForm{kPackage, "decryptForm", kFormFields, "Шифротекст (шестнадцатеричный) для расшифровки"};
constexpr SchemaField kEncryptedFields[] = {
    {"text", "Text", FieldKind::kText, {}, nullptr, "Шифротекст, шестнадцатеричный"},
};
constexpr Schema kEncrypted{kPackage, "EncryptedText", kEncryptedFields, "Зашифрованный текст"};
constexpr SchemaField kDecryptedFields[] = {
    {"text", "Text", FieldKind::kText, {}, nullptr, "Расшифрованный текст"},
};
constexpr Schema kDecrypted{kPackage, "DecryptedText", kDecryptedFields, "Расшифрованный текст"};

// The table and the schemas it points to are namespace constants, so the span from Schemas() stays
// valid for the whole run.
constexpr const Schema* kSchemas[] = {&kDecrypted, &kEncrypted, &kDecryptForm, &kEncryptForm};

}  // namespace

std::span<const Schema* const> Schemas() { return kSchemas; }

httpserver::Response ToolsController::Encrypt(const Context& c, std::string_view login, std::string_view role) const {
  return Run(c, login, role, true);
}

httpserver::Response ToolsController::Decrypt(const Context& c, std::string_view login, std::string_view role) const {
  return Run(c, login, role, false);
}

Response ToolsController::Run(const Context& c, std::string_view login, std::string_view role, bool encrypt) const {
  const char* name = encrypt ? "Encrypt" : "Decrypt";
  auto body = httpserver::BindJson(c.request);
  // A body that doesn't bind and a field the reader rejects end in the same variable, so both take
  // the one bad_request branch below.
  std::optional<std::string> error = body ? std::nullopt : std::optional(body.error().Text());
  std::optional<std::string> text, key;
  if (body) {
    httpserver::FormReader r(*body);
    text = r.Text("text");
    key = r.Text("key");
    // Asked after both reads, so that it can report on either field.
    error = r.Error();
  }
  // The form holds only the text and the key, which are never written: the dump is empty.
  if (error) {
    log_.Warnf("%s error: %s, wrong json format: %s", name, "{}", *error);
    return TextAnswer(c, status::bad_request, "wrong json format: " + HtmlEscape(*error));
  }
  // An absent key counts as an empty one. With an empty key an operator is refused here and an
  // admin goes on; with a key in the form either role goes on.
  if (key.value_or("").empty() && role != "admin") {
    const std::string path = c.path;
    const std::string method(c.request.method_string());
    log_.Errorf("forbidden access attempt by user %s: route %s, method %s", login, path, method);
    // Building the body through Json escapes quotes and backslashes in the login or path, which
    // the formatted text alone would leave raw.
    Response refused = httpserver::RawJsonAnswer(
        c.request, status::unauthorized,
        Json{{"message", fmt::format("unauthorized: forbidden access attempt by user {}: route {}, method {}", login,
                                     path, method)}}
            .dump());
    return refused;
  }
  // A form without a text isn't refused here: the AES function gets an empty string.
  auto result = encrypt ? tools::EncryptAES(text.value_or(""), key.value_or(""), aes_)
                        : tools::DecryptAES(text.value_or(""), key.value_or(""), aes_);
  if (!result) {
    log_.Warnf("%s error: %s", name, result.error().Text());
    return TextAnswer(c, status::bad_request,
                      fmt::format("{} failure: {}", encrypt ? "encrypt" : "decrypt", HtmlEscape(result.error().Text())));
  }
  // Only the operation is named, because after Decrypt the result is plaintext.
  log_.Infof("%s query successful", name);
  return httpserver::JsonAnswer(c, status::ok, Json{{"text", *result}});
}

}  // namespace toolscontroller
