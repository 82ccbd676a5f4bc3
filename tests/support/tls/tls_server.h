// A TLS server on 127.0.0.1 for tests, on its own thread: each connection is
// accepted, handshaken with OpenSSL under the options given, recorded, handed
// to an optional session function, then closed. Making one ignores SIGPIPE
// for the whole process (on POSIX systems).
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tls/test_pki.h"

namespace tls_testing {

struct ServerOptions {
  Credential credential;
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string cipher_list;     // TLS 1.2 and older; empty: OpenSSL's default
  std::string groups;          // empty: OpenSSL's default
  std::string signature_algorithms;  // empty: OpenSSL's default
  std::string client_ca_file;  // set: a client certificate issued under it is required
  // Runs after each successful handshake, on the server's thread, with the
  // connection in blocking mode (10-second receive limit).
  std::function<void(SSL*)> session;
};

struct Handshake {
  bool ok = false;
  std::string error;           // OpenSSL's reason when !ok
  std::string server_name;     // SNI the client sent; empty for none
  std::string client_subject;  // one-line subject of the client's certificate; empty for none
  std::string version;         // "TLSv1.3", ...
  std::string cipher;
};

class TlsServer {
 public:
  explicit TlsServer(ServerOptions options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits up to 10 seconds for `count` finished handshakes; returns all
  // recorded so far (fewer when the time ran out).
  std::vector<Handshake> Handshakes(std::size_t count = 1);

 private:
  struct Impl;
  void Run();

  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Handshake> handshakes_;
  std::thread thread_;
};

}  // namespace tls_testing
