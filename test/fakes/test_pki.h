#pragma once
// Certificates for TLS tests, made by the openssl command in a fresh temporary folder (removed
// with the TestPki): a test authority with a server and a client certificate, and a second,
// unrelated authority.

#include <string>

#include "test/util/files.h"

namespace fakes {

struct TestPki {
  testutil::TempDir folder{"grpc-pki"};
  std::string dir = folder.path().string();
  std::string ca_cert;          // the authority that signed server and client
  std::string server_cert;      // subjectAltName IP:127.0.0.1 only
  std::string server_key;
  std::string client_cert;
  std::string client_key;
  std::string other_ca_cert;    // an authority that signed neither
  std::string key_only;         // a PEM file holding only a private key
};

// Makes the files; throws std::runtime_error when openssl is missing or fails.
TestPki MakeTestPki();

}  // namespace fakes
