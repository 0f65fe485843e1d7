/*
 * Reads JSON bodies through schema tables in two passes. BindForm parses the body and stops at the
 * first value of a wrong type; ValidateForm then applies the rules and collects the failures in a
 * Validation. The order matters, because the second pass converts values without testing their
 * types again. Both passes walk nested records recursively, carrying the path so far for the error
 * text.
 */
#include "internal/httpserver/schema.h"

#include <fmt/format.h>

namespace httpserver {
namespace {

std::string_view TypeName(FieldKind kind) {
  switch (kind) {
    case FieldKind::kText: return "string";
    case FieldKind::kInteger: return "integer";
    case FieldKind::kBool: return "boolean";
    case FieldKind::kTextList: return "array of strings";
    case FieldKind::kObject: return "object";
    case FieldKind::kObjectList: return "array of objects";
  }
  return "value";
}

// Compares whole entries, so "required" is not found inside a longer rule; a blank after a comma
// would also prevent a match.
bool HasRule(std::string_view rules, std::string_view rule) {
  while (!rules.empty()) {
    const auto comma = rules.find(',');
    if (rules.substr(0, comma) == rule) return true;
    if (comma == std::string_view::npos) break;
    rules.remove_prefix(comma + 1);
  }
  return false;
}

// The first member of `body` (an object) whose type the schema refuses, as the binder's text;
// `at` is the path of `body` from the form, for the text.
std::optional<std::string> CheckTypes(const Schema& schema, const Json& body, const std::string& at) {
  for (const SchemaField& f : schema.fields) {
    const auto it = body.find(f.key);
    // Null counts as absent here and in Check; whether the key may be missing is left to the
    // rules.
    if (it == body.end() || it->is_null()) continue;
    const Json& v = *it;
    const std::string path = at + std::string(f.key);
    const auto wrong = [&](const Json& got, std::string_view where) {
      return fmt::format("field {}: expected {}, got {}", where, TypeName(f.kind), got.type_name());
    };
    switch (f.kind) {
      case FieldKind::kText:
        if (!v.is_string()) return wrong(v, path);
        break;
      // The JSON library stores non-negative integers as unsigned, so 9223372036854775808, one
      // past INT64_MAX, passes is_number_integer and needs the second test. A value written 1.0 is
      // stored as a float and refused.
      case FieldKind::kInteger:
        // A fraction or a number past 64 bits fits no integer field.
        if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
          if (v.is_number()) return fmt::format("field {}: cannot read {} as an integer", path, v.dump());
          return wrong(v, path);
        }
        break;
      case FieldKind::kBool:
        if (!v.is_boolean()) return wrong(v, path);
        break;
      case FieldKind::kTextList:
        if (!v.is_array()) return wrong(v, path);
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (!v[i].is_string()) {
            return fmt::format("field {}[{}]: expected string, got {}", path, i, v[i].type_name());
          }
        }
        break;
      case FieldKind::kObject:
        if (!v.is_object()) return wrong(v, path);
        if (const Schema* inner = f.of) {
          // The prefix grows with the depth: a wrong "name" in the second row of a list "routes"
          // is reported as "routes[1].name".
          if (auto e = CheckTypes(*inner, v, path + ".")) return e;
        }
        break;
      case FieldKind::kObjectList:
        if (!v.is_array()) return wrong(v, path);
        for (std::size_t i = 0; i < v.size(); ++i) {
          const std::string row = fmt::format("{}[{}]", path, i);
          if (!v[i].is_object()) return fmt::format("field {}: expected object, got {}", row, v[i].type_name());
          if (const Schema* inner = f.of) {
            if (auto e = CheckTypes(*inner, v[i], row + ".")) return e;
          }
        }
        break;
    }
  }
  return std::nullopt;
}

// Expects a body that CheckTypes accepted; otherwise the get calls below would throw. Paths are
// built from the record's field names here, not from the JSON keys that CheckTypes reports.
void Check(Validation& v, const Schema& schema, const Json& body, const std::string& at) {
  for (const SchemaField& f : schema.fields) {
    const auto it = body.find(f.key);
    const bool present = it != body.end() && !it->is_null();
    const std::string path = at + std::string(f.field);
    switch (f.kind) {
      case FieldKind::kText:
        // An absent text is passed as nullopt, which keeps it apart from an empty one.
        v.TextAt(path, f.field, present ? std::optional<std::string>(it->get<std::string>()) : std::nullopt, f.rules);
        break;
      case FieldKind::kInteger:
        // "required" of a number: present and not zero.
        if (HasRule(f.rules, "required") && (!present || it->get<std::int64_t>() == 0)) {
          v.Fail(path, f.field, "required");
        }
        break;
      case FieldKind::kBool:
      case FieldKind::kTextList:
        // Only presence counts, so false and an empty list are handed on as present.
        if (HasRule(f.rules, "required")) v.PresentAt(path, f.field, present);
        break;
      case FieldKind::kObject:
        if (HasRule(f.rules, "required")) v.PresentAt(path, f.field, present);
        // The rules of a nested record apply only when the record was sent; leaving out an
        // optional one does not report its required members.
        if (const Schema* inner = f.of; inner && present) {
          Check(v, *inner, *it, path + ".");
        }
        break;
      case FieldKind::kObjectList:
        if (HasRule(f.rules, "required")) v.PresentAt(path, f.field, present);
        if (const Schema* inner = f.of; inner && present) {
          for (std::size_t i = 0; i < it->size(); ++i) {
            Check(v, *inner, (*it)[i], fmt::format("{}[{}].", path, i));
          }
        }
        break;
    }
  }
}

}  // namespace

std::string DefinitionName(const Schema& schema) {
  return fmt::format("internal_controllers_{}.{}", schema.package, schema.name);
}

common::Result<Json> BindForm(const Request& request, const Schema& form) {
  auto body = BindJson(request);
  if (!body) return body;
  // The empty prefix makes top-level keys appear without a leading dot.
  if (auto wrong = CheckTypes(form, *body, "")) return common::Fail(*wrong);
  return body;
}

Validation ValidateForm(const Schema& form, const Json& body) {
  Validation v{std::string(form.name)};
  Check(v, form, body, "");
  return v;
}

}  // namespace httpserver
