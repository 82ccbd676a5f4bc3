#ifdef _WIN32
// wincrypt.h defines X509_NAME and friends as macros; OpenSSL's headers undo
// that, so they have to come after it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>
#endif

#include "internal/tls/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/ip.h"
#include "internal/tls/roots.h"

namespace tls {
namespace {

// TLS 1.2 suites: OpenSSL's default list (ALL without COMPLEMENTOFDEFAULT)
// without anything weak, then the one 3DES suite the policy keeps for old
// servers, appended at the very end. The default list is taken apart with
// "-", not "!": "DEFAULT" itself kills the 3DES suites for good, after which
// naming one no longer brings it back. An OpenSSL built without the weak
// suites does not know the name and skips it.
constexpr char kCipherList[] =
    "ALL:-COMPLEMENTOFDEFAULT:!eNULL:!aNULL:!LOW:!RC4:!MD5:!PSK:!SRP:-3DES:ECDHE-RSA-DES-CBC3-SHA";
constexpr char k3DesSuite[] = "ECDHE-RSA-DES-CBC3-SHA";

// No hybrid post-quantum group, whatever a newer OpenSSL would offer itself.
constexpr char kGroups[] = "X25519:P-256:P-384:P-521";

// OpenSSL's own order, with the SHA-1 forms (refused by default since 3.0)
// kept at the end and the SHA-224 and DSA ones left out.
constexpr char kSignatureAlgorithms[] =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA1:RSA+SHA1";

// The floor OpenSSL's security level 1 sets, which the policy keeps for
// everything it does not name.
constexpr int kMinSecurityBits = 80;
constexpr int kMaxRsaBits = 8192;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainFree>;

// OpenSSL's reason for the oldest queued error; empties the queue.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

std::string ErrnoText(int code) { return std::error_code(code, std::generic_category()).message(); }

// Keys must never wait for a password on the terminal: encrypted keys fail.
int NoPassword(char*, int, int, void*) { return -1; }

// Runs once per certificate of a built chain, trust anchor first. OpenSSL
// itself checks nothing here at security level 0, so the level-1 floor is
// put back, except for what the policy lets through: RSA keys of any size in
// the server's own certificate and SHA-1 signatures. RSA keys over 8192 bits
// are refused anywhere in the chain.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok != 1) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) return ok;
  const int depth = X509_STORE_CTX_get_error_depth(store);

  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key != nullptr) {
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
      if (EVP_PKEY_get_bits(key) > kMaxRsaBits) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
      }
      if (depth > 0 && EVP_PKEY_get_security_bits(key) < kMinSecurityBits) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CA_KEY_TOO_SMALL);
        return 0;
      }
    } else if (EVP_PKEY_get_security_bits(key) < kMinSecurityBits) {
      X509_STORE_CTX_set_error(store, depth == 0 ? X509_V_ERR_EE_KEY_TOO_SMALL
                                                 : X509_V_ERR_CA_KEY_TOO_SMALL);
      return 0;
    }
  }

  // A trust anchor's signature on itself proves nothing, so its digest does
  // not matter.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  const bool anchor = chain != nullptr && depth == sk_X509_num(chain) - 1 &&
                      (X509_get_extension_flags(cert) & EXFLAG_SS) != 0;
  if (!anchor) {
    int digest = NID_undef;
    int bits = 0;
    if (X509_get_signature_info(cert, &digest, nullptr, &bits, nullptr) != 1 ||
        (digest != NID_sha1 && bits < kMinSecurityBits)) {
      ERR_clear_error();
      X509_STORE_CTX_set_error(store, X509_V_ERR_CA_MD_TOO_WEAK);
      return 0;
    }
  }
  return ok;
}

// How a certificate names its server, on every TLS connection of the
// process: only through its subjectAltName entries, a DNS name for a host
// name and an IP address for an address, never through the subject's Common
// Name; a wildcard stands for one whole leftmost label.
constexpr unsigned kHostFlags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

bool HasAddressName(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    found = sk_GENERAL_NAME_value(names, i)->type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// For a connection on an API context that was not prepared with
// PrepareConnection: the server's own certificate must name a host name in a
// DNS entry (checked against the name sent as SNI) and an address in an IP
// entry (no SNI is sent for an address), never in its Common Name. The
// verdict is then the broker's.
int ClientVerifyCallback(int ok, X509_STORE_CTX* store) {
  ok = VerifyCallback(ok, store);
  if (ok != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (cert == nullptr || ssl == nullptr) return ok;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name); name != nullptr) {
    if (X509_check_host(cert, name, 0, kHostFlags, nullptr) != 1) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
      return 0;
    }
  } else if (!HasAddressName(cert)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
    return 0;
  }
  return ok;
}

// A client has no business offering a certificate unless it loaded one
// itself (the broker); this keeps any that a caller set out of https.
int DropClientCertificate(SSL* ssl, void*) {
  SSL_certs_clear(ssl);
  return 1;
}

