// How deep the client opens ahead when the network is slow: through a relay
// that holds each byte 10 ms each way (long beside what the processes spend,
// sanitizers and a loaded machine included), a new https connection (TCP,
// then a resumed TLS handshake) costs about twice an exchange, so one
// connection opened ahead cannot hide it; the client keeps more in flight, never more
// than three, and still sends one request per connection. So it does when the
// server sends one ticket per handshake, however many connections are in
// flight: each connection then brings back only the ticket it used.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "bench/relay/latency_relay.h"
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
using ahead_testing::Settle;
using exchange_testing::Direct;
using exchange_testing::Post;

class Relayed {
 public:
  explicit Relayed(std::uint16_t target) {
    const auto loopback = asio::ip::address_v4::loopback();
    bench::RelayOptions options;
    options.delay = std::chrono::microseconds(10000);
    auto relay = bench::LatencyRelay::Listen(io_, {loopback, 0}, {loopback, target}, options);
    if (relay) relay_ = std::move(*relay);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relayed() {
    if (relay_) relay_->Close();
    io_.stop();
    thread_.join();
  }
  bool ok() const { return relay_ != nullptr; }
  std::uint16_t port() const { return relay_->port(); }

 private:
  asio::io_context io_;
  std::unique_ptr<bench::LatencyRelay> relay_;
  std::thread thread_;
};

using AheadDepthTest = exchange_testing::TrustsTheTestCA;

TEST_F(AheadDepthTest, ThroughASlowLinkMoreThanOneAheadAndOneRequestEach) {
  struct Run {
    int limit;
    int sends;
    bool one_ticket;  // per handshake; else OpenSSL's default
  };
  for (const Run run : {Run{3, 25, false}, Run{3, 25, true}, Run{1, 10, false}}) {
    SCOPED_TRACE("ahead limit " + std::to_string(run.limit) + (run.one_ticket ? ", one ticket per handshake" : ""));
    http_testing::TestServer server([](const http_testing::ReceivedRequest&) { return Created(); }, credential());
    if (run.one_ticket) server.OneTicketPerHandshake();
    Relayed relay(server.port());
    ASSERT_TRUE(relay.ok());
    ClientOptions options = Direct();
    options.ahead_limit = run.limit;
    Client client(options);
    const std::string url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/w";
    for (int i = 0; i < run.sends; ++i) {
      auto response = Post(client, url);
      ASSERT_TRUE(response) << "send " << i + 1 << ": " << response.error().Text();
    }
    Settle();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(run.sends));
    std::set<int> connections;
    for (const auto& request : requests) connections.insert(request.connection);
    EXPECT_EQ(connections.size(), requests.size()) << "a connection carried more than one request";
    // What is left open once the sends are over: the connections in flight
    // for a next send, as deep as the client had gone.
    const int depth = server.Connections() - run.sends;
    std::printf("ahead limit %d%s: %d connections for %d sends, %d left ahead, %d of %d handshakes resumed\n",
                run.limit, run.one_ticket ? " (one ticket per handshake)" : "", server.Connections(), run.sends, depth,
                server.ResumedHandshakes(), server.Handshakes());
    if (run.limit == 1) {
      EXPECT_EQ(depth, 1);
    } else {
      EXPECT_GE(depth, 2) << "one ahead cannot hide this handshake";
      EXPECT_LE(depth, run.limit);
    }
    EXPECT_EQ(server.OpenConnections(), depth);
    // Every connection but the first resumes, however many are in flight.
    EXPECT_EQ(server.ResumedHandshakes(), server.Handshakes() - 1);
  }
}

}  // namespace
}  // namespace http
