// bench_scaleout URL N ROUNDS COPIES LOG_DIR [API]: readings per second of
// 1, 2, 4, ... copies of the worker draining one queue of N readings, against
// an API that takes 5 ms per post (a stand-in for a real network and
// database; API "5ms", the default) or answers 204 at once (API "204": what
// the broker and the copies can do when the API is not the bound).
// COPIES is a comma-separated list ("1,2,4,8"). Each run loads a fresh
// queue, starts the copies together and times them from the first start to
// the N-th accepted post; the copies are then stopped and the queue deleted.
// Prints one line per run and, per copy count, the median, each copy's
// share of the posts in the median run and the highest peak resident set
// of a copy over all runs.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bounds/common.h"
#include "tests/chaos/ledger.h"
#include "tests/chaos/recording_api.h"
#include "tests/chaos/worker_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The API's answer to every post.
chaos::Answer api_answer{chaos::Answer::Kind::kStatus, 201, 5ms};

void Load(const char* url, const std::string& queue, long n) {
  amqp_connection_state_t conn = bench::Connect(url, queue.c_str());
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("application/json");
  props.delivery_mode = 1;
  for (long i = 0; i < n; ++i) {
    std::string body = chaos::ReadingBody(static_cast<std::size_t>(i));
    if (amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &props,
                           amqp_bytes_t{body.size(), body.data()}) != AMQP_STATUS_OK) {
      bench::Die("publish failed");
    }
  }
  // Publishing has no confirms here: wait until the broker counts them all.
  for (;;) {
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 1, 1, 0, 0,
                                                     amqp_empty_table);
    bench::CheckReply(amqp_get_rpc_reply(conn), "queue.declare (passive)");
    if (static_cast<long>(ok->message_count) == n) break;
    std::this_thread::sleep_for(20ms);
  }
  bench::Close(conn);
}

void Delete(const char* url, const std::string& queue) {
  amqp_connection_state_t conn = bench::Connect(url, queue.c_str());
  amqp_queue_delete(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
  bench::CheckReply(amqp_get_rpc_reply(conn), "queue.delete");
  bench::Close(conn);
}

struct Run {
  double seconds = 0;
  std::vector<long> posts_per_copy;
  long peak_rss_kb = 0;  // the highest of the copies'
};

Run Measure(const char* url, long n, int copies, const std::string& queue, const std::string& log_dir) {
  Load(url, queue, n);
  chaos::Ledger ledger(static_cast<std::size_t>(n));
  // One API per copy, so that each copy's share can be counted.
  std::vector<std::unique_ptr<std::atomic<long>>> posts;
  std::vector<std::unique_ptr<chaos::RecordingAPI>> apis;
  for (int i = 0; i < copies; ++i) {
    posts.push_back(std::make_unique<std::atomic<long>>(0));
    apis.push_back(std::make_unique<chaos::RecordingAPI>(ledger, [count = posts.back().get()](std::size_t, std::uint64_t) {
      ++*count;
      return api_answer;
    }));
  }
  std::vector<chaos::WorkerProcess> workers;
  const auto began = Clock::now();
  for (int i = 0; i < copies; ++i) {
    auto worker = chaos::WorkerProcess::Start(
        {url, queue, apis[static_cast<std::size_t>(i)]->BaseURL(), chaos::RecordingAPI::kEndpoint},
        log_dir + "/" + queue + ".log");
    if (!worker) bench::Die(worker.error().Text().c_str());
    workers.push_back(std::move(*worker));
  }
  long accepted = 0;
  while ((accepted = static_cast<long>(ledger.Snapshot().accepted)) < n) {
    for (auto& worker : workers) {
      if (!worker.Running()) bench::Die(("a copy ended early; see " + log_dir).c_str());
    }
    std::this_thread::sleep_for(5ms);
  }
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (auto& count : posts) run.posts_per_copy.push_back(*count);
  for (auto& worker : workers) run.peak_rss_kb = std::max(run.peak_rss_kb, worker.PeakRssKb());
  for (auto& worker : workers) worker.Signal(SIGTERM);
  for (auto& worker : workers) worker.Wait(10s);
  auto violations = ledger.Violations();
  if (!violations.empty()) bench::Die(violations.front().c_str());
  Delete(url, queue);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) bench::Die("usage: bench_scaleout URL N ROUNDS COPIES(1,2,4,8) LOG_DIR [5ms|204]");
  if (argc == 7) {
    const std::string api = argv[6];
    if (api == "204") {
      api_answer = chaos::Answer{chaos::Answer::Kind::kStatus, 204, 0ms};
    } else if (api != "5ms") {
      bench::Die("API: 5ms (201 after 5 ms) or 204 (204 at once)");
    }
  }
  const char* url = argv[1];
  const long n = bench::ParseCount(argv[2]);
  const long rounds = bench::ParseCount(argv[3]);
  std::vector<int> counts;
  for (const char* p = argv[4]; *p != '\0';) {
    char* end = nullptr;
    long copies = std::strtol(p, &end, 10);
    if (end == p || copies <= 0) bench::Die("COPIES: a comma-separated list of positive counts");
    counts.push_back(static_cast<int>(copies));
    p = *end == ',' ? end + 1 : end;
  }
  const std::string log_dir = argv[5];

  // Rounds interleave the copy counts, so that a busy moment of the machine
  // does not fall on one count alone.
  std::vector<std::vector<Run>> runs(counts.size());
  for (long round = 1; round <= rounds; ++round) {
    for (std::size_t c = 0; c < counts.size(); ++c) {
      std::string queue = "bench.scaleout." + std::to_string(getpid()) + "." + std::to_string(round) + "." +
                          std::to_string(counts[c]);
      Run run = Measure(url, n, counts[c], queue, log_dir);
      std::printf("run copies=%d round=%ld seconds=%.3f readings_per_s=%.0f peak_rss_kb=%ld\n", counts[c], round,
                  run.seconds, static_cast<double>(n) / run.seconds, run.peak_rss_kb);
      std::fflush(stdout);
      runs[c].push_back(std::move(run));
    }
  }
  for (std::size_t c = 0; c < counts.size(); ++c) {
    auto& of = runs[c];
    std::sort(of.begin(), of.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    const Run& median = of[of.size() / 2];
    long peak_rss_kb = 0;
    for (const Run& run : of) peak_rss_kb = std::max(peak_rss_kb, run.peak_rss_kb);
    std::string shares;
    for (long posts : median.posts_per_copy) {
      shares += (shares.empty() ? "" : "/") + std::to_string(100 * posts / n);
    }
    std::printf("median copies=%d readings_per_s=%.0f min=%.0f max=%.0f shares_pct=%s peak_rss_kb=%ld\n", counts[c],
                static_cast<double>(n) / median.seconds, static_cast<double>(n) / of.back().seconds,
                static_cast<double>(n) / of.front().seconds, shares.c_str(), peak_rss_kb);
  }
  return 0;
}
