#include "internal/http/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/http/socket_ahead.h"
#include "internal/http/upkeep.h"
#include "internal/tls/tls.h"

namespace http {
namespace {

constexpr int kMaxRequests = 10;
// A redirect's body up to this size is read and dropped so that its
// connection can serve the next hop; a bigger one closes the connection.
constexpr long long kRedirectDrainLimit = 2048;

constexpr std::string_view kTimeoutText = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
// The deadline passed while the body of a redirect was being read for its
// connection's sake: the redirect's own URL was requested, its Location not.
constexpr std::string_view kRedirectBodyTimeoutText =
    "context deadline exceeded (Client.Timeout exceeded while reading a redirect's body)";
constexpr std::string_view kHeadTooLargeText = "server response headers too large";

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// "Post" for "POST": how an exchange error names the method.
std::string ErrorOp(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = base::ToLowerASCII(out[i]);
  return out;
}

// The host and port as sent in "Host": a name with non-ASCII letters in its
// ASCII form; an empty port dropped.
base::Result<std::string> HostValue(const URL& url) {
  std::string host = url.host;
  const auto bracket = host.rfind(']');
  if (!host.empty() && host.back() == ':' && (bracket == std::string::npos || bracket < host.size() - 1)) {
    host.pop_back();
  }
  if (IsASCII(host)) return host;
  auto ascii = ToASCIIName(url.Hostname());
  if (!ascii) return ascii;
  std::string out = std::move(*ascii);
  if (const std::string port = url.Port(); !port.empty()) out += ":" + port;
  return out;
}

std::once_flag curl_init_once;

// What one perform learnt about the responses it saw.
struct HopState {
  int status = 0;
  int version = 0;
  long long content_length = -1;
  bool chunked = false;  // a Transfer-Encoding makes any Content-Length void
  bool has_location = false;
  std::string location;
  bool final = false;
  bool closed_for_body = false;    // the final answer had a body, so its connection goes
  bool plain_http_answer = false;  // a TLS handshake met "HTTP/"
  bool draining = false;           // a redirect's small body is being read
};

std::string_view TrimCRLF(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HopState*>(user);
  const size_t length = size * count;
  const std::string_view line = TrimCRLF(std::string_view(data, length));
  if (state->final) return length;
  if (line.starts_with("HTTP/")) {
    const bool plain_http_answer = state->plain_http_answer;
    *state = HopState{};
    state->plain_http_answer = plain_http_answer;
    const auto space = line.find(' ');
    const std::string_view version = line.substr(5, space == std::string_view::npos ? 0 : space - 5);
    state->version = version == "1.1" ? 11 : version == "1.0" ? 10 : version == "2" ? 2 : version == "3" ? 3 : 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        state->status = state->status * 10 + (line[i] - '0');
      }
    }
    return length;
  }
  if (line.empty()) {
    // Interim answers are read past, except 101, which ends the exchange.
    if (state->status >= 100 && state->status < 200 && state->status != 101) return length;
    state->final = true;
    // After a 101 the connection speaks another protocol: it is dropped.
    const bool no_body =
        state->status != 101 && (state->status == 204 || state->status == 304 || state->content_length == 0);
    if (no_body) return length;
    if (IsRedirect(state->status) && state->has_location && state->content_length > 0 &&
        state->content_length <= kRedirectDrainLimit) {
      state->draining = true;
      return length;
    }
    // Stop here: the body is not wanted, and an HTTP/1.1 connection left
    // with an unread body is closed by curl rather than pooled.
    state->closed_for_body = true;
    return 0;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (base::EqualFoldASCII(name, "location")) {
    if (!state->has_location) {
      state->has_location = true;
      state->location = std::string(value);
    }
  } else if (base::EqualFoldASCII(name, "content-length")) {
    long long n = 0;
    bool ok = !value.empty();
    for (const char c : value) {
      if (c < '0' || c > '9' || n > (1LL << 50)) {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (!state->chunked) state->content_length = ok ? n : -1;
  } else if (base::EqualFoldASCII(name, "transfer-encoding")) {
    state->chunked = true;
    state->content_length = -1;
  }
  return length;
}

size_t OnBody(char*, size_t size, size_t count, void*) { return size * count; }

// The attempts curl makes at one request, and whether it was stopped from
// sending a written request again.
struct Attempts {
  CURL* easy = nullptr;
  int count = 0;
  bool last_over_http2 = false;
  bool refused_resend = false;
};

// Whether the handle's current connection speaks HTTP/2.
bool OverHTTP2(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return false;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &protocol, &length);
  return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

// Curl makes a second attempt at a request of its own accord when the first
// came to nothing. Over HTTP/2 that is a refused or abandoned stream, which
// the server never processed; so is a pooled connection that failed before
// any byte of the request went out. Over HTTP/1.1 a pooled connection that
// died after the request was written is another matter: the API may have
// taken the reading, so the request is not sent twice.
int OnPrerequest(void* user, char*, char*, int, int) {
  auto* attempts = static_cast<Attempts*>(user);
  if (attempts->count++ > 0 && !attempts->last_over_http2) {
    long written = 0;
    if (curl_easy_getinfo(attempts->easy, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK || written > 0) {
      attempts->refused_resend = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  attempts->last_over_http2 = OverHTTP2(attempts->easy);
  return CURL_PREREQFUNC_OK;
}

void OnTLSMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  if (write_p == 0 && content_type == SSL3_RT_HEADER && len >= 5 && std::memcmp(buf, "HTTP/", 5) == 0) {
    static_cast<HopState*>(arg)->plain_http_answer = true;
  }
}

struct SSLHookData {
  HopState* state = nullptr;
  std::string error;
};

CURLcode OnSSLContext(CURL*, void* context, void* user) {
  auto* hook = static_cast<SSLHookData*>(user);
  auto* ctx = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_msg_callback(ctx, OnTLSMessage);
  SSL_CTX_set_msg_callback_arg(ctx, hook->state);
  // Every context curl makes gets the process's one TLS policy and roots.
  auto applied = tls::ApplyClientPolicy(ctx);
  if (!applied) {
    hook->error = applied.error().Text();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// Sockets a perform opens; a connection opened ahead to exactly the address
// curl asks for is taken instead of a new one.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const curl_socket_t ahead = static_cast<detail::Upkeep*>(user)->TakeAhead(*address);
    if (ahead != CURL_SOCKET_BAD) return ahead;
  }
  // What curl does itself without this callback.
  return socket(address->family, address->socktype, address->protocol);
}

// A connection taken from the upkeep is connected already.
int OnSocketOptions(void* user, curl_socket_t socket, curlsocktype) {
  return static_cast<detail::Upkeep*>(user)->WasHandedOut(socket) ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace

void Request::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : header) {
    if (base::EqualFoldASCII(n, name)) {
      v = std::move(value);
      return;
    }
  }
  header.emplace_back(std::move(name), std::move(value));
}

base::Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  auto parsed = ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  return Request{std::string(method), std::move(*parsed), std::move(body), {}};
}

// The value of CURLOPT_CONNECT_ONLY that our libcurl's patch adds: connect
// (TCP and TLS), then leave the connection in the pool for the next transfer.
constexpr long kConnectAhead = 3;

struct Client::Impl {
  ClientOptions options;
  // Guarded by the upkeep's lock: an exchange and the closing of an idle pool
  // never meet. Transfers run on `multi`, whose pool the handles share.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  // The https connection opened ahead, TLS handshake and all, by a second
  // handle on the same pool (see upkeep.h for when). It makes progress
  // whenever an exchange drives the pool, so its handshake runs while the
  // post before it waits for its answer.
  enum class Ahead { kNone, kConnecting, kReady };
  CURL* ahead = nullptr;
  bool tls_ahead = false;  // the libcurl in use can leave it in the pool
  Ahead ahead_phase = Ahead::kNone;
  std::string ahead_address;
  std::string ahead_applied_address;
  std::chrono::steady_clock::time_point ahead_since;
  HopState ahead_state;
  SSLHookData ahead_ssl;
  bool main_done = false;
  CURLcode main_result = CURLE_OK;
  // The last hop went over https with no proxy: its answer decides the
  // connection opened ahead.
  bool last_hop_tls_direct = false;
  // TLS sessions outlive the handle, which goes when its pool has been idle.
  CURLSH* share = nullptr;
  std::unique_ptr<detail::Upkeep> upkeep;
  std::optional<ProxyChooser> proxy;  // read at the first request
  Slist resolve;
  HopState state;
  SSLHookData ssl;
  Attempts attempts;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // What the handle holds from the last hop.
  struct Applied {
    std::string address;
    std::string target;
    std::optional<bool> tls;
    std::optional<std::string> proxy;
    std::string header_text;
    Slist headers;
    bool get = true;     // a new handle sends GET
    std::string custom;  // the method when curl's own word for it would be wrong
  } applied;
  // Scratch texts, kept for their capacity.
  std::string target;
  std::string address;
  std::string proxy_address;
  std::string header_text;

  struct Hop {
    int status;
    int version;
    bool has_location;
    std::string location;
    // Where the next exchange will need a new connection: set when this
    // answer closed a direct HTTP/1.1 connection.
    std::optional<detail::PeerAddress> reconnect;
  };

  bool EnsureHandle();
  void ClosePool();
  void SetCommonOptions(CURL* handle, SSLHookData* hook);
  CURLcode Transfer(bool begin_ahead);
  // Drives both handles until `done()` holds or `deadline` has passed; false
  // when curl's multi interface fails.
  template <typename Done>
  bool Drive(Done done, std::chrono::steady_clock::time_point deadline);
  void Collect();
  void StartAhead();
  void WaitForAhead(std::chrono::steady_clock::time_point deadline);
  void DropAhead();
  // At the end of an exchange whose one request got `reconnect`: the
  // connection opened ahead is kept or begun for an https API, dropped
  // otherwise; what the socket-level opening ahead should do is returned.
  std::optional<detail::PeerAddress> SettleAhead(std::optional<detail::PeerAddress> reconnect);
  base::Result<Hop> Perform(std::string_view method, const URL& url, const std::string* body,
                            const std::vector<std::pair<std::string, std::string>>& header, const std::string& referer,
                            std::chrono::steady_clock::time_point deadline);
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->ssl.state = &impl_->state;
  impl_->ahead_ssl.state = &impl_->ahead_state;
  impl_->upkeep =
      std::make_unique<detail::Upkeep>(impl_->options.idle_limit, [impl = impl_.get()] { impl->ClosePool(); });
}

// The handle goes with its pool; the next exchange makes a new one, which
// still resumes the TLS sessions kept in the share.
void Client::Impl::ClosePool() {
  if (easy == nullptr) return;
  DropAhead();
  curl_multi_cleanup(multi);
  multi = nullptr;
  curl_easy_cleanup(easy);
  easy = nullptr;
  if (ahead != nullptr) curl_easy_cleanup(ahead);
  ahead = nullptr;
  ahead_applied_address.clear();
  applied = Applied{};
}

// What both handles set alike, so that a connection one opens passes curl's
// test for reuse by the other.
void Client::Impl::SetCommonOptions(CURL* handle, SSLHookData* hook) {
  curl_easy_setopt(handle, CURLOPT_SHARE, share);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // At the deadline a name lookup still running is left to its thread, which
  // cleans up after itself, instead of being waited for past the limit.
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, hook);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // The upkeep closes an idle connection on time; this keeps curl from
  // reusing one that the upkeep has not reached yet.
  const auto idle_seconds = std::chrono::ceil<std::chrono::seconds>(options.idle_limit).count();
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(idle_seconds > 0 ? idle_seconds : 1));
  // Curl reads no proxy variable of its own: the choice is ours.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  if (resolve) curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
}

// Curl and the TLS library it starts are set up at the first request, not
// before: a worker waiting on an empty queue does not carry them.
bool Client::Impl::EnsureHandle() {
  if (easy != nullptr) return true;
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (share == nullptr) {
    share = curl_share_init();
    if (share == nullptr) return false;
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  multi = curl_multi_init();
  if (multi == nullptr) return false;
  easy = curl_easy_init();
  attempts.easy = easy;
  if (easy == nullptr) {
    curl_multi_cleanup(multi);
    multi = nullptr;
    return false;
  }
  SetCommonOptions(easy, &ssl);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnPrerequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &attempts);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, upkeep.get());
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocketOptions);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, upkeep.get());
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));

