#include "internal/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/tls/testing.h"
#include "tests/support/tls/client_hello.h"
#include "tests/support/tls/test_pki.h"
#include "tests/support/tls/tls_server.h"

namespace {

using tls_testing::ClientHello;
using tls_testing::HelloCatcher;
using tls_testing::ServerOptions;
using tls_testing::TestPki;
using tls_testing::TlsServer;

const TestPki& Pki() { return TestPki::Shared(); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  const std::string path = (Pki().dir() / name).string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "connection closed";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown";
}

// One client connection through the layer as the broker client makes it:
// PrepareConnection with `server_name`, then a blocking handshake. Returns the
// negotiated cipher, or the failure's text.
base::Result<std::string> Handshake(SSL_CTX* context, std::uint16_t port, std::string_view server_name) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code error;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  if (error) return base::Fail(error.message());
  SSL* ssl = SSL_new(context);
  if (auto prepared = tls::PrepareConnection(ssl, server_name); !prepared) {
    SSL_free(ssl);
    return base::Fail(prepared.error());
  }
  SSL_set_fd(ssl, static_cast<int>(socket.native_handle()));
  base::Result<std::string> result;
  if (SSL_connect(ssl) == 1) {
    result = SSL_get_cipher_name(ssl);
    SSL_shutdown(ssl);
  } else {
    std::string text = tls::VerifyFailureText(ssl);
    result = base::Fail(text.empty() ? OpenSslReason() : text);
  }
  ERR_clear_error();
  SSL_free(ssl);
  return result;
}

tls::ContextPtr BrokerContext(const tls::BrokerOptions& options) {
  auto context = tls::NewBrokerContext(options);
  if (!context) ADD_FAILURE() << context.error().Text();
  return context ? std::move(*context) : nullptr;
}

tls::BrokerOptions TrustingTestCa() { return {.ca_cert_file = Pki().ca_file(), .cert_file = "", .key_file = ""}; }

// A server certificate from the shared intermediate CA; `key_file` empty: a fresh key.
tls_testing::Credential IssueServer(const std::string& name, const std::string& key_file, long serial = 0) {
  tls_testing::IssueOptions options;
  options.common_name = name;
  options.key_file = key_file;
  options.serial = serial;
  return Pki().Issue(name, options);
}

tls_testing::Credential IssueClient(const std::string& name) {
  tls_testing::IssueOptions options;
  options.common_name = name;
  options.dns_names.clear();
  options.ip_addresses.clear();
  options.client = true;
  return Pki().Issue(name, options);
}

ServerOptions ServeWith(tls_testing::Credential credential) {
  ServerOptions options;
  options.credential = std::move(credential);
  return options;
}

// --- trust -----------------------------------------------------------------

TEST(BrokerTrust, ChainFromCaFilePassesAndSystemRootsRefuseIt) {
  TlsServer server(ServeWith(Pki().server()));

  auto trusting = BrokerContext(TrustingTestCa());
  ASSERT_TRUE(trusting);
  auto passed = Handshake(trusting.get(), server.port(), "localhost");
  EXPECT_TRUE(passed.has_value()) << passed.error().Text();

  tls::testing::ResetTrustedRootsForTesting();
  auto system = BrokerContext({});
  ASSERT_TRUE(system);
  auto refused = Handshake(system.get(), server.port(), "localhost");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "certificate verify failed: unable to get local issuer certificate");

  auto seen = server.Handshakes(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].ok);
  EXPECT_EQ(seen[0].server_name, "localhost");
  EXPECT_FALSE(seen[1].ok);
}

TEST(BrokerTrust, CaFileWithoutCertificatesTrustsNothing) {
  TlsServer server(ServeWith(Pki().server()));
  const std::vector<std::string> texts = {"", "not a certificate\n",
                                          "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto context = BrokerContext({.ca_cert_file = WriteTemp("empty-ca.pem", text), .cert_file = "", .key_file = ""});
    ASSERT_TRUE(context);
    auto refused = Handshake(context.get(), server.port(), "localhost");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "certificate verify failed: unable to get local issuer certificate");
  }
}

