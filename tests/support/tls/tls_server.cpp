#include "tests/support/tls/tls_server.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <csignal>
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace tls_testing {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test TLS server: %s: ", what.c_str());
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  std::abort();
}

std::string ErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "connection closed";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

void SetReceiveLimit(asio::ip::tcp::socket& socket) {
#ifdef _WIN32
  DWORD millis = 10000;
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&millis), sizeof millis);
#else
  timeval limit{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
}

}  // namespace

struct TlsServer::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  SSL_CTX* context = nullptr;
  std::atomic<bool> stopping{false};
  ~Impl() { SSL_CTX_free(context); }
};

TlsServer::TlsServer(ServerOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
#ifndef _WIN32
  // OpenSSL writes to the raw socket, on either side: a peer that hung up
  // must give EPIPE, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) Die("new context");
  impl_->context = context;
  // Test servers play old and odd peers, so nothing is refused on strength.
  SSL_CTX_set_security_level(context, 0);
  if (SSL_CTX_set_min_proto_version(context, options_.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(context, options_.max_version) != 1) {
    Die("set versions");
  }
  if (!options_.cipher_list.empty() && SSL_CTX_set_cipher_list(context, options_.cipher_list.c_str()) != 1) {
    Die("set cipher list " + options_.cipher_list);
  }
  if (!options_.groups.empty() && SSL_CTX_set1_groups_list(context, options_.groups.c_str()) != 1) {
    Die("set groups " + options_.groups);
  }
  if (!options_.signature_algorithms.empty() &&
      SSL_CTX_set1_sigalgs_list(context, options_.signature_algorithms.c_str()) != 1) {
    Die("set signature algorithms " + options_.signature_algorithms);
  }
  if (SSL_CTX_use_certificate_chain_file(context, options_.credential.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, options_.credential.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    Die("load " + options_.credential.cert_file);
  }
  if (!options_.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(context, options_.client_ca_file.c_str(), nullptr) != 1) {
      Die("load " + options_.client_ca_file);
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }

  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { Run(); });
}

TlsServer::~TlsServer() {
  impl_->stopping = true;
  // A connection of our own wakes the blocking accept.
  asio::error_code ignored;
  asio::ip::tcp::socket waker(impl_->io);
  waker.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
  thread_.join();
}

void TlsServer::Run() {
  for (;;) {
    asio::error_code error;
    asio::ip::tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, error);
    if (impl_->stopping) return;
    if (error) continue;
    SetReceiveLimit(socket);

    Handshake record;
    SSL* ssl = SSL_new(impl_->context);
    if (ssl == nullptr) Die("new connection");
    SSL_set_fd(ssl, static_cast<int>(socket.native_handle()));
    if (SSL_accept(ssl) == 1) {
      record.ok = true;
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) record.server_name = name;
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        char subject[512];
        X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
        record.client_subject = subject;
        X509_free(peer);
      }
      record.version = SSL_get_version(ssl);
      record.cipher = SSL_get_cipher_name(ssl);
    } else {
      record.error = ErrorText();
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) record.server_name = name;
    }
    {
      std::lock_guard lock(mutex_);
      handshakes_.push_back(record);
    }
    changed_.notify_all();
    if (record.ok && options_.session) options_.session(ssl);
    if (record.ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
}

std::vector<Handshake> TlsServer::Handshakes(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return handshakes_.size() >= count; });
  return handshakes_;
}

}  // namespace tls_testing
