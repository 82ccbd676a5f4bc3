// The client over TLS: a throwaway CA trusted through the test hook (the
// check itself stays on), ALPN, HTTP/2 against a real h2 server, and an
// https URL answered in plain HTTP.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/base/version.h"
#include "internal/http/client.h"
#include "internal/tls/testing.h"
#ifndef _WIN32
#include "tests/support/http/process.h"
#endif
#include "tests/integration/http/exchange.h"
#include "tests/integration/http/test_ca.h"
#include "tests/support/http/test_server.h"
#include "tests/support/tls/client_hello.h"
#include "tests/support/tls/test_pki.h"

namespace http {
namespace {

using http_testing::ReceivedRequest;
using http_testing::Status;
using http_testing::TestServer;
using exchange_testing::Direct;
using exchange_testing::kBody;
using exchange_testing::Post;

using TLSClientTest = exchange_testing::TrustsTheTestCA;

TEST_F(TLSClientTest, VerifiedServerGetsTheSameRequest) {
  TestServer server([](const ReceivedRequest&) { return Status(204); }, credential());
  Client client(Direct());
  auto response = Post(client, "https://localhost:" + std::to_string(server.port()) + "/api/weather");
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(response->http_version, 11);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw, "POST /api/weather HTTP/1.1\r\n"
                             "Host: localhost:" + std::to_string(server.port()) + "\r\n"
                             "User-Agent: weather-worker/" WORKER_VERSION "\r\n"
                             "Content-Type: application/json\r\n"
                             "Accept-Encoding: gzip\r\n"
                             "Content-Length: " + std::to_string(sizeof kBody - 1) + "\r\n"
                             "\r\n" + kBody);
}

TEST_F(TLSClientTest, PoolingOverTLSFollowsTheBodyRule) {
  TestServer empty([](const ReceivedRequest&) { return Status(204); }, credential());
  TestServer full([](const ReceivedRequest&) { return Status(201, {}, "{}"); }, credential());
  Client client(Direct());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Post(client, empty.URL() + "/w"));
    ASSERT_TRUE(Post(client, full.URL() + "/w"));
  }
  // The answers without a body share one connection; each with a body
  // leaves its connection, so the next goes on another (the client may have
  // opened one more ahead by now).
  const auto connections = [](const TestServer& server) {
    std::set<int> used;
    for (const auto& request : server.Requests()) used.insert(request.connection);
    return used.size();
  };
  EXPECT_EQ(empty.Connections(), 1);
  EXPECT_EQ(empty.Requests().size(), 3u);
  EXPECT_EQ(full.Requests().size(), 3u);
  EXPECT_EQ(connections(full), 3u);
}

TEST_F(TLSClientTest, UntrustedOrMismatchedCertificateFails) {
  TestServer server([](const ReceivedRequest&) { return Status(204); }, credential());
  const std::string port = std::to_string(server.port());
  {
    Client client(Direct());
    // The name resolves to the server, but the certificate does not name it.
    client.SetResolveOverridesForTesting({"wrong.test:" + port + ":127.0.0.1"});
    auto response = Post(client, "https://wrong.test:" + port + "/w");
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().Text().starts_with("Post \"https://wrong.test:" + port + "/w\": "))
        << response.error().Text();
    EXPECT_NE(response.error().Text().find("wrong.test"), std::string::npos) << response.error().Text();
  }
  tls::testing::ResetTrustedRootsForTesting();
  Client client(Direct());
  auto response = Post(client, "https://localhost:" + port + "/w");
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().Text().find("certificate"), std::string::npos) << response.error().Text();
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(TLSClientTest, PlainHTTPAnswerToAnHTTPSURL) {
  TestServer server([](const ReceivedRequest&) { return Status(200); });
  Client client(Direct());
  auto response = Post(client, "https://u:pw@127.0.0.1:" + std::to_string(server.port()) + "/w");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(), "Post \"https://u:***@127.0.0.1:" + std::to_string(server.port()) +
                                         "/w\": http: server gave HTTP response to HTTPS client");
}

