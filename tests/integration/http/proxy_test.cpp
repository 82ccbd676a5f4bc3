// The proxy choice against real proxies run privately on 127.0.0.1:
// tinyproxy (forwarding and CONNECT, Basic credentials) and a SOCKS5 server
// (danted or microsocks, whichever the release has).
// Loopback API hosts are never proxied, so the proxied API is reached by a
// name: either one the test resolver maps to 127.0.0.1 (for rules decided on
// our side) or, where the proxy itself must resolve it, this machine's host
// name when the system resolves it to a loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/http/client.h"
#include "internal/tls/testing.h"
#include "tests/integration/http/exchange.h"
#include "tests/integration/http/test_ca.h"
#include "tests/support/http/process.h"
#include "tests/support/http/test_server.h"
#include "tests/support/tls/test_pki.h"

namespace http {
namespace {

using http_testing::ReceivedRequest;
using http_testing::Status;
using http_testing::TestServer;
using exchange_testing::kBody;
using exchange_testing::Post;

// A name of this machine other than "localhost" that the system resolves to
// a loopback address, and that address (a fresh Debian install puts the
// machine's name on 127.0.1.1), or none.
struct LoopbackHost {
  std::string name;
  std::string address;
};

std::optional<LoopbackHost> LoopbackName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0' || std::string(name) == "localhost") {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool loopback = found != nullptr;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (loopback) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  }
  ::freeaddrinfo(found);
  if (!loopback) return std::nullopt;
  return LoopbackHost{name, text};
}

class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& basic_auth = {}) : dir_(http_testing::MakeTempDir("tinyproxy-")) {
    port_ = http_testing::FreePort();
    std::ofstream conf(dir_ + "/tinyproxy.conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\n"
         << "LogFile \"" << log() << "\"\nPidFile \"" << dir_ << "/tinyproxy.pid\"\n"
         << "MaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
    if (!basic_auth.empty()) conf << "BasicAuth " << basic_auth << "\n";
    conf.close();
    process_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"}, dir_ + "/out.log");
    ready_ = http_testing::WaitForPort(port_, std::chrono::seconds(5));
  }
  bool ready() const { return ready_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return dir_ + "/tinyproxy.log"; }
  std::string Log() const { return http_testing::ReadFile(log()); }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::optional<http_testing::ChildProcess> process_;
};

// A program on PATH (or in /usr/sbin, which a user's PATH may lack), by its
// full path, or empty.
std::string Installed(const std::string& program) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::string path = dirs.substr(at, colon - at) + "/" + program;
    if (colon > at && ::access(path.c_str(), X_OK) == 0) return path;
    at = colon + 1;
  }
  return {};
}

// The address a SOCKS5 server's onward connections leave from: one of the
// loopback network that nothing else uses, so that the API server can tell
// from a connection's peer that it came through the proxy.
constexpr const char* kOnwardAddress = "127.0.0.77";

// A SOCKS5 server without authentication, run privately on 127.0.0.1:
// danted (Debian 12) or microsocks (Debian 13, which has no dante). Nothing
// is read from their logs, whose wording is each one's own.
class Socks5Server {
 public:
  Socks5Server(const std::string& program, const std::string& path)
      : dir_(http_testing::MakeTempDir("socks5-")), port_(http_testing::FreePort()) {
    std::vector<std::string> argv;
    if (program == "danted") {
      std::ofstream conf(dir_ + "/danted.conf");
      conf << "logoutput: " << dir_ << "/server.log\n"
           << "internal: 127.0.0.1 port = " << port_ << "\nexternal: " << kOnwardAddress << "\n"
           << "socksmethod: none\nclientmethod: none\n"
           << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect error\n}\n"
           << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  log: connect error\n}\n";
      argv = {path, "-f", dir_ + "/danted.conf", "-p", dir_ + "/danted.pid", "-N", "1"};
    } else {
      argv = {path, "-i", "127.0.0.1", "-p", std::to_string(port_), "-b", kOnwardAddress};
    }
    process_.emplace(argv, dir_ + "/out.log");
    ready_ = http_testing::WaitForPort(port_, std::chrono::seconds(5));
  }
  bool ready() const { return ready_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // For a failure's message only.
  std::string Log() const {
    return http_testing::ReadFile(dir_ + "/server.log") + http_testing::ReadFile(dir_ + "/out.log");
  }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::optional<http_testing::ChildProcess> process_;
};

// Every SOCKS5 server of those above that this machine has, as name and path.
std::vector<std::pair<std::string, std::string>> InstalledSocks5Servers() {
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string program : {"danted", "microsocks"}) {
    if (auto path = Installed(program); !path.empty()) found.emplace_back(program, std::move(path));
  }
  return found;
}

