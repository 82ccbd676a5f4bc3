// The scripted HTTP/2 servers over real sockets, plain and TLS with ALPN,
// driven by the HTTP/2 client session through a small blocking loop here
// (the client's own transport has its own tests).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "internal/http/h2_session.h"
#include "tests/support/http/h2_test_server.h"
#include "tests/support/tls/test_pki.h"

namespace {

using http::h2::Event;
using http::h2::Session;
using http::h2::StreamId;
using http_testing::H2Request;
using http_testing::H2Script;
using http_testing::H2TestServer;
using Kind = Event::Kind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const http::h2::HeaderView kJSON[] = {{"content-type", "application/json"}};
const std::string kBody = R"({"cityName":"Lisboa","temperature":18.5})";
// An answer whose body the stream's window cannot take whole: it ends only
// when the client cancels it.
const std::string kPastTheWindow(http::h2::SessionOptions{}.stream_window + 1, 'b');

// One client connection: a socket, TLS when asked, and a session over it.
class Link {
 public:
  Link(std::uint16_t port, bool tls, const char* alpn = "\x02h2") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected_ && tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_load_verify_locations(ctx_, tls_testing::TestPki::Shared().ca_file().c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(alpn), std::strlen(alpn));
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      SSL_set1_host(ssl_, "127.0.0.1");
      connected_ = SSL_connect(ssl_) == 1;
    }
    session_ = std::move(*Session::New());
  }
  ~Link() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  bool connected() const { return connected_; }
  Session& session() { return *session_; }
  std::vector<Event>& events() { return events_; }

  StreamId Post(std::string_view body = kBody) {
    auto id = session_->Submit({"POST", ssl_ ? "https" : "http", "127.0.0.1", "/v1/weather-logs", kJSON, body});
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }

  // Writes and reads until `done` holds, the connection ends or `limit` passes.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::string out;
      session_->TakeOutput(out);
      if (!Write(out)) return false;
      session_->TakeEvents(events_);
      if (done()) return true;
      if (!session_->WantsRead()) return false;
      const bool pending = ssl_ != nullptr && SSL_pending(ssl_) > 0;
      pollfd p{fd_, POLLIN, 0};
      if (!pending && ::poll(&p, 1, 20) <= 0) continue;
      char buffer[16384];
      const long n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      session_->Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return false;
  }

  // The first event of `kind` for `stream`, or null.
  const Event* Find(Kind kind, StreamId stream) const {
    for (const Event& e : events_) {
      if (e.kind == kind && (e.stream == stream || kind == Kind::kGoAway || kind == Kind::kConnectionError)) return &e;
    }
    return nullptr;
  }
  std::function<bool()> Closed(StreamId stream) {
    return [this, stream] { return Find(Kind::kStreamClosed, stream) != nullptr; };
  }
  std::function<bool()> Head(StreamId stream) {
    return [this, stream] { return Find(Kind::kResponse, stream) != nullptr || Find(Kind::kStreamClosed, stream); };
  }

 private:
  bool Write(std::string_view out) {
    while (!out.empty()) {
      const long n = ssl_ ? SSL_write(ssl_, out.data(), static_cast<int>(out.size()))
                          : ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::unique_ptr<Session> session_;
  std::vector<Event> events_;
};

http_testing::TLSCredential Credential() {
  const auto& pki = tls_testing::TestPki::Shared();
  return {pki.server().cert_file, pki.server().key_file};
}

std::unique_ptr<H2TestServer> Serve(H2Script script, bool tls) {
  return tls ? std::make_unique<H2TestServer>(std::move(script), Credential())
             : std::make_unique<H2TestServer>(std::move(script));
}

class H2Servers : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(PlainAndTLS, H2Servers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(H2Servers, AnswersOnOneConnectionAndSeesEachCancel) {
  auto server = Serve(H2Script{.status = 201, .body = kPastTheWindow}, GetParam());
  EXPECT_TRUE(server->URL().starts_with(GetParam() ? "https://127.0.0.1:" : "http://127.0.0.1:"));
  Link link(server->port(), GetParam());
  ASSERT_TRUE(link.connected());
  for (int i = 0; i < 3; ++i) {
    const StreamId id = link.Post();
    ASSERT_TRUE(link.RunUntil(link.Head(id)));
    const Event* head = link.Find(Kind::kResponse, id);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->status, 201);
    EXPECT_FALSE(head->ended);
    link.session().Cancel(id);
    ASSERT_TRUE(link.RunUntil(link.Closed(id)));
  }
  ASSERT_TRUE(link.RunUntil([&] { return server->Resets().size() == 3; }));
  EXPECT_EQ(server->Connections(), 1);
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const H2Request& r : requests) {
    EXPECT_EQ(r.body, kBody);
    EXPECT_EQ(r.path, "/v1/weather-logs");
    EXPECT_EQ(r.fate, H2Request::Fate::kAnswered);
  }
  for (const auto& reset : server->Resets()) EXPECT_EQ(reset.code, 0x8u);  // CANCEL
}