#if defined(WORKER_CURL_CONNECT_AHEAD)
  if (detail::kOpensAhead) {
    ahead = curl_easy_init();
    if (ahead != nullptr) {
      SetCommonOptions(ahead, &ahead_ssl);
      curl_easy_setopt(ahead, CURLOPT_PROXY, "");
      curl_easy_setopt(ahead, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      curl_easy_setopt(ahead, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
      // A libcurl without the patch refuses the value: nothing is opened
      // ahead over https then, and posts open their own connections.
      tls_ahead = curl_easy_setopt(ahead, CURLOPT_CONNECT_ONLY, kConnectAhead) == CURLE_OK;
    }
  }
#endif
  return true;
}

// Runs the posting handle's transfer on the pool, and with it the connection
// opened ahead; `begin_ahead`: open the next one ahead as this transfer
// starts.
CURLcode Client::Impl::Transfer(bool begin_ahead) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  main_done = false;
  main_result = CURLE_OK;
  // Curl runs the handles in the order they were added: the posting handle
  // takes the idle connection opened ahead for it before the next one is
  // begun, which never takes a pooled one.
  if (begin_ahead) StartAhead();
  // The transfer's own time limit ends it.
  if (!main_done && !Drive([this] { return main_done; }, std::chrono::steady_clock::time_point::max())) {
    main_result = CURLE_OUT_OF_MEMORY;
  }
  curl_multi_remove_handle(multi, easy);
  return main_result;
}

