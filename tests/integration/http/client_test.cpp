// The client against scripted local servers: the bytes on the wire, the
// statuses, redirects, the one deadline and connection reuse.
#include "internal/base/version.h"
#include "internal/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "tests/integration/http/exchange.h"
#include "tests/support/http/test_server.h"

namespace http {
namespace {

using http_testing::ReceivedRequest;
using http_testing::Redirect;
using http_testing::Reply;
using http_testing::Status;
using http_testing::TestServer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using exchange_testing::Direct;
using exchange_testing::kBody;
using exchange_testing::Post;

TEST(ClientWireTest, HTTP11RequestBytes) {
  TestServer server([](const ReceivedRequest&) { return Status(204); });
  Client client(Direct());
  ASSERT_TRUE(Post(client, server.URL() + "/api/weather?src=q#frag"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(requests[0].raw,
            "POST /api/weather?src=q HTTP/1.1\r\n"
            "Host: " + host + "\r\n"
            "User-Agent: weather-worker/" WORKER_VERSION "\r\n"
            "Content-Type: application/json\r\n"
            "Accept-Encoding: gzip\r\n"
            "Content-Length: " + std::to_string(sizeof kBody - 1) + "\r\n"
            "\r\n" + kBody);
}

TEST(ClientWireTest, TargetHostAndCredentialsFromTheURL) {
  TestServer server([](const ReceivedRequest&) { return Status(200); });
  Client client(Direct());
  const std::string port = std::to_string(server.port());
  // A blank in the path is escaped; escapes written in the URL stay; an
  // empty port is dropped from Host; user information becomes Basic.
  ASSERT_TRUE(Post(client, "http://worker:s%3Acret@127.0.0.1:" + port + "/a b/%7e//c"));
  ASSERT_TRUE(Post(client, "http://127.0.0.1:" + port));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/a%20b/%7e//c");
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic d29ya2VyOnM6Y3JldA==");
  EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1:" + port);
  EXPECT_EQ(requests[1].target, "/");
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));
}

TEST(ClientWireTest, NonASCIIHostTravelsInItsASCIIForm) {
  TestServer server([](const ReceivedRequest&) { return Status(204); });
  Client client(Direct());
  const std::string port = std::to_string(server.port());
  client.SetResolveOverridesForTesting({"xn--previso-2wa.test:" + port + ":127.0.0.1"});
  auto response = Post(client, "http://previsão.test:" + port + "/w");
  ASSERT_TRUE(response) << response.error().Text();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), "xn--previso-2wa.test:" + port);
}

TEST(ClientWireTest, OneClientGoesToEachHostInTurnByItsOwnName) {
  TestServer first([](const ReceivedRequest&) { return Status(204); });
  TestServer second([](const ReceivedRequest&) { return Status(204); });
  Client client(Direct());
  const std::string port1 = std::to_string(first.port());
  const std::string port2 = std::to_string(second.port());
  // Only these names lead anywhere: a send that went by the name of the one
  // before fails its lookup.
  client.SetResolveOverridesForTesting(
      {"xn--previso-2wa.test:" + port1 + ":127.0.0.1", "outra.test:" + port2 + ":127.0.0.1"});
  const std::string urls[] = {"http://previsão.test:" + port1 + "/a", "http://Outra.TEST:" + port2 + "/b",
                              "http://outra.test:" + port2 + "/c", "http://previsão.test:" + port1 + "/d"};
  for (const auto& url : urls) {
    auto response = Post(client, url);
    ASSERT_TRUE(response) << url << ": " << response.error().Text();
  }
  const auto a = first.Requests();
  const auto b = second.Requests();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0].target, "/a");
  EXPECT_EQ(a[1].target, "/d");
  EXPECT_EQ(b[0].target, "/b");
  EXPECT_EQ(b[1].target, "/c");
  EXPECT_EQ(a[1].Header("Host"), "xn--previso-2wa.test:" + port1);
  EXPECT_EQ(b[0].Header("Host"), "Outra.TEST:" + port2);
}

TEST(ClientStatusTest, AnyStatusIsAResponse) {
  for (const int status : {200, 201, 204, 299, 300, 304, 404, 500, 302}) {
    TestServer server([status](const ReceivedRequest&) { return Status(status, {}, status == 204 ? "" : "body"); });
    Client client(Direct());
    auto response = Post(client, server.URL() + "/w");
    ASSERT_TRUE(response) << status << ": " << response.error().Text();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(server.Requests().size(), 1u) << status;
  }
}

