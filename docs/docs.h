#pragma once
// The administration API's description (a Swagger 2.0 document, in Russian) and its browsing
// page, both built into the program: the document is written from the routes' table below,
// the forms' and records' tables of the controllers and the access table; the page's files
// are those of swagger-ui-dist pinned in docs/package.json, embedded by the build.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/schema.h"
#include "internal/services/database/datatypes/records.h"

namespace docs {

// What fills the document's placeholders.
struct SwaggerInfo {
  std::string Version = "1.0";
  std::string Host = "127.0.0.1:8443";  // until the local routes set SwaggerHost:LocalPort
  std::string BasePath = "/api/v1";
  std::vector<std::string> Schemes = {"http", "https"};
  std::string Title = "KAMU Sipserver Admin API";
  std::string InfoInstanceName = "swagger";
};

// One operation of the document.
struct Operation {
  std::string_view method;        // "GET"
  std::string_view path;          // under the base path, with "{name}" parameters
  std::string_view operation_id;  // "get-trunks"
  std::string_view tag;
  std::string_view body;    // the form's definition, "" for none
  std::string_view answer;  // the 200 answer's definition, "" for a text
  std::string_view summary;
  std::string_view description;
};
std::span<const Operation> Operations();

// Every form and record of the controllers, each once.
std::vector<const httpserver::Schema*> AllSchemas();

// The filled-in document; `rights` is the access table, whose roles the description shows.
std::string Document(const SwaggerInfo& info, const std::vector<database::datatypes::AccessRights>& rights);

// A file of the browsing page.
struct Asset {
  std::string_view content_type;
  std::string_view bytes;
};
// The embedded file of that name ("index.html", "swagger-ui.css"); none for any other name.
std::optional<Asset> FindAsset(std::string_view name);

}  // namespace docs
