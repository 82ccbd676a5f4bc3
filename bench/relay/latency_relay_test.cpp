#include "bench/relay/latency_relay.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace bench {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const asio::ip::address kLoopback = asio::ip::address_v4::loopback();

// A relay on its own I/O thread in front of `target_port`.
class RunningRelay {
 public:
  RunningRelay(std::uint16_t target_port, RelayOptions options) {
    auto relay = LatencyRelay::Listen(io_, {kLoopback, 0}, {kLoopback, target_port}, options);
    if (!relay) throw std::system_error(relay.error());
    relay_ = std::move(*relay);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningRelay() {
    relay_->Close();
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return relay_->port(); }

 private:
  asio::io_context io_;
  std::unique_ptr<LatencyRelay> relay_;
  std::thread thread_;
};

// Reads until the peer ends its side; a reset counts as an end too.
std::string ReadToEnd(tcp::socket& socket) {
  std::string all;
  std::error_code error;
  asio::read(socket, asio::dynamic_buffer(all), error);
  return all;
}

std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return text;
}

tcp::socket Connect(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect({kLoopback, port});
  socket.set_option(tcp::no_delay(true));
  return socket;
}

TEST(LatencyRelayTest, CarriesBothWaysUnchangedAndPassesOnEachEnd) {
  // More than the relay holds before it stops reading, so the back-pressure
  // path runs as well; the server answers only once the client's side ended,
  // and its answer must still get through.
  const std::string upload = Pattern(6 * 1024 * 1024 + 17);
  asio::io_context io;
  tcp::acceptor server(io, {kLoopback, 0});
  std::string received;
  std::thread upstream([&] {
    tcp::socket peer = server.accept();
    received = ReadToEnd(peer);
    asio::write(peer, asio::buffer(received));
    peer.shutdown(tcp::socket::shutdown_send);
  });
  RunningRelay relay(server.local_endpoint().port(), {.delay = std::chrono::microseconds(200)});

  tcp::socket client = Connect(io, relay.port());
  asio::write(client, asio::buffer(upload));
  client.shutdown(tcp::socket::shutdown_send);
  const std::string echoed = ReadToEnd(client);
  upstream.join();

  EXPECT_TRUE(received == upload) << "upstream got " << received.size() << " of " << upload.size() << " bytes";
  EXPECT_TRUE(echoed == upload) << "client got " << echoed.size() << " of " << upload.size() << " bytes";
}

TEST(LatencyRelayTest, HoldsEachWayAndTheFirstBytesOneRoundTripMore) {
  constexpr auto kDelay = std::chrono::milliseconds(40);
  struct Case {
    bool delay_handshake;
    std::chrono::milliseconds first_arrival;   // least time from connect to the server's first byte
    std::chrono::milliseconds first_exchange;  // least time from connect to the answer
  };
  const Case cases[] = {
      {true, 3 * kDelay, 4 * kDelay},
      {false, kDelay, 2 * kDelay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_handshake ? "handshake held" : "handshake not held");
    asio::io_context io;
    tcp::acceptor server(io, {kLoopback, 0});
    Clock::time_point first_byte_at;
    std::thread upstream([&] {
      tcp::socket peer = server.accept();
      peer.set_option(tcp::no_delay(true));
      char byte = 0;
      for (int exchange = 0; exchange < 2; ++exchange) {
        asio::read(peer, asio::buffer(&byte, 1));
        if (exchange == 0) first_byte_at = Clock::now();
        asio::write(peer, asio::buffer(&byte, 1));
      }
    });
    RunningRelay relay(server.local_endpoint().port(), {.delay = kDelay, .delay_handshake = c.delay_handshake});

    char byte = 'x';
    const Clock::time_point began = Clock::now();
    tcp::socket client = Connect(io, relay.port());
    asio::write(client, asio::buffer(&byte, 1));
    asio::read(client, asio::buffer(&byte, 1));
    const Clock::time_point first_answer = Clock::now();
    asio::write(client, asio::buffer(&byte, 1));
    asio::read(client, asio::buffer(&byte, 1));
    const Clock::time_point second_answer = Clock::now();
    upstream.join();

    EXPECT_GE(first_byte_at - began, c.first_arrival);
    EXPECT_GE(first_answer - began, c.first_exchange);
    // Later exchanges on the connection pay the way there and back only.
    EXPECT_GE(second_answer - first_answer, 2 * kDelay);
  }
}

TEST(LatencyRelayTest, ClosesTheClientWhenTheServerRefuses) {
  asio::io_context io;
  // Bound and never listening: a connect there is refused.
  tcp::socket refusing(io);
  refusing.open(tcp::v4());
  refusing.bind({kLoopback, 0});
  RunningRelay relay(refusing.local_endpoint().port(), {});
  tcp::socket client = Connect(io, relay.port());
  EXPECT_EQ(ReadToEnd(client), "");
}

}  // namespace
}  // namespace bench
