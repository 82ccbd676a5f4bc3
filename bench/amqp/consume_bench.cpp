// amqp_consume_bench <amqp-url> [messages]
//
// 1. Backlog memory: N messages are published, the client consumes them
//    without the loop taking any, and the resident set is read once all of
//    them sit in the client's buffer.
// 2. Throughput: N messages are published, then consumed and acknowledged one
//    by one through the client, and the same again through librabbitmq.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/amqp/connection.h"
#include "internal/amqp/uri.h"
#include "tests/support/broker/rabbitmq_c.h"

namespace {

using Clock = std::chrono::steady_clock;

// User+system CPU of the whole process so far, in microseconds.
double CpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

struct Rate {
  double per_second = 0;
  double cpu_micros_each = 0;
};

const std::string kBody =
    R"({"cityName":"Recife","cityQueryKey":"recife","temperature":29.5,"humidity":70,)"
    R"("windSpeed":3.2,"recordedAt":"2024-05-01T12:00:00Z"})";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "amqp_consume_bench: %s\n", why.c_str());
  std::exit(1);
}

long StatusKB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

void Check(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) Die(std::string("librabbitmq: ") + what);
}

// A librabbitmq connection on channel 1.
struct Plain {
  amqp_connection_state_t conn = amqp_new_connection();
  explicit Plain(const amqp::URI& uri) {
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (amqp_socket_open(socket, uri.host.c_str(), uri.port) != AMQP_STATUS_OK) Die("librabbitmq: connect");
    Check(amqp_login(conn, uri.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, uri.username.c_str(),
                     uri.password.c_str()),
          "login");
    amqp_channel_open(conn, 1);
    Check(amqp_get_rpc_reply(conn), "channel.open");
  }
  ~Plain() {
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
  }
  std::uint32_t Ready(const std::string& queue) {
    auto* ok = amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_empty_table);
    Check(amqp_get_rpc_reply(conn), "queue.declare");
    return ok->message_count;
  }
  void Fill(const std::string& queue, int n) {
    amqp_queue_delete(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
    Check(amqp_get_rpc_reply(conn), "queue.delete");
    amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_empty_table);
    Check(amqp_get_rpc_reply(conn), "queue.declare");
    amqp_bytes_t body{kBody.size(), const_cast<char*>(kBody.data())};
    for (int i = 0; i < n; ++i) {
      if (amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr, body) !=
          AMQP_STATUS_OK) {
        Die("librabbitmq: publish");
      }
    }
    while (Ready(queue) < static_cast<std::uint32_t>(n)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void Delete(const std::string& queue) {
    amqp_queue_delete(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
    Check(amqp_get_rpc_reply(conn), "queue.delete");
  }
};

Rate OurRate(const std::string& url, const std::string& queue, int n) {
  double cpu = CpuMicros();
  auto connection = amqp::Connection::Dial(url);
  if (!connection) Die(connection.error().Text());
  amqp::Channel* channel = *(*connection)->OpenChannel();
  auto started = Clock::now();
  auto consumer = channel->Consume(queue, amqp::ConsumeOptions{});
  if (!consumer) Die(consumer.error().Text());
  amqp::Delivery delivery;
  Clock::duration in_next{}, in_ack{};
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!(*consumer)->Next(delivery)) Die("stream ended early");
    auto t1 = Clock::now();
    if (auto st = channel->Ack(delivery.delivery_tag, false); !st) Die(st.error().Text());
    in_next += t1 - t0;
    in_ack += Clock::now() - t1;
  }
  std::printf("  waiting for deliveries %.2f s, acknowledging %.2f s\n", std::chrono::duration<double>(in_next).count(),
              std::chrono::duration<double>(in_ack).count());
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  (void)channel->Close();
  (void)(*connection)->Close();
  return {n / seconds, (CpuMicros() - cpu) / n};
}

Rate LibrabbitmqRate(const amqp::URI& uri, const std::string& queue, int n) {
  double cpu = CpuMicros();
  Plain plain(uri);
  auto started = Clock::now();
  amqp_basic_consume(plain.conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  Check(amqp_get_rpc_reply(plain.conn), "basic.consume");
  for (int i = 0; i < n; ++i) {
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(plain.conn);
    Check(amqp_consume_message(plain.conn, &envelope, nullptr, 0), "consume");
    if (amqp_basic_ack(plain.conn, 1, envelope.delivery_tag, 0) != AMQP_STATUS_OK) Die("librabbitmq: ack");
    amqp_destroy_envelope(&envelope);
  }
  return {n / std::chrono::duration<double>(Clock::now() - started).count(), (CpuMicros() - cpu) / n};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: amqp_consume_bench <amqp-url> [messages]");
  std::string url = argv[1];
  int n = argc > 2 ? std::atoi(argv[2]) : 100000;
  auto uri = amqp::ParseURI(url);
  if (!uri) Die(uri.error().Text());
  std::string queue = "bench.consume." + std::to_string(::getpid());
  Plain admin(*uri);

  // 1. Memory with the whole backlog buffered.
  admin.Fill(queue, n);
  long before_kb = StatusKB("VmRSS:");
  {
    auto connection = amqp::Connection::Dial(url);
    if (!connection) Die(connection.error().Text());
    amqp::Channel* channel = *(*connection)->OpenChannel();
    auto consumer = channel->Consume(queue, amqp::ConsumeOptions{});
    if (!consumer) Die(consumer.error().Text());
    while (admin.Ready(queue) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after_kb = StatusKB("VmRSS:");
    double per_delivery = (after_kb - before_kb) * 1024.0 / n;
    std::printf(
        "backlog: %d deliveries of %zu bytes buffered: resident set %+ld KiB (%.1f bytes each, %.1f beyond the body)\n",
        n, kBody.size(), after_kb - before_kb, per_delivery, per_delivery - kBody.size());
    std::printf("peak resident set so far: %ld KiB\n", StatusKB("VmHWM:"));
    (void)channel->Close();
    (void)(*connection)->Close();
  }

  // 2. Throughput on fresh backlogs of the same size, the two clients taking
  //    turns so that neither profits from a broker warmed up by the other;
  //    the median round of each counts.
  constexpr int kRounds = 5;
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    admin.Fill(queue, n);
    Rate a = OurRate(url, queue, n);
    admin.Fill(queue, n);
    Rate b = LibrabbitmqRate(*uri, queue, n);
    std::printf("round %d: client %.0f msg/s (%.1f us CPU each), librabbitmq %.0f msg/s (%.1f us CPU each)\n",
                round + 1, a.per_second, a.cpu_micros_each, b.per_second, b.cpu_micros_each);
    ours.push_back(a.per_second);
    theirs.push_back(b.per_second);
  }
  std::ranges::sort(ours);
  std::ranges::sort(theirs);
  double our_median = ours[kRounds / 2];
  double their_median = theirs[kRounds / 2];
  admin.Delete(queue);
  std::printf("consume+ack, median of %d rounds: client %.0f msg/s, librabbitmq %.0f msg/s (ratio %.2f)\n", kRounds,
              our_median, their_median, our_median / their_median);
  return 0;
}
