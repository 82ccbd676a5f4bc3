// How a soak run is judged: what it counted and sampled goes in, one line
// per check comes out. Kept apart from the run itself so that the rules can
// be tried on made-up figures.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tests/chaos/ledger.h"

namespace chaos {

struct RssSample {
  enum class Moment {
    kWarm,        // the life's first sample, once it accepted its warm-up share
    kMark,        // the run passed a multiple of the sampling step
    kBeforeKill,  // just before the SIGKILL that ends the life
    kEnd,         // every reading accepted, before the worker is stopped
  };
  Moment moment = Moment::kMark;
  int life = 0;                    // 1 for the first worker process
  std::size_t accepted = 0;        // readings accepted in the whole run
  std::size_t life_accepted = 0;   // readings accepted since this life began
  long rss_kb = 0;
  long anon_kb = 0;
};

const char* MomentName(RssSample::Moment moment);

// The largest rise of any life over its warm-up sample; samples taken
// before a life's warm-up sample are not judged.
struct RssGrowth {
  long kb = 0;
  int life = 0;  // 0 when no life had a sample after its warm-up one
  std::size_t over_readings = 0;  // readings between the two samples
};
RssGrowth LargestRssGrowth(const std::vector<RssSample>& samples);

// Why each reading accepted more than once came back. A kill sends back
// every reading the broker had not yet seen acknowledged; the first kill
// after a reading's first acceptance is its cause, and its age is the
// number of readings first accepted after it and before that kill (0: the
// last one). A reading the API stalled came back through the worker's time
// limit. Anything else has no cause.
struct DuplicateCauses {
  std::vector<std::vector<std::size_t>> ages_by_kill;
  std::size_t stalled = 0;
  std::size_t unexplained = 0;
};
// `kill_points`: readings accepted in the whole run when each killed life
// was gone, in order. `stalled_ids`: the readings whose post was stalled.
DuplicateCauses AttributeDuplicates(const std::vector<Ledger::Duplicated>& duplicated,
                                    const std::vector<std::size_t>& kill_points,
                                    const std::vector<std::size_t>& stalled_ids);
// "3 1 2 (ages 0 4)": each kill's count, its ages when they are not the
// last readings accepted before it.
std::string DescribeKillDuplicates(const DuplicateCauses& causes);

struct SoakOutcome {
  std::size_t planned = 0;  // readings the run was to publish
  std::size_t published = 0;
  std::string publish_error;  // empty unless publishing failed
  Figures figures;  // the ledger's, at the end
  std::vector<std::string> violations;
  int kills = 0;
  int stalls_planned = 0;
  int stalled = 0;  // posts the API held past the worker's limit
  DuplicateCauses duplicate_causes;
  // For each kill, the bytes the worker had written that the broker had
  // not read when it died (-1: unknown). The reset of a killed connection
  // throws them away, acknowledgements among them.
  std::vector<long> unread_at_kill;
  std::vector<RssSample> rss;
  long rss_tolerance_kb = 0;
  // Every life that ended other than by our SIGKILL, and the end of the last.
  std::vector<std::string> worker_problems;
  bool worker_ended_cleanly = false;
  bool out_of_time = false;
  bool interrupted = false;
};

// What the run's kills and stalls allow: one duplicate per kill (the post
// in flight may have been taken) plus one per acknowledgement the broker
// had still to read when the kill came, and one per stalled post.
struct DuplicateAllowance {
  std::size_t bound = 0;
  std::size_t unread_acks = 0;    // acknowledgements' worth of unread bytes, all kills
  bool each_kill_within = false;  // no kill sent back more than its own share
};
DuplicateAllowance AllowDuplicates(const SoakOutcome& outcome);

struct Check {
  std::string name;
  bool passed = false;
  std::string detail;
};

// An acknowledgement's frame on the wire: header, basic.ack, frame end.
inline constexpr long kAckFrameBytes = 21;

// Published all, lost none, duplicates within one per kill (the post in
// flight) plus the acknowledgements the broker had not read when the kill
// came, and one per stalled post, and none without such a cause,
// RSS flat per life, every stall and at least one kill done, the ledger's
// promises kept, the worker ended only when killed and cleanly at the end,
// all within the time limit.
std::vector<Check> Judge(const SoakOutcome& outcome);

}  // namespace chaos
