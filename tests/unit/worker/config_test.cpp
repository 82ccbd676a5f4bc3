#include "internal/worker/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace worker {
namespace {

struct Environment {
  std::optional<std::string> url, queue, base, endpoint;
};

void Apply(const char* name, const std::optional<std::string>& value) {
  if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
}

class LoadConfigTest : public testing::Test {
 protected:
  void Set(const Environment& env) {
    Apply("RABBITMQ_URL", env.url);
    Apply("RABBITMQ_QUEUE", env.queue);
    Apply("API_BASE_URL", env.base);
    Apply("API_WEATHER_ENDPOINT", env.endpoint);
  }
  void TearDown() override { Set({}); }
};

TEST_F(LoadConfigTest, FirstMissingVariableIsReported) {
  struct Case {
    Environment env;
    const char* error;
  };
  const Case cases[] = {
      {{}, "RABBITMQ_URL não configurada"},
      {{"", "q", "b", "e"}, "RABBITMQ_URL não configurada"},
      {{"amqp://", {}, {}, {}}, "RABBITMQ_QUEUE não configurada"},
      {{"amqp://", "q", {}, "e"}, "API_BASE_URL não configurada"},
      {{"amqp://", "q", "b", ""}, "API_WEATHER_ENDPOINT não configurada"},
      {{"amqp://", "q", "b", {}}, "API_WEATHER_ENDPOINT não configurada"},
  };
  for (const Case& c : cases) {
    Set(c.env);
    auto config = LoadConfig();
    ASSERT_FALSE(config.has_value()) << c.error;
    EXPECT_EQ(config.error().Text(), c.error);
    EXPECT_FALSE(config.error().Cause().has_value());
  }
}

TEST_F(LoadConfigTest, ValuesAreKeptByteForByte) {
  Set({"  amqp://guest:guest@localhost:5672/  ", "   ", "http://api.local///", "//weather-logs?x=1 "});
  auto config = LoadConfig();
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ((*config)->RabbitMQURL, "  amqp://guest:guest@localhost:5672/  ");
  EXPECT_EQ((*config)->RabbitMQQueue, "   ");
  EXPECT_EQ((*config)->APIBaseURL, "http://api.local///");
  EXPECT_EQ((*config)->APIWeatherEndpoint, "//weather-logs?x=1 ");

  Set({"amqp://", "leituras-ção", "b", "e"});
  config = LoadConfig();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)->RabbitMQQueue, "leituras-ção");
}

TEST_F(LoadConfigTest, LaterChangesDoNotReachALoadedConfig) {
  Set({"amqp://", "q", "b", "e"});
  auto config = LoadConfig();
  ASSERT_TRUE(config.has_value());
  setenv("RABBITMQ_QUEUE", "other", 1);
  EXPECT_EQ((*config)->RabbitMQQueue, "q");
}

}  // namespace
}  // namespace worker
