/*
 * Carries a request body from bytes to a checked form and builds the reply. BindJson turns the
 * body into a JSON object, FormReader picks typed optional fields out of it, and Validation
 * gathers a line for each failure. FormReader yields an empty optional both for an absent key and
 * for a wrongly typed one, so Error() has to be consulted after the reads to tell them apart. The
 * replies all end in TextResponse; BadRequest is the one step that HTML-escapes, so binder and
 * validator texts stay raw until then.
 */
#include "internal/httpserver/answers.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/controllers/users/password_policy.h"

namespace httpserver {

// One pass over the source: the '&' that opens an entity just written is not looked at again, so
// nothing is escaped twice. Bytes of multi-byte UTF-8 characters fall to the default and pass
// unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Declared in listener.h; defined here, beside the other answers, so that the routes' library
// holds it without the listener.
Response TextResponse(const Request& request, http::status status, std::string body, std::string_view content_type) {
  Response response(status, request.version());
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

Response RawJsonAnswer(const Request& request, http::status status, std::string json) {
  json += '\n';
  return TextResponse(request, status, std::move(json), kJsonType);
}

Response JsonAnswer(const Context& context, http::status status, const Json& body) {
  // The value is not looked at, so "pretty=false" indents as well. The replace handler below puts
  // U+FFFD in place of invalid UTF-8, where dump would otherwise throw.
  const bool pretty = context.QueryParam("pretty").has_value();
  return RawJsonAnswer(context.request, status,
                       pretty ? body.dump(2, ' ', false, Json::error_handler_t::replace)
                              : body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response TextAnswer(const Context& context, http::status status, std::string text) {
  Response response = TextResponse(context.request, status, std::move(text), kHtmlText);
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

Response BadRequest(const Context& context, std::string_view prefix, std::string_view text) {
  return TextAnswer(context, http::status::bad_request, std::string(prefix) + HtmlEscape(text));
}

Json ListEnvelope(std::string_view key, Json list) {
  // Counted before the move below, which leaves `list` without its elements. A null `list` counts
  // as 0 but is sent as null, so an empty result needs Json::array() to appear as [].
  const std::size_t n = list.size();
  Json out = Json::object();
  out[std::string(key)] = std::move(list);
  out["displayed_records"] = n;
  out["total_records"] = n;
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

namespace {

// Our forms nest a few levels; a body nesting deeper is refused before it is parsed, since a
// megabyte of brackets would otherwise be built into a million nested values.
constexpr int kMaxJsonDepth = 32;

// Counts open brackets without building anything and stops at the 33rd level. Brackets inside
// strings are skipped: {"a":"[["} has depth 1. Unmatched closers can take the count below zero,
// but the parser stops at such a closer before it reaches what follows.
bool NestsTooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

common::Result<Json> BindJson(const Request& request) {
  const std::string& body = request.body();
  // Tested before the content type, so a request with no body, or with blanks alone, needs no
  // Content-Type header.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  const auto type = request[http::field::content_type];
  if (!type.starts_with(kJsonType)) return common::Fail("Unsupported Media Type");
  if (NestsTooDeep(body))
    return common::Fail(fmt::format("syntax error: the body nests deeper than {} levels", kMaxJsonDepth));
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return common::Fail("syntax error: the body is not JSON text");
  if (!parsed.is_object()) return common::Fail(fmt::format("cannot bind a JSON {} into a form", parsed.type_name()));
  return parsed;
}

// The pointer returned leads into the body the reader was built on, so that body has to outlive
// the reader. `is` is the type test, passed as a member pointer. Null and mistyped values both
// return nullptr, but just the latter sets error_, and a later mismatch does not replace the
// first.
const Json* FormReader::Member(std::string_view key, std::string_view type, bool (Json::*is)() const noexcept) {
  const auto it = body_.find(key);
  if (it == body_.end() || it->is_null()) return nullptr;
  if (!((*it).*is)()) {
    if (!error_) error_ = fmt::format("field {}: expected {}, got {}", key, type, it->type_name());
    return nullptr;
  }
  return &*it;
}

std::optional<std::string> FormReader::Text(std::string_view key) {
  const Json* v = Member(key, "string", &Json::is_string);
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> FormReader::Bool(std::string_view key) {
  const Json* v = Member(key, "boolean", &Json::is_boolean);
  if (!v) return std::nullopt;
  return v->get<bool>();
}

std::optional<Json> FormReader::Object(std::string_view key) {
  const Json* v = Member(key, "object", &Json::is_object);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<Json> FormReader::Array(std::string_view key) {
  const Json* v = Member(key, "array", &Json::is_array);
  if (!v) return std::nullopt;
  return *v;
}

// A check of shape: one '@' with text on both sides and no empty label in the domain. "a@b"
// passes, since a dot is not demanded; "a@b..c" and "a@.b" do not.
bool IsEmail(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return false;
  if (text.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view domain = text.substr(at + 1);
  if (domain.starts_with('.') || domain.ends_with('.') || domain.find("..") != std::string_view::npos) return false;
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up above ' '; as signed char they would be negative, and an
    // address with non-ASCII letters would be refused.
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' ||
        c == ';' || c == ':' || c == '\\' || c == '"' || c == '[' || c == ']') {
      return false;
    }
  }
  return true;
}

void Validation::Fail(std::string_view path, std::string_view field, std::string_view tag) {
  lines_.push_back(
      fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", form_, path, field, tag));
}

// Rules run left to right and the first failure returns, so their order decides the tag reported.
// An absent value under "required,min=1" gives 'required' alone; an empty one under
// "omitempty,email" leaves at the first rule, before the email check.
void Validation::TextAt(std::string_view path, std::string_view field, const std::optional<std::string>& value,
                        std::string_view rules) {
  const auto fail = [&](std::string_view tag) { Fail(path, field, tag); };
  const bool empty = !value || value->empty();
  const std::string_view text = value ? std::string_view(*value) : std::string_view();
  const std::size_t length = users::CodePoints(text);
  std::string_view rest = rules;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view rule = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::size_t bound = 0;
    if (rule.starts_with("min=") || rule.starts_with("max=") || rule.starts_with("len=")) {
      std::from_chars(rule.data() + 4, rule.data() + rule.size(), bound);
    }
    if (rule == "omitempty") {
      if (empty) return;
    } else if (rule == "required") {
      if (empty) return fail(rule);
    } else if (rule == "present") {
      // Given and not null; the empty text passes.
      if (!value) return fail("required");
    } else if (rule == "alphanum") {
      for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return fail(rule);
      }
    } else if (rule == "number") {
      if (text.empty()) return fail(rule);
      for (const char c : text) {
        if (c < '0' || c > '9') return fail(rule);
      }
    } else if (rule == "printable") {
      // Control characters would end or split a line of a SIP message or of the log.
      for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(rule);
      }
    } else if (rule == "email") {
      if (!IsEmail(text)) return fail(rule);
    } else if (rule.starts_with("min=")) {
      if (length < bound) return fail("min");
    } else if (rule.starts_with("max=")) {
      if (length > bound) return fail("max");
    } else if (rule.starts_with("len=")) {
      if (length != bound) return fail("len");
    }
  }
}

void Validation::PresentAt(std::string_view path, std::string_view field, bool present) {
  if (!present) Fail(path, field, "required");
}

std::string Validation::Text() const {
  std::string text;
  for (const auto& line : lines_) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace httpserver