TEST(ClientStatusTest, InterimAnswersAreReadPastExcept101) {
  TestServer server([](const ReceivedRequest& request) {
    if (request.target == "/early") {
      return http_testing::Raw(
          "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    }
    return http_testing::EndlessBody("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n");
  });
  Client client(Direct());
  auto early = Post(client, server.URL() + "/early");
  ASSERT_TRUE(early) << early.error().Text();
  EXPECT_EQ(early->status, 201);
  auto switching = Post(client, server.URL() + "/switch");
  ASSERT_TRUE(switching) << switching.error().Text();
  EXPECT_EQ(switching->status, 101);
}

TEST(ClientRedirectTest, SeeOtherFamilyBecomesGETWithoutBody) {
  for (const int status : {301, 302, 303}) {
    TestServer server([status](const ReceivedRequest& request) {
      return request.target == "/first" ? Redirect(status, "/second") : Status(200);
    });
    Client client(Direct());
    auto response = Post(client, server.URL() + "/first");
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/second");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].HasHeader("Content-Length"));
    EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].Header("Referer"), server.URL() + "/first");
  }
}

TEST(ClientRedirectTest, TemporaryAndPermanentKeepPOSTAndBody) {
  for (const int status : {307, 308}) {
    TestServer server([status](const ReceivedRequest& request) {
      return request.target == "/first" ? Redirect(status, "/second") : Status(201);
    });
    Client client(Direct());
    auto response = Post(client, server.URL() + "/first");
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 201);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, kBody);
    EXPECT_EQ(requests[1].Header("Content-Length"), std::to_string(sizeof kBody - 1));
  }
}

TEST(ClientRedirectTest, ChainsAcrossServersWithRefererAndCredentialsRules) {
  TestServer last([](const ReceivedRequest&) { return Status(204); });
  TestServer first([&](const ReceivedRequest& request) {
    if (request.target == "/a") return Redirect(303, "b#frag");
    if (request.target == "/b") return Redirect(307, "http://u:pw@127.0.0.1:" + std::to_string(last.port()) + "/c");
    return Status(500);
  });
  Client client(Direct());
  auto response = Post(client, "http://me:secret@127.0.0.1:" + std::to_string(first.port()) + "/a");
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 204);
  const auto a = first.Requests();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Header("Authorization"), "Basic bWU6c2VjcmV0");
  // The second request's URL carries the credentials too (it inherits them).
  EXPECT_EQ(a[1].target, "/b");
  EXPECT_EQ(a[1].Header("Referer"), first.URL() + "/a");
  const auto c = last.Requests();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].method, "GET");
  EXPECT_EQ(c[0].Header("Authorization"), "Basic dTpwdw==");
  // No user information in a Referer; the fragment of the URL stays.
  EXPECT_EQ(c[0].Header("Referer"), first.URL() + "/b#frag");
}

TEST(ClientRedirectTest, RefererIsThePreviousURLWithoutUserInformation) {
  TestServer server([](const ReceivedRequest& request) {
    return request.target == "/next" ? Status(204) : Redirect(307, "/next");
  });
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string referer;
  };
  const Case cases[] = {
      {"http://me:secret@" + origin + "/a#frag", "http://" + origin + "/a#frag"},
      {"http://me@" + origin + "/a?x=1#f g", "http://" + origin + "/a?x=1#f%20g"},
      {"http://me:p%40ss@" + origin + "/a b/%7e", "http://" + origin + "/a%20b/%7e"},
      {"http://" + origin, "http://" + origin},
  };
  Client client(Direct());
  for (const auto& c : cases) {
    auto response = Post(client, c.url);
    ASSERT_TRUE(response) << c.url << ": " << response.error().Text();
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/next");
    EXPECT_EQ(requests.back().Header("Referer"), c.referer) << c.url;
  }
  EXPECT_EQ(server.Requests().size(), 2 * std::size(cases));
}

TEST(ClientRedirectTest, CredentialsStayWithTheURLThatCarriesThem) {
  TestServer other([](const ReceivedRequest&) { return Status(200); });
  TestServer first([&](const ReceivedRequest&) { return Redirect(308, other.URL() + "/plain"); });
  Client client(Direct());
  auto response = Post(client, "http://me:secret@127.0.0.1:" + std::to_string(first.port()) + "/a");
  ASSERT_TRUE(response) << response.error().Text();
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
  EXPECT_EQ(other.Requests()[0].Header("Referer"), first.URL() + "/a");
}

