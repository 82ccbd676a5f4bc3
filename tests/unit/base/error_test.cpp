#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace {

TEST(ErrorTest, WrappedTextPutsCauseInPlaceOfW) {
  const base::Error cause("Exception (403) Reason: \"username or password not allowed\"");
  const base::Error connect = base::Errorf("falha ao conectar no RabbitMQ: %w", cause);
  const base::Error fatal = base::Errorf("falha ao iniciar consumer: %v", connect);

  EXPECT_EQ(connect.Text(),
            "falha ao conectar no RabbitMQ: Exception (403) Reason: \"username or password not allowed\"");
  ASSERT_TRUE(connect.Cause().has_value());
  EXPECT_EQ(connect.Cause()->Text(), cause.Text());
  EXPECT_EQ(connect.Root().Text(), cause.Text());
  // %v renders the text but keeps no cause.
  EXPECT_FALSE(fatal.Cause().has_value());
  EXPECT_EQ(fatal.Text(), "falha ao iniciar consumer: " + connect.Text());
}

TEST(ErrorTest, FailBuildsAnUnexpectedValue) {
  base::Result<int> result = base::Fail("cityName vazio no payload");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "cityName vazio no payload");
  EXPECT_FALSE(result.error().Cause().has_value());
}

}  // namespace
