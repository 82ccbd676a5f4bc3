// The client's own work between exchanges, as the API sees it: an idle
// connection closed after the idle limit, and the connection opened ahead
// after an answer that closed the last one (one request per connection, never
// more than one ahead, and nothing a send returns changed by it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/client.h"
#include "tests/integration/http/ahead_testing.h"
#include "tests/integration/http/exchange.h"
#include "tests/support/http/test_server.h"

namespace http {
namespace {

using ahead_testing::Created;
using ahead_testing::Eventually;
using ahead_testing::PlainError;
using ahead_testing::Settle;
using exchange_testing::Direct;
using exchange_testing::Post;
using http_testing::ReceivedRequest;
using http_testing::Reply;
using http_testing::Status;
using http_testing::TestServer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class ConnectionAheadTest : public ::testing::Test {};

TEST(IdleConnectionTest, ClosedByTheClientAfterTheIdleLimit) {
  TestServer server([](const ReceivedRequest&) { return Status(204); });
  ClientOptions options = Direct();
  options.idle_limit = milliseconds(400);
  Client client(options);
  ASSERT_TRUE(Post(client, server.URL() + "/w"));
  const auto answered = steady_clock::now();
  EXPECT_EQ(server.OpenConnections(), 1);

  // Nobody sends anything meanwhile: the client closes it on its own.
  ASSERT_TRUE(Eventually([&] { return server.OpenConnections() == 0; })) << "still open after 5 s";
  EXPECT_GE(steady_clock::now() - answered, milliseconds(350));
  EXPECT_EQ(server.Requests().size(), 1u);

  // The client goes on with a new connection.
  auto again = Post(client, server.URL() + "/w");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().back().connection, 2);
}

TEST(IdleConnectionTest, KeptWhileInUse) {
  TestServer server([](const ReceivedRequest&) { return Status(204); });
  ClientOptions options = Direct();
  options.idle_limit = milliseconds(400);
  Client client(options);
  // Sends closer together than the limit, for longer than the limit.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(Post(client, server.URL() + "/w"));
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(ConnectionAheadTest, OpenedAfterAnAnswerWithABodyAndUsedByTheNextSend) {
  // A name with an IPv6 address first, which the client tries first and the
  // server (IPv4 only) refuses: the connection opened ahead still reaches the
  // IPv4 address and carries the next send.
  for (const std::string host : {"127.0.0.1", "dual.test"}) {
    SCOPED_TRACE(host);
    TestServer server([](const ReceivedRequest&) { return Created(); });
    const std::string port = std::to_string(server.port());
    const std::string url = "http://" + host + ":" + port + "/w";
    Client client(ahead_testing::OneAhead());
    client.SetResolveOverridesForTesting({"dual.test:" + port + ":[::1],127.0.0.1"});
    constexpr int kSends = 4;
    for (int i = 1; i <= kSends; ++i) {
      auto response = Post(client, url);
      ASSERT_TRUE(response) << response.error().Text();
      EXPECT_EQ(response->status, 201);
      // The next connection comes before the next send.
      ASSERT_TRUE(Eventually([&] { return server.Connections() == i + 1; })) << "after send " << i;
    }
    Settle();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(kSends));
    for (int i = 0; i < kSends; ++i) EXPECT_EQ(requests[i].connection, i + 1);
    // One ahead, waiting for a fifth send; no more.
    EXPECT_EQ(server.Connections(), kSends + 1);
    EXPECT_EQ(server.OpenConnections(), 1);
  }
}

TEST_F(ConnectionAheadTest, AnExchangeOnAConnectionOpenedAheadBeginsTheNext) {
  // Each request after the first waits (up to 2 s) for the connection of the
  // send after it: it comes while the request is still unanswered.
  std::mutex mutex;
  std::vector<bool> next_came_first;
  std::unique_ptr<TestServer> server;
  server = std::make_unique<TestServer>([&](const ReceivedRequest& request) {
    if (request.connection > 1) {
      const bool came = Eventually([&] { return server->Connections() > request.connection; }, milliseconds(2000));
      std::lock_guard lock(mutex);
      next_came_first.push_back(came);
    }
    return Created();
  });
  Client client(ahead_testing::OneAhead());
  for (int i = 0; i < 4; ++i) {
    auto response = Post(client, server->URL() + "/w");
    ASSERT_TRUE(response) << response.error().Text();
  }
  Settle();
  std::lock_guard lock(mutex);
  EXPECT_EQ(next_came_first, (std::vector<bool>{true, true, true}));
  const auto requests = server->Requests();
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].connection, static_cast<int>(i) + 1);
  EXPECT_EQ(server->Connections(), 5);
  EXPECT_EQ(server->OpenConnections(), 1);
}

