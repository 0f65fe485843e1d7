#pragma once
// The tools resource: encryption and decryption of texts with the service's text encryption
// (the form a secret of the configuration takes, such as the directory account's password).

#include <span>

#include "internal/httpserver/answers.h"
#include "internal/httpserver/schema.h"
#include "pkg/tools/aes.h"
#include "tools/pkg/logger/logger.h"

namespace toolscontroller {

class ToolsController {
 public:
  ToolsController(tools::AESSettings aes, logger::Logger log) : aes_(std::move(aes)), log_(std::move(log)) {}

  // `role` is the authenticated user's: only an administrator may use the service's own key
  // (an empty "key"), which also protects the configured secrets.
  httpserver::Response Encrypt(const httpserver::Context& c, std::string_view login, std::string_view role) const;
  httpserver::Response Decrypt(const httpserver::Context& c, std::string_view login, std::string_view role) const;

 private:
  httpserver::Response Run(const httpserver::Context& c, std::string_view login, std::string_view role,
                           bool encrypt) const;
  tools::AESSettings aes_;
  logger::Logger log_;
};

// The forms and records of this resource, for the API document.
std::span<const httpserver::Schema* const> Schemas();

}  // namespace toolscontroller
