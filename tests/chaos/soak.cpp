// The soak: a million readings through the built worker while a supervisor
// kills it (SIGKILL) at random about every tenth of the run and starts it
// again at once, against a recording API that refuses about 1 % of posts and
// holds a few past the worker's 5-second limit. It prints its progress, the
// worker's RSS samples, one line per check and one summary line, and exits
// 0 when every check passed, 1 when one failed, 2 when it could not run and
// 130 when interrupted. scripts/soak.sh builds it, starts a private broker
// for it and stops that broker again.
//
// Settings (environment):
//   WORKER_TEST_BROKER_DIR  the running private node's state dir (required)
//   SOAK_DIR                where worker.log goes (default: the current dir)
//   SOAK_READINGS           readings to publish (1000000)
//   SOAK_LEAD               most readings published ahead of the API (0.2 %, 500 to 2000)
//   SOAK_KILL_EVERY         mean readings between kills (SOAK_READINGS / 10)
//   SOAK_SAMPLE_EVERY       readings between RSS samples (SOAK_READINGS / 10)
//   SOAK_STALLS             posts held past the worker's limit (6 per million, at least 2)
//   SOAK_RSS_TOLERANCE_KB   largest rise of a life's RSS over its warm-up sample (1024)
//   SOAK_TIME_LIMIT         seconds for the whole run (a minute per 20000 readings, at least 5 minutes)
//   SOAK_SEED               repeats a run's random choices
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "tests/chaos/ledger.h"
#include "tests/chaos/recording_api.h"
#include "tests/chaos/soak_verdict.h"
#include "tests/chaos/worker_process.h"
#include "tests/support/broker/amqp_test_client.h"
#include "tests/support/broker/test_broker.h"

namespace chaos {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_signal = 0;

void OnSignal(int number) { g_signal = number; }

void Say(const std::string& line) { std::cout << "soak: " << line << std::endl; }

// A whole non-negative number from the environment, `fallback` when unset;
// nullopt (and a message) when set to anything else.
std::optional<std::size_t> EnvNumber(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || *text == '-') {
    std::cerr << "soak: " << name << "=" << text << " is not a whole number\n";
    return std::nullopt;
  }
  return static_cast<std::size_t>(value);
}

struct Settings {
  std::string broker_dir;
  std::string dir;
  std::size_t readings = 0;
  std::size_t lead = 0;
  std::size_t kill_every = 0;
  std::size_t sample_every = 0;
  std::size_t stalls = 0;
  long rss_tolerance_kb = 0;
  std::chrono::seconds time_limit{0};
  unsigned seed = 0;
};