ClientOptions Proxied(std::string http_proxy, std::string https_proxy, std::string no_proxy = {}, bool cgi = false) {
  ClientOptions options;
  options.proxy_settings = ProxySettings{std::move(http_proxy), std::move(https_proxy), std::move(no_proxy), cgi};
  return options;
}

class ProxyTest : public exchange_testing::TrustsTheTestCA {
 protected:
  // A TLS credential for `names` besides the usual loopback ones.
  static http_testing::TLSCredential CredentialFor(const std::string& file, std::vector<std::string> names) {
    tls_testing::IssueOptions options;
    names.push_back("localhost");
    options.dns_names = std::move(names);
    auto issued = pki().Issue(file, options);
    return {issued.cert_file, issued.key_file};
  }
};

TEST_F(ProxyTest, HTTPSGoesThroughAConnectTunnelWithCredentials) {
  const auto name = LoopbackName();
  if (!name) GTEST_SKIP() << "no host name that resolves to a loopback address";
  Tinyproxy proxy("alice s3cret");
  ASSERT_TRUE(proxy.ready());
  TestServer server([](const ReceivedRequest&) { return Status(204); }, CredentialFor("tunnel", {name->name}),
                    name->address);
  const std::string url = "https://" + name->name + ":" + std::to_string(server.port()) + "/api/weather";

  Client client(Proxied({}, "http://alice:s3cret@" + proxy.address()));
  auto response = Post(client, url);
  ASSERT_TRUE(response) << response.error().Text() << "\n" << proxy.Log();
  EXPECT_EQ(response->status, 204);
  const std::string log = proxy.Log();
  EXPECT_NE(log.find("CONNECT " + name->name + ":" + std::to_string(server.port())), std::string::npos) << log;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/api/weather");
  EXPECT_FALSE(server.Requests()[0].HasHeader("Proxy-Authorization"));

  Client wrong(Proxied({}, "http://alice:wrong@" + proxy.address()));
  auto refused = Post(wrong, url);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("Post \"" + url + "\": ")) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("wrong"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ProxyTest, HTTPIsForwardedWithTheAbsoluteURL) {
  const auto name = LoopbackName();
  if (!name) GTEST_SKIP() << "no host name that resolves to a loopback address";
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  TestServer server([](const ReceivedRequest&) { return Status(201, {}, "{}"); }, {}, name->address);
  const std::string url = "http://" + name->name + ":" + std::to_string(server.port()) + "/api/weather?x=1";
  // A proxy value without scheme is read as http://.
  Client client(Proxied(proxy.address(), {}));
  auto response = Post(client, url);
  ASSERT_TRUE(response) << response.error().Text() << "\n" << proxy.Log();
  EXPECT_EQ(response->status, 201);
  const std::string log = proxy.Log();
  EXPECT_NE(log.find("Request (file descriptor"), std::string::npos) << log;
  EXPECT_NE(log.find("POST " + url + " HTTP/1.1"), std::string::npos) << log;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, kBody);

  // The answer had a body, yet nothing is opened ahead to the proxy: after a
  // second send, every connection the proxy saw but its readiness probe's
  // carried a request.
  ASSERT_TRUE(Post(client, url));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string after = proxy.Log();
  const auto count = [&after](const std::string& what) {
    std::size_t n = 0;
    for (auto at = after.find(what); at != std::string::npos; at = after.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Request (file descriptor"), 2u) << after;
  EXPECT_EQ(count("Connect (file descriptor"), 3u) << after;
}

TEST_F(ProxyTest, TheDeadlineCoversTheTunnel) {
  const auto name = LoopbackName();
  if (!name) GTEST_SKIP() << "no host name that resolves to a loopback address";
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  TestServer server([](const ReceivedRequest&) { return http_testing::Silent(); }, CredentialFor("slow", {name->name}),
                    name->address);
  const std::string url = "https://" + name->name + ":" + std::to_string(server.port()) + "/w?q=a b";
  Client client(Proxied({}, "http://" + proxy.address()));
  const auto start = std::chrono::steady_clock::now();
  auto response = Post(client, url);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(),
            "Post \"https://" + name->name + ":" + std::to_string(server.port()) +
                "/w?q=a b\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
  EXPECT_LE(elapsed, std::chrono::milliseconds(5500));
  ASSERT_EQ(server.Requests().size(), 1u);
}

TEST_F(ProxyTest, SOCKS5CarriesTheTLSConnection) {
  const auto name = LoopbackName();
  if (!name) GTEST_SKIP() << "no host name that resolves to a loopback address";
  const auto servers = InstalledSocks5Servers();
  ASSERT_FALSE(servers.empty()) << "no SOCKS5 server (danted or microsocks); scripts/install-deps.sh test installs one";
  for (const auto& [program, path] : servers) {
    SCOPED_TRACE(program);
    Socks5Server proxy(program, path);
    ASSERT_TRUE(proxy.ready()) << proxy.Log();
    TestServer server([](const ReceivedRequest&) { return Status(204); }, CredentialFor("socks", {name->name}),
                      name->address);
    const std::string url = "https://" + name->name + ":" + std::to_string(server.port()) + "/w";
    Client client(Proxied({}, "socks5://" + proxy.address()));
    auto response = Post(client, url);
    ASSERT_TRUE(response) << response.error().Text() << "\n" << proxy.Log();
    EXPECT_EQ(response->status, 204);
    // A direct connection would come from the client's own address.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].peer, kOnwardAddress) << proxy.Log();
    EXPECT_EQ(server.Requests()[0].target, "/w");
  }
}

TEST_F(ProxyTest, LoopbackAndNoProxyHostsGoDirect) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  TestServer server([](const ReceivedRequest&) { return Status(204); },
                    CredentialFor("bypass", {"api.test", "edge.api.test", "other.test"}));
  const std::string port = std::to_string(server.port());
  Client client(Proxied("http://" + proxy.address(), "http://" + proxy.address(), "API.test:" + port));
  client.SetResolveOverridesForTesting({"api.test:" + port + ":127.0.0.1", "edge.api.test:" + port + ":127.0.0.1",
                                        "other.test:" + port + ":127.0.0.1"});
  for (const std::string host : {"localhost", "127.0.0.1", "api.test", "edge.api.test"}) {
    auto response = Post(client, "https://" + host + ":" + port + "/w");
    ASSERT_TRUE(response) << host << ": " << response.error().Text();
  }
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(proxy.Log().find("Request (file descriptor"), std::string::npos) << proxy.Log();

  // A name outside the list goes to the proxy (which cannot resolve it).
  auto proxied = Post(client, "https://other.test:" + port + "/w");
  EXPECT_FALSE(proxied);
  EXPECT_NE(proxy.Log().find("CONNECT other.test:" + port), std::string::npos) << proxy.Log();
  EXPECT_EQ(server.Requests().size(), 4u);
}

// A proxy that cannot be reached, its password written in every form an
// operator may use: the error names the API's URL and shows no part of the
// password, not even a port the grammar read out of it.
TEST_F(ProxyTest, NoFormOfTheProxyPasswordShows) {
  std::string closed;
  {
    TestServer gone([](const ReceivedRequest&) { return Status(200); });
    closed = std::to_string(gone.port());
  }
  struct Case {
    std::string proxy;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"http://alice:s3cret@127.0.0.1:" + closed, {"s3cret"}},
      {"alice:s3cret@127.0.0.1:" + closed, {"s3cret"}},
      {"http://alice:p%40ss@127.0.0.1:" + closed, {"p%40ss", "p@ss"}},
      {"socks5://alice:s3cret@127.0.0.1:" + closed, {"s3cret"}},
      // Host 127.0.0.1 and port `closed`, from the user name and the password.
      {"http://127.0.0.1:" + closed + "/s3cret@proxy.test:3128", {"s3cret", closed}},
  };
  const std::string api = "http://api.test:8080/w";
  for (const auto& c : cases) {
    for (const bool https : {false, true}) {
      const std::string url = https ? "https://api.test:8443/w" : api;
      Client client(https ? Proxied({}, c.proxy) : Proxied(c.proxy, {}));
      auto response = Post(client, url);
      ASSERT_FALSE(response) << c.proxy;
      const std::string text = response.error().Text();
      EXPECT_TRUE(text.starts_with("Post \"" + url + "\": ")) << text;
      for (const auto& secret : c.secrets) EXPECT_EQ(text.find(secret), std::string::npos) << c.proxy << ": " << text;
    }
  }
}