template <typename Done>
bool Client::Impl::Drive(Done done, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
    Collect();
    if (done()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 1000)), nullptr);
  }
}

void Client::Impl::Collect() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    if (message->easy_handle == easy) {
      main_done = true;
      main_result = message->data.result;
    } else if (message->easy_handle == ahead && ahead_phase == Ahead::kConnecting) {
      if (message->data.result == CURLE_OK) {
        ahead_phase = Ahead::kReady;
      } else {
        // Failed: dropped without a word; the next post connects itself.
        curl_multi_remove_handle(multi, ahead);
        ahead_phase = Ahead::kNone;
      }
    }
  }
}

void Client::Impl::StartAhead() {
  if (ahead_address != ahead_applied_address) {
    curl_easy_setopt(ahead, CURLOPT_URL, ahead_address.c_str());
    ahead_applied_address = ahead_address;
  }
  if (curl_multi_add_handle(multi, ahead) != CURLM_OK) return;
  ahead_phase = Ahead::kConnecting;
  ahead_since = std::chrono::steady_clock::now();
  int running = 0;
  (void)curl_multi_perform(multi, &running);
  Collect();
}

void Client::Impl::WaitForAhead(std::chrono::steady_clock::time_point deadline) {
  if (ahead_phase != Ahead::kConnecting) return;
  (void)Drive([this] { return ahead_phase != Ahead::kConnecting; }, deadline);
}

