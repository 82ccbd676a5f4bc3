// The client over HTTP/2 against scripted servers that misbehave: a GOAWAY
// below the request, refused streams, a flow-control window kept at 0, and
// DATA without end on a stream the client has cancelled.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "internal/http/client.h"
#include "internal/tls/testing.h"
#include "tests/integration/http/exchange.h"
#include "tests/integration/http/test_ca.h"
#include "tests/support/http/h2_test_server.h"
#include "tests/support/tls/test_pki.h"

namespace http {
namespace {

using exchange_testing::Direct;
using exchange_testing::kBody;
using exchange_testing::Post;
using http_testing::H2Request;
using http_testing::H2Script;
using http_testing::H2TestServer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using H2ClientTest = exchange_testing::TrustsTheTestCA;

// CPU time of the whole process so far (every thread, the server's too).
std::chrono::microseconds ProcessCPU() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TEST_F(H2ClientTest, AGoAwayBelowTheRequestSendsItAgainOnANewConnection) {
  H2Script script;
  script.goaway_after = 1;  // each connection answers one request, then goes away below the next
  H2TestServer server(script, credential());
  Client client(Direct());
  for (int i = 0; i < 3; ++i) {
    auto response = Post(client, server.URL() + "/api/weather");
    ASSERT_TRUE(response) << "send " << i + 1 << ": " << response.error().Text();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->http_version, 2);
  }
  std::set<int> answered_on;
  int above_goaway = 0;
  for (const H2Request& request : server.Requests()) {
    if (request.fate == H2Request::Fate::kAnswered) {
      answered_on.insert(request.connection);
      // Sent again whole, body and all.
      EXPECT_EQ(request.body, kBody);
      EXPECT_TRUE(request.complete);
    }
    if (request.fate == H2Request::Fate::kAboveGoAway) ++above_goaway;
  }
  EXPECT_EQ(answered_on, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(above_goaway, 2);
  EXPECT_EQ(server.Connections(), 3);
}

TEST_F(H2ClientTest, RefusedStreamsGoAgainAfterPausesThatGrow) {
  H2Script script;
  script.refuse_first = 4;
  H2TestServer server(script, credential());
  Client client(Direct());
  const auto start = steady_clock::now();
  auto response = Post(client, server.URL() + "/api/weather");
  const auto elapsed = steady_clock::now() - start;
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 201);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  // Each pause is at least twice the one before: the gaps between the
  // attempts' arrivals can be longer (a loaded machine), never shorter.
  std::string gaps;
  std::vector<milliseconds> gap;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    gap.push_back(std::chrono::duration_cast<milliseconds>(requests[i].arrived - requests[i - 1].arrived));
    gaps += std::to_string(gap.back().count()) + " ms ";
  }
  for (std::size_t i = 0; i < gap.size(); ++i) {
    EXPECT_GE(gap[i], milliseconds(20 << i)) << "pause " << i + 1 << ": " << gaps;
  }
  EXPECT_GT(gap.back(), gap.front() * 2) << gaps;
  EXPECT_EQ(requests.back().fate, H2Request::Fate::kAnswered);
  EXPECT_EQ(requests.back().body, kBody);
  EXPECT_LT(elapsed, milliseconds(5000));
  std::printf("pauses between attempts: %s\n", gaps.c_str());
}

TEST_F(H2ClientTest, RefusedUntilTheDeadlineEndsOnTime) {
  H2Script script;
  script.refuse_first = 1000;
  H2TestServer server(script, credential());
  Client client(Direct());
  const auto start = steady_clock::now();
  auto response = Post(client, server.URL() + "/w");
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(), "Post \"" + server.URL() +
                                         "/w\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                                         "headers)");
  EXPECT_GE(elapsed, milliseconds(4500));
  EXPECT_LE(elapsed, milliseconds(5500));
  // Growing pauses, not a storm of attempts.
  EXPECT_LT(server.Requests().size(), 20u);
}

TEST_F(H2ClientTest, AZeroWindowIsWaitedForWithoutSpinning) {
  H2Script script;
  script.zero_window = true;
  H2TestServer server(script, credential());
  Client client(Direct());
  // The first body still goes in the protocol's default window; the second
  // finds the server's window of 0 and can never go.
  ASSERT_TRUE(Post(client, server.URL() + "/w"));
  const auto cpu_before = ProcessCPU();
  const auto start = steady_clock::now();
  auto stuck = Post(client, server.URL() + "/w");
  const auto elapsed = steady_clock::now() - start;
  const auto cpu = ProcessCPU() - cpu_before;
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().Text().find("context deadline exceeded"), std::string::npos) << stuck.error().Text();
  EXPECT_GE(elapsed, milliseconds(4500));
  EXPECT_LE(elapsed, milliseconds(5500));
  EXPECT_LT(cpu, milliseconds(200)) << "CPU over the 5-second wait";
  std::printf("CPU over the zero-window exchange: %lld us\n", static_cast<long long>(cpu.count()));
}

TEST_F(H2ClientTest, DataOnACancelledStreamIsNotReadOn) {
  H2Script script;
  script.body = std::string(1000, 'x');  // every answer has a body, which the client cancels
  script.flood_after_cancel = true;
  H2TestServer server(script, credential());
  Client client(Direct());
  // A connection whose server keeps sending on a cancelled stream is ended
  // once past a small allowance; a send caught on it when that happens
  // fails with that reason, and the next goes on a new connection.
  int answered = 0;
  int failed = 0;
  while (answered < 3 && failed <= 3) {
    auto response = Post(client, server.URL() + "/w");
    if (response) {
      EXPECT_EQ(response->status, 201);
      ++answered;
    } else {
      EXPECT_NE(response.error().Text().find("not asked for"), std::string::npos) << response.error().Text();
      ++failed;
    }
  }
  EXPECT_EQ(answered, 3) << failed << " failed";
  // Nothing is read on past the allowance: the flood gets no further than
  // the socket buffers of each connection.
  EXPECT_LT(server.FloodBytes(), static_cast<std::size_t>(server.Connections()) * 16 * 1024 * 1024)
      << server.FloodBytes();
  std::printf("flood bytes the sockets took: %zu over %d connections, %d sends failed\n", server.FloodBytes(),
              server.Connections(), failed);
}

}  // namespace
}  // namespace http