TEST(ClientRedirectTest, OtherwiseTheRedirectIsTheAnswer) {
  TestServer server([](const ReceivedRequest& request) {
    if (request.target == "/none") return Status(302);
    if (request.target == "/empty") return Redirect(302, "");
    return Redirect(300, "/elsewhere");
  });
  Client client(Direct());
  for (const char* path : {"/none", "/empty", "/multiple"}) {
    auto response = Post(client, server.URL() + path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, std::string(path) == "/multiple" ? 300 : 302) << path;
  }
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(ClientRedirectTest, StopsAfterTenRequests) {
  std::atomic<int> n{0};
  TestServer server([&](const ReceivedRequest&) { return Redirect(302, "/r" + std::to_string(++n)); });
  Client client(Direct());
  auto response = Post(client, server.URL() + "/start");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(), "Post \"/r10\": stopped after 10 redirects");
  EXPECT_EQ(server.Requests().size(), 10u);
}

TEST(ClientRedirectTest, UnreadableLocation) {
  TestServer server([](const ReceivedRequest&) { return Redirect(301, "http://bad host/"); });
  Client client(Direct());
  auto response = Post(client, server.URL() + "/x");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(),
            "Post \"" + server.URL() + "/x\": failed to parse Location header \"http://bad host/\": "
            "parse \"http://bad host/\": invalid character \" \" in host name");
}

TEST(ClientErrorTest, URLsTheExchangeCannotServe) {
  Client client(Direct());
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"/api/weather", "Post \"/api/weather\": unsupported protocol scheme \"\""},
      {"localhost:8080/api/weather", "Post \"localhost:8080/api/weather\": unsupported protocol scheme \"localhost\""},
      {"ftp://api.local/x", "Post \"ftp://api.local/x\": unsupported protocol scheme \"ftp\""},
      {"http:/api/weather", "Post \"http:/api/weather\": http: no Host in request URL"},
      {"https:///api/weather", "Post \"https:///api/weather\": http: no Host in request URL"},
  };
  for (const auto& c : cases) {
    auto response = Post(client, c.url);
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error().Text(), c.error);
  }
}

TEST(ClientErrorTest, NetworkFailureShowsMaskedURL) {
  TestServer server([](const ReceivedRequest&) { return Status(200); });
  const std::string port = std::to_string(server.port());
  std::string closed_port;
  {
    TestServer gone([](const ReceivedRequest&) { return Status(200); });
    closed_port = std::to_string(gone.port());
  }
  Client client(Direct());
  auto response = Post(client, "http://user:hunter2@127.0.0.1:" + closed_port + "/w");
  ASSERT_FALSE(response);
  const std::string text = response.error().Text();
  EXPECT_TRUE(text.starts_with("Post \"http://user:***@127.0.0.1:" + closed_port + "/w\": ")) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("onnect"), std::string::npos) << text;
}