TEST(BrokerTrust, CertificateMustNameTheServerName) {
  tls_testing::IssueOptions named;
  named.dns_names = {"broker.internal"};
  named.ip_addresses.clear();
  TlsServer by_name(ServeWith(Pki().Issue("broker-internal", named)));
  TlsServer by_address(ServeWith(Pki().server()));  // localhost, 127.0.0.1, ::1

  struct Case {
    TlsServer& server;
    std::string server_name;
    std::string error;  // empty: the handshake passes
    std::string sni;    // what the server must have seen
  };
  const std::string host_mismatch = "certificate verify failed: hostname mismatch";
  const std::string ip_mismatch = "certificate verify failed: IP address mismatch";
  // A form only OpenSSL's own reader may take for an address (3.0 does,
  // later releases do not): whatever it says, the connection follows it.
  const std::string zeros = "127.000.000.001";
  ASN1_OCTET_STRING* zeros_read = a2i_IPADDRESS(zeros.c_str());
  const bool zeros_is_address = zeros_read != nullptr;
  ASN1_OCTET_STRING_free(zeros_read);
  ERR_clear_error();
  const std::vector<Case> cases = {
      {by_name, "broker.internal", "", "broker.internal"},
      {by_name, "BROKER.internal", "", "BROKER.internal"},
      {by_name, "127.0.0.1", ip_mismatch, ""},  // the address dialled is not in the certificate
      {by_name, "localhost", host_mismatch, "localhost"},
      {by_name, "sub.broker.internal", host_mismatch, "sub.broker.internal"},
      {by_address, "localhost", "", "localhost"},
      {by_address, "127.0.0.1", "", ""},
      {by_address, "[::1]", "", ""},
      {by_address, "::1", "", ""},
      {by_address, "127.0.0.2", ip_mismatch, ""},
      {by_address, zeros, zeros_is_address ? "" : host_mismatch, zeros_is_address ? "" : zeros},
      {by_address, "::ffff:127.0.0.1", ip_mismatch, ""},
      {by_address, "localhost.example", host_mismatch, "localhost.example"},
  };
  auto context = BrokerContext(TrustingTestCa());
  ASSERT_TRUE(context);
  std::size_t by_name_count = 0;
  std::size_t by_address_count = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.server_name);
    auto result = Handshake(context.get(), test.server.port(), test.server_name);
    EXPECT_EQ(result ? "" : result.error().Text(), test.error);
    std::size_t& count = &test.server == &by_name ? by_name_count : by_address_count;
    auto seen = test.server.Handshakes(++count);
    ASSERT_EQ(seen.size(), count);
    EXPECT_EQ(seen.back().server_name, test.sni);
  }
}

TEST(BrokerTrust, EmptyServerNameIsRefused) {
  auto context = BrokerContext(TrustingTestCa());
  ASSERT_TRUE(context);
  SSL* ssl = SSL_new(context.get());
  for (const char* name : {"", "[]"}) {
    auto prepared = tls::PrepareConnection(ssl, name);
    ASSERT_FALSE(prepared.has_value()) << name;
    EXPECT_EQ(prepared.error().Text(), "TLS server name is empty");
  }
  SSL_free(ssl);
}

// --- client certificate ----------------------------------------------------