TEST_F(ProxyTest, CGIProcessRefusesTheHTTPProxy) {
  TestServer server([](const ReceivedRequest&) { return Status(204); });
  Client client(Proxied("http://127.0.0.1:9", {}, {}, true));
  auto response = Post(client, server.URL() + "/w");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(),
            "Post \"" + server.URL() + "/w\": refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(ProxyTest, EnvironmentIsReadOnceAtTheFirstRequest) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  TestServer server([](const ReceivedRequest&) { return Status(204); });
  const std::string port = std::to_string(server.port());
  ::setenv("HTTP_PROXY", "", 1);
  ::setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ::unsetenv("REQUEST_METHOD");
  Client client(ClientOptions{});
  client.SetResolveOverridesForTesting({"api.test:" + port + ":127.0.0.1"});
  auto first = Post(client, "http://api.test:" + port + "/w");
  // Later changes are not seen: still through the proxy, which cannot resolve api.test.
  ::setenv("NO_PROXY", "*", 1);
  auto second = Post(client, "http://api.test:" + port + "/w");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_GE(first->status, 500);
  EXPECT_GE(second->status, 500);
  EXPECT_EQ(server.Connections(), 0);
  const std::string log = proxy.Log();
  const auto at = log.find("POST http://api.test:" + port + "/w");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("POST http://api.test:" + port + "/w", at + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace http
