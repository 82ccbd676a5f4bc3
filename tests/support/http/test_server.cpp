#include "tests/support/http/test_server.h"

#include "tests/support/net/sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace http_testing {
namespace {
using test_net::CloseFd;
using test_net::PollIn;
using test_net::RecvSome;
using test_net::SendSome;
using test_net::ShutdownFd;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}


// One accepted connection, plain or TLS.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    CloseFd(fd_);
  }
  long Read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      if (n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) close_notice_ = true;
      return n > 0 ? n : -1;
    }
    return RecvSome(fd_, buffer, size);
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : SendSome(fd_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  int fd() const { return fd_; }
  bool close_notice() const { return close_notice_; }

 private:
  int fd_;
  SSL* ssl_;
  bool close_notice_ = false;
};

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

bool ReceivedRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

Reply Status(int status, std::string_view headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  out += headers;
  const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodyless && headers.find("Content-Length") == std::string_view::npos &&
      headers.find("Transfer-Encoding") == std::string_view::npos) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return Raw(std::move(out));
}

Reply Raw(std::string bytes) {
  Reply reply;
  reply.bytes = std::move(bytes);
  return reply;
}

Reply Silent() {
  Reply reply;
  reply.silent = true;
  return reply;
}

Reply EndlessBody(std::string head) {
  Reply reply = Raw(std::move(head));
  reply.endless_body = true;
  return reply;
}

Reply Redirect(int status, std::string_view location) {
  return Status(status, "Location: " + std::string(location) + "\r\n");
}

struct TestServer::Impl {
  Handler handler;
  SSL_CTX* ssl_ctx = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listening{true};
  std::once_flag listener_closed;
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<ReceivedRequest> requests;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  std::vector<int> open_fds;
  int connections = 0;
  int close_notices = 0;
  int handshakes = 0;
  int resumed_handshakes = 0;
  std::atomic<bool> tickets_after_full_only{false};
  std::atomic<bool> one_ticket{false};