TEST(BrokerClientCertificate, PresentedOnlyWhenCertAndKeyAreBothGiven) {
  ServerOptions options = ServeWith(Pki().server());
  options.client_ca_file = Pki().ca_file();
  TlsServer server(options);

  struct Case {
    std::string cert_file;
    std::string key_file;
    bool presented;
  };
  const auto& client = Pki().client();
  const std::vector<Case> cases = {
      {client.cert_file, client.key_file, true},
      {client.cert_file, "", false},
      {"", client.key_file, false},
      {"", "", false},
  };
  std::size_t count = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.cert_file + " / " + test.key_file);
    auto context =
        BrokerContext({.ca_cert_file = Pki().ca_file(), .cert_file = test.cert_file, .key_file = test.key_file});
    ASSERT_TRUE(context);
    (void)Handshake(context.get(), server.port(), "localhost");
    auto seen = server.Handshakes(++count);
    ASSERT_EQ(seen.size(), count);
    // In TLS 1.3 the client finishes before the server looks at its
    // certificate, so the server's record is what tells.
    EXPECT_EQ(seen.back().ok, test.presented) << seen.back().error;
    if (test.presented) {
      EXPECT_NE(seen.back().client_subject.find("CN=test client"), std::string::npos) << seen.back().client_subject;
    } else {
      EXPECT_EQ(seen.back().client_subject, "");
    }
  }
}

// --- choices kept for older peers --------------------------------------------

TEST(BrokerPolicy, ServerRsaKeySizes) {
  // A 512-bit key cannot sign with RSA-PSS, which TLS 1.3 requires.
  ServerOptions small = ServeWith(IssueServer("rsa512", tls_testing::FixturePath("rsa512.key").string()));
  small.max_version = TLS1_2_VERSION;
  TlsServer small_server(small);
  TlsServer large_server(ServeWith(IssueServer("rsa9000", tls_testing::FixturePath("rsa9000.key").string())));

  auto context = BrokerContext(TrustingTestCa());
  ASSERT_TRUE(context);
  auto accepted = Handshake(context.get(), small_server.port(), "localhost");
  EXPECT_TRUE(accepted.has_value()) << accepted.error().Text();
  auto refused = Handshake(context.get(), large_server.port(), "localhost");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "certificate verify failed: RSA key longer than 8192 bits");
}

TEST(BrokerPolicy, CertificateSignaturesAndCaKeys) {
  struct Case {
    std::string name;
    std::string digest;
    std::string issuer_key;  // fixture; empty: the shared P-256 intermediate
    std::string error;       // empty: accepted
  };
  const std::vector<Case> cases = {
      {"ecdsa-sha1", "sha1", "", ""},
      {"rsa-sha1", "sha1", "rsa1024.key", ""},
      {"rsa-sha256", "sha256", "rsa1024.key", ""},
      // What the policy does not name keeps the usual floor.
      {"rsa-md5", "md5", "rsa1024.key", "certificate verify failed: CA signature digest algorithm too weak"},
      {"rsa512-ca", "sha256", "rsa512.key", "certificate verify failed: CA certificate key too weak"},
  };
  auto context = BrokerContext(TrustingTestCa());
  ASSERT_TRUE(context);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    tls_testing::IssueOptions options;
    options.digest = test.digest;
    if (!test.issuer_key.empty()) options.issuer_key_file = tls_testing::FixturePath(test.issuer_key).string();
    TlsServer server(ServeWith(Pki().Issue(test.name, options)));
    auto result = Handshake(context.get(), server.port(), "localhost");
    EXPECT_EQ(result ? "" : result.error().Text(), test.error);
  }
}

TEST(BrokerPolicy, HandshakeSignatureAlgorithms) {
  struct Case {
    int version;
    std::string algorithms;  // all the server may sign with
    bool passes;
  };
  const std::vector<Case> cases = {
      {TLS1_2_VERSION, "ECDSA+SHA1", true},
      {TLS1_2_VERSION, "ECDSA+SHA256", true},
      {TLS1_2_VERSION, "ECDSA+SHA224", false},  // not in the list the client offers
      {TLS1_3_VERSION, "ECDSA+SHA1", false},    // TLS 1.3 has no SHA-1 signatures at all
  };
  auto context = BrokerContext(TrustingTestCa());
  ASSERT_TRUE(context);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.algorithms);
    ServerOptions options = ServeWith(Pki().server());
    options.min_version = options.max_version = test.version;
    options.signature_algorithms = test.algorithms;
    TlsServer server(options);
    auto result = Handshake(context.get(), server.port(), "localhost");
    EXPECT_EQ(result.has_value(), test.passes) << (result ? *result : result.error().Text());
  }
}

