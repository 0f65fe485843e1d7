#pragma once
// The answers and the body handling that every REST handler of the local listener shares:
// JSON answers (indented with the query parameter "pretty", ending with a newline), plain
// text answers under an HTML content type with the interpolated values HTML-escaped, the
// JSON body binder and the form validator.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpserver/router.h"
#include "pkg/common/error.h"

namespace httpserver {

inline constexpr std::string_view kHtmlText = "text/html; charset=UTF-8";
inline constexpr std::string_view kJsonType = "application/json";

using Json = nlohmann::ordered_json;

Response JsonAnswer(const Context& context, http::status status, const Json& body);
// `text` is sent as it is: escape what came from the request with HtmlEscape.
Response TextAnswer(const Context& context, http::status status, std::string text);
// A JSON text that is already encoded (the router's own answers).
Response RawJsonAnswer(const Request& request, http::status status, std::string json);

std::string HtmlEscape(std::string_view text);

// The 400 answer of a failed step: `prefix` ("database error: ") and the text, escaped.
Response BadRequest(const Context& context, std::string_view prefix, std::string_view text);
// A list in the envelope of every list answer: the list under `key`, then "displayed_records"
// and "total_records", both its length (there is no paging).
Json ListEnvelope(std::string_view key, Json list);
// A list of texts as the log lines write records ("%+v"): "[g711a opus]".
std::string ListText(const std::vector<std::string>& items);

// The request body as a JSON object: an empty body is an empty object; the error is the
// binder's text (put after "wrong json format: ").
common::Result<Json> BindJson(const Request& request);

// Reading a form's fields from the bound object. A key that is absent or null leaves the
// field empty; a value of another type is a binding error.
class FormReader {
 public:
  explicit FormReader(const Json& body) : body_(body) {}
  std::optional<std::string> Text(std::string_view key);
  std::optional<bool> Bool(std::string_view key);
  // The member `key` when it is an object (absent or null: nullopt).
  std::optional<Json> Object(std::string_view key);
  std::optional<Json> Array(std::string_view key);
  // The first binding error, when there was one.
  const std::optional<std::string>& Error() const { return error_; }

 private:
  const Json* Member(std::string_view key, std::string_view type, bool (Json::*is)() const noexcept);
  const Json& body_;
  std::optional<std::string> error_;
};

// The form validator: each failing field gives one line (its first failing rule), in field
// order, joined with newlines.
class Validation {
 public:
  explicit Validation(std::string form) : form_(std::move(form)) {}
  // Rules of a text field, e.g. "required,alphanum,min=1,max=64" or "omitempty,email".
  void TextField(std::string_view field, const std::optional<std::string>& value, std::string_view rules) {
    TextAt(field, field, value, rules);
  }
  // The same for a field reached by `path` from the form ("Routes[0].Address").
  void TextAt(std::string_view path, std::string_view field, const std::optional<std::string>& value,
              std::string_view rules);
  // "required" of a true/false or list field: present and not null.
  void Present(std::string_view field, bool present) { PresentAt(field, field, present); }
  void PresentAt(std::string_view path, std::string_view field, bool present);
  // One failing rule of the field at `path`.
  void Fail(std::string_view path, std::string_view field, std::string_view tag);
  bool Ok() const { return lines_.empty(); }
  std::string Text() const;

 private:
  std::string form_;
  std::vector<std::string> lines_;
};

bool IsEmail(std::string_view text);

}  // namespace httpserver
