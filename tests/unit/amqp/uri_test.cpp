#include "internal/amqp/uri.h"

#include <gtest/gtest.h>

#include <tuple>

namespace amqp {
namespace {

TEST(URI, DefaultsAndParts) {
  auto uri = ParseURI("amqp://");
  ASSERT_TRUE(uri) << uri.error().Text();
  EXPECT_FALSE(uri->tls);
  EXPECT_EQ(uri->host, "localhost");
  EXPECT_EQ(uri->port, 5672);
  EXPECT_EQ(uri->username, "guest");
  EXPECT_EQ(uri->password, "guest");
  EXPECT_EQ(uri->vhost, "/");
  EXPECT_EQ(uri->heartbeat, 10);
  EXPECT_EQ(uri->connection_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(uri->channel_max, 0);
  EXPECT_EQ(uri->auth_mechanisms, std::vector<AuthMechanism>{AuthMechanism::kPlain});

  uri = ParseURI("AMQPS://us%40er:p%3Ass@[::1]:5999/prod");
  ASSERT_TRUE(uri) << uri.error().Text();
  EXPECT_TRUE(uri->tls);
  EXPECT_EQ(uri->host, "::1");
  EXPECT_EQ(uri->port, 5999);
  EXPECT_EQ(uri->username, "us@er");
  EXPECT_EQ(uri->password, "p:ss");
  EXPECT_EQ(uri->vhost, "prod");

  uri = ParseURI("amqps://broker.example");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->port, 5671);
  uri = ParseURI("amqp://user@host:/");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->username, "user");
  EXPECT_EQ(uri->password, "");
  EXPECT_EQ(uri->port, 5672);
  // Beyond 16 bits but inside 32: kept for the dial to refuse.
  uri = ParseURI("amqp://host:70000");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->port, 70000);
}

// Texts the URL grammar reads differently from a hand split at "//", "@"
// and ":".
TEST(URI, ReadAsURLs) {
  struct Case {
    std::string url;
    std::string host;
    std::int32_t port;
    std::string username;
    std::string vhost;
  };
  const std::vector<Case> cases = {
      // Opaque: no "//", so no host and no path.
      {"amqp:prod", "localhost", 5672, "guest", "/"},
      {"amqps:", "localhost", 5671, "guest", "/"},
      {"amqp:/prod", "localhost", 5672, "guest", "prod"},
      // The user information ends at the last "@" of the authority.
      {"amqp://a@b@h/v", "h", 5672, "a@b", "v"},
      {"amqp://u:p@[fe80::1%25eth0]:5673/", "fe80::1%eth0", 5673, "u", "/"},
      {"amqp://h:/v?x=1#frag", "h", 5672, "guest", "v"},
  };
  for (const Case& c : cases) {
    auto uri = ParseURI(c.url);
    ASSERT_TRUE(uri) << c.url << ": " << uri.error().Text();
    EXPECT_EQ(uri->host, c.host) << c.url;
    EXPECT_EQ(uri->port, c.port) << c.url;
    EXPECT_EQ(uri->username, c.username) << c.url;
    EXPECT_EQ(uri->vhost, c.vhost) << c.url;
  }
}

TEST(URI, VirtualHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"amqp://h", "/"},         {"amqp://h/", "/"},        {"amqp://h/%2F", "/"}, {"amqp://h/%2f", "/"},
      {"amqp://h/prod", "prod"}, {"amqp://h/a%20b", "a b"}, {"amqp://h//x", "/x"}, {"amqp://h/a/b", "a/b"},
  };
  for (const auto& [url, vhost] : cases) {
    auto uri = ParseURI(url);
    ASSERT_TRUE(uri) << url;
    EXPECT_EQ(uri->vhost, vhost) << url;
  }
}

TEST(URI, QueryParameters) {
  auto uri = ParseURI(
      "amqp://h/?heartbeat=5&heartbeat=7&connection_timeout=250&channel_max=10&auth_mechanism=amqplain"
      "&auth_mechanism=External&frame_max=1&cacertfile=/ca%20dir/ca.pem&certfile=c.pem&keyfile=k+1.pem"
      "&server_name_indication=broker.test&unknown=1");
  ASSERT_TRUE(uri) << uri.error().Text();
  EXPECT_EQ(uri->heartbeat, 5);
  EXPECT_EQ(uri->connection_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(uri->channel_max, 10);
  EXPECT_EQ(uri->auth_mechanisms, (std::vector<AuthMechanism>{AuthMechanism::kAMQPlain, AuthMechanism::kExternal}));
  EXPECT_EQ(uri->ca_cert_file, "/ca dir/ca.pem");
  EXPECT_EQ(uri->cert_file, "c.pem");
  EXPECT_EQ(uri->key_file, "k 1.pem");
  EXPECT_EQ(uri->server_name, "broker.test");

  uri = ParseURI("amqp://h/?heartbeat=0&connection_timeout=0");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->heartbeat, 0);
  EXPECT_EQ(uri->connection_timeout, std::chrono::milliseconds(30000));
  // Both numbers take whatever fits 64 signed bits; tuning, not the URL,
  // brings a heartbeat within what connection.tune-ok carries.
  const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> numbers = {
      {"heartbeat=65535", 65535, 30000},
      {"heartbeat=65536", 65536, 30000},
      {"heartbeat=99999999999&connection_timeout=2147483648", 99999999999, 2147483648},
      {"heartbeat=%2B7&connection_timeout=4294967296", 7, 4294967296},
      {"heartbeat=9223372036854775807&connection_timeout=9223372036854775807", 9223372036854775807,
       9223372036854775807},
  };
  for (const auto& [query, heartbeat, timeout] : numbers) {
    uri = ParseURI("amqp://h/?" + query);
    ASSERT_TRUE(uri) << query << ": " << uri.error().Text();
    EXPECT_EQ(uri->heartbeat, heartbeat) << query;
    EXPECT_EQ(uri->connection_timeout.count(), timeout) << query;
  }
  // "&" alone separates pairs; a ";" belongs to the value.
  uri = ParseURI("amqp://h/?cacertfile=/etc/a;b.pem&heartbeat=3");
  ASSERT_TRUE(uri) << uri.error().Text();
  EXPECT_EQ(uri->ca_cert_file, "/etc/a;b.pem");
  EXPECT_EQ(uri->heartbeat, 3);
}