base::Status ApplyPolicy(SSL_CTX* context) {
  // Level 0 lets small RSA server keys and SHA-1 through; the lists below and
  // VerifyCallback stand in for what the level would otherwise enforce.
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_clear_options(context, SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3 | SSL_OP_LEGACY_SERVER_CONNECT |
                                     SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context, kCipherList) != 1 ||
      SSL_CTX_set_ciphersuites(context, OSSL_default_ciphersuites()) != 1 ||
      SSL_CTX_set1_groups_list(context, kGroups) != 1 ||
      SSL_CTX_set1_sigalgs_list(context, kSignatureAlgorithms) != 1) {
    return base::Fail(base::Errorf("set TLS policy: %s", OpenSslReason()));
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, VerifyCallback);
  // Every certificate in the trusted set is an anchor of its own, an
  // intermediate included.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_default_passwd_cb(context, NoPassword);
  // Session secrets never go to a file, whatever the environment asks.
  SSL_CTX_set_keylog_callback(context, nullptr);
  return {};
}

base::Status LoadClientCertificate(SSL_CTX* context, const std::string& cert_file,
                                   const std::string& key_file) {
  auto pem = detail::ReadFile(cert_file);
  if (!pem) return base::Fail(pem.error());
  BioPtr cert_bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!cert_bio) return base::Fail(base::Errorf("read %s: %s", cert_file, OpenSslReason()));
  X509Ptr leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassword, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return base::Fail(base::Errorf("no certificate in %s", cert_file));
  }
  ChainPtr chain(sk_X509_new_null());
  while (X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassword, nullptr)) {
    if (sk_X509_push(chain.get(), cert) <= 0) X509_free(cert);
  }
  ERR_clear_error();

  // The key goes straight from the file into OpenSSL; no copy of ours.
  std::FILE* file = std::fopen(key_file.c_str(), "rb");
  if (file == nullptr) return base::Fail(base::Errorf("open %s: %s", key_file, ErrnoText(errno)));
  BioPtr key_bio(BIO_new_fp(file, BIO_CLOSE));
  if (!key_bio) {
    std::fclose(file);
    return base::Fail(base::Errorf("read %s: %s", key_file, OpenSslReason()));
  }
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassword, nullptr));
  if (!key) {
    ERR_clear_error();
    return base::Fail(base::Errorf("no unencrypted private key in %s", key_file));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail(base::Errorf("private key in %s does not match the certificate in %s", key_file,
                                   cert_file));
  }
  if (SSL_CTX_use_certificate(context, leaf.get()) != 1 || SSL_CTX_set1_chain(context, chain.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    return base::Fail(base::Errorf("use certificate from %s: %s", cert_file, OpenSslReason()));
  }
  return {};
}

int AddPemCertificates(X509_STORE* store, std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return 0;
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    const std::string_view kind(name);
    const unsigned char* cursor = data;
    X509* cert = nullptr;
    if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE") {
      cert = d2i_X509(nullptr, &cursor, length);
    } else if (kind == "TRUSTED CERTIFICATE") {
      cert = d2i_X509_AUX(nullptr, &cursor, length);
    }
    if (cert != nullptr) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return added;
}

#ifdef _WIN32
base::Result<X509_STORE*> LoadSystemRoots() {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) {
    return base::Fail(base::Errorf("open the system ROOT store: error %d", static_cast<unsigned>(GetLastError())));
  }
  StorePtr store(X509_STORE_new());
  int added = 0;
  for (PCCERT_CONTEXT entry = CertEnumCertificatesInStore(system, nullptr); entry != nullptr;
       entry = CertEnumCertificatesInStore(system, entry)) {
    const unsigned char* cursor = entry->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(entry->cbCertEncoded));
    if (cert == nullptr) continue;  // one the Windows store holds but OpenSSL cannot read
    if (store && X509_STORE_add_cert(store.get(), cert) == 1) ++added;
    X509_free(cert);
  }
  CertCloseStore(system, 0);
  ERR_clear_error();
  if (!store) return base::Fail("out of memory");
  if (added == 0) return base::Fail("the system ROOT store holds no certificate");
  return store.release();
}
#else
// The bundle file and the hashed directory OpenSSL would use, with the same
// SSL_CERT_FILE / SSL_CERT_DIR overrides, loaded into a store of our own so
// that a system without either is reported rather than trusting nothing.
base::Result<X509_STORE*> LoadSystemRoots() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file == nullptr || *file == '\0') file = X509_get_default_cert_file();
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  if (dirs == nullptr || *dirs == '\0') dirs = X509_get_default_cert_dir();

  StorePtr store(X509_STORE_new());
  if (!store) return base::Fail(base::Errorf("create certificate store: %s", OpenSslReason()));
  bool found = false;
  if (auto bundle = detail::ReadFile(file); bundle && AddPemCertificates(store.get(), *bundle) > 0) found = true;

  std::string_view rest(dirs);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::error_code error;
    if (dir.empty() || !std::filesystem::is_directory(dir, error)) continue;
    if (X509_STORE_load_path(store.get(), dir.c_str()) == 1) found = true;
  }
  ERR_clear_error();
  if (!found) return base::Fail(base::Errorf("no trusted root certificates in %s or %s", file, dirs));
  return store.release();
}
#endif