void Client::Impl::DropAhead() {
  if (ahead_phase == Ahead::kReady) {
    // Made and idle in the pool: a handle still marked connect-only closes
    // its last connection when it leaves the pool, and only that one.
    curl_easy_setopt(ahead, CURLOPT_CONNECT_ONLY, 1L);
    curl_multi_remove_handle(multi, ahead);
    curl_easy_setopt(ahead, CURLOPT_CONNECT_ONLY, kConnectAhead);
  } else if (ahead_phase == Ahead::kConnecting) {
    // Still connecting: leaving the pool ends it.
    curl_multi_remove_handle(multi, ahead);
  }
  ahead_phase = Ahead::kNone;
}

std::optional<detail::PeerAddress> Client::Impl::SettleAhead(std::optional<detail::PeerAddress> reconnect) {
  if (!tls_ahead || !last_hop_tls_direct) {
    if (ahead_phase != Ahead::kNone) DropAhead();
    return reconnect;
  }
  if (!reconnect) {
    DropAhead();
  } else if (ahead_phase == Ahead::kNone) {
    StartAhead();
  }
  return std::nullopt;
}

Client::~Client() {
  impl_->upkeep.reset();
  impl_->ClosePool();
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

void Client::SetResolveOverridesForTesting(std::vector<std::string> entries) {
  impl_->resolve.reset();
  for (const auto& entry : entries) Append(impl_->resolve, entry);
  for (CURL* handle : {impl_->easy, impl_->ahead}) {
    if (handle != nullptr) curl_easy_setopt(handle, CURLOPT_RESOLVE, impl_->resolve.get());
  }
}

base::Result<Client::Impl::Hop> Client::Impl::Perform(std::string_view method, const URL& url, const std::string* body,
                                                      const std::vector<std::pair<std::string, std::string>>& header,
                                                      const std::string& referer,
                                                      std::chrono::steady_clock::time_point deadline) {
  if (url.scheme != "http" && url.scheme != "https") {
    return base::Fail("unsupported protocol scheme " + base::Quote(url.scheme));
  }
  if (url.host.empty()) return base::Fail("http: no Host in request URL");
  auto chosen = proxy->ProxyFor(url);
  if (!chosen) return base::Fail(chosen.error());
  auto host_value = HostValue(url);
  if (!host_value) return base::Fail(host_value.error());
  if (!EnsureHandle()) return base::Fail("http: client could not be created");

  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) return base::Fail(std::string(kTimeoutText));

  const bool tls = url.scheme == "https";
  const std::optional<URL>& via = *chosen;
  const bool forward = via && !tls && (via->scheme == "http" || via->scheme == "https");

  // Curl gets the scheme and the address; the request line is ours. Options
  // are set only when they differ from the last hop's, so that a run of
  // sends to one API costs no more than a plain libcurl loop.
  target.clear();
  url.AppendRequestURI(target);
  address.assign(url.scheme).append("://").append(*host_value);
  if (forward) {
    // A forwarding proxy takes the absolute URL; curl's parser of that URL
    // takes no blank, which a query may hold as written.
    for (const char c : target) {
      if (c == ' ') {
        address += "%20";
      } else {
        address += c;
      }
    }
    target.clear();
  } else {
    address += '/';
  }
  if (address != applied.address) {
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    applied.address = address;
  }
  if (target != applied.target) {
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, target.empty() ? nullptr : target.c_str());
    applied.target = target;
  }
  if (tls != applied.tls) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     static_cast<long>(tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    applied.tls = tls;
  }

  proxy_address.clear();
  if (via) {
    std::string scheme = via->scheme;
    std::string port = via->Port();
    if (scheme == "socks5" || scheme == "socks5h") {
      // The proxy resolves the API's name in both forms.
      scheme = "socks5h";
      if (port.empty()) port = "1080";
    } else if (scheme == "https") {
      if (port.empty()) port = "443";
    } else if (scheme == "http") {
      if (port.empty()) port = "80";
    } else {
      return base::Fail("proxyconnect: unsupported proxy scheme " + base::Quote(via->scheme));
    }
    std::string name = via->Hostname();
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    proxy_address = scheme + "://" + name + ":" + port;
    if (via->user) {
      // Kept apart from the address: curl takes the credentials decoded.
      proxy_address += '\n' + via->user->username + '\n' + via->user->password;
    }
  }
  if (proxy_address != applied.proxy) {
    const auto first = proxy_address.find('\n');
    const std::string address_only = proxy_address.substr(0, first);
    curl_easy_setopt(easy, CURLOPT_PROXY, address_only.c_str());
    if (via && via->user) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, via->user->username.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, via->user->password.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, nullptr);
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, nullptr);
    }
    applied.proxy = proxy_address;
  }

  // The header lines, one per '\n'.
  header_text.assign("Host: ").append(*host_value).append("\nUser-Agent: ").append(kUserAgent);
  bool has_content_type = false;
  for (const auto& [name, value] : header) {
    has_content_type = has_content_type || base::EqualFoldASCII(name, "content-type");
    header_text.append("\n").append(name).append(": ").append(value);
  }
  if (url.user) {
    header_text.append("\nAuthorization: Basic ").append(BasicCredentials(url.user->username, url.user->password));
  }
  if (!referer.empty()) header_text.append("\nReferer: ").append(referer);
  header_text.append("\nAccept-Encoding: gzip");
  // Headers curl would add on its own, and the rules leave out.
  header_text.append("\nAccept:\nExpect:\nProxy-Connection:");
  if (!has_content_type) header_text.append("\nContent-Type:");
  if (header_text != applied.header_text || !applied.headers) {
    Slist headers;
    std::string_view rest = header_text;
    for (;;) {
      const auto newline = rest.find('\n');
      Append(headers, std::string(rest.substr(0, newline)));
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    applied.headers = std::move(headers);
    applied.header_text = header_text;
  }

  if (body != nullptr && method != "GET") {
    // Headers and body leave in one write; see OnPrerequest for a request
    // curl would send again.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    applied.get = false;
  } else if (!applied.get) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    applied.get = true;
  }
  const std::string_view custom = body != nullptr && method != "GET" && method != "POST" ? method : "";
  if (custom != applied.custom) {
    applied.custom.assign(custom);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, applied.custom.empty() ? nullptr : applied.custom.c_str());
  }

  // Over https, a connection opened ahead to this origin is waited for, up
  // to the deadline, and its TLS handshake with it; one opened for another
  // origin, or too long ago to trust, goes.
  last_hop_tls_direct = tls && !via && tls_ahead;
  bool begin_ahead = false;
  if (ahead_phase != Ahead::kNone) {
    const bool fits = last_hop_tls_direct && ahead_address == address &&
                      std::chrono::steady_clock::now() - ahead_since < options.timeout;
    if (!fits) DropAhead();
    WaitForAhead(deadline);
    // Not made by the deadline: the post fails on time below.
    if (ahead_phase == Ahead::kConnecting) DropAhead();
    curl_socket_t made = CURL_SOCKET_BAD;
    if (ahead_phase == Ahead::kReady &&
        (curl_easy_getinfo(ahead, CURLINFO_ACTIVESOCKET, &made) != CURLE_OK || made == CURL_SOCKET_BAD ||
         detail::PeerEnded(made))) {
      // Ended by the API before use, as a server does with a connection that
      // brings no request: this send makes its own.
      DropAhead();
    }
    if (ahead_phase == Ahead::kReady) {
      // Its connection stays in the pool for this transfer to find.
      curl_multi_remove_handle(multi, ahead);
      ahead_phase = Ahead::kNone;
      begin_ahead = true;
    }
  }
  if (last_hop_tls_direct) ahead_address = address;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return base::Fail(std::string(kTimeoutText));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));

  state = HopState{};
  attempts.count = 0;
  attempts.refused_resend = false;
  ssl.error.clear();
  error_buffer[0] = '\0';
  const CURLcode rc = Transfer(begin_ahead);

  if (state.final && state.draining && rc == CURLE_OPERATION_TIMEDOUT) {
    return base::Fail(std::string(kRedirectBodyTimeoutText));
  }
  if (state.final) {
    Hop hop{state.status, state.version, state.has_location, std::move(state.location), std::nullopt};
    // Through a proxy the next connection is the proxy's business; over
    // HTTP/2 the connection stays.
    if (detail::kOpensAhead && state.closed_for_body && !via && state.version != 2) {
      char* ip = nullptr;
      long port = 0;
      if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK &&
          curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) {
        hop.reconnect = detail::NumericPeer(ip, port);
      }
    }
    return hop;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return base::Fail(std::string(kTimeoutText));
  // Curl's limits on a response head: one line past 100 KB fails as if memory
  // ran out, the whole head past 300 KB with a text of its own.
  long written = 0;
  if ((rc == CURLE_OUT_OF_MEMORY && curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &written) == CURLE_OK &&
       written > 0) ||
      std::string_view(error_buffer).starts_with("Too large response headers")) {
    return base::Fail(std::string(kHeadTooLargeText));
  }
  if (tls && state.plain_http_answer) return base::Fail("http: server gave HTTP response to HTTPS client");
  if (!ssl.error.empty()) return base::Fail(ssl.error);
  if (attempts.refused_resend) {
    return base::Fail("pooled connection closed by the server after the request was written");
  }
  if (rc == CURLE_OK) return base::Fail("malformed HTTP response");
  if (error_buffer[0] != '\0') {
    // A proxy's host and port may have been read out of its password.
    return base::Fail(via ? via->MaskMisreadPassword(error_buffer) : std::string(error_buffer));
  }
  return base::Fail(std::string(curl_easy_strerror(rc)));
}

