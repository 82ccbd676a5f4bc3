// One host-name rule for every TLS connection: each certificate below is
// served to the broker connection (amqps) and to the HTTP client (https),
// and both must give the same verdict. A certificate names its server only
// in its subjectAltName entries; the Common Name never counts.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/amqp/connection.h"
#include "internal/http/client.h"
#include "internal/tls/testing.h"
#include "tests/integration/http/exchange.h"
#include "tests/support/tls/test_pki.h"
#include "tests/support/tls/tls_server.h"

namespace {

using tls_testing::TlsServer;

const tls_testing::TestPki& Pki() { return tls_testing::TestPki::Shared(); }

tls_testing::Credential Issue(const std::string& file, const std::string& common_name,
                              std::vector<std::string> dns_names, std::vector<std::string> ip_addresses) {
  tls_testing::IssueOptions options;
  options.common_name = common_name;
  options.dns_names = std::move(dns_names);
  options.ip_addresses = std::move(ip_addresses);
  return Pki().Issue(file, options);
}

// Answers one request with 204 once the handshake has passed.
void AnswerNoContent(SSL* ssl) {
  char buffer[4096];
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  static constexpr char kAnswer[] = "HTTP/1.1 204 No Content\r\n\r\n";
  SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
}

tls_testing::ServerOptions Serving(const tls_testing::Credential& credential,
                                   std::function<void(SSL*)> session = nullptr) {
  tls_testing::ServerOptions options;
  options.credential = credential;
  options.session = std::move(session);
  return options;
}

class HostName : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tls::testing::TrustRootsForTesting(Pki().ca_file())); }
  void TearDown() override { tls::testing::ResetTrustedRootsForTesting(); }
};

TEST_F(HostName, BrokerAndAPIGiveTheSameVerdict) {
  struct Case {
    std::string what;
    tls_testing::Credential credential;
    std::string host;  // as the URL names the server; it listens on 127.0.0.1
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"name only in the Common Name", Issue("cn-only", "localhost", {}, {}), "localhost", false},
      {"name in a DNS entry", Issue("dns-entry", "test server", {"localhost"}, {}), "localhost", true},
      {"another name in the DNS entry", Issue("wrong-name", "other.test", {"other.test"}, {}), "localhost", false},
      {"the Common Name does not make up for a DNS entry that differs",
       Issue("dns-differs", "localhost", {"other.test"}, {}), "localhost", false},
      {"address in an IP entry", Issue("ip-entry", "test server", {}, {"127.0.0.1"}), "127.0.0.1", true},
      {"another address in the IP entry", Issue("wrong-ip", "test server", {}, {"127.0.0.2"}), "127.0.0.1", false},
      {"address only in the Common Name", Issue("ip-cn-only", "127.0.0.1", {}, {}), "127.0.0.1", false},
      {"address written as a DNS entry", Issue("ip-as-dns", "test server", {"127.0.0.1"}, {}), "127.0.0.1", false},
      {"an IP entry does not name a host", Issue("ip-for-name", "localhost", {}, {"127.0.0.1"}), "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);

    TlsServer broker(Serving(c.credential));
    const std::string broker_url = "amqps://" + c.host + ":" + std::to_string(broker.port()) +
                                   "/?cacertfile=" + Pki().ca_file() + "&connection_timeout=10000";
    auto connection = amqp::Connection::Dial(broker_url);
    // The server only does TLS, so even an accepted certificate ends in an
    // AMQP-level failure; a refused one ends in the handshake.
    ASSERT_FALSE(connection);
    const std::string broker_text = connection.error().Text();
    EXPECT_EQ(!broker_text.starts_with("tls handshake: "), c.accepted) << "amqps: " << broker_text;
    if (!c.accepted) {
      EXPECT_NE(broker_text.find("certificate verify failed"), std::string::npos) << broker_text;
    }
    auto broker_seen = broker.Handshakes(1);
    ASSERT_EQ(broker_seen.size(), 1u);
    EXPECT_EQ(broker_seen[0].ok, c.accepted) << "amqps, server side: " << broker_seen[0].error;

    TlsServer api(Serving(c.credential, AnswerNoContent));
    http::Client client(http::exchange_testing::Direct());
    auto response =
        http::exchange_testing::Post(client, "https://" + c.host + ":" + std::to_string(api.port()) + "/weather");
    // The client's own outcome tells, whatever the server saw.
    EXPECT_EQ(response.has_value(), c.accepted) << "https: " << (response ? "accepted" : response.error().Text());
    if (response) {
      EXPECT_EQ(response->status, 204);
    } else {
      EXPECT_NE(response.error().Text().find("certificate"), std::string::npos) << response.error().Text();
    }
  }
}

}  // namespace