  void Accept() {
    for (;;) {
      if (PollIn(listener, 100) <= 0) {
        if (stopping || !listening) return;
        continue;
      }
      if (stopping || !listening) return;
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const int fd = static_cast<int>(::accept(listener, reinterpret_cast<sockaddr*>(&from), &from_length));
      if (fd < 0) continue;
      char peer[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
      std::lock_guard lock(mutex);
      // Finished workers are joined as we go, so that long runs keep few threads.
      std::erase_if(workers, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      const int index = ++connections;
      open_fds.push_back(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back(Worker{std::thread([this, fd, index, done, peer = std::string(peer)] {
                                 Serve(fd, index, peer);
                                 done->store(true);
                               }),
                               done});
    }
  }

  void Serve(int fd, int index, const std::string& peer) {
    SSL* ssl = nullptr;
    if (ssl_ctx != nullptr) {
      ssl = SSL_new(ssl_ctx);
      SSL_set_fd(ssl, fd);
      const bool own_tickets = tickets_after_full_only;
      if (own_tickets) SSL_set_num_tickets(ssl, 0);
      if (one_ticket) SSL_set_num_tickets(ssl, 1);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        Forget(fd);
        CloseFd(fd);
        return;
      }
      const bool resumed = SSL_session_reused(ssl) == 1;
      if (own_tickets && !resumed) {
        // Queued, then sent at once.
        SSL_new_session_ticket(ssl);
        SSL_new_session_ticket(ssl);
        SSL_do_handshake(ssl);
      }
      std::lock_guard lock(mutex);
      ++handshakes;
      if (resumed) ++resumed_handshakes;
    }
    Stream stream(fd, ssl);
    std::string buffer;
    char chunk[16384];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const long n = stream.Read(chunk, sizeof chunk);
        if (n <= 0) return Forget(fd, stream.close_notice());
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer[0] < 'A' || buffer[0] > 'Z') {
          // Not HTTP (a TLS handshake, say): answered as a web server would.
          stream.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          return Forget(fd, stream.close_notice());
        }
      }
      ReceivedRequest request;
      request.connection = index;
      request.peer = peer;
      const std::string head = buffer.substr(0, end);
      std::size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const auto s1 = request_line.find(' ');
      const auto s2 = request_line.rfind(' ');
      request.method = request_line.substr(0, s1);
      if (s1 != std::string::npos && s2 > s1) {
        request.target = request_line.substr(s1 + 1, s2 - s1 - 1);
        request.version = request_line.substr(s2 + 1);
      }
      std::size_t content_length = 0;
      while (line_end != std::string::npos && line_end < head.size()) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
        if (EqualFold(line.substr(0, colon), "Content-Length"))
          content_length = std::strtoul(value.c_str(), nullptr, 10);
      }
      while (buffer.size() < end + 4 + content_length) {
        const long n = stream.Read(chunk, sizeof chunk);
        if (n <= 0) return Forget(fd, stream.close_notice());
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      request.body = buffer.substr(end + 4, content_length);
      request.raw = buffer.substr(0, end + 4 + content_length);
      buffer.erase(0, end + 4 + content_length);
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      const Reply reply = handler(request);
      if (reply.delay.count() > 0) {
        // Sleep in small steps so that stopping the server is not held up.
        const auto until = std::chrono::steady_clock::now() + reply.delay;
        while (!stopping && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (reply.silent) {
        // Keep the connection open, unanswered, until the peer or the server goes.
        while (!stopping && stream.Read(chunk, sizeof chunk) > 0) {
        }
        return Forget(fd, stream.close_notice());
      }
      if (!stream.Write(reply.bytes)) return Forget(fd, stream.close_notice());
      if (reply.endless_body) {
        const std::string filler(4096, 'x');
        while (!stopping && stream.Write(filler)) {
        }
        return Forget(fd, stream.close_notice());
      }
      if (reply.close) return Forget(fd, stream.close_notice());
    }
  }

  void CloseListener() {
    listening = false;
    std::call_once(listener_closed, [this] {
      ShutdownFd(listener);  // wakes the acceptor's poll
      acceptor.join();
      CloseFd(listener);
    });
  }

  void Forget(int fd, bool close_notice = false) {
    std::lock_guard lock(mutex);
    std::erase(open_fds, fd);
    if (close_notice) ++close_notices;
  }
};

TestServer::TestServer(Handler handler) : TestServer(std::move(handler), TLSCredential{}) {}

TestServer::TestServer(Handler handler, TLSCredential credential)
    : TestServer(std::move(handler), std::move(credential), "127.0.0.1") {}

TestServer::TestServer(Handler handler, TLSCredential credential, const std::string& loopback_address)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  if (!test_net::StartSockets()) std::abort();
#ifndef _WIN32
  // A TLS write to a peer that left must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  if (!credential.cert_file.empty()) {
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->ssl_ctx, credential.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ssl_ctx, credential.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "test server: cannot load %s\n", credential.cert_file.c_str());
      std::abort();
    }
  }
  impl_->listener = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  if (::inet_pton(AF_INET, loopback_address.c_str(), &address.sin_addr) != 1 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("test server");
    std::abort();
  }
  impl_->port = ntohs(address.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

TestServer::~TestServer() {
  impl_->stopping = true;
  impl_->CloseListener();
  std::vector<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (const int fd : impl_->open_fds) ShutdownFd(fd);
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.thread.join();
  if (impl_->ssl_ctx != nullptr) SSL_CTX_free(impl_->ssl_ctx);
}

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::URL() const {
  return std::string(impl_->ssl_ctx != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<ReceivedRequest> TestServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int TestServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

int TestServer::OpenConnections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->open_fds.size());
}

int TestServer::Handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

int TestServer::ResumedHandshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->resumed_handshakes;
}

void TestServer::TicketsAfterFullHandshakesOnly() { impl_->tickets_after_full_only = true; }
void TestServer::OneTicketPerHandshake() { impl_->one_ticket = true; }

int TestServer::CloseNotices() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_notices;
}

void TestServer::CloseOpenConnections() {
  std::lock_guard lock(impl_->mutex);
  for (const int fd : impl_->open_fds) ShutdownFd(fd);
}

void TestServer::StopListening() { impl_->CloseListener(); }

}  // namespace http_testing