base::Result<Response> Client::Do(const Request& request) {
  const auto deadline = std::chrono::steady_clock::now() + impl_->options.timeout;
  impl_->upkeep->Begin(deadline);
  std::optional<detail::PeerAddress> reconnect;
  struct EndExchange {
    Impl& impl;
    std::optional<detail::PeerAddress>& reconnect;
    ~EndExchange() {
      auto socket_ahead = impl.SettleAhead(reconnect);
      impl.upkeep->End(impl.easy != nullptr, socket_ahead);
    }
  } end_exchange{*impl_, reconnect};
  if (!impl_->proxy) {
    impl_->proxy.emplace(impl_->options.proxy_settings ? *impl_->options.proxy_settings
                                                       : ProxySettings::FromEnvironment());
  }
  // Only an error names the method; a request that succeeds does not spell it.
  const auto op = [&request] { return ErrorOp(request.method); };
  std::string_view method = request.method;
  bool with_body = method != "GET" && method != "HEAD";
  const URL* current = &request.url;
  URL redirected;
  std::string referer;
  for (int requests = 1;; ++requests) {
    const URL& url = *current;
    auto hop = impl_->Perform(method, url, with_body ? &request.body : nullptr, request.header, referer, deadline);
    if (!hop) {
      return base::Fail(op() + " " + base::Quote(url.Redacted()) + ": " + url.MaskMisreadPassword(hop.error().Text()));
    }
    if (!IsRedirect(hop->status) || !hop->has_location || hop->location.empty()) {
      // Opened ahead only for an exchange of one request: the next one
      // begins at the same URL.
      if (requests == 1) reconnect = hop->reconnect;
      return Response{hop->status, hop->version};
    }
    auto location = ParseURL(hop->location);
    if (!location) {
      return base::Fail(op() + " " + base::Quote(url.Redacted()) + ": failed to parse Location header " +
                        base::Quote(RedactURLText(hop->location)) + ": " + location.error().Text());
    }
    URL next = url.ResolveReference(*location);
    if (requests >= kMaxRequests) {
      return base::Fail(op() + " " + base::Quote(RedactURLText(hop->location)) + ": stopped after 10 redirects");
    }
    if (hop->status == 301 || hop->status == 302 || hop->status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      with_body = false;
    }
    // No Referer on a step from https down to http.
    if (url.scheme == "https" && next.scheme == "http") {
      referer.clear();
    } else {
      referer = url.WithoutUser();
    }
    redirected = std::move(next);
    current = &redirected;
  }
}

}  // namespace http