// Passwords written without escapes, which the grammar reads as a port, a
// host, a path or a redirect's Location: whatever the exchange says, the
// password does not show.
TEST(ClientErrorTest, NoFormOfThePasswordShows) {
  std::string closed;
  {
    TestServer gone([](const ReceivedRequest&) { return Status(200); });
    closed = std::to_string(gone.port());
  }
  std::atomic<int> hops{0};
  std::atomic<int> port{0};
  TestServer server([&](const ReceivedRequest& request) {
    if (request.target == "/bad-location") return Redirect(302, "http://u:se/cr3t@127.0.0.1:1/x");
    if (request.target == "/misread-location") return Redirect(307, "http://u:" + closed + "/cr3t@127.0.0.1:1/x");
    return Redirect(302, "http://u:cr3t@127.0.0.1:" + std::to_string(port) + "/loop" + std::to_string(++hops));
  });
  port = server.port();
  const std::string at_server = "@127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string error;  // "..." at its end: the rest is the network's own text
  };
  const Case cases[] = {
      // Host "apiuser", port the password's digits.
      {"http://apiuser:" + closed + "/cr3t" + at_server + "/api", "Post \"http://apiuser:***" + at_server + "/api\": ..."},
      // Host "ss", port `closed`, after the password's first "@".
      {"http://apiuser:p@ss:" + closed + "/cr3t" + at_server + "/api",
       "Post \"http://apiuser:***" + at_server + "/api\": ..."},
      {"http://apiuser:pw" + at_server + "/bad-location",
       "Post \"http://apiuser:***" + at_server +
           "/bad-location\": failed to parse Location header \"http://u:***@127.0.0.1:1/x\": parse "
           "\"http://u:***@127.0.0.1:1/x\": invalid port \"***\" after host"},
      {"http://apiuser:pw" + at_server + "/misread-location", "Post \"http://u:***@127.0.0.1:1/x\": ..."},
      {"http://apiuser:pw" + at_server + "/loop", "Post \"http://u:***" + at_server + "/loop10\": stopped after 10 redirects"},
  };
  Client client(Direct());
  client.SetResolveOverridesForTesting(
      {"apiuser:" + closed + ":127.0.0.1", "ss:" + closed + ":127.0.0.1", "u:" + closed + ":127.0.0.1"});
  for (const auto& c : cases) {
    auto response = Post(client, c.url);
    ASSERT_FALSE(response) << c.url << ": " << response->status;
    const std::string text = response.error().Text();
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(text.find("cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find(closed), std::string::npos) << text;
  }
}

TEST(ClientErrorTest, AHeadTooLargeIsSaidSo) {
  const std::string many = [] {
    std::string head;
    for (int i = 0; i < 20000; ++i) head += "X-" + std::to_string(i) + ": 0123456789012345678901234567890123456789\r\n";
    return head;
  }();
  struct Case {
    std::string path;
    std::string head;  // what follows the status line's first words
    int status;        // 0: refused
  };
  const Case cases[] = {
      {"/one-huge-header", "200 OK\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n", 0},
      {"/many-headers", "200 OK\r\n" + many, 0},
      {"/huge-status-line", "200 " + std::string(1 << 20, 'a') + "\r\n", 0},
      // What real servers send, a big cookie say, is taken.
      {"/big-header", "201 Created\r\nSet-Cookie: c=" + std::string(8 << 10, 'a') + "\r\n", 201},
  };
  TestServer server([&](const ReceivedRequest& request) {
    for (const auto& c : cases) {
      if (request.target == c.path) return http_testing::Raw("HTTP/1.1 " + c.head + "Content-Length: 0\r\n\r\n");
    }
    return Status(500);
  });
  Client client(Direct());
  for (const auto& c : cases) {
    auto response = Post(client, server.URL() + c.path);
    if (c.status == 0) {
      ASSERT_FALSE(response) << c.path << ": " << response->status;
      EXPECT_EQ(response.error().Text(), "Post \"" + server.URL() + c.path + "\": server response headers too large");
    } else {
      ASSERT_TRUE(response) << c.path << ": " << response.error().Text();
      EXPECT_EQ(response->status, c.status);
    }
  }
  // The client goes on: the next post is answered.
  auto next = Post(client, server.URL() + "/after");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->status, 500);
}

// A redirect whose body stops coming: the exchange ends at the deadline, and
// its error names a URL that was requested, saying what it waited for. (A
// client that reads a redirect's small body, to keep its connection, waits
// for that; one that does not goes on to the Location, which never answers.)
TEST(ClientDeadlineTest, ARedirectWhoseBodyStallsNamesWhatWasRequested) {
  TestServer server([](const ReceivedRequest& request) {
    if (request.target == "/next") return http_testing::Silent();
    return http_testing::Raw("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 64\r\n\r\npartial");
  });
  Client client(Direct());
  const auto start = steady_clock::now();
  auto response = Post(client, server.URL() + "/stall");
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(response) << response->status;
  std::set<std::string> targets;
  for (const auto& request : server.Requests()) targets.insert(request.target);
  const std::string expected =
      targets.contains("/next")
          ? "Post \"" + server.URL() + "/next\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"
          : "Post \"" + server.URL() +
                "/stall\": context deadline exceeded (Client.Timeout exceeded while reading a redirect's body)";
  EXPECT_EQ(response.error().Text(), expected);
  EXPECT_TRUE(targets.contains("/stall"));
  EXPECT_GE(elapsed, milliseconds(4500));
  EXPECT_LE(elapsed, milliseconds(5500));
}