TEST(URI, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"amqp://guest:se cret@h/", "URI must not contain whitespace"},
      {"http://h/", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      // Without a colon the scheme is empty, which is not amqp either.
      {"localhost", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"broker.internal", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"//broker.internal/", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"broker.internal:5672", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"://h", "parse \"://h\": missing protocol scheme"},
      {":5672", "parse \":5672\": missing protocol scheme"},
      {"10.0.0.1:5672", "parse \"10.0.0.1:5672\": first path segment in URL cannot contain colon"},
      {"amqp://us{er:p@host/", "parse \"amqp://us{er:***@host/\": invalid userinfo"},
      {"amqp://bro{ker/", "parse \"amqp://bro{ker/\": invalid character \"{\" in host name"},
      {"amqp://bro%41ker/", "parse \"amqp://bro%41ker/\": invalid URL escape \"%41\""},
      {"amqp://[::1/", "parse \"amqp://[::1/\": missing ']' in host"},
      {"amqp://h/\x01", "parse \"amqp://h/\\x01\": invalid control character in URL"},
      {"amqp://h:99999999999/", "parsing \"99999999999\": value out of range"},
      {"amqp://h:12a/", "parse \"amqp://h:12a/\": invalid port \":12a\" after host"},
      {"amqp://h/?heartbeat=abc", "heartbeat is not an integer: parsing \"abc\": invalid syntax"},
      {"amqp://h/?heartbeat=9223372036854775808",
       "heartbeat is not an integer: parsing \"9223372036854775808\": value out of range"},
      {"amqp://h/?heartbeat=-1", "heartbeat must not be negative, not -1"},
      {"amqp://h/?connection_timeout=9223372036854775808",
       "connection_timeout is not an integer: parsing \"9223372036854775808\": value out of range"},
      {"amqp://h/?connection_timeout=-9223372036854775809",
       "connection_timeout is not an integer: parsing \"-9223372036854775809\": value out of range"},
      {"amqp://h/?heartbeat=5;channel_max=3",
       "heartbeat is not an integer: parsing \"5;channel_max=3\": invalid syntax"},
      {"amqp://h/?connection_timeout=1.5", "connection_timeout is not an integer: parsing \"1.5\": invalid syntax"},
      {"amqp://h/?connection_timeout=-5", "connection_timeout must not be negative, not -5"},
      {"amqp://h/?channel_max=70000",
       "channel_max is not a 16-bit unsigned integer: parsing \"70000\": value out of range"},
      {"amqp://h/?auth_mechanism=plain&auth_mechanism=Scram-SHA-1", "unsupported auth_mechanism: Scram-SHA-1"},
      {"amqp://h/%zz", "parse \"amqp://h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [url, text] : cases) {
    auto uri = ParseURI(url);
    ASSERT_FALSE(uri) << url;
    EXPECT_EQ(uri.error().Text(), text) << url;
  }
}

TEST(URI, ErrorsNeverShowThePassword) {
  const std::vector<std::string> urls = {
      "amqp://user:s3cr%zzet@h/",          "amqp://user:s3cr%Get@h:port/", "http://user:s3cret@h/",
      "amqp://user:s3cret@h:99999999999/", "amqp://user:s3cret@[::1/",
  };
  for (const std::string& url : urls) {
    auto uri = ParseURI(url);
    ASSERT_FALSE(uri) << url;
    EXPECT_EQ(uri.error().Text().find("s3cr"), std::string::npos) << uri.error().Text();
  }
}

// A password with an unescaped "/", "?" or "#" ends the authority early, so
// the grammar sees part of it as host, port, path or query; the parts of a
// message that would quote it show "***" instead.
TEST(URI, PasswordTheGrammarMisreadsStaysHidden) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"amqp://user:pa/ss@h/", "parse \"amqp://user:***@h/\": invalid port \"***\" after host"},
      {"amqp://user:pa#ss@h/", "parse \"amqp://user:***@h/\": invalid port \"***\" after host"},
      {"amqp://user:%zzpa@h/", "parse \"amqp://user:***@h/\": invalid URL escape \"***\""},
      {"amqp://user:99999999999?x@h/", "parsing \"***\": value out of range"},
      {"amqp://user:1/?heartbeat=x@h", "heartbeat is not an integer: parsing \"***\": invalid syntax"},
      {"amqp://u:1/?auth_mechanism=pa@h", "unsupported auth_mechanism: ***"},
      {"amqp://u:1/?heartbeat=-5&x=@h", "heartbeat must not be negative, not ***"},
      {"amqp://u:1/?connection_timeout=-5&x=@h", "connection_timeout must not be negative, not ***"},
      // Nothing to hide: the pieces are shown.
      {"amqp://user@h:1a/", "parse \"amqp://user@h:1a/\": invalid port \":1a\" after host"},
      {"amqp://h/?heartbeat=x@y", "heartbeat is not an integer: parsing \"x@y\": invalid syntax"},
  };
  for (const auto& [url, text] : cases) {
    auto uri = ParseURI(url);
    ASSERT_FALSE(uri) << url;
    EXPECT_EQ(uri.error().Text(), text) << url;
  }
}

}  // namespace
}  // namespace amqp