TEST(BrokerPolicy, NegativeSerialIsAccepted) {
  const auto credential = IssueServer("negative-serial", "", -4242);
  std::FILE* file = std::fopen(credential.cert_file.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(cert, nullptr);
  std::int64_t serial = 0;
  EXPECT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert)), 1);
  EXPECT_EQ(serial, -4242);
  X509_free(cert);

  TlsServer server(ServeWith(credential));
  auto context = BrokerContext(TrustingTestCa());
  ASSERT_TRUE(context);
  auto result = Handshake(context.get(), server.port(), "localhost");
  EXPECT_TRUE(result.has_value()) << result.error().Text();
}

TEST(BrokerPolicy, ProtocolVersions) {
  struct Case {
    int min_version;
    int max_version;
    bool passes;
  };
  const std::vector<Case> cases = {
      {TLS1_VERSION, TLS1_1_VERSION, false},
      {TLS1_1_VERSION, TLS1_1_VERSION, false},
      {TLS1_2_VERSION, TLS1_2_VERSION, true},
      {TLS1_3_VERSION, TLS1_3_VERSION, true},
  };
  auto context = BrokerContext(TrustingTestCa());
  ASSERT_TRUE(context);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.max_version);
    ServerOptions options = ServeWith(Pki().server());
    options.min_version = test.min_version;
    options.max_version = test.max_version;
    TlsServer server(options);
    auto result = Handshake(context.get(), server.port(), "localhost");
    EXPECT_EQ(result.has_value(), test.passes) << (result ? *result : result.error().Text());
    if (!test.passes && !result) {
      // The server finds no version in the client's supported_versions it could use.
      EXPECT_EQ(result.error().Text(), "tlsv1 alert protocol version");
    }
  }
}

TEST(BrokerPolicy, KeyExchangeGroups) {
  struct Case {
    int version;
    std::string groups;
    bool passes;
  };
  const std::vector<Case> cases = {
      {TLS1_3_VERSION, "X25519", true},  {TLS1_3_VERSION, "P-256", true}, {TLS1_3_VERSION, "P-384", true},
      {TLS1_3_VERSION, "P-521", true},   {TLS1_3_VERSION, "X448", false}, {TLS1_3_VERSION, "ffdhe2048", false},
      {TLS1_3_VERSION, "ffdhe8192:X448", false},
      {TLS1_2_VERSION, "P-521", true},   {TLS1_2_VERSION, "X448", false},
  };
  auto context = BrokerContext(TrustingTestCa());
  ASSERT_TRUE(context);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.groups + (test.version == TLS1_2_VERSION ? " TLS 1.2" : " TLS 1.3"));
    ServerOptions options = ServeWith(Pki().server());
    options.min_version = options.max_version = test.version;
    options.groups = test.groups;
    if (test.version == TLS1_2_VERSION) options.cipher_list = "ECDHE";  // nothing but an agreed group would do
    TlsServer server(options);
    auto result = Handshake(context.get(), server.port(), "localhost");
    EXPECT_EQ(result.has_value(), test.passes) << (result ? *result : result.error().Text());
  }
}