TEST_F(TLSClientTest, NoRefererFromHTTPSDownToHTTP) {
  TestServer plain([](const ReceivedRequest&) { return Status(204); });
  TestServer secure(
      [&](const ReceivedRequest& request) {
        return request.target == "/up" ? http_testing::Redirect(307, "/down")
                                       : http_testing::Redirect(307, plain.URL() + "/w");
      },
      credential());
  Client client(Direct());
  auto response = Post(client, "https://localhost:" + std::to_string(secure.port()) + "/up");
  ASSERT_TRUE(response) << response.error().Text();
  ASSERT_EQ(secure.Requests().size(), 2u);
  EXPECT_EQ(secure.Requests()[1].Header("Referer"), "https://localhost:" + std::to_string(secure.port()) + "/up");
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_FALSE(plain.Requests()[0].HasHeader("Referer"));
}

TEST_F(TLSClientTest, OffersH2ThenHTTP11) {
  tls_testing::HelloCatcher catcher;
  Client client(Direct());
  auto response = Post(client, "https://localhost:" + std::to_string(catcher.port()) + "/w");
  EXPECT_FALSE(response);
  auto hello = catcher.Wait();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(hello->server_name, "localhost");
}

#ifdef _WIN32
TEST_F(TLSClientTest, HTTP2AgainstARealServer) {
  GTEST_SKIP() << "the HTTP/2 tests run nghttpd, a Linux program started as a POSIX child process";
}
#else
TEST_F(TLSClientTest, SpeaksHTTP2WithAnH2ServerAndKeepsOneConnection) {
  const std::string dir = http_testing::MakeTempDir("h2-");
  const std::uint16_t port = http_testing::FreePort();
  const std::string log = dir + "/nghttpd.log";
  http_testing::ChildProcess server({"nghttpd", "-v", "--echo-upload", "-a", "127.0.0.1", "-d", dir,
                                     std::to_string(port), pki().server().key_file, pki().server().cert_file},
                                    log);
  ASSERT_TRUE(http_testing::WaitForPort(port, std::chrono::seconds(5))) << http_testing::ReadFile(log);
  Client client(Direct());
  for (int i = 0; i < 3; ++i) {
    // The echoed upload is a body: over HTTP/2 the connection stays all the same.
    auto response = Post(client, "https://localhost:" + std::to_string(port) + "/api/weather");
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->http_version, 2);
  }
  const std::string text = http_testing::ReadFile(log);
  // The probe of WaitForPort is session 1; our one connection is session 2.
  EXPECT_NE(text.find("[id=2]"), std::string::npos) << text;
  EXPECT_EQ(text.find("[id=3]"), std::string::npos) << text;
  EXPECT_NE(text.find(":authority: localhost:" + std::to_string(port)), std::string::npos) << text;
  EXPECT_NE(text.find(":path: /api/weather"), std::string::npos) << text;
  EXPECT_NE(text.find("content-type: application/json"), std::string::npos) << text;
  EXPECT_NE(text.find("user-agent: weather-worker/" WORKER_VERSION), std::string::npos) << text;
  EXPECT_EQ(text.find("accept: "), std::string::npos) << text;
}

TEST_F(TLSClientTest, RefusedHTTP2StreamsAreSentAgain) {
  const std::string dir = http_testing::MakeTempDir("h2-");
  const std::uint16_t port = http_testing::FreePort();
  const std::string log = dir + "/nghttpd.log";
  // No stream allowed: each request is refused before the server reads it.
  http_testing::ChildProcess server({"nghttpd", "-v", "--max-concurrent-streams=0", "-a", "127.0.0.1", "-d", dir,
                                     std::to_string(port), pki().server().key_file, pki().server().cert_file},
                                    log);
  ASSERT_TRUE(http_testing::WaitForPort(port, std::chrono::seconds(5))) << http_testing::ReadFile(log);
  Client client(Direct());
  auto response = Post(client, "https://localhost:" + std::to_string(port) + "/api/weather");
  ASSERT_FALSE(response);
  // Sent again on new connections after growing pauses, each with the body
  // anew, until the deadline; not the refusal a dead HTTP/1.1 connection gets.
  EXPECT_EQ(response.error().Text().find("pooled connection"), std::string::npos) << response.error().Text();
  const std::string text = http_testing::ReadFile(log);
  const auto first = text.find("REFUSED_STREAM");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("REFUSED_STREAM", first + 1), std::string::npos) << text;
}
#endif

}  // namespace
}  // namespace http
