// The chaos cases are only as strict as their ledger: it must catch an
// acknowledgement that no accepting answer preceded, a reading thrown away,
// and a body altered on its way, and it must not cry wolf on a redelivery.
#include "tests/chaos/ledger.h"

#include <gtest/gtest.h>

namespace chaos {
namespace {

TEST(Ledger, ReadingBodiesCarryTheirIds) {
  for (std::size_t id : {0u, 7u, 160u, 4999u, 199999u}) {
    EXPECT_EQ(ReadingId(ReadingBody(id)), id) << ReadingBody(id);
  }
  EXPECT_EQ(ReadingBody(3),
            "{\"cityName\":\"Cidade 3\",\"cityQueryKey\":\"chaos-3\",\"temperature\":-38.5,\"humidity\":3,"
            "\"windSpeed\":0.75,\"RecordedAt\":\"2026-12-15T08:00:03Z\"}");
  EXPECT_FALSE(ReadingId("{\"cityQueryKey\":\"other\"}"));
}

TEST(Ledger, AnAckNeedsAnAcceptingAnswerAfterItsDelivery) {
  Ledger ledger(2);
  // Reading 0: accepted, then delivered again (after a kill) and acked
  // without a new answer: the earlier acceptance does not cover it.
  ledger.Delivered(1, 1, ReadingBody(0));
  ASSERT_EQ(ledger.Posted(ReadingBody(0)), 0u);
  ledger.Answered(0, 201);
  ledger.Delivered(2, 1, ReadingBody(0));
  ledger.Acked(2, 1, false);
  // Reading 1: refused, then acked anyway.
  ledger.Delivered(2, 2, ReadingBody(1));
  ledger.Answered(1, 500);
  ledger.Acked(2, 2, false);
  auto violations = ledger.Violations();
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_NE(violations[0].find("reading 0 acknowledged"), std::string::npos) << violations[0];
  EXPECT_NE(violations[1].find("reading 1 acknowledged"), std::string::npos) << violations[1];
  Figures figures = ledger.Snapshot();
  EXPECT_EQ(figures.accepted, 1u);
  EXPECT_EQ(figures.lost, 1u);
}

TEST(Ledger, RedeliveryAfterRefusalIsFineAndDuplicatesAreCounted) {
  Ledger ledger(1);
  ledger.Delivered(1, 1, ReadingBody(0));
  ledger.Answered(0, 503);
  ledger.Nacked(1, 1, false, true);
  ledger.Delivered(1, 2, ReadingBody(0));
  ledger.Answered(0, 200);
  // Killed before the ack: delivered again on the next connection.
  ledger.Delivered(2, 1, ReadingBody(0));
  ledger.Answered(0, 201);
  ledger.Acked(2, 1, false);
  EXPECT_TRUE(ledger.Violations().empty());
  Figures figures = ledger.Snapshot();
  EXPECT_EQ(figures.accepted, 1u);
  EXPECT_EQ(figures.duplicates, 1u);
  EXPECT_EQ(figures.lost, 0u);
  // The running counts, kept as answers come, agree with the full pass.
  Figures counts = ledger.Counts();
  EXPECT_EQ(counts.accepted, 1u);
  EXPECT_EQ(counts.duplicates, 1u);
  EXPECT_EQ(ledger.Outstanding(1), 1u);  // connection 1 ended with tag 2 open
  EXPECT_EQ(ledger.Outstanding(2), 0u);
}

TEST(Ledger, DuplicatedReadingsKeepThePlaceOfTheirFirstAcceptance) {
  Ledger ledger(4);
  ledger.Answered(2, 201);
  ledger.Answered(0, 200);
  ledger.Answered(1, 500);  // a refusal takes no place
  ledger.Answered(1, 201);
  ledger.Answered(0, 201);
  ledger.Answered(2, 204);
  ledger.Answered(2, 201);
  auto duplicated = ledger.DuplicatedReadings();
  ASSERT_EQ(duplicated.size(), 2u);
  EXPECT_EQ(duplicated[0].id, 0u);
  EXPECT_EQ(duplicated[0].order, 1u);
  EXPECT_EQ(duplicated[1].id, 2u);
  EXPECT_EQ(duplicated[1].order, 0u);
  EXPECT_EQ(ledger.Counts().duplicates, 3u);
  EXPECT_EQ(ledger.Counts().accepted, 3u);
}

TEST(Ledger, DroppedReadingsMultipleAndAlteredBodiesAreViolations) {
  Ledger ledger(2);
  ledger.Delivered(1, 1, ReadingBody(0));
  ledger.Nacked(1, 1, false, false);
  ledger.Delivered(1, 2, ReadingBody(1));
  ledger.Answered(1, 200);
  ledger.Acked(1, 2, true);
  std::string altered = ReadingBody(1);
  altered.replace(altered.find("Cidade"), 6, "Cidada");
  EXPECT_FALSE(ledger.Posted(altered));
  ledger.Acked(1, 9, false);
  EXPECT_EQ(ledger.Violations().size(), 4u);
}

}  // namespace
}  // namespace chaos