TEST_F(ConnectionAheadTest, AnAnswerThatKeepsItsConnectionOrNeverComesDropsTheOneBegun) {
  ahead_testing::ExpectTheOneBegunDroppedWhenTheAnswerKeepsItsConnectionOrNeverComes(
      [](TestServer::Handler handler) { return std::make_unique<TestServer>(std::move(handler)); });
}

TEST_F(ConnectionAheadTest, NoneUnlessTheAnswerClosedTheConnectionOfAOneRequestExchange) {
  struct Case {
    const char* name;
    std::function<Reply(const ReceivedRequest&)> answer;
    int connections_after_three_sends;
  };
  const Case cases[] = {
      {"204", [](const ReceivedRequest&) { return Status(204); }, 1},
      {"200 with Content-Length 0", [](const ReceivedRequest&) { return Status(200); }, 1},
      // The connection is kept across the redirect and closed by the body of
      // the last answer; the next send starts at another URL, so nothing is
      // opened ahead for it.
      {"307 then 201 with a body",
       [](const ReceivedRequest& request) {
         return request.target == "/w" ? http_testing::Redirect(307, "/created") : Created();
       },
       3},
  };
  for (const Case& c : cases) {
    TestServer server(c.answer);
    Client client(ahead_testing::OneAhead());
    for (int i = 0; i < 3; ++i) {
      auto response = Post(client, server.URL() + "/w");
      ASSERT_TRUE(response) << c.name << ": " << response.error().Text();
    }
    Settle();
    EXPECT_EQ(server.Connections(), c.connections_after_three_sends) << c.name;
  }
}

TEST_F(ConnectionAheadTest, NoExtraConnectionsWhileTheAPIFails) {
  // Takes each request and goes without an answer.
  TestServer server([](const ReceivedRequest&) {
    Reply reply = http_testing::Raw("");
    reply.close = true;
    return reply;
  });
  Client client(ahead_testing::OneAhead());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Post(client, server.URL() + "/w"));
  Settle();
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(ConnectionAheadTest, ClosedByTheServerBeforeUseChangesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine the test server's shutdown() does not wake its own reader, so it never sees the "
                  "connection closed";
#endif
  TestServer server([](const ReceivedRequest&) { return Created(); });
  Client client(ahead_testing::OneAhead());
  ASSERT_TRUE(Post(client, server.URL() + "/w"));
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 2; }));
  // As a server does with a connection that brings no request in time.
  server.CloseOpenConnections();
  ASSERT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }));

  auto response = Post(client, server.URL() + "/w");
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 201);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 3);
}

TEST_F(ConnectionAheadTest, RefusedChangesNothing) {
  // The API answers once and is gone before anything can be opened ahead.
  std::unique_ptr<TestServer> server;
  server = std::make_unique<TestServer>([&](const ReceivedRequest&) {
    server->StopListening();
    return Created();
  });
  const std::string url = server->URL() + "/w";
  Client client(ahead_testing::OneAhead());
  ASSERT_TRUE(Post(client, url));
  Settle();
  auto response = Post(client, url);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(), PlainError(url));
  EXPECT_EQ(server->Connections(), 1);
}

}  // namespace
}  // namespace http
