// The https connection opened ahead, TLS handshake and all, as the API sees
// it: one request per connection, the next connection's handshake done while
// the request before it waits for its answer, every one resumed, and nothing
// a send returns changed by it.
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
#include "internal/tls/testing.h"
#include "tests/integration/http/ahead_testing.h"
#include "tests/integration/http/exchange.h"
#include "tests/integration/http/test_ca.h"
#include "tests/support/http/test_server.h"
#include "tests/support/tls/test_pki.h"

namespace http {
namespace {

using ahead_testing::Created;
using ahead_testing::Eventually;
using ahead_testing::PlainError;
using ahead_testing::Settle;
using ahead_testing::Unanswered;
using exchange_testing::Direct;
using exchange_testing::Post;
using http_testing::ReceivedRequest;
using http_testing::Reply;
using http_testing::Status;
using http_testing::TestServer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using TLSAheadTest = exchange_testing::TrustsTheTestCA;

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
  Client client(ahead_testing::OneAhead());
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
  // Every handshake after the first resumed a session, the ones made ahead
  // while the request before them was in flight included.
  ASSERT_TRUE(Eventually([&] { return server->Handshakes() == kSends + 1; }));
  EXPECT_EQ(server->ResumedHandshakes(), kSends);
}

TEST_F(TLSAheadTest, AnAnswerThatKeepsItsConnectionOrNeverComesDropsTheOneBegun) {
  ahead_testing::ExpectTheOneBegunDroppedWhenTheAnswerKeepsItsConnectionOrNeverComes(
      [](TestServer::Handler handler) { return std::make_unique<TestServer>(std::move(handler), credential()); });
}

// What goes wrong with the connection made ahead ends as it would have on a
// connection the send made itself.
TEST_F(TLSAheadTest, AConnectionAheadThatFailsChangesNothing) {
#ifndef _WIN32
  // Under Wine the test server's shutdown() does not wake its own reader, so
  // it never sees the connection closed.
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
    Client client(ahead_testing::OneAhead());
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
#endif
  {
    SCOPED_TRACE("closed by the server at the request it carries");
    std::atomic<int> asked{0};
    TestServer server([&](const ReceivedRequest&) { return ++asked == 1 ? Created() : Unanswered(); },
                      credential());
    const std::string url = server.URL() + "/w";
    Client client(ahead_testing::OneAhead());
    ASSERT_TRUE(Post(client, url));
    auto response = Post(client, url);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Text(), PlainError(url));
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
    Client client(ahead_testing::OneAhead());
    ASSERT_TRUE(Post(client, url));
    Settle();
    auto response = Post(client, url);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Text(), PlainError(url));
    EXPECT_EQ(server->Connections(), 1);
  }
}

}  // namespace
}  // namespace http
