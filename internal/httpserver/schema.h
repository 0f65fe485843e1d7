#pragma once
// The forms and records of the administration API, one table each: every JSON key with its
// type and, for forms, its validation rules. The binder and the validator read a request
// body through its form's table, and the API document is written from the same tables, so
// what the document says of a key is what the server checks.

#include <span>
#include <string>
#include <string_view>

#include "internal/httpserver/answers.h"
#include "pkg/common/error.h"

namespace httpserver {

enum class FieldKind {
  kText,
  kInteger,
  kBool,
  kTextList,
  kObject,      // a nested record; `of` is its schema
  kObjectList,  // a list of nested records; `of` is their schema
};

struct Schema;

struct SchemaField {
  std::string_view key;    // the JSON key
  std::string_view field;  // the record field's name, as the validator's lines give it
  FieldKind kind = FieldKind::kText;
  // The validator's rules, comma-separated: required, present (a text given, perhaps empty;
  // reported as "required"), omitempty, alphanum, email, number (digits only), printable (no
  // control character), min=N, max=N, len=N (lengths of a text in characters). Empty for
  // records.
  std::string_view rules = {};
  const Schema* of = nullptr;         // kObject, kObjectList: the schema of the members
  std::string_view description = {};  // the document's description of the key
};

struct Schema {
  std::string_view package;  // the controller's package: "trunks", "calls_history"
  std::string_view name;     // "createTrunkForm", "Trunk"
  std::span<const SchemaField> fields;
  std::string_view description = {};
};

// The document's name of a schema: "internal_controllers_trunks.routeForm".
std::string DefinitionName(const Schema& schema);

// The request body bound to the form: a JSON object whose keys of the form have the form's
// types (absent and null keys are left empty; other keys are ignored). The error is the
// binder's text, put after "wrong json format: ".
common::Result<Json> BindForm(const Request& request, const Schema& form);

// The validator's lines for a bound body, in the order of the form's keys; the rows of a
// list of records are checked against their own schema.
Validation ValidateForm(const Schema& form, const Json& body);

}  // namespace httpserver
