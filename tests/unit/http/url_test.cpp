#include "internal/http/url.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(BasicCredentialsTest, EncodesUserColonPassword) {
  EXPECT_EQ(BasicCredentials("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(BasicCredentials("", ""), "Og==");
}

}  // namespace
}  // namespace http
