// A throwaway PKI for tests: root CA -> intermediate CA -> server and client
// certificates, written as PEM files. Keys are P-256 unless a test brings its
// own (tests/support/tls/fixtures holds RSA keys too slow or too odd to make
// on every run).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tls_testing {

struct Credential {
  std::string cert_file;  // the certificate, then the intermediate CA's
  std::string key_file;   // unencrypted PEM private key
};

struct IssueOptions {
  std::string common_name = "test server";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1", "::1"};
  std::string key_file;  // PEM key to certify; empty: a fresh P-256 key
  long serial = 0;       // 0: a random positive serial; may be negative
  bool client = false;   // for client authentication instead of a server
  std::string digest = "sha256";  // of the issuer's signature: "sha256", "sha1", "md5"
  // Set: issued by an intermediate CA of its own with this key (under the
  // same root), which the certificate file then carries instead.
  std::string issuer_key_file;
};

class TestPki {
 public:
  // Makes the CAs, a server credential (localhost, 127.0.0.1, ::1) and a
  // client credential in `dir`, which must exist. Aborts the test program on
  // an OpenSSL failure: there is nothing a test could do without them.
  explicit TestPki(std::filesystem::path dir);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // One per process, in a fresh temporary directory removed at exit.
  static const TestPki& Shared();

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& ca_file() const { return ca_file_; }  // the root CA's certificate
  const Credential& server() const { return server_; }
  const Credential& client() const { return client_; }

  // Another certificate from the intermediate CA, written to <name>.pem and
  // (for a fresh key) <name>.key.
  Credential Issue(const std::string& name, const IssueOptions& options) const;

 private:
  struct Keys;
  std::filesystem::path dir_;
  std::string ca_file_;
  Credential server_;
  Credential client_;
  Keys* keys_;
};

// Where the committed fixtures live: RSA keys rsa512.key, rsa1024.key and
// rsa9000.key.
std::filesystem::path FixturePath(const std::string& name);

}  // namespace tls_testing