// What every context of the process offers, read from its ClientHello.
void ExpectPolicyInClientHello(const ClientHello& hello) {
  EXPECT_EQ(hello.supported_groups, (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018, 0x0019}));
  EXPECT_EQ(hello.key_share_groups, (std::vector<std::uint16_t>{0x001d}));
  EXPECT_EQ(hello.supported_versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
  const auto& algorithms = hello.signature_algorithms;
  EXPECT_NE(std::find(algorithms.begin(), algorithms.end(), 0x0201), algorithms.end()) << "rsa_pkcs1_sha1";
  EXPECT_NE(std::find(algorithms.begin(), algorithms.end(), 0x0203), algorithms.end()) << "ecdsa_sha1";
  EXPECT_NE(std::find(algorithms.begin(), algorithms.end(), 0x0804), algorithms.end()) << "rsa_pss_rsae_sha256";

  std::vector<std::uint16_t> suites;
  for (std::uint16_t suite : hello.cipher_suites) {
    if (suite != 0x00ff) suites.push_back(suite);  // the renegotiation signalling value is no suite
  }
  ASSERT_FALSE(suites.empty());
  const std::uint16_t ecdhe_rsa_3des = 0xc012;
  if (tls::Offers3DesSuite()) {
    EXPECT_EQ(suites.back(), ecdhe_rsa_3des);
  } else {
    EXPECT_EQ(std::count(suites.begin(), suites.end(), ecdhe_rsa_3des), 0);
  }
  for (std::uint16_t weak : {0x000a /* RSA 3DES */, 0x0016 /* DHE-RSA 3DES */, 0x0005 /* RC4 */, 0x0000}) {
    EXPECT_EQ(std::count(suites.begin(), suites.end(), weak), 0) << weak;
  }
}

TEST(ClientHelloOffers, BrokerContextOffersThePolicy) {
  auto context = BrokerContext(TrustingTestCa());
  ASSERT_TRUE(context);
  HelloCatcher catcher;
  (void)Handshake(context.get(), catcher.port(), "broker.example");
  auto hello = catcher.Wait();
  ASSERT_TRUE(hello.has_value());
  ExpectPolicyInClientHello(*hello);
  EXPECT_EQ(hello->server_name, "broker.example");
}

TEST(ClientHelloOffers, ThreeDesSuiteReachesAServerThatSpeaksNothingElse) {
  if (!tls::Offers3DesSuite()) {
    GTEST_SKIP() << "the linked OpenSSL was built without the weak TLS suites (no-weak-ssl-ciphers), so "
                    "ECDHE-RSA-DES-CBC3-SHA cannot be offered by this build";
  }
  // With the suite known, an OpenSSL server restricted to it plays the old peer.
  ServerOptions options = ServeWith(IssueServer("rsa-3des", tls_testing::FixturePath("rsa1024.key").string()));
  options.max_version = TLS1_2_VERSION;
  options.cipher_list = "ECDHE-RSA-DES-CBC3-SHA";
  TlsServer server(options);
  auto context = BrokerContext(TrustingTestCa());
  ASSERT_TRUE(context);
  auto result = Handshake(context.get(), server.port(), "localhost");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(*result, "ECDHE-RSA-DES-CBC3-SHA");
}

// --- contexts made by someone else ---------------------------------------------

// A context with loose settings of its own, as a library might leave it.
tls::ContextPtr LooseContext() {
  tls::ContextPtr context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION);
  SSL_CTX_set_cipher_list(context.get(), "ALL:@SECLEVEL=0");
  SSL_CTX_set1_groups_list(context.get(), "P-521:X448:ffdhe2048");
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_load_verify_locations(context.get(), Pki().ca_file().c_str(), nullptr);
  return context;
}

TEST(ApplyClientPolicy, OverridesWhatTheContextHad) {
  tls::testing::ResetTrustedRootsForTesting();
  auto context = LooseContext();
  ASSERT_TRUE(tls::ApplyClientPolicy(context.get()).has_value());
  EXPECT_EQ(SSL_CTX_get_verify_mode(context.get()), SSL_VERIFY_PEER);

  HelloCatcher catcher;
  (void)Handshake(context.get(), catcher.port(), "api.example");
  auto hello = catcher.Wait();
  ASSERT_TRUE(hello.has_value());
  ExpectPolicyInClientHello(*hello);

  // The system's roots replace the CA file the context had loaded.
  TlsServer server(ServeWith(Pki().server()));
  auto refused = Handshake(context.get(), server.port(), "localhost");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "certificate verify failed: unable to get local issuer certificate");
}