TEST(ClientDeadlineTest, SilentServerFailsAfterFiveSeconds) {
  TestServer server([](const ReceivedRequest&) { return http_testing::Silent(); });
  Client client(Direct());
  const auto start = steady_clock::now();
  auto response = Post(client, "http://u:pw@127.0.0.1:" + std::to_string(server.port()) + "/w");
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(),
            "Post \"http://u:***@127.0.0.1:" + std::to_string(server.port()) +
                "/w\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_GE(elapsed, milliseconds(4500));
  EXPECT_LE(elapsed, milliseconds(5500));
}

TEST(ClientDeadlineTest, OneDeadlineForTheWholeRedirectChain) {
  TestServer server([](const ReceivedRequest& request) {
    Reply reply = Redirect(302, request.target + "x");
    reply.delay = milliseconds(2000);
    return reply;
  });
  Client client(Direct());
  const auto start = steady_clock::now();
  auto response = Post(client, server.URL() + "/r");
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(response);
  // Cut during the third request, a GET by now; the first request's method names the error.
  EXPECT_EQ(
      response.error().Text(),
      "Post \"" + server.URL() + "/rxx\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_GE(elapsed, milliseconds(4500));
  EXPECT_LE(elapsed, milliseconds(5500));
}

TEST(ClientDeadlineTest, BodyOfUnknownLengthDoesNotDelayTheResult) {
  const Reply replies[] = {
      http_testing::EndlessBody("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"),
      http_testing::EndlessBody("HTTP/1.0 200 OK\r\n\r\n"),
      // Chunked, whatever the Content-Length says; one chunk, then nothing.
      http_testing::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n5\r\nhello\r\n"),
  };
  for (const Reply& reply : replies) {
    TestServer server([&](const ReceivedRequest&) { return reply; });
    Client client(Direct());
    const auto start = steady_clock::now();
    auto response = Post(client, server.URL() + "/w");
    ASSERT_TRUE(response) << reply.bytes << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000)) << reply.bytes;
  }
}

TEST(ClientPoolTest, BodylessAnswersKeepTheConnection) {
  TestServer server([](const ReceivedRequest& request) {
    if (request.target == "/nocontent") return Status(204);
    if (request.target == "/notmodified") return Status(304);
    return Status(200);  // Content-Length: 0
  });
  Client client(Direct());
  for (const char* path : {"/nocontent", "/empty", "/notmodified", "/nocontent", "/empty"}) {
    ASSERT_TRUE(Post(client, server.URL() + path)) << path;
  }
  EXPECT_EQ(server.Requests().size(), 5u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(ClientPoolTest, AnswersWithABodyCloseTheConnection) {
  TestServer server([](const ReceivedRequest&) { return Status(201, {}, R"({"id":1})"); });
  Client client(Direct());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Post(client, server.URL() + "/w"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Each on a connection of its own (the client may have opened a fourth
  // ahead, for a next send).
  std::set<int> connections;
  for (const auto& request : requests) connections.insert(request.connection);
  EXPECT_EQ(connections.size(), 3u);
}

TEST(ClientPoolTest, ConnectionClosedByTheServerIsReplacedUnnoticed) {
  TestServer server([](const ReceivedRequest&) {
    Reply reply = Status(204);
    reply.close = true;
    return reply;
  });
  Client client(Direct());
  for (int i = 0; i < 3; ++i) {
    auto response = Post(client, server.URL() + "/w");
    ASSERT_TRUE(response) << response.error().Text();
    // Idle long enough for the server's close to arrive: a request written
    // before it would be lost with the connection, and not sent again.
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Connections(), 3);
}

TEST(ClientPoolTest, RequestWrittenOnAPooledConnectionThatDiesIsNotSentAgain) {
  std::atomic<int> n{0};
  TestServer server([&](const ReceivedRequest&) {
    if (++n != 2) return Status(204);
    // Takes the second request whole, then goes without a word.
    Reply reply = http_testing::Raw("");
    reply.close = true;
    return reply;
  });
  Client client(Direct());
  ASSERT_TRUE(Post(client, server.URL() + "/w"));
  auto response = Post(client, server.URL() + "/w");
  ASSERT_FALSE(response) << response->status;
  EXPECT_TRUE(response.error().Text().starts_with("Post \"" + server.URL() + "/w\": ")) << response.error().Text();
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace http
