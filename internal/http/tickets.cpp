#include "internal/http/tickets.h"


namespace http::detail {
namespace {

int ContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int ConnectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

TicketStore::TicketStore(SSL_CTX* context) {
  SSL_CTX_set_ex_data(context, ContextIndex(), this);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, OnNewSession);
}

TicketStore::~TicketStore() {
  for (auto& [origin, sessions] : kept_) {
    for (SSL_SESSION* session : sessions) SSL_SESSION_free(session);
  }
}

void TicketStore::Prepare(SSL* ssl, const std::string* origin) {
  SSL_set_ex_data(ssl, ConnectionIndex(), const_cast<std::string*>(origin));
  auto found = kept_.find(*origin);
  if (found == kept_.end()) return;
  auto& sessions = found->second;
  while (!sessions.empty()) {
    SSL_SESSION* session = sessions.back();
    if (!SSL_SESSION_is_resumable(session)) {
      sessions.pop_back();
      SSL_SESSION_free(session);
      continue;
    }
    const bool tls13 = SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION;
    if (tls13 && sessions.size() == 1) {
      // Lent as a copy: OpenSSL marks the session of a connection that
      // fails unfit for resumption, and one borrower's failure must not
      // spoil the ticket kept for the others.
      SSL_SESSION* copy = SSL_SESSION_dup(session);
      SSL_set_session(ssl, copy != nullptr ? copy : session);  // takes a reference of its own
      if (copy != nullptr) SSL_SESSION_free(copy);
      return;
    }
    SSL_set_session(ssl, session);
    if (tls13) {
      sessions.pop_back();
      SSL_SESSION_free(session);
    }
    return;
  }
}

std::size_t TicketStore::Kept(const std::string& origin) const {
  auto found = kept_.find(origin);
  return found == kept_.end() ? 0 : found->second.size();
}

int TicketStore::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* store = static_cast<TicketStore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
  auto* origin = static_cast<const std::string*>(SSL_get_ex_data(ssl, ConnectionIndex()));
  if (store == nullptr || origin == nullptr) return 0;
  auto& sessions = store->kept_[*origin];
  if (SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION) {
    // A TLS 1.2 session serves every later connection: it replaces the rest.
    for (SSL_SESSION* old : sessions) SSL_SESSION_free(old);
    sessions.clear();
  }
  if (sessions.size() >= kMaxPerOrigin) {
    SSL_SESSION_free(sessions.front());
    sessions.pop_front();
  }
  sessions.push_back(session);
  return 1;  // the reference is ours now
}

}  // namespace http::detail