std::mutex roots_mutex;
X509_STORE* roots = nullptr;  // guarded by roots_mutex; one reference held

}  // namespace

namespace detail {

base::Result<std::string> ReadFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return base::Fail(base::Errorf("open %s: %s", path, ErrnoText(errno)));
  std::string text;
  char buffer[16384];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  const int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) return base::Fail(base::Errorf("read %s: %s", path, ErrnoText(error)));
  return text;
}

base::Result<X509_STORE*> StoreFromPem(std::string_view pem) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return base::Fail(base::Errorf("create certificate store: %s", OpenSslReason()));
  AddPemCertificates(store, pem);
  return store;
}

base::Result<X509_STORE*> SystemRoots() {
  std::lock_guard lock(roots_mutex);
  if (roots == nullptr) {
    auto loaded = LoadSystemRoots();
    if (!loaded) return base::Fail(loaded.error());
    roots = *loaded;
  }
  X509_STORE_up_ref(roots);
  return roots;
}

void ReplaceSystemRoots(X509_STORE* store) {
  std::lock_guard lock(roots_mutex);
  if (roots != nullptr) X509_STORE_free(roots);
  roots = store;
}

}  // namespace detail

base::Result<ContextPtr> NewBrokerContext(const BrokerOptions& options) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Errorf("create TLS config from URI: %w", cause));
  };
  ContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) return fail(base::Errorf("create TLS context: %s", OpenSslReason()));
  if (auto applied = ApplyPolicy(context.get()); !applied) return fail(applied.error());

  if (!options.ca_cert_file.empty()) {
    auto pem = detail::ReadFile(options.ca_cert_file);
    if (!pem) return fail(base::Errorf("read CA certificate: %w", pem.error()));
    auto store = detail::StoreFromPem(*pem);
    if (!store) return fail(base::Errorf("read CA certificate: %w", store.error()));
    SSL_CTX_set_cert_store(context.get(), *store);
  } else {
    auto store = detail::SystemRoots();
    if (!store) return fail(base::Errorf("load system certificates: %w", store.error()));
    SSL_CTX_set_cert_store(context.get(), *store);  // takes the reference SystemRoots gave
  }

  if (!options.cert_file.empty() && !options.key_file.empty()) {
    if (auto loaded = LoadClientCertificate(context.get(), options.cert_file, options.key_file); !loaded) {
      return fail(base::Errorf("load client certificate: %w", loaded.error()));
    }
  }
  return context;
}

namespace {

// The address a server name spells. inet_pton takes the usual forms
// cheaply; OpenSSL's own reader (sscanf-based, a few microseconds on every
// new connection) is asked only about what inet_pton turns down, as some
// releases of it also take forms such as leading zeros.
base::IPLiteral AddressBytes(const std::string& name) {
  base::IPLiteral address = base::ParseIPLiteral(name);
  if (address.size != 0) return address;
  if (ASN1_OCTET_STRING* parsed = a2i_IPADDRESS(name.c_str())) {
    const int length = ASN1_STRING_length(parsed);
    if (length == 4 || length == 16) {
      std::memcpy(address.bytes, ASN1_STRING_get0_data(parsed), static_cast<std::size_t>(length));
      address.size = static_cast<std::size_t>(length);
    }
    ASN1_OCTET_STRING_free(parsed);
  }
  return address;
}

}  // namespace

base::Status PrepareConnection(SSL* ssl, std::string_view server_name) {
  std::string name(server_name);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return base::Fail("TLS server name is empty");

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
  if (const auto address = AddressBytes(name); address.size != 0) {
    // No SNI for an address; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_host(param, nullptr, 0) != 1 ||
        X509_VERIFY_PARAM_set1_ip(param, address.bytes, address.size) != 1) {
      return base::Fail(base::Errorf("set TLS server address %s: %s", name, OpenSslReason()));
    }
  } else {
    ERR_clear_error();
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) {
      return base::Fail(base::Errorf("set TLS server name %s: %s", base::Quote(name), OpenSslReason()));
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, VerifyCallback);
  return {};
}

base::Status ApplyClientPolicy(SSL_CTX* context) {
  if (auto applied = ApplyPolicy(context); !applied) return applied;
  auto store = detail::SystemRoots();
  if (!store) return base::Fail(base::Errorf("load system certificates: %w", store.error()));
  SSL_CTX_set_cert_store(context, *store);
  SSL_CTX_set_cert_cb(context, DropClientCertificate, nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, ClientVerifyCallback);
  return {};
}

std::string VerifyFailureText(const SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  if (result == X509_V_ERR_APPLICATION_VERIFICATION) {
    return "certificate verify failed: RSA key longer than 8192 bits";
  }
  return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
}

bool Offers3DesSuite() {
  static const bool known = [] {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return false;
    SSL_CTX_set_security_level(context, 0);
    const bool result = SSL_CTX_set_cipher_list(context, k3DesSuite) == 1;
    SSL_CTX_free(context);
    ERR_clear_error();
    return result;
  }();
  return known;
}

}  // namespace tls
