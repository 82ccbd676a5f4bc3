// tls_test_pki DIR: writes a throwaway test PKI into DIR (made if missing)
// for scripts and servers outside the C++ tests, and prints what is where:
//   ca=DIR/ca.pem  server_cert=...  server_key=...  client_cert=...  client_key=...
#include <cstdio>
#include <filesystem>

#include "tests/support/tls/test_pki.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::error_code error;
  std::filesystem::create_directories(argv[1], error);
  if (error) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.message().c_str());
    return 1;
  }
  const tls_testing::TestPki pki(argv[1]);
  std::printf("ca=%s\nserver_cert=%s\nserver_key=%s\nclient_cert=%s\nclient_key=%s\n", pki.ca_file().c_str(),
              pki.server().cert_file.c_str(), pki.server().key_file.c_str(), pki.client().cert_file.c_str(),
              pki.client().key_file.c_str());
  return 0;
}
