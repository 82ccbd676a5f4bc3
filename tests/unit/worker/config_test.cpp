#include "internal/worker/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace worker {
namespace {

// Sets (or, with no value, removes) a variable in the environment that
// LoadConfig reads: on Windows the system's, in UTF-16, as other programs
// would have set it.
void SetVariable(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const auto wide = [](const std::string& text) {
    std::wstring out(text.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                      static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return out;
  };
  const std::wstring wide_name = wide(name);
  if (value) {
    const std::wstring wide_value = wide(*value);
    SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  } else {
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
#else
  if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
#endif
}

struct Environment {
  std::optional<std::string> url, queue, base, endpoint;
};


class LoadConfigTest : public testing::Test {
 protected:
  void Set(const Environment& env) {
    SetVariable("RABBITMQ_URL", env.url);
    SetVariable("RABBITMQ_QUEUE", env.queue);
    SetVariable("API_BASE_URL", env.base);
    SetVariable("API_WEATHER_ENDPOINT", env.endpoint);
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
  SetVariable("RABBITMQ_QUEUE", "other");
  EXPECT_EQ((*config)->RabbitMQQueue, "q");
}

// Names match by the system's rule: without regard to case on Windows,
// exactly on POSIX systems.
TEST_F(LoadConfigTest, NamesMatchAsTheSystemMatchesThem) {
  Set({"amqp://", "q", "b", {}});
  SetVariable("Api_Weather_Endpoint", "weather-logs");
  auto config = LoadConfig();
  SetVariable("Api_Weather_Endpoint", std::nullopt);
#ifdef _WIN32
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ((*config)->APIWeatherEndpoint, "weather-logs");
#else
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Text(), "API_WEATHER_ENDPOINT não configurada");
#endif
}

}  // namespace
}  // namespace worker
