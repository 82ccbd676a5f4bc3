// TLS session tickets kept per origin, for the one TLS context of the client.
//
// A TLS 1.3 ticket is meant for one connection, and a server sends a few
// with each full handshake and one, or none, when one resumes; so every
// ticket that comes is kept, not only the newest, and each new connection to
// that origin takes one of its own (the newest first) while more than one is
// kept. The last one is lent instead: it stays for the next connection too.
// Otherwise the stock could never grow past what the first full handshake
// brought, since each resumed connection brings back only the one ticket it
// used, and connections opened ahead, several at once, would have to wait for
// each other's tickets; with the last one lent, each such connection resumes
// and brings one more, and once enough are kept none is shared again. (The
// reason not to share a ticket is that a passive observer could link the
// connections; the worker's connections to its API are linked anyway, by
// address and credentials. A server that takes a ticket once only makes that
// connection a full handshake, which brings new tickets.) A TLS 1.2 session
// may serve any number of connections and stays.
//
// Ownership: the store belongs to the client's pool and is touched only by
// the thread that holds the client's context, the only one that runs
// handshakes and reads; it holds one reference to each kept session and
// frees them when it goes.
#pragma once

#include <openssl/ssl.h>

#include <deque>
#include <map>
#include <string>

namespace http::detail {

class TicketStore {
 public:
  // Installs the store's callbacks on `context`, which must outlive it.
  explicit TicketStore(SSL_CTX* context);
  ~TicketStore();
  TicketStore(const TicketStore&) = delete;
  TicketStore& operator=(const TicketStore&) = delete;

  // Before the handshake of `ssl`: offers a kept session for `origin` if
  // there is one, and files the tickets that come on `ssl` under `origin`,
  // which must outlive `ssl`.
  void Prepare(SSL* ssl, const std::string* origin);

  // Sessions kept for `origin`, for tests and figures.
  std::size_t Kept(const std::string& origin) const;

 private:
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  // The most kept per origin; the oldest goes first.
  static constexpr std::size_t kMaxPerOrigin = 8;
  std::map<std::string, std::deque<SSL_SESSION*>, std::less<>> kept_;
};

}  // namespace http::detail