TEST_P(H2Servers, GoAwayLeavesTheNextRequestUnprocessedForANewConnection) {
  auto server = Serve(H2Script{.status = 204, .goaway_after = 2}, GetParam());
  Link first(server->port(), GetParam());
  for (int i = 0; i < 2; ++i) {
    const StreamId id = first.Post();
    ASSERT_TRUE(first.RunUntil(first.Closed(id)));
    ASSERT_NE(first.Find(Kind::kResponse, id), nullptr);
  }
  const StreamId third = first.Post();
  ASSERT_TRUE(first.RunUntil(first.Closed(third)));
  const Event* goaway = first.Find(Kind::kGoAway, 0);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->last_stream_id, 3);
  EXPECT_EQ(first.Find(Kind::kStreamClosed, third)->code, http::h2::ErrorCode::kRefusedStream);
  EXPECT_FALSE(first.session().CanTakeStream());

  Link second(server->port(), GetParam());
  const StreamId again = second.Post();
  ASSERT_TRUE(second.RunUntil(second.Closed(again)));
  EXPECT_EQ(second.Find(Kind::kResponse, again)->status, 204);
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].fate, H2Request::Fate::kAboveGoAway);
  EXPECT_EQ(requests[3].connection, 2);
  EXPECT_EQ(requests[3].fate, H2Request::Fate::kAnswered);
}

TEST_P(H2Servers, RefusedStreamsKeepTheirArrivalTimes) {
  auto server = Serve(H2Script{.refuse_first = 3}, GetParam());
  Link link(server->port(), GetParam());
  const std::chrono::milliseconds pauses[] = {30ms, 60ms, 120ms};
  StreamId id = link.Post();
  for (auto pause : pauses) {
    ASSERT_TRUE(link.RunUntil(link.Closed(id)));
    ASSERT_EQ(link.Find(Kind::kStreamClosed, id)->code, http::h2::ErrorCode::kRefusedStream);
    std::this_thread::sleep_for(pause);
    id = link.Post();
  }
  ASSERT_TRUE(link.RunUntil(link.Closed(id)));
  EXPECT_EQ(link.Find(Kind::kResponse, id)->status, 201);
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].fate, H2Request::Fate::kRefused);
    EXPECT_GE(requests[i + 1].arrived - requests[i].arrived, pauses[i]);
  }
  EXPECT_EQ(requests[3].fate, H2Request::Fate::kAnswered);
}

TEST_P(H2Servers, AZeroWindowHoldsTheBodyOnAKeptConnection) {
  auto server = Serve(H2Script{.zero_window = true}, GetParam());
  Link link(server->port(), GetParam());
  const StreamId first = link.Post();  // in the default window of a new connection
  ASSERT_TRUE(link.RunUntil(link.Closed(first)));
  const StreamId second = link.Post();
  EXPECT_FALSE(link.RunUntil(link.Closed(second), 300ms));
  EXPECT_TRUE(link.session().BodyBlocked(second));
  EXPECT_FALSE(link.session().WantsWrite());
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].complete);
}

TEST_P(H2Servers, AFloodAfterACancelIsCutOffByTheClient) {
  auto server = Serve(H2Script{.body = kPastTheWindow, .flood_after_cancel = true}, GetParam());
  Link link(server->port(), GetParam());
  const StreamId id = link.Post();
  ASSERT_TRUE(link.RunUntil(link.Head(id)));
  link.session().Cancel(id);
  link.RunUntil([] { return false; }, 3000ms);
  ASSERT_NE(link.Find(Kind::kConnectionError, 0), nullptr);
  EXPECT_FALSE(link.session().WantsRead());
  EXPECT_LE(link.session().UnwantedDataBytes(), 64u * 1024 + 16384);
  // What the server got out is the allowance plus what the sockets buffer.
  RecordProperty("flood_bytes_written", std::to_string(server->FloodBytes()));
  EXPECT_GT(server->FloodBytes(), 0u);
  EXPECT_LT(server->FloodBytes(), 32u << 20);
}

TEST(H2TLSServer, RefusesAClientThatDoesNotOfferH2) {
  H2TestServer server(H2Script{}, Credential());
  Link link(server.port(), true, "\x08http/1.1");
  EXPECT_FALSE(link.connected());
  Link good(server.port(), true);
  EXPECT_TRUE(good.connected());
  EXPECT_EQ(server.FailedConnections(), 1);
}

}  // namespace
