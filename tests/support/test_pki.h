// Certificates for TLS tests, made at test time so no private key is ever committed: a CA, a server
// certificate it signs for 127.0.0.1 and "localhost", one it signs for another name only, and a second,
// unrelated CA.
#pragma once

#include <string>
#include <vector>

namespace ozmo::testsupport {

struct TestPki {
  std::string ca_file;           // PEM certificate of the CA.
  std::string other_ca_file;     // PEM certificate of an unrelated CA.
  std::string server_cert_file;  // For IP 127.0.0.1 and DNS localhost, signed by the CA.
  std::string server_key_file;
  std::string wrong_name_cert_file;  // For DNS wrong-name.invalid only, signed by the CA.
  std::string wrong_name_key_file;
};

// Writes the files into `dir`, which must exist; the server certificate also names the DNS names of
// `extra_server_names`. Aborts on an OpenSSL failure (a broken test set-up).
TestPki MakeTestPki(const std::string& dir, const std::vector<std::string>& extra_server_names = {});

}  // namespace ozmo::testsupport
