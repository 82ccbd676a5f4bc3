// What the tests of connections opened ahead share, over http and https:
// waiting for what the API sees, the answers they script, and the table of
// answers that must drop the connection begun.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/http/client.h"
#include "tests/integration/http/exchange.h"
#include "tests/support/http/test_server.h"

namespace http::ahead_testing {

using std::chrono::milliseconds;

// Direct, with one connection at most opened ahead: the rules of beginning
// and dropping it, counted connection by connection whatever the machine's
// speed (a slow one would otherwise go deeper; ahead_depth_test covers that).
inline ClientOptions OneAhead() {
  ClientOptions options = exchange_testing::Direct();
  options.ahead_limit = 1;
  return options;
}

// Waits up to `limit` for `done`; whether it came.
inline bool Eventually(const std::function<bool()>& done, milliseconds limit = milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Time for a connection the client should not open to show up if it did.
inline void Settle() { std::this_thread::sleep_for(milliseconds(300)); }

inline http_testing::Reply Created() {
  return http_testing::Status(201, "Content-Type: application/json\r\n", R"({"id":"1"})");
}

// Takes the request and closes the connection without a word.
inline http_testing::Reply Unanswered() {
  http_testing::Reply reply = http_testing::Raw("");
  reply.close = true;
  return reply;
}

using ServerMaker = std::function<std::unique_ptr<http_testing::TestServer>(http_testing::TestServer::Handler)>;

// Two answers with a body, then answers that keep their connection or never
// come: the connection begun with the third send is closed at its answer, and
// nothing is opened ahead of a failure.
inline void ExpectTheOneBegunDroppedWhenTheAnswerKeepsItsConnectionOrNeverComes(const ServerMaker& make_server) {
  struct Case {
    const char* name;
    http_testing::Reply third_and_later;
    bool sends_succeed;
    int connections_after_five_sends;
  };
  const Case cases[] = {
      // 1 and 2 carried the first two; 3, begun during the second, carries
      // the rest; 4, begun during the third, is closed at its answer.
      {"201, 201, then 204", http_testing::Status(204), true, 4},
      // 3 carries the first failure; 4, begun with it, is closed at once;
      // nothing is opened ahead of the failures after it (5, 6).
      {"201, 201, then no answer", Unanswered(), false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    auto server =
        make_server([&](const http_testing::ReceivedRequest&) { return ++asked <= 2 ? Created() : c.third_and_later; });
    Client client(OneAhead());
    for (int i = 0; i < 5; ++i) {
      auto response = exchange_testing::Post(client, server->URL() + "/w");
      EXPECT_EQ(static_cast<bool>(response), i < 2 || c.sends_succeed) << "send " << i + 1;
    }
    Settle();
    EXPECT_EQ(server->Connections(), c.connections_after_five_sends);
    EXPECT_EQ(server->OpenConnections(), c.sends_succeed ? 1 : 0);
    EXPECT_EQ(server->Requests().size(), 5u);
  }
}

// The error a client that never opened anything ahead gives at `url`.
inline std::string PlainError(const std::string& url) {
  Client fresh(exchange_testing::Direct());
  auto response = exchange_testing::Post(fresh, url);
  return response ? "answered " + std::to_string(response->status) : response.error().Text();
}

}  // namespace http::ahead_testing
