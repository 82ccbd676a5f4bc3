#include "tests/support/http/h2_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace http_testing {

namespace {

constexpr std::size_t kFloodChunk = 64 * 1024;

[[noreturn]] void Abort(const char* what) {
  std::fprintf(stderr, "H2TestServer: %s\n", what);
  std::abort();
}

int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct H2TestServer::Impl {
  H2Script script;
  SSL_CTX* ssl_ctx = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;  // guards everything below and every peer
  std::vector<std::unique_ptr<H2Peer>> peers;
  std::vector<std::thread> workers;
  std::shared_ptr<int> refusals = std::make_shared<int>(0);
  int failed = 0;
  std::size_t flood_written = 0;

  ~Impl() {
    if (ssl_ctx != nullptr) SSL_CTX_free(ssl_ctx);
  }

  void Accept() {
    for (;;) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (stopping) return;
        continue;
      }
      if (stopping) return;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      // Each frame leaves at once, as from a real server: held back behind
      // the client's delayed acknowledgement, a small reset would reach it
      // some 40 ms late and pass for a longer pause of the client's.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex);
      const int connection = static_cast<int>(peers.size()) + 1;
      peers.push_back(std::make_unique<H2Peer>(script, connection));
      peers.back()->ShareRefusals(refusals);
      H2Peer* peer = peers.back().get();
      workers.emplace_back([this, fd, peer] { Serve(fd, *peer); });
    }
  }

  void Serve(int fd, H2Peer& peer) {
    SSL* ssl = nullptr;
    if (ssl_ctx != nullptr) {
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ssl = SSL_new(ssl_ctx);
      SSL_set_fd(ssl, fd);
      SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        std::lock_guard lock(mutex);
        ++failed;
        return;
      }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Run(fd, ssl, peer);
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }

  // -1: the connection is over; 0: nothing now; otherwise bytes moved.
  static long Read(int fd, SSL* ssl, char* buffer, std::size_t size) {
    if (ssl != nullptr) {
      const int n = SSL_read(ssl, buffer, static_cast<int>(size));
      if (n > 0) return n;
      const int error = SSL_get_error(ssl, n);
      ERR_clear_error();
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n > 0) return n;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
  }
  static long Write(int fd, SSL* ssl, const char* data, std::size_t size) {
    if (ssl != nullptr) {
      const int n = SSL_write(ssl, data, static_cast<int>(size));
      if (n > 0) return n;
      const int error = SSL_get_error(ssl, n);
      ERR_clear_error();
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) return n;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
  }

  void Run(int fd, SSL* ssl, H2Peer& peer) {
    std::string out;
    std::size_t written = 0;
    std::size_t flood_in_out = 0;  // flood bytes at the end of `out`
    char buffer[16384];
    while (!stopping) {
      if (written == out.size()) {
        out.clear();
        written = 0;
        std::lock_guard lock(mutex);
        flood_written += flood_in_out;
        flood_in_out = 0;
        const std::size_t before = peer.FloodBytes();
        peer.TakeOutput(out, peer.Flooding() ? kFloodChunk : 0);
        flood_in_out = peer.FloodBytes() - before;
        if (out.empty() && peer.Done()) return;
      }
      const bool pending = ssl != nullptr && SSL_pending(ssl) > 0;
      pollfd p{fd, static_cast<short>(POLLIN | (written < out.size() ? POLLOUT : 0)), 0};
      if (!pending && ::poll(&p, 1, 50) <= 0) continue;
      if (pending || (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const long n = Read(fd, ssl, buffer, sizeof buffer);
        if (n < 0) return;
        if (n > 0) {
          std::lock_guard lock(mutex);
          if (!peer.Feed(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
        }
      }
      if (written < out.size() && (p.revents & POLLOUT) != 0) {
        const long n = Write(fd, ssl, out.data() + written, out.size() - written);
        if (n < 0) return;
        written += static_cast<std::size_t>(n);
      }
    }
  }
};

H2TestServer::H2TestServer(H2Script script) : H2TestServer(std::move(script), TLSCredential{}) {}

H2TestServer::H2TestServer(H2Script script, const TLSCredential& credential) : impl_(std::make_shared<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);
  impl_->script = std::move(script);
  if (!credential.cert_file.empty()) {
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (impl_->ssl_ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(impl_->ssl_ctx, credential.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ssl_ctx, credential.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      Abort("the TLS credential does not load");
    }
    SSL_CTX_set_min_proto_version(impl_->ssl_ctx, TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(impl_->ssl_ctx, &SelectH2, nullptr);
  }
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Abort("cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(address.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

H2TestServer::~H2TestServer() {
  impl_->stopping = true;
  impl_->acceptor.join();
  ::close(impl_->listener);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (std::thread& worker : workers) worker.join();
}

std::uint16_t H2TestServer::port() const { return impl_->port; }

std::string H2TestServer::URL() const {
  return std::string(impl_->ssl_ctx != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<H2Request> H2TestServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<H2Request> out;
  for (const auto& peer : impl_->peers) out.insert(out.end(), peer->Requests().begin(), peer->Requests().end());
  return out;
}

std::vector<H2TestServer::ResetSeen> H2TestServer::Resets() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<ResetSeen> out;
  for (std::size_t i = 0; i < impl_->peers.size(); ++i) {
    for (const auto& [stream, code] : impl_->peers[i]->Resets()) {
      out.push_back({static_cast<int>(i) + 1, stream, code});
    }
  }
  return out;
}

int H2TestServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->peers.size());
}

int H2TestServer::FailedConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failed;
}

std::size_t H2TestServer::FloodBytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->flood_written;
}

}  // namespace http_testing
