// The libcurl the release build makes keeps the OpenSSL context of a handle's
// last new connection for the next one with the same settings (see
// patches/curl). Plain libcurl here, so that the patch is seen on its own: a
// new connection per request, and the context callback counted.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "tests/integration/http/curl_easy.h"
#include "tests/support/http/test_server.h"
#include "tests/support/tls/test_pki.h"

namespace {

using http_testing::ReceivedRequest;
using http_testing::Status;
using http_testing::TestServer;

using curl_testing::Easy;

struct ContextSeen {
  int made = 0;
  SSL_CTX* last = nullptr;
};

CURLcode OnContext(CURL*, void* context, void* user) {
  auto* seen = static_cast<ContextSeen*>(user);
  ++seen->made;
  seen->last = static_cast<SSL_CTX*>(context);
  return CURLE_OK;
}

// The context of the connection a body arrives on, read while it is open.
struct BodySeen {
  CURL* easy = nullptr;
  SSL_CTX* context = nullptr;
};

size_t OnBody(char*, size_t size, size_t count, void* user) {
  auto* body = static_cast<BodySeen*>(user);
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(body->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
      info->internals != nullptr) {
    body->context = SSL_get_SSL_CTX(static_cast<SSL*>(info->internals));
  }
  return size * count;
}

class KeptTLSContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // A handle that opens a new connection for every request and trusts the
  // test CA; `seen` counts the contexts it makes.
  Easy NewHandle() {
    Easy easy(curl_easy_init());
    curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_CAINFO, pki().ca_file().c_str());
    curl_easy_setopt(easy.get(), CURLOPT_SSL_CTX_FUNCTION, OnContext);
    curl_easy_setopt(easy.get(), CURLOPT_SSL_CTX_DATA, &seen);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy.get(), CURLOPT_RESOLVE, resolve.get());
    return easy;
  }

  // The result of one GET of `host` (resolved to the server), and the
  // context its connection used.
  CURLcode Get(CURL* easy, const std::string& host, SSL_CTX** used = nullptr) {
    const std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    body = BodySeen{easy, nullptr};
    const CURLcode result = curl_easy_perform(easy);
    if (used != nullptr) *used = body.context;
    return result;
  }

  static const tls_testing::TestPki& pki() { return tls_testing::TestPki::Shared(); }

  TestServer server{[](const ReceivedRequest&) { return Status(200, {}, "{}"); },
                    http_testing::TLSCredential{pki().server().cert_file, pki().server().key_file}};
  ContextSeen seen;
  BodySeen body;
  struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, SlistFree> resolve{
      curl_slist_append(nullptr, ("wrong.test:" + std::to_string(server.port()) + ":127.0.0.1").c_str())};
};

TEST_F(KeptTLSContextTest, NewConnectionsOfAHandleShareOneContext) {
  Easy easy = NewHandle();
  SSL_CTX* first = nullptr;
  SSL_CTX* later = nullptr;
  ASSERT_EQ(Get(easy.get(), "localhost", &first), CURLE_OK);
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Get(easy.get(), "localhost", &later), CURLE_OK);
    EXPECT_EQ(later, first);
  }
  EXPECT_EQ(server.Connections(), 4);
  EXPECT_EQ(seen.made, 1);
  EXPECT_EQ(seen.last, first);
}

TEST_F(KeptTLSContextTest, ChangedSettingsMakeANewContext) {
  Easy easy = NewHandle();
  ASSERT_EQ(Get(easy.get(), "localhost"), CURLE_OK);
  curl_easy_setopt(easy.get(), CURLOPT_SSL_CIPHER_LIST, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256");
  ASSERT_EQ(Get(easy.get(), "localhost"), CURLE_OK);
  EXPECT_EQ(seen.made, 2);
  curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  ASSERT_EQ(Get(easy.get(), "localhost"), CURLE_OK);
  EXPECT_EQ(seen.made, 3);
  // Settings of a transfer's own keep nothing.
  curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  ASSERT_EQ(Get(easy.get(), "localhost"), CURLE_OK);
  ASSERT_EQ(Get(easy.get(), "localhost"), CURLE_OK);
  EXPECT_EQ(seen.made, 5);
  // A new handle starts with nothing kept.
  Easy other = NewHandle();
  ASSERT_EQ(Get(other.get(), "localhost"), CURLE_OK);
  EXPECT_EQ(seen.made, 6);
}

TEST_F(KeptTLSContextTest, EveryConnectionIsStillVerified) {
  Easy easy = NewHandle();
  ASSERT_EQ(Get(easy.get(), "localhost"), CURLE_OK);
  // The certificate does not name wrong.test: the kept context changes
  // nothing in the check of the next connection.
  EXPECT_EQ(Get(easy.get(), "wrong.test"), CURLE_PEER_FAILED_VERIFICATION);
  ASSERT_EQ(Get(easy.get(), "localhost"), CURLE_OK);
  EXPECT_EQ(seen.made, 1);
  // Another CA file is another store, loaded into a new context.
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, "/nonexistent/ca.pem");
  EXPECT_EQ(Get(easy.get(), "localhost"), CURLE_SSL_CACERT_BADFILE);
  EXPECT_EQ(seen.made, 2);
}

// A TLS 1.3 ticket resumes one handshake. A server that sends two after a
// full handshake and none after a resumption leaves a client the second one
// for its third connection, if the client kept both.
TEST_F(KeptTLSContextTest, UnusedTLS13TicketsAreKeptForLaterConnections) {
  server.TicketsAfterFullHandshakesOnly();
  Easy easy = NewHandle();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(easy.get(), "localhost"), CURLE_OK);
  EXPECT_EQ(server.Handshakes(), 3);
  EXPECT_EQ(server.ResumedHandshakes(), 2);
  // Both spent: the next handshake is a full one, and brings two more.
  ASSERT_EQ(Get(easy.get(), "localhost"), CURLE_OK);
  ASSERT_EQ(Get(easy.get(), "localhost"), CURLE_OK);
  EXPECT_EQ(server.Handshakes(), 5);
  EXPECT_EQ(server.ResumedHandshakes(), 3);
}

}  // namespace
