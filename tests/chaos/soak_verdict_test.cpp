// The soak's verdict decides whether a million-reading run passed: a rule
// that misreads its samples or its bound would pass a leaking or
// duplicating worker, or fail a sound one.
#include "tests/chaos/soak_verdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace chaos {
namespace {

using Moment = RssSample::Moment;

// Values follow the field order of RssSample. The run-wide accepted count stays 0 and the
// anonymous share is filler, as LargestRssGrowth reads neither.
RssSample At(Moment moment, int life, std::size_t life_accepted, long rss_kb) {
  return RssSample{moment, life, 0, life_accepted, rss_kb, rss_kb / 2};
}

TEST(SoakVerdict, RssGrowthIsMeasuredPerLifeFromItsWarmUpSample) {
  struct Case {
    const char* name;
    std::vector<RssSample> samples;
    long kb;
    int life;
    std::size_t over;
  };
  // In the first case life 2 rises 50 kB from its own 12000; measured from life 1's 9000 it would
  // show 3050 and win, so the expected 100 proves the baselines are kept apart. Its 70000 readings
  // are 80000 - 10000. In the second, the 30000 and 50000 kB samples have no earlier warm-up
  // sample in their life and must not count.
  const Case cases[] = {
      {"each life against its own warm-up, not the first life's",
       {At(Moment::kWarm, 1, 10000, 9000), At(Moment::kBeforeKill, 1, 80000, 9100),
        At(Moment::kWarm, 2, 10000, 12000), At(Moment::kMark, 2, 50000, 12050),
        At(Moment::kEnd, 2, 90000, 12020)},
       100, 1, 70000},
      {"samples before a life's warm-up are not judged",
       {At(Moment::kMark, 1, 3000, 30000), At(Moment::kWarm, 1, 10000, 9000),
        At(Moment::kMark, 1, 60000, 9400), At(Moment::kBeforeKill, 2, 4000, 50000)},
       400, 1, 50000},
      {"a leak in a later life is found beside flat ones",
       {At(Moment::kWarm, 1, 10000, 9000), At(Moment::kBeforeKill, 1, 60000, 9000),
        At(Moment::kWarm, 2, 10000, 9000), At(Moment::kMark, 2, 60000, 11000),
        At(Moment::kBeforeKill, 2, 110000, 13000), At(Moment::kWarm, 3, 10000, 9000),
        At(Moment::kEnd, 3, 20000, 9010)},
       4000, 2, 100000},
      {"a shrinking life rises by less than nothing",
       {At(Moment::kWarm, 1, 10000, 9000), At(Moment::kEnd, 1, 90000, 8800)}, -200, 1, 80000},
  };
  for (const Case& c : cases) {
    RssGrowth growth = LargestRssGrowth(c.samples);
    EXPECT_EQ(growth.kb, c.kb) << c.name;
    EXPECT_EQ(growth.life, c.life) << c.name;
    EXPECT_EQ(growth.over_readings, c.over) << c.name;
  }
  // The order matters here: the mark comes before the warm-up sample, so it has no baseline and
  // the life stays 0.
  EXPECT_EQ(LargestRssGrowth({At(Moment::kMark, 1, 5000, 9000), At(Moment::kWarm, 1, 10000, 9000)}).life, 0)
      << "a warm-up sample with nothing after it judges nothing";
}

TEST(SoakVerdict, EachDuplicateIsTracedToTheKillOrStallThatSentItBack) {
  // Kills after 100 and 250 readings were accepted; reading 7's post stalled.
  const std::vector<std::size_t> kills = {100, 250};
  // Each pair is a reading's id and its order. Reading 7 would otherwise be charged to the first
  // kill with age 94 (100 - 1 - 5).
  const std::vector<Ledger::Duplicated> duplicated = {
      {40, 99}, {41, 98},  // the last two accepted before the first kill
      {7, 5},              // stalled: its order says nothing
      {150, 249}, {120, 230},
      {300, 250},  // first accepted after the last kill: nothing sent it back
  };
  DuplicateCauses causes = AttributeDuplicates(duplicated, kills, {7});
  // An assertion that stops the test, since the lines below index both entries.
  ASSERT_EQ(causes.ages_by_kill.size(), 2u);
  EXPECT_EQ(causes.ages_by_kill[0], (std::vector<std::size_t>{0, 1}));
  // 250 - 1 - 249 is 0 and 250 - 1 - 230 is 19.
  EXPECT_EQ(causes.ages_by_kill[1], (std::vector<std::size_t>{0, 19}));
  EXPECT_EQ(causes.stalled, 1u);
  EXPECT_EQ(causes.unexplained, 1u);
  // The first kill's ages 0 and 1 are the last readings before it, so only its count is printed;
  // the gap in the second brings out the ages.
  EXPECT_EQ(DescribeKillDuplicates(causes), "2 2 (ages 0 19)");

  // Every kill keeps an entry even when nothing came back after it.
  EXPECT_EQ(DescribeKillDuplicates(AttributeDuplicates({}, kills, {})), "0 0");
}

// A passing outcome that the cases below each disturb. Its bound is 5 (3 kills + 2 stalls) against
// 4 duplicates, which leaves room for exactly one more.
SoakOutcome Sound() {
  SoakOutcome o;
  o.planned = o.published = 1000;
  o.figures.published = 1000;
  o.figures.accepted = 1000;
  // Each kill took the post in flight with it, one stalled reading came back.
  o.figures.duplicates = 4;
  o.kills = 3;
  o.duplicate_causes.ages_by_kill = {{0}, {0}, {0}};
  o.duplicate_causes.stalled = 1;
  // All three entries yield no acknowledgements, so each kill's share is 1.
  o.unread_at_kill = {0, 8, -1};  // a heartbeat's 8 bytes are no acknowledgement
  o.stalls_planned = o.stalled = 2;
  // A rise of 500 kB under a tolerance of 512, so the cases ending at 9512 and 9513 kB fall on
  // either side of the limit.
  o.rss = {At(Moment::kWarm, 1, 100, 9000), At(Moment::kBeforeKill, 1, 400, 9500)};
  o.rss_tolerance_kb = 512;
  o.worker_ended_cleanly = true;
  return o;
}

// Returns names rather than a count, so a case also fails when a check it should not touch goes
// red.
std::set<std::string> Failed(const SoakOutcome& outcome) {
  std::set<std::string> failed;
  for (const Check& check : Judge(outcome)) {
    if (!check.passed) failed.insert(check.name);
  }
  return failed;
}

TEST(SoakVerdict, EachFaultFailsItsOwnCheck) {
  EXPECT_EQ(Failed(Sound()), std::set<std::string>{}) << "a sound run passes";

  struct Case {
    const char* name;
    // Edits a fresh copy of the sound outcome, so cases do not affect one another.
    std::function<void(SoakOutcome&)> change;
    std::set<std::string> failed;
  };
  const Case cases[] = {
      {"a reading lost", [](SoakOutcome& o) { o.figures.lost = 1; }, {"lost"}},
      {"publishing stopped early", [](SoakOutcome& o) { o.published = 999; }, {"published", "lost"}},
      {"publishing failed after the last batch", [](SoakOutcome& o) { o.publish_error = "connection reset"; },
       {"published"}},
      {"duplicates at the bound", [](SoakOutcome& o) { o.figures.duplicates = 5; }, {}},
      {"one duplicate over the bound", [](SoakOutcome& o) { o.figures.duplicates = 6; }, {"duplicates"}},
      {"the bound counts stalls that happened, not planned ones",
       [](SoakOutcome& o) {
         // The bound drops to 4, below the 5 duplicates, and 1 stall of 2 planned fails the faults
         // check too.
         o.stalled = 1;
         o.figures.duplicates = 5;
       },
       {"duplicates", "faults"}},
      {"a kill sent back two readings with nothing unread",
       [](SoakOutcome& o) {
         // The total of 5 still meets the bound; only the kill's own share of 1 is exceeded, by
         // its two ages.
         o.duplicate_causes.ages_by_kill[1] = {0, 1};
         o.figures.duplicates = 5;
       },
       {"duplicates"}},
      {"a kill's unread acknowledgements cover its extra duplicates",
       [](SoakOutcome& o) {
         o.duplicate_causes.ages_by_kill[1] = {0, 1, 2};
         // 50 bytes hold two whole frames and a remainder, which raises this kill's share to 3 and
         // the bound to 7.
         o.unread_at_kill[1] = 2 * kAckFrameBytes + 8;
         o.figures.duplicates = 6;
       },
       {}},
      {"unread acknowledgements at one kill cover no other kill",
       [](SoakOutcome& o) {
         // The bound rises to 7, but the extra share belongs to the second kill, so the first
         // still has two against one.
         o.duplicate_causes.ages_by_kill[0] = {0, 1};
         o.unread_at_kill[1] = 2 * kAckFrameBytes;
         o.figures.duplicates = 5;
       },
       {"duplicates"}},
      {"more stalled readings back than stalls",
       [](SoakOutcome& o) {
         // Three stalled readings against two stalls, with the total kept at the bound so that
         // only the stall comparison can fail.
         o.duplicate_causes.stalled = 3;
         o.figures.duplicates = 5;
       },
       {"duplicates"}},
      {"RSS at the tolerance", [](SoakOutcome& o) { o.rss[1].rss_kb = 9512; }, {}},
      {"RSS over the tolerance", [](SoakOutcome& o) { o.rss[1].rss_kb = 9513; }, {"rss flat"}},
      {"no life lasted past its warm-up", [](SoakOutcome& o) { o.rss.pop_back(); }, {"rss flat"}},
      {"no kill",
       [](SoakOutcome& o) {
         o.kills = 0;
         // Cleared to match zero kills; otherwise the size comparison in AllowDuplicates would
         // fail the duplicates check as well. One stalled duplicate remains, within a bound of 2.
         o.duplicate_causes.ages_by_kill.clear();
         o.figures.duplicates = 1;
       },
       {"faults"}},
      {"a duplicate with no kill or stall to explain it",
       [](SoakOutcome& o) { o.duplicate_causes.unexplained = 1; }, {"duplicates"}},
      {"a broken promise", [](SoakOutcome& o) { o.violations = {"reading 7 acknowledged ..."}; }, {"ledger"}},
      {"a life ended on its own", [](SoakOutcome& o) { o.worker_problems = {"life 2 ended on its own"}; }, {"worker"}},
      {"no clean end", [](SoakOutcome& o) { o.worker_ended_cleanly = false; }, {"worker"}},
      {"out of time", [](SoakOutcome& o) { o.out_of_time = true; }, {"time"}},
      {"interrupted", [](SoakOutcome& o) { o.interrupted = true; }, {"time"}},
  };
  for (const Case& c : cases) {
    SoakOutcome outcome = Sound();
    c.change(outcome);
    EXPECT_EQ(Failed(outcome), c.failed) << c.name;
  }
}

}  // namespace
}  // namespace chaos