std::optional<Settings> ReadSettings() {
  Settings s;
  const char* broker_dir = std::getenv("WORKER_TEST_BROKER_DIR");
  if (broker_dir == nullptr || *broker_dir == '\0') {
    std::cerr << "soak: WORKER_TEST_BROKER_DIR must name a running private broker's state dir\n";
    return std::nullopt;
  }
  s.broker_dir = broker_dir;
  const char* dir = std::getenv("SOAK_DIR");
  s.dir = dir != nullptr && *dir != '\0' ? dir : ".";
  auto readings = EnvNumber("SOAK_READINGS", 1'000'000);
  if (!readings) return std::nullopt;
  s.readings = *readings;
  // Small: every reading the worker buffers adds about 200 bytes, so the
  // buffer's fill at each sample blurs the RSS by up to lead × 200 bytes.
  auto lead = EnvNumber("SOAK_LEAD", std::clamp<std::size_t>(s.readings / 500, 500, 2'000));
  auto kill_every = EnvNumber("SOAK_KILL_EVERY", s.readings / 10);
  auto sample_every = EnvNumber("SOAK_SAMPLE_EVERY", s.readings / 10);
  auto stalls = EnvNumber("SOAK_STALLS", std::max<std::size_t>(2, s.readings * 6 / 1'000'000));
  auto tolerance = EnvNumber("SOAK_RSS_TOLERANCE_KB", 1024);
  auto limit = EnvNumber("SOAK_TIME_LIMIT", std::max<std::size_t>(300, s.readings * 60 / 20'000));
  auto seed = EnvNumber("SOAK_SEED", std::random_device{}());
  if (!lead || !kill_every || !sample_every || !stalls || !tolerance || !limit || !seed) return std::nullopt;
  s.lead = *lead;
  s.kill_every = *kill_every;
  s.sample_every = *sample_every;
  s.stalls = *stalls;
  s.rss_tolerance_kb = static_cast<long>(*tolerance);
  s.time_limit = std::chrono::seconds(*limit);
  s.seed = static_cast<unsigned>(*seed);
  if (s.readings < 1000 || s.lead < 100 || s.kill_every < 100 || s.sample_every < 100) {
    std::cerr << "soak: SOAK_READINGS must be at least 1000, and SOAK_LEAD, SOAK_KILL_EVERY and SOAK_SAMPLE_EVERY "
                 "at least 100\n";
    return std::nullopt;
  }
  return s;
}

// Which posts the API holds past the worker's 5-second limit, and how. Half
// of them it takes at once and answers too late (the worker sends the
// reading again: a duplicate), half it drops unanswered (the reading must
// come back: nothing may be lost).
std::map<std::uint64_t, Answer> PlanStalls(std::size_t count, std::size_t readings, std::mt19937& random) {
  std::uniform_int_distribution<std::uint64_t> post(readings / 50, readings * 9 / 10);
  std::map<std::uint64_t, Answer> plan;
  while (plan.size() < count) {
    bool late = plan.size() % 2 == 0;
    plan.emplace(post(random), Answer{late ? Answer::Kind::kLate : Answer::Kind::kStall, 201, 5500ms});
  }
  return plan;
}

// Publishes readings 0..n-1 in batches, never more than `lead` ahead of the
// readings the API accepted. The worker sets no prefetch, so whatever the
// queue holds sits in its memory: an unbounded lead would make its RSS
// follow the publisher instead of showing what the worker keeps.
class Publisher {
 public:
  Publisher(test_broker::AmqpTestClient& client, std::string queue, const Ledger& ledger, std::size_t lead)
      : client_(client), queue_(std::move(queue)), ledger_(ledger), lead_(lead) {}

  void Start() {
    thread_ = std::thread([this] {
      result_ = Run();
      failed_ = !result_;
    });
  }
  // Publishing ended with an error: the run cannot complete.
  bool failed() const { return failed_; }
  base::Status Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  std::size_t published() const { return published_; }

 private:
  base::Status Run() {
    const std::size_t n = ledger_.published();
    const std::size_t batch = std::min<std::size_t>(1000, lead_ / 4);
    std::vector<std::string> bodies;
    bodies.reserve(batch);
    test_broker::PublishOptions transient;
    transient.persistent = false;
    for (std::size_t id = 0; id < n && !stop_;) {
      if (id + batch > ledger_.Counts().accepted + lead_) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      bodies.clear();
      for (std::size_t end = std::min(n, id + batch); id < end; ++id) bodies.push_back(ReadingBody(id));
      if (auto sent = client_.PublishMany(queue_, bodies, transient); !sent) return sent;
      published_ = id;
    }
    return {};
  }

  test_broker::AmqpTestClient& client_;
  std::string queue_;
  const Ledger& ledger_;
  std::size_t lead_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> published_{0};
  base::Status result_;
  std::thread thread_;
};

long Messages(const test_broker::Broker& broker, const std::string& queue) {
  auto rows = broker.CtlRows({"list_queues", "name", "messages"});
  if (!rows) return -1;
  for (const auto& row : *rows) {
    if (row.size() == 2 && row[0] == queue) return std::atol(row[1].c_str());
  }
  return -1;
}

class Soak {
 public:
  explicit Soak(Settings settings) : s_(std::move(settings)), random_(s_.seed) {}

  int Run() {
    auto broker = test_broker::LoadBroker(s_.broker_dir);
    if (!broker) return CannotRun("no broker in " + s_.broker_dir + ": " + broker.error().Text());
    broker_ = *broker;
    std::filesystem::create_directories(s_.dir);
    log_file_ = s_.dir + "/worker.log";
    std::filesystem::remove(log_file_);
    queue_ = test_broker::UniqueName("soak");
    auto client = test_broker::AmqpTestClient::Connect(broker_);
    if (!client) return CannotRun("cannot connect to the broker: " + client.error().Text());
    client_.emplace(std::move(*client));
    if (auto declared = client_->DeclareQueue(queue_); !declared) {
      return CannotRun("cannot declare " + queue_ + ": " + declared.error().Text());
    }

    const std::size_t n = s_.readings;
    ledger_.emplace(n);
    const auto stalls = PlanStalls(s_.stalls, n, random_);
    const unsigned salt = s_.seed;
    api_.emplace(*ledger_, [this, stalls, salt](std::size_t id, std::uint64_t post) {
      if (auto stall = stalls.find(post); stall != stalls.end()) {
        std::lock_guard lock(stall_mu_);
        stalled_ids_.push_back(id);
        return stall->second;
      }
      // One post in a hundred refused, picked by a hash of its number.
      std::uint64_t h = (post + salt) * 0x9E3779B97F4A7C15ull;
      if ((h >> 32) % 100 == 0) return Answer{Answer::Kind::kStatus, (h >> 40) % 2 == 0 ? 500 : 503, 0ms};
      // Half with a body, after which the worker's HTTP client opens a new
      // connection, half without, over a kept one.
      return Answer{Answer::Kind::kStatus, (h >> 48) % 2 == 0 ? 201 : 204, 0ms};
    });
    outcome_.planned = n;
    outcome_.stalls_planned = static_cast<int>(s_.stalls);
    outcome_.rss_tolerance_kb = s_.rss_tolerance_kb;

    Say(base::Sprintf("%d readings, at most %d ahead of the API; a kill about every %d accepted, RSS every %d; "
                      "%d posts stalled past 5 s; time limit %d s; seed %d (SOAK_SEED repeats it)",
                      n, s_.lead, s_.kill_every, s_.sample_every, s_.stalls, s_.time_limit.count(), s_.seed));
    Say(base::Sprintf("broker 127.0.0.1:%d queue %s, API %s, worker %s, log %s", broker_.amqp_port, queue_,
                      api_->BaseURL(), WorkerPath(), log_file_));

    started_ = Clock::now();
    publisher_.emplace(*client_, queue_, *ledger_, s_.lead);
    publisher_->Start();
    Supervise();
    auto published = publisher_->Stop();
    outcome_.published = publisher_->published();
    if (!published) outcome_.publish_error = published.error().Text();
    if (!outcome_.interrupted && !outcome_.out_of_time && ledger_->Counts().accepted >= n) EndWorker();
    worker_.reset();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();

    outcome_.figures = ledger_->Snapshot();
    outcome_.violations = ledger_->Violations();
    outcome_.kills = static_cast<int>(kill_points_.size());
    api_.reset();
    outcome_.stalled = static_cast<int>(stalled_ids_.size());
    outcome_.duplicate_causes = AttributeDuplicates(ledger_->DuplicatedReadings(), kill_points_, stalled_ids_);
    return Report(elapsed);
  }

 private:
  int CannotRun(const std::string& why) {
    std::cerr << "soak: " << why << "\n";
    return 2;
  }

  bool StartLife() {
    auto worker = WorkerProcess::Start(
        WorkerSettings{broker_.URL(), queue_, api_->BaseURL(), RecordingAPI::kEndpoint}, log_file_);
    if (!worker) {
      outcome_.worker_problems.push_back("cannot start the worker: " + worker.error().Text());
      return false;
    }
    worker_.emplace(std::move(*worker));
    ++life_;
    life_start_ = ledger_->Counts().accepted;
    warm_ = false;
    return true;
  }

  // nullptr when the worker was gone meanwhile.
  const RssSample* Sample(RssSample::Moment moment, std::size_t accepted) {
    long rss = worker_->RssKb();
    long anon = worker_->RssAnonKb();
    if (rss <= 0) return nullptr;
    return &outcome_.rss.emplace_back(RssSample{moment, life_, accepted, accepted - life_start_, rss, anon});
  }

  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  std::size_t NextKill(std::size_t from) {
    std::uniform_int_distribution<std::size_t> gap(s_.kill_every / 2, s_.kill_every * 3 / 2);
    return from + gap(random_);
  }

  void Supervise() {
    const std::size_t n = s_.readings;
    // A life's warm-up: its HTTP client set up, the broker's first push of
    // the queue into its buffer taken in.
    const std::size_t warm_up = std::min<std::size_t>(10'000, s_.kill_every / 10);
    const auto deadline = started_ + s_.time_limit;
    std::size_t next_mark = s_.sample_every;
    std::size_t next_kill = NextKill(0);
    if (!StartLife()) return;
    for (;;) {
      if (g_signal != 0) {
        outcome_.interrupted = true;
        return;
      }
      if (publisher_->failed()) return;
      if (Clock::now() >= deadline) {
        outcome_.out_of_time = true;
        Say(FormatFigures("out of time", ledger_->Snapshot()));
        return;
      }
      const std::size_t accepted = ledger_->Counts().accepted;
      if (!warm_ && accepted - life_start_ >= warm_up) {
        Sample(RssSample::Moment::kWarm, accepted);
        warm_ = true;
      }
      while (accepted >= next_mark && next_mark <= n) {
        const RssSample* sample = Sample(RssSample::Moment::kMark, accepted);
        Say(base::Sprintf("%d accepted after %.2f s, life %d, rss %d kB (anon %d kB)", next_mark, Elapsed(), life_,
                          sample ? sample->rss_kb : 0, sample ? sample->anon_kb : 0));
        next_mark += s_.sample_every;
      }
      if (accepted >= n) {
        Sample(RssSample::Moment::kEnd, accepted);
        return;
      }
      if (accepted >= next_kill) {
        Sample(RssSample::Moment::kBeforeKill, accepted);
        // Frozen first, so that what the broker has still to read of it
        // can be measured before the kill's reset throws that away.
        worker_->Signal(SIGSTOP);
        outcome_.unread_at_kill.push_back(worker_->PeerUnreadBytes(broker_.amqp_port));
        worker_->Signal(SIGKILL);
        if (!worker_->Wait(10s)) {
          outcome_.worker_problems.push_back(base::Sprintf("life %d outlived SIGKILL by 10 s", life_));
          return;
        }
        // Counted once the life is gone: whatever it got the API to take
        // is in.
        kill_points_.push_back(ledger_->Counts().accepted);
        Say(base::Sprintf("kill %d at %d accepted, after %d in life %d; the broker had %d bytes of it unread",
                          kill_points_.size(), kill_points_.back(), kill_points_.back() - life_start_, life_,
                          outcome_.unread_at_kill.back()));
        next_kill = NextKill(kill_points_.back());
        if (!StartLife()) return;
        continue;
      }
      if (auto status = worker_->Wait(0ms)) {
        // A supervisor would start it again; the run notes it as a failure.
        outcome_.worker_problems.push_back(base::Sprintf("life %d ended on its own with status %d: %s", life_,
                                                         *status, LastLogMessage(worker_->Log())));
        if (outcome_.worker_problems.size() >= 5 || !StartLife()) return;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  // Every reading accepted: the queue must empty (redeliveries of readings
  // already taken are posted again meanwhile), and the worker must end its
  // stream with status 0 and its closing line once the queue is deleted.
  void EndWorker() {
    const auto limit = Clock::now() + 60s;
    long left = -1;
    while ((left = Messages(broker_, queue_)) != 0 && Clock::now() < limit && g_signal == 0) {
      std::this_thread::sleep_for(500ms);
    }
    if (left != 0) {
      outcome_.worker_problems.push_back(
          base::Sprintf("the queue still held %d messages 60 s after the last reading was accepted", left));
      return;
    }
    std::size_t log_size = worker_->Log().size();
    if (auto deleted = client_->DeleteQueue(queue_); !deleted) {
      outcome_.worker_problems.push_back("cannot delete the queue: " + deleted.error().Text());
      return;
    }
    auto status = worker_->Wait(20s);
    if (!status) {
      outcome_.worker_problems.push_back("the worker still ran 20 s after its queue was deleted");
      return;
    }
    bool closing_line = worker_->WaitForLog("Canal de consumo fechado.", 1s, log_size) &&
                        LastLogMessage(worker_->Log()) == "Canal de consumo fechado.";
    if (*status != 0 || !closing_line) {
      outcome_.worker_problems.push_back(base::Sprintf("after its queue was deleted the worker ended with status %d "
                                                       "and the last line %q",
                                                       *status, LastLogMessage(worker_->Log())));
      return;
    }
    outcome_.worker_ended_cleanly = true;
  }

  int Report(double elapsed) {
    Say("RSS samples (kB):");
    std::printf("  %-5s %9s %5s %9s %9s %9s\n", "when", "accepted", "life", "in life", "rss", "anon");
    for (const RssSample& r : outcome_.rss) {
      std::printf("  %-5s %9zu %5d %9zu %9ld %9ld\n", MomentName(r.moment), r.accepted, r.life, r.life_accepted,
                  r.rss_kb, r.anon_kb);
    }
    std::fflush(stdout);
    const Figures& f = outcome_.figures;
    Say(FormatFigures("ledger", f));
    const DuplicateCauses& causes = outcome_.duplicate_causes;
    std::string unread;
    for (long bytes : outcome_.unread_at_kill) unread += (unread.empty() ? "" : " ") + std::to_string(bytes);
    Say(base::Sprintf("duplicated readings by cause: %d from stalled posts, %d with no cause; per kill: %s",
                      causes.stalled, causes.unexplained, DescribeKillDuplicates(causes)));
    Say(base::Sprintf("bytes the broker had not read from the worker at each kill: %s (an acknowledgement is %d)",
                      unread, kAckFrameBytes));
    std::string failed;
    for (const Check& check : Judge(outcome_)) {
      std::cout << "  " << (check.passed ? "PASS " : "FAIL ") << check.name << ": " << check.detail << "\n";
      if (!check.passed) failed += (failed.empty() ? "" : ", ") + check.name;
    }
    const RssGrowth growth = LargestRssGrowth(outcome_.rss);
    Say(base::Sprintf("%s published=%d accepted=%d lost=%d duplicates=%d bound=%d kills=%d stalled=%d refused=%d "
                      "posts=%d rss_rise_max_kb=%d elapsed_s=%.2f readings_per_s=%d",
                      failed.empty() ? "PASS" : "FAIL (" + failed + ")", outcome_.published, f.accepted, f.lost,
                      f.duplicates, AllowDuplicates(outcome_).bound, outcome_.kills, outcome_.stalled, f.refused,
                      f.posts, growth.kb,
                      elapsed, static_cast<long>(static_cast<double>(f.accepted) / elapsed)));
    if (outcome_.interrupted) return 130;
    return failed.empty() ? 0 : 1;
  }

  Settings s_;
  std::mt19937 random_;
  test_broker::Broker broker_;
  std::string log_file_;
  std::string queue_;
  std::optional<test_broker::AmqpTestClient> client_;
  std::optional<Ledger> ledger_;
  std::optional<RecordingAPI> api_;
  std::optional<Publisher> publisher_;
  std::optional<WorkerProcess> worker_;
  Clock::time_point started_;
  int life_ = 0;
  std::size_t life_start_ = 0;
  bool warm_ = false;
  std::vector<std::size_t> kill_points_;
  std::mutex stall_mu_;
  std::vector<std::size_t> stalled_ids_;  // guarded by stall_mu_ while the API runs
  SoakOutcome outcome_;
};

}  // namespace
}  // namespace chaos

int main() {
  struct sigaction action {};
  action.sa_handler = chaos::OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);

  auto settings = chaos::ReadSettings();
  if (!settings) return 2;
  return chaos::Soak(std::move(*settings)).Run();
}
