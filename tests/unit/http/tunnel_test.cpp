// The SOCKS5 exchange as bytes (RFC 1928, RFC 1929).
#include "internal/http/tunnel.h"

#include <gtest/gtest.h>

#include <string>

namespace http::socks5 {
namespace {

using namespace std::string_literals;

TEST(SOCKS5, GreetingOffersPasswordOnlyWithCredentials) {
  EXPECT_EQ(Greeting(false), "\x05\x01\x00"s);
  EXPECT_EQ(Greeting(true), "\x05\x02\x00\x02"s);
}

TEST(SOCKS5, MethodChoice) {
  EXPECT_EQ(ReadChoice("\x05\x00"s), false);
  EXPECT_EQ(ReadChoice("\x05\x02"s), true);
  EXPECT_EQ(ReadChoice("\x05\xff"s).error().Text(), "no acceptable authentication methods");
  EXPECT_FALSE(ReadChoice("\x04\x00"s));
}

TEST(SOCKS5, PasswordRequestAndReply) {
  EXPECT_EQ(*PasswordRequest("alice", "s3cret"), "\x01\x05" "alice" "\x06" "s3cret"s);
  EXPECT_FALSE(PasswordRequest(std::string(256, 'u'), "p"));
  EXPECT_FALSE(PasswordRequest("u", std::string(256, 'p')));
  EXPECT_TRUE(ReadPasswordReply("\x01\x00"s));
  EXPECT_EQ(ReadPasswordReply("\x01\x01"s).error().Text(), "username/password authentication failed");
}

TEST(SOCKS5, ConnectRequestNamesTheHostAsWrittenOrItsAddress) {
  EXPECT_EQ(*ConnectRequest("api.example", 443), "\x05\x01\x00\x03\x0b" "api.example" "\x01\xbb"s);
  EXPECT_EQ(*ConnectRequest("10.1.2.3", 8080), "\x05\x01\x00\x01\x0a\x01\x02\x03\x1f\x90"s);
  EXPECT_EQ(*ConnectRequest("::1", 80), "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s);
  EXPECT_FALSE(ConnectRequest(std::string(256, 'h'), 80));
}

TEST(SOCKS5, ReplyLengthByAddressTypeAndRefusals) {
  EXPECT_EQ(*ReplyLength("\x05\x00\x00\x01\x7f"s), 10u);
  EXPECT_EQ(*ReplyLength("\x05\x00\x00\x04\x00"s), 22u);
  EXPECT_EQ(*ReplyLength("\x05\x00\x00\x03\x07"s), 4u + 1 + 7 + 2);
  EXPECT_EQ(ReplyLength("\x05\x05\x00\x01\x00"s).error().Text(), "connection refused");
  EXPECT_EQ(ReplyLength("\x05\x02\x00\x01\x00"s).error().Text(), "connection not allowed by ruleset");
  EXPECT_EQ(ReplyLength("\x05\x00\x00\x09\x00"s).error().Text(), "unknown address type");
  EXPECT_FALSE(ReplyLength("\x04\x00\x00\x01\x00"s));
}

}  // namespace
}  // namespace http::socks5
