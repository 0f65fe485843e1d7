/*
 * Builds a throwaway set of TLS credentials by running openssl through the shell. MakeTestPki
 * fixes the paths, creates two self-signed authorities, then has the first sign a server and a
 * client certificate. Run turns any failed command into an exception, so later steps can count on
 * the files of earlier ones.
 */
#include "test/fakes/test_pki.h"

#include <cstdlib>
#include <stdexcept>

namespace fakes {

namespace {

void Run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  // openssl's own output is discarded, so the exception carries the command for running it by
  // hand.
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

TestPki MakeTestPki() {
  TestPki pki;
  const std::string d = pki.dir + "/";
  pki.ca_cert = d + "ca.crt";
  pki.server_cert = d + "server.crt";
  pki.server_key = d + "server.key";
  pki.client_cert = d + "client.crt";
  pki.client_key = d + "client.key";
  pki.other_ca_cert = d + "other_ca.crt";
  pki.key_only = d + "key_only.pem";

  // With -nodes the keys are written unencrypted, so no command stops to ask for a passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  Run("openssl req -x509 " + ec + " -keyout " + d + "ca.key -out " + pki.ca_cert +
      " -days 2 -subj /CN=grpc-test-ca");
  Run("openssl req -x509 " + ec + " -keyout " + d + "other_ca.key -out " + pki.other_ca_cert +
      " -days 2 -subj /CN=grpc-other-ca");

  // The signing step takes the certificate extensions from these files, so they must exist before
  // the loop.
  testutil::WriteFile(d + "server.ext",
                      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                      "subjectAltName=IP:127.0.0.1\n");
  testutil::WriteFile(d + "client.ext",
                      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n");
  for (const std::string name : {"server", "client"}) {
    // Without -x509 this makes a signing request, which the next command turns into a certificate.
    Run("openssl req " + ec + " -keyout " + d + name + ".key -out " + d + name +
        ".csr -subj /CN=grpc-test-" + name);
    Run("openssl x509 -req -in " + d + name + ".csr -CA " + pki.ca_cert + " -CAkey " + d +
        "ca.key -CAcreateserial -days 2 -extfile " + d + name + ".ext -out " + d + name + ".crt");
  }
  testutil::WriteFile(pki.key_only, testutil::ReadFile(d + "other_ca.key"));
  return pki;
}

}  // namespace fakes
