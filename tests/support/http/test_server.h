// A raw-socket HTTP/1.1 server on 127.0.0.1 (a free port) with scripted
// replies: it records every request byte for byte and which connection
// carried it, and answers as the test's handler says (at once, late, never,
// or with a body that does not end). With a credential it speaks TLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_testing {

struct ReceivedRequest {
  int connection = 0;  // 1 for the first connection accepted, and so on
  std::string peer;    // the address that connection came from (dotted IPv4)
  std::string raw;     // request line, headers, blank line and body, as received
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  // The first value of header `name` (any case), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  std::string bytes;                      // written as they are
  std::chrono::milliseconds delay{0};     // before writing
  bool silent = false;                    // write nothing, keep the connection open
  bool endless_body = false;              // after `bytes`, write body bytes until the peer goes
  bool close = false;                     // close the connection after the reply
};

// "HTTP/1.1 <status> <reason>", `headers` (each ending in CRLF), a
// Content-Length for `body` unless `headers` names one or the status has no
// body, then the body.
Reply Status(int status, std::string_view headers = {}, std::string_view body = {});

// `bytes` as they are.
Reply Raw(std::string bytes);
// Reads the request and never answers.
Reply Silent();
// `head` (status line and headers), then body bytes until the peer goes.
Reply EndlessBody(std::string head);

// A redirect to `location` with an empty body.
Reply Redirect(int status, std::string_view location);

struct TLSCredential {
  std::string cert_file;
  std::string key_file;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit TestServer(Handler handler);
  TestServer(Handler handler, TLSCredential credential);
  // Listens on `loopback_address` (dotted IPv4, within 127.0.0.0/8) instead
  // of 127.0.0.1: a host name of the machine may resolve to 127.0.1.1.
  TestServer(Handler handler, TLSCredential credential, const std::string& loopback_address);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https for a TLS server).
  std::string URL() const;

  std::vector<ReceivedRequest> Requests() const;
  int Connections() const;
  // Connections accepted and not yet closed by the peer or the server.
  int OpenConnections() const;
  // TLS handshakes completed, and those of them that resumed a session.
  int Handshakes() const;
  int ResumedHandshakes() const;
  // From now on a TLS connection brings session tickets only when its
  // handshake was a full one (two, as OpenSSL's default), and none when it
  // resumed: a client then has only the tickets it kept.
  void TicketsAfterFullHandshakesOnly();
  // From now on every TLS handshake, full or resumed, brings one ticket, as
  // many servers send: a client gets back only as many as it uses.
  void OneTicketPerHandshake();
  // TLS connections whose peer ended them with a close notice.
  int CloseNotices() const;

  // Closes every connection now open, from the server's side.
  void CloseOpenConnections();
  // From now on a connection is refused; those already open are served on.
  // May be called from a handler.
  void StopListening();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http_testing
