// The least a client spends on a post that needs a new https connection with
// this machine's OpenSSL: N posts one after another, each on a new TCP
// connection whose TLS handshake resumes the session of the one before, with
// the client's own TLS policy and one context for all, and nothing else: no
// HTTP client, no pool, no connection opened ahead. bench/http/syscalls.sh runs it
// beside post_loop against the same server.
//   tls_floor <port on 127.0.0.1> <count>     (SSL_CERT_FILE names the roots)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/http/post_loop_common.h"
#include "internal/tls/tls.h"

namespace {

SSL_SESSION* last_session = nullptr;

// The newest ticket is the one to resume with; a used one is never offered.
int KeepNewest(SSL*, SSL_SESSION* session) {
  if (last_session != nullptr) SSL_SESSION_free(last_session);
  last_session = session;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <count>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long count = std::strtol(argv[2], nullptr, 10);
  tls::ContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (auto applied = tls::ApplyClientPolicy(context.get()); !applied) {
    std::fprintf(stderr, "%s\n", applied.error().Text().c_str());
    return 1;
  }
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context.get(), KeepNewest);

  const std::string body = bench_http::kReadingBody;
  const std::string request = "POST /api/weather HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  long resumed = 0;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = bench_http::CPUSeconds();
  for (long i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      return 1;
    }
    SSL* ssl = SSL_new(context.get());
    SSL_set_fd(ssl, fd);
    if (auto prepared = tls::PrepareConnection(ssl, "127.0.0.1"); !prepared) {
      std::fprintf(stderr, "%s\n", prepared.error().Text().c_str());
      return 1;
    }
    if (last_session != nullptr) SSL_set_session(ssl, last_session);
    if (SSL_connect(ssl) != 1) {
      std::fprintf(stderr, "post %ld: handshake failed\n", i);
      return 1;
    }
    resumed += SSL_session_reused(ssl);
    char answer[4096];
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0 ||
        SSL_read(ssl, answer, sizeof answer) < 12 || std::memcmp(answer, "HTTP/1.1 2", 10) != 0) {
      std::fprintf(stderr, "post %ld: no 2xx answer\n", i);
      return 1;
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = bench_http::CPUSeconds() - cpu_start;
  std::printf("%ld posts in %.3f s: %.0f posts/s, %.1f us CPU per post; %ld handshakes resumed\n", count, seconds,
              static_cast<double>(count) / seconds, cpu * 1e6 / static_cast<double>(count), resumed);
  return 0;
}