TEST(ApplyClientPolicy, TestRootsStandInForTheSystemsAndNoClientCertificateIsSent) {
  ASSERT_TRUE(tls::testing::TrustRootsForTesting(Pki().ca_file()).has_value());
  ServerOptions options = ServeWith(Pki().server());
  options.client_ca_file = Pki().ca_file();
  TlsServer demanding(options);
  TlsServer plain(ServeWith(Pki().server()));

  auto context = LooseContext();
  // A certificate someone put on the context is not offered.
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context.get(), Pki().client().cert_file.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context.get(), Pki().client().key_file.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_TRUE(tls::ApplyClientPolicy(context.get()).has_value());

  auto passed = Handshake(context.get(), plain.port(), "localhost");
  EXPECT_TRUE(passed.has_value()) << passed.error().Text();
  (void)Handshake(context.get(), demanding.port(), "localhost");
  auto seen = demanding.Handshakes(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].ok);
  EXPECT_EQ(seen[0].client_subject, "");
  tls::testing::ResetTrustedRootsForTesting();
}

// --- through Asio, as the broker client uses it ---------------------------------

TEST(ThroughAsio, StreamKeepsThePolicysChecks) {
  TlsServer server(ServeWith(Pki().server()));
  auto made = tls::NewBrokerContext(TrustingTestCa());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  asio::ssl::context context(made->release());
  asio::io_context io;

  auto handshake = [&](std::string_view server_name) -> std::string {
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
    asio::error_code error;
    stream.lowest_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), error);
    if (error) return error.message();
    if (auto prepared = tls::PrepareConnection(stream.native_handle(), server_name); !prepared) {
      return prepared.error().Text();
    }
    stream.handshake(asio::ssl::stream_base::client, error);
    if (!error) return "";
    const std::string verify = tls::VerifyFailureText(stream.native_handle());
    return verify.empty() ? error.message() : verify;
  };
  EXPECT_EQ(handshake("localhost"), "");
  EXPECT_EQ(handshake("elsewhere.example"), "certificate verify failed: hostname mismatch");
  auto seen = server.Handshakes(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].server_name, "elsewhere.example");
}

// --- errors --------------------------------------------------------------------

void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

class EnvironmentOverride {
 public:
  EnvironmentOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    SetEnvironment(name, value.c_str());
  }
  ~EnvironmentOverride() { SetEnvironment(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BrokerErrors, Texts) {
  const auto& pki = Pki();
  const std::string missing = (pki.dir() / "missing.pem").string();
  const std::string directory = pki.dir().string();
  const std::string no_cert = WriteTemp("no-cert.pem", "nothing here\n");
  const auto& client = pki.client();
  const auto other = IssueClient("other-client");

  struct Case {
    std::string name;
    tls::BrokerOptions options;
    std::string text;
  };
  const std::string read_ca = "create TLS config from URI: read CA certificate: ";
  const std::string load_client = "create TLS config from URI: load client certificate: ";
  const std::vector<Case> cases = {
      {"missing CA file", {missing, "", ""}, read_ca + "open " + missing + ": No such file or directory"},
#ifdef _WIN32
      // Windows refuses to open a directory as a file at all.
      {"CA file is a directory", {directory, "", ""}, read_ca + "open " + directory + ": Permission denied"},
#else
      {"CA file is a directory", {directory, "", ""}, read_ca + "read " + directory + ": Is a directory"},
#endif
      {"missing certificate", {pki.ca_file(), missing, client.key_file},
       load_client + "open " + missing + ": No such file or directory"},
      {"missing key", {pki.ca_file(), client.cert_file, missing},
       load_client + "open " + missing + ": No such file or directory"},
      {"no certificate in the file", {pki.ca_file(), no_cert, client.key_file},
       load_client + "no certificate in " + no_cert},
      {"key file holds a certificate", {pki.ca_file(), client.cert_file, client.cert_file},
       load_client + "no unencrypted private key in " + client.cert_file},
      {"key of another certificate", {pki.ca_file(), client.cert_file, other.key_file},
       load_client + "private key in " + other.key_file + " does not match the certificate in " + client.cert_file},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto context = tls::NewBrokerContext(test.options);
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error().Text(), test.text);
    // The wrapping keeps each layer as a cause of its own.
    ASSERT_TRUE(context.error().Cause().has_value());
    EXPECT_EQ(context.error().Cause()->Text(), test.text.substr(std::string("create TLS config from URI: ").size()));
  }
}

