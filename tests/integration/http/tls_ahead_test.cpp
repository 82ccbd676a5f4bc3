// The https connection opened ahead, TLS handshake and all, as the API sees
// it: one request per connection, the next connection's handshake done while
// the request before it waits for its answer, never more than one ahead, and
// nothing a send returns changed by it. Built with our libcurl only, which
// can leave a connection made ahead in the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/client.h"
#include "internal/http/socket_ahead.h"
#include "internal/tls/testing.h"
#include "tests/integration/http/exchange.h"
#include "tests/support/http/test_server.h"
#include "tests/support/tls/test_pki.h"

namespace http {
namespace {

using exchange_testing::Direct;
using exchange_testing::Post;
using http_testing::ReceivedRequest;
using http_testing::Reply;
using http_testing::Status;
using http_testing::TestServer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool Eventually(const std::function<bool()>& done, milliseconds limit = milliseconds(5000)) {
  const auto until = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

void Settle() { std::this_thread::sleep_for(milliseconds(300)); }

Reply Created() { return Status(201, "Content-Type: application/json\r\n", R"({"id":"1"})"); }

Reply Unanswered() {
  Reply reply = http_testing::Raw("");
  reply.close = true;
  return reply;
}

class TLSAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!detail::kOpensAhead) GTEST_SKIP() << "connections are opened ahead on Linux only";
    ASSERT_TRUE(tls::testing::TrustRootsForTesting(pki().ca_file()));
  }
  void TearDown() override { tls::testing::ResetTrustedRootsForTesting(); }

  static const tls_testing::TestPki& pki() { return tls_testing::TestPki::Shared(); }
  static http_testing::TLSCredential credential() { return {pki().server().cert_file, pki().server().key_file}; }
};

TEST_F(TLSAheadTest, EachRequestWaitsForTheNextConnectionsHandshakeAndGoesOnItsOwnConnection) {
  std::mutex mutex;
  std::vector<bool> next_handshake_came_first;
  std::unique_ptr<TestServer> server;
  server = std::make_unique<TestServer>(
      [&](const ReceivedRequest& request) {
        if (request.connection > 1) {
          const bool came =
              Eventually([&] { return server->Handshakes() > request.connection; }, milliseconds(2000));
          std::lock_guard lock(mutex);
          next_handshake_came_first.push_back(came);
        }
        return Created();
      },
      credential());
  Client client(Direct());
  constexpr int kSends = 4;
  for (int i = 0; i < kSends; ++i) {
    auto response = Post(client, server->URL() + "/w");
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 201);
  }
  Settle();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(next_handshake_came_first, (std::vector<bool>{true, true, true}));
  }
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kSends));
  for (int i = 0; i < kSends; ++i) EXPECT_EQ(requests[i].connection, i + 1);
  // One ahead, waiting for a fifth send; no more.
  EXPECT_EQ(server->Connections(), kSends + 1);
  EXPECT_EQ(server->OpenConnections(), 1);
}

TEST_F(TLSAheadTest, AnAnswerThatKeepsItsConnectionOrNeverComesDropsTheOneBegun) {
  struct Case {
    const char* name;
    Reply third_and_later;
    bool sends_succeed;
    int connections_after_five_sends;
  };
  const Case cases[] = {
      // 3, made during the second, carries the rest; 4, begun during the
      // third, is closed at its answer.
      {"201, 201, then 204", Status(204), true, 4},
      // 4, begun with the first failure, is closed with it; nothing is opened
      // ahead of the failures after it (5, 6).
      {"201, 201, then no answer", Unanswered(), false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    TestServer server([&](const ReceivedRequest&) { return ++asked <= 2 ? Created() : c.third_and_later; },
                      credential());
    Client client(Direct());
    for (int i = 0; i < 5; ++i) {
      auto response = Post(client, server.URL() + "/w");
      EXPECT_EQ(static_cast<bool>(response), i < 2 || c.sends_succeed) << "send " << i + 1;
    }
    Settle();
    EXPECT_EQ(server.Connections(), c.connections_after_five_sends);
    EXPECT_EQ(server.OpenConnections(), c.sends_succeed ? 1 : 0);
    EXPECT_EQ(server.Requests().size(), 5u);
  }
}

// What goes wrong with the connection made ahead ends as it would have on a
// connection the send made itself.
TEST_F(TLSAheadTest, AConnectionAheadThatFailsChangesNothing) {
  // The error a client that never opened anything ahead gives at `url`.
  const auto plain_error = [](const std::string& url) {
    Client fresh(Direct());
    auto response = Post(fresh, url);
    return response ? "answered " + std::to_string(response->status) : response.error().Text();
  };

  {
    SCOPED_TRACE("closed by the server after its handshake, before use");
    // The second answer waits for the third connection's handshake.
    std::unique_ptr<TestServer> server_owner;
    server_owner = std::make_unique<TestServer>(
        [&](const ReceivedRequest& request) {
          if (request.connection == 2) Eventually([&] { return server_owner->Handshakes() == 3; });
          return Created();
        },
        credential());
    TestServer& server = *server_owner;
    Client client(Direct());
    ASSERT_TRUE(Post(client, server.URL() + "/w"));
    ASSERT_TRUE(Post(client, server.URL() + "/w"));
    ASSERT_EQ(server.Handshakes(), 3);
    server.CloseOpenConnections();
    ASSERT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }));
    auto response = Post(client, server.URL() + "/w");
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 201);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].connection, 4);
  }
  {
    SCOPED_TRACE("closed by the server at the request it carries");
    std::atomic<int> asked{0};
    TestServer server([&](const ReceivedRequest&) { return ++asked == 1 ? Created() : Unanswered(); },
                      credential());
    const std::string url = server.URL() + "/w";
    Client client(Direct());
    ASSERT_TRUE(Post(client, url));
    auto response = Post(client, url);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Text(), plain_error(url));
    // Not sent again on a connection of its own.
    EXPECT_EQ(server.Requests().size(), 3u);
  }
  {
    SCOPED_TRACE("refused");
    std::unique_ptr<TestServer> server;
    server = std::make_unique<TestServer>(
        [&](const ReceivedRequest&) {
          server->StopListening();
          return Created();
        },
        credential());
    const std::string url = server->URL() + "/w";
    Client client(Direct());
    ASSERT_TRUE(Post(client, url));
    Settle();
    auto response = Post(client, url);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Text(), plain_error(url));
    EXPECT_EQ(server->Connections(), 1);
  }
}

}  // namespace
}  // namespace http
