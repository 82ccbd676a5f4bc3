// The process's one TLS policy, for the broker (amqps) and the API (https).
//
// Every context made or touched here offers TLS 1.2 and 1.3 only; in TLS 1.2
// the suite ECDHE-RSA-DES-CBC3-SHA after all others (when the linked OpenSSL
// has it); SHA-1 signatures offered and accepted; the groups X25519, P-256,
// P-384, P-521 in that order; server RSA keys under 1024 bits accepted and
// over 8192 bits refused; certificates with a negative serial accepted. The
// chain and the host name are always verified. Whatever the policy does not
// name keeps OpenSSL's level-1 floor (no key, DH group or certificate
// signature under 80 bits of strength, no anonymous or NULL suites). A
// certificate names its server only in its subjectAltName (a DNS entry for a
// host name, an IP entry for an address), never in its Common Name.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tls {

struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

// What an amqps URL says about TLS.
struct BrokerOptions {
  std::string ca_cert_file;  // PEM roots that replace the system's; empty: system roots
  std::string cert_file;     // client chain, used only together with key_file
  std::string key_file;
};

// A client context for the broker. Errors read "create TLS config from URI: "
// followed by "read CA certificate: ...", "load system certificates: ..." or
// "load client certificate: ...". A CA file without any certificate is not
// an error: nothing is trusted then, so every handshake fails.
base::Result<ContextPtr> NewBrokerContext(const BrokerOptions& options);

// Per connection: sends `server_name` as SNI (unless it is an IP address) and
// makes the handshake verify the certificate against it. A name in square
// brackets is read as the IPv6 address inside. An empty name is refused.
// With Asio: wrap the context as asio::ssl::context(ptr.release()), call this
// on stream.native_handle(), and leave the stream's set_verify_mode /
// set_verify_callback alone (they would replace the policy's checks).
base::Status PrepareConnection(SSL* ssl, std::string_view server_name);

// Applies the policy and the system's trusted roots to a client context for
// the API, overriding whatever was set there before. No client certificate
// is offered. Connections are still prepared with PrepareConnection; one
// that is not still gets the subjectAltName rule above, checked against the
// name it sends as SNI. The only error is "load system certificates: ...".
base::Status ApplyClientPolicy(SSL_CTX* context);

// Why the server's certificate was refused on `ssl`, for the text of a failed
// handshake: "certificate verify failed: " and the reason; empty when the
// certificate was not refused.
std::string VerifyFailureText(const SSL* ssl);

// Whether the linked OpenSSL knows ECDHE-RSA-DES-CBC3-SHA, and so offers it.
bool Offers3DesSuite();

}  // namespace tls