TEST(BrokerErrors, SystemRootsUnavailable) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the system roots are the ROOT certificate store, which no environment variable "
                  "can take away";
#endif
  const std::string nowhere = (Pki().dir() / "no-such-roots").string();
  EnvironmentOverride file("SSL_CERT_FILE", nowhere + "/cert.pem");
  EnvironmentOverride dir("SSL_CERT_DIR", nowhere);
  tls::testing::ResetTrustedRootsForTesting();
  const std::string cause = "no trusted root certificates in " + nowhere + "/cert.pem or " + nowhere;

  auto context = tls::NewBrokerContext({});
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().Text(), "create TLS config from URI: load system certificates: " + cause);

  tls::ContextPtr client_context(SSL_CTX_new(TLS_client_method()));
  auto applied = tls::ApplyClientPolicy(client_context.get());
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().Text(), "load system certificates: " + cause);

  // A CA file needs no system roots.
  EXPECT_TRUE(tls::NewBrokerContext(TrustingTestCa()).has_value());
  tls::testing::ResetTrustedRootsForTesting();
}

TEST(BrokerErrors, NoKeyMaterialOrPasswordInTextsOrOnStderr) {
  const auto& pki = Pki();
  const std::string password = "correct-horse-battery-staple";
  // The client's key, encrypted: it must fail without asking for a password.
  std::FILE* in = std::fopen(pki.client().key_file.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_NE(key, nullptr);
  const std::string encrypted = (pki.dir() / "encrypted.key").string();
  std::FILE* out = std::fopen(encrypted.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(PEM_write_PrivateKey(out, key, EVP_aes_128_cbc(), reinterpret_cast<const unsigned char*>(password.data()),
                                 static_cast<int>(password.size()), nullptr, nullptr),
            1);
  std::fclose(out);
  EVP_PKEY_free(key);
  // A key whose body is damaged halfway.
  std::string damaged = ReadText(pki.client().key_file);
  damaged[damaged.size() / 2] = '*';
  const std::string damaged_file = WriteTemp("damaged.key", damaged);

  const auto other = IssueClient("mismatch");
  std::vector<std::string> secrets = {password};
  for (const auto& file : {encrypted, damaged_file, other.key_file, pki.client().key_file}) {
    std::istringstream lines(ReadText(file));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("-----") == std::string::npos && line.size() >= 16) secrets.push_back(line);
    }
  }

  for (const auto& key_file : {encrypted, damaged_file, other.key_file}) {
    SCOPED_TRACE(key_file);
    testing::internal::CaptureStderr();
    auto context = tls::NewBrokerContext({.ca_cert_file = pki.ca_file(), .cert_file = pki.client().cert_file,
                                          .key_file = key_file});
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(stderr_text, "");
    for (const auto& secret : secrets) {
      EXPECT_EQ(context.error().Text().find(secret), std::string::npos) << context.error().Text();
    }
  }
}

TEST(TestingHook, RefusesAFileWithoutCertificates) {
  const std::string empty = WriteTemp("no-roots.pem", "nothing\n");
  auto trusted = tls::testing::TrustRootsForTesting(empty);
  ASSERT_FALSE(trusted.has_value());
  EXPECT_EQ(trusted.error().Text(), "no certificate in " + empty);
}

}  // namespace
