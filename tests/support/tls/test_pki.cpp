#include "tests/support/tls/test_pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#ifndef TLS_TEST_FIXTURES_DIR
#error "TLS_TEST_FIXTURES_DIR must name tests/support/tls/fixtures"
#endif

namespace tls_testing {
namespace {

constexpr long kValiditySeconds = 365L * 24 * 3600;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test PKI: %s: ", what.c_str());
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  std::abort();
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr NewEcKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Die("generate P-256 key");
  return key;
}

KeyPtr ReadKey(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) Die("open " + path);
  KeyPtr key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  if (!key) Die("read key " + path);
  return key;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) Die("write certificate");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) Die("write " + path.string());
}

void WriteKey(const std::filesystem::path& path, EVP_PKEY* key) {
  std::FILE* file = std::fopen(path.string().c_str(), "wb");
  if (file == nullptr) Die("create " + path.string());
  const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  if (!ok) Die("write key " + path.string());
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) Die("add extension " + value);
  X509_EXTENSION_free(extension);
}

// `issuer`/`issuer_key` null: self-signed.
CertPtr MakeCertificate(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                        bool ca, long serial, const std::string& alt_names, bool client,
                        const std::string& digest = "sha256") {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) Die("new certificate");

  BIGNUM* number = BN_new();
  if (serial == 0) {
    if (BN_rand(number, 63, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) Die("random serial");
  } else {
    BN_set_word(number, static_cast<BN_ULONG>(serial < 0 ? -serial : serial));
    BN_set_negative(number, serial < 0 ? 1 : 0);
  }
  if (BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) == nullptr) Die("set serial");
  BN_free(number);

  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);  // some slack for clock skew
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("worker tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  if (X509_set_pubkey(cert.get(), key) != 1) Die("set public key");

  X509* signer = issuer != nullptr ? issuer : cert.get();
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), signer, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
    if (!alt_names.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
  if (md == nullptr) Die("unknown digest " + digest);
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, md) <= 0) Die("sign certificate");
  return cert;
}

std::string AltNames(const IssueOptions& options) {
  std::string names;
  for (const auto& dns : options.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  return names;
}

}  // namespace

struct TestPki::Keys {
  KeyPtr root_key;
  CertPtr root;
  KeyPtr intermediate_key;
  CertPtr intermediate;
  std::string intermediate_pem;
};

TestPki::TestPki(std::filesystem::path dir) : dir_(std::move(dir)), keys_(new Keys) {
  keys_->root_key = NewEcKey();
  keys_->root = MakeCertificate("worker test root CA", keys_->root_key.get(), nullptr, nullptr, true, 0, "", false);
  ca_file_ = (dir_ / "ca.pem").string();
  WriteText(ca_file_, CertPem(keys_->root.get()));

  keys_->intermediate_key = NewEcKey();
  keys_->intermediate = MakeCertificate("worker test intermediate CA", keys_->intermediate_key.get(),
                                        keys_->root.get(), keys_->root_key.get(), true, 0, "", false);
  keys_->intermediate_pem = CertPem(keys_->intermediate.get());

  server_ = Issue("server", IssueOptions{});
  IssueOptions client;
  client.common_name = "test client";
  client.dns_names.clear();
  client.ip_addresses.clear();
  client.client = true;
  client_ = Issue("client", client);
}

TestPki::~TestPki() { delete keys_; }

Credential TestPki::Issue(const std::string& name, const IssueOptions& options) const {
  Credential credential;
  KeyPtr key;
  if (options.key_file.empty()) {
    key = NewEcKey();
    credential.key_file = (dir_ / (name + ".key")).string();
    WriteKey(credential.key_file, key.get());
  } else {
    key = ReadKey(options.key_file);
    credential.key_file = options.key_file;
  }
  X509* issuer = keys_->intermediate.get();
  EVP_PKEY* issuer_key = keys_->intermediate_key.get();
  std::string issuer_pem = keys_->intermediate_pem;
  KeyPtr own_issuer_key;
  CertPtr own_issuer;
  if (!options.issuer_key_file.empty()) {
    own_issuer_key = ReadKey(options.issuer_key_file);
    own_issuer = MakeCertificate(name + " CA", own_issuer_key.get(), keys_->root.get(), keys_->root_key.get(), true,
                                 0, "", false);
    issuer = own_issuer.get();
    issuer_key = own_issuer_key.get();
    issuer_pem = CertPem(issuer);
  }
  CertPtr cert = MakeCertificate(options.common_name, key.get(), issuer, issuer_key, false, options.serial,
                                 AltNames(options), options.client, options.digest);
  credential.cert_file = (dir_ / (name + ".pem")).string();
  WriteText(credential.cert_file, CertPem(cert.get()) + issuer_pem);
  return credential;
}

const TestPki& TestPki::Shared() {
  static const TestPki* shared = [] {
    std::random_device random;
    std::filesystem::path dir;
    for (int attempt = 0;; ++attempt) {
      std::ostringstream name;
      name << "worker-test-pki-" << std::hex << random() << random();
      dir = std::filesystem::temp_directory_path() / name.str();
      if (std::filesystem::create_directory(dir)) break;
      if (attempt > 10) Die("create a temporary directory");
    }
    static const std::filesystem::path cleanup = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(cleanup, ignored);
    });
    return new TestPki(dir);
  }();
  return *shared;
}

std::filesystem::path FixturePath(const std::string& name) {
  return std::filesystem::path(TLS_TEST_FIXTURES_DIR) / name;
}

}  // namespace tls_testing
