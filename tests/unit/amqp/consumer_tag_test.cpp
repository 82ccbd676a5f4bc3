#include <gtest/gtest.h>

#include <string>

#include "internal/amqp/connection.h"

namespace amqp {
namespace {

TEST(ConsumerTag, FormedFromTheInvocationPath) {
  SetInvocationPath("worker");
  std::string first = NextConsumerTag();
  std::string second = NextConsumerTag();
  ASSERT_TRUE(first.starts_with("ctag-worker-"));
  EXPECT_EQ(std::stoull(second.substr(12)), std::stoull(first.substr(12)) + 1);
  SetInvocationPath(std::string(250, 'p'));
  std::string shortened = NextConsumerTag();
  EXPECT_TRUE(shortened.starts_with("ctag-amqp-client-")) << shortened;
  EXPECT_LE(shortened.size(), 255u);
  SetInvocationPath(std::string(240, 'p'));
  EXPECT_EQ(NextConsumerTag().substr(0, 246), "ctag-" + std::string(240, 'p') + "-");
}

}  // namespace
}  // namespace amqp
