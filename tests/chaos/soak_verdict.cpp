/*
 * Turns the figures of a finished soak run into named pass or fail checks, each with a line of
 * detail. Judge drives the rest: it takes the duplicate bound from AllowDuplicates and the memory
 * rise from LargestRssGrowth, then compares them with the outcome. AttributeDuplicates has to run
 * before Judge, because its result is read from the outcome's duplicate_causes and is not worked
 * out again. The functions share no state and work from their arguments alone.
 */
#include "tests/chaos/soak_verdict.h"

#include <algorithm>
#include <map>

#include "internal/base/format.h"

namespace chaos {

const char* MomentName(RssSample::Moment moment) {
  switch (moment) {
    case RssSample::Moment::kWarm:
      return "warm";
    case RssSample::Moment::kMark:
      return "mark";
    case RssSample::Moment::kBeforeKill:
      return "kill";
    case RssSample::Moment::kEnd:
      return "end";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new moment is left out above.
  return "?";
}

// Samples must be in the order they were taken, since one pass both picks each life's baseline and
// measures against it.
RssGrowth LargestRssGrowth(const std::vector<RssSample>& samples) {
  std::map<int, const RssSample*> warm;  // by life
  RssGrowth largest;
  for (const RssSample& sample : samples) {
    auto base = warm.find(sample.life);
    if (base == warm.end()) {
      // Until a life has its warm-up sample, its other samples are dropped; the warm-up sample
      // itself is not measured.
      if (sample.moment == RssSample::Moment::kWarm) warm.emplace(sample.life, &sample);
      continue;
    }
    long growth = sample.rss_kb - base->second->rss_kb;
    // Life 0 means nothing is measured yet, so the first growth is taken even when negative: 9000
    // to 8800 kB reports -200, not 0. On a tie the earlier sample stays.
    if (largest.life == 0 || growth > largest.kb) {
      largest = RssGrowth{growth, sample.life, sample.life_accepted - base->second->life_accepted};
    }
  }
  return largest;
}

DuplicateCauses AttributeDuplicates(const std::vector<Ledger::Duplicated>& duplicated,
                                    const std::vector<std::size_t>& kill_points,
                                    const std::vector<std::size_t>& stalled_ids) {
  DuplicateCauses causes;
  causes.ages_by_kill.resize(kill_points.size());
  for (const Ledger::Duplicated& d : duplicated) {
    // Stalls are looked up first, so a stalled reading is never charged to a kill as well,
    // whatever its order.
    if (std::find(stalled_ids.begin(), stalled_ids.end(), d.id) != stalled_ids.end()) {
      ++causes.stalled;
      continue;
    }
    // Needs ascending kill points. It finds the first one strictly above the order: with kills at
    // 100 and 250, order 99 belongs to the first and order 100 to the second.
    auto kill = std::upper_bound(kill_points.begin(), kill_points.end(), d.order);
    if (kill == kill_points.end()) {
      ++causes.unexplained;
      continue;
    }
    // The kill point is greater than the order, so this unsigned subtraction cannot wrap: 250 - 1
    // - 230 gives age 19.
    causes.ages_by_kill[static_cast<std::size_t>(kill - kill_points.begin())].push_back(*kill - 1 - d.order);
  }
  // DescribeKillDuplicates compares each age with its index, which works only on sorted ages.
  for (auto& ages : causes.ages_by_kill) std::sort(ages.begin(), ages.end());
  return causes;
}

std::string DescribeKillDuplicates(const DuplicateCauses& causes) {
  std::string text;
  for (const auto& ages : causes.ages_by_kill) {
    if (!text.empty()) text += ' ';
    text += std::to_string(ages.size());
    bool last_ones = true;
    // Ages 0, 1, 2 match their indexes and print as a bare count; 0, 19 fails at index 1. An empty
    // list passes and prints 0.
    for (std::size_t i = 0; i < ages.size(); ++i) last_ones = last_ones && ages[i] == i;
    if (last_ones) continue;
    text += " (ages";
    for (std::size_t age : ages) text += ' ' + std::to_string(age);
    text += ')';
  }
  return text;
}

DuplicateAllowance AllowDuplicates(const SoakOutcome& o) {
  const DuplicateCauses& causes = o.duplicate_causes;
  DuplicateAllowance allowed;
  allowed.bound = static_cast<std::size_t>(o.stalled);
  // Starts false when the ages do not cover exactly the counted kills, and nothing below can turn
  // it true again.
  allowed.each_kill_within = causes.ages_by_kill.size() == static_cast<std::size_t>(o.kills);
  for (std::size_t k = 0; k < causes.ages_by_kill.size(); ++k) {
    long unread = k < o.unread_at_kill.size() ? o.unread_at_kill[k] : -1;
    // Whole frames only: 50 unread bytes give 2 acknowledgements, 8 give none. Unknown (-1) or
    // absent figures count as none, and the test keeps a negative out of the unsigned cast.
    std::size_t acks = unread > 0 ? static_cast<std::size_t>(unread / kAckFrameBytes) : 0;
    allowed.unread_acks += acks;
    allowed.bound += 1 + acks;
    allowed.each_kill_within = allowed.each_kill_within && causes.ages_by_kill[k].size() <= 1 + acks;
  }
  return allowed;
}

std::vector<Check> Judge(const SoakOutcome& o) {
  std::vector<Check> checks;
  auto check = [&](std::string name, bool passed, std::string detail) {
    checks.push_back(Check{std::move(name), passed, std::move(detail)});
  };

  check("published", o.published == o.planned && o.publish_error.empty(),
        base::Sprintf("%d of %d", o.published, o.planned) +
            (o.publish_error.empty() ? "" : "; publishing failed: " + o.publish_error));
  check("lost", o.figures.lost == 0 && o.published == o.planned,
        base::Sprintf("%d of the published readings never accepted", o.figures.lost));

  const DuplicateCauses& causes = o.duplicate_causes;
  const DuplicateAllowance allowed = AllowDuplicates(o);
  // Checked apart from the total, where spare room left by kills could hide too many stalled
  // readings.
  const bool stalls_within = causes.stalled <= static_cast<std::size_t>(o.stalled);
  check("duplicates",
        o.figures.duplicates <= allowed.bound && allowed.each_kill_within && stalls_within && causes.unexplained == 0,
        base::Sprintf("%d, bound %d (%d kills + %d stalled posts + %d acknowledgements the broker had not read at "
                      "the kills; the kills and stalls alone allow %d); each kill within its share: %s, stalls: %s, "
                      "with no cause: %d",
                      o.figures.duplicates, allowed.bound, o.kills, o.stalled, allowed.unread_acks,
                      static_cast<std::size_t>(o.kills + o.stalled), allowed.each_kill_within ? "yes" : "no",
                      stalls_within ? "within" : "over", causes.unexplained));

  const RssGrowth growth = LargestRssGrowth(o.rss);
  // With nothing measured the growth is 0 kB, which would pass the comparison below, so this case
  // fails explicitly.
  if (growth.life == 0) {
    check("rss flat", false, "no life lasted past its warm-up sample: nothing to judge");
  } else {
    check("rss flat", growth.kb <= o.rss_tolerance_kb,
          base::Sprintf("no life's RSS more than %d kB above its warm-up sample; largest rise %d kB "
                        "(life %d, over %d readings)",
                        o.rss_tolerance_kb, growth.kb, growth.life, growth.over_readings));
  }

  check("faults", o.kills >= 1 && o.stalled == o.stalls_planned,
        base::Sprintf("%d kills (at least 1), %d of %d planned stalls", o.kills, o.stalled, o.stalls_planned));

  std::string broken;
  for (const auto& text : o.violations) broken += (broken.empty() ? "" : "; ") + text;
  check("ledger", o.violations.empty(), o.violations.empty() ? "every post a published body, byte for byte" : broken);

  std::string problems;
  for (const auto& text : o.worker_problems) problems += (problems.empty() ? "" : "; ") + text;
  const bool worker_ok = o.worker_ended_cleanly && o.worker_problems.empty();
  // No problems listed but still not ok means worker_ended_cleanly was never set, hence the
  // separate text.
  check("worker", worker_ok,
        worker_ok          ? "ended only when killed, and with status 0 and its closing line once its queue was deleted"
        : problems.empty() ? "the run ended before the worker could be stopped through its queue"
                           : problems);

  check("time", !o.out_of_time && !o.interrupted,
        o.interrupted ? "interrupted" : (o.out_of_time ? "the time limit passed first" : "within the time limit"));
  return checks;
}

}  // namespace chaos
