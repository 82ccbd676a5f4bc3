/*
 * Runs a small HTTP server in which one acceptor thread owns the listening socket and a detached
 * thread per connection reads requests, asks the policy and writes answers. Down, Up and the
 * destructor set flags under `mu` and wake the acceptor, which closes or opens the listener and
 * reports back through `cv`. An answer goes into the ledger before it goes to the socket, so an
 * acceptance is on record before the client can act on it. The threads share ownership of Impl,
 * but hold the ledger by reference, so it must outlive them.
 */
#include "tests/chaos/recording_api.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/format.h"
#include "tests/chaos/socket_util.h"

namespace chaos {
namespace {

using namespace std::chrono_literals;

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so a char above 0x7F has to become unsigned first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of header `name` (lower case) in `head`, or empty.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line. The result is a view into `head`,
  // which must outlive it.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    std::size_t start = at + 2;
    std::size_t end = head.find("\r\n", start);
    // The last header has no line break after it, because Serve cuts the head before the blank
    // line; its value then runs to the end.
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
    at = end;
  }
  return {};
}

std::string Response(int status) {
  // A 204 has no body by definition, so the client keeps the connection.
  if (status == 204) return "HTTP/1.1 204 No Content\r\n\r\n";
  std::string body = status >= 200 && status <= 299 ? "{\"ok\":true}" : "{\"message\":\"falha simulada\"}";
  return base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s", status,
                       status >= 200 && status <= 299 ? "OK" : "Error", body.size(), body);
}

}  // namespace

Answer Accept() { return Answer{}; }

struct RecordingAPI::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Ledger& l) : ledger(l) {}

  Ledger& ledger;
  // Guards the policy, the flags, `epoch`, `live` and the counters. `port` is set before the
  // acceptor starts and then stays fixed, so it is read without the lock.
  mutable std::mutex mu;
  // Shared by Sleep, Down, Up and the destructor, which wait for different conditions, hence
  // notify_all throughout.
  std::condition_variable cv;
  Policy policy;
  std::uint16_t port = 0;
  bool stop = false;
  // `want_up` is what the callers ask for; `listening` is what the acceptor has done about it.
  bool want_up = true;
  bool listening = false;
  bool bind_failed = false;
  std::uint64_t epoch = 0;  // +1 at every Down: pending waits give up
  std::set<int> live;       // connection sockets
  // Connection threads still running. They are detached: the worker opens
  // a connection per post, and a finished thread left unjoined keeps its
  // stack, so a long run would run out of them.
  int serving = 0;
  int accepted = 0;
  std::atomic<std::uint64_t> posts{0};
  WakePipe wake;
  std::thread acceptor;

  void AcceptLoop(int listen_fd) {
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (stop) break;
        if (!want_up && listen_fd >= 0) {
          close(listen_fd);
          listen_fd = -1;
          listening = false;
          cv.notify_all();
        } else if (want_up && listen_fd < 0) {
          listen_fd = ListenLoopback(port);
          listening = listen_fd >= 0;
          bind_failed = listen_fd < 0;
          // Without this the loop would try the port again on every pass; now it waits for the
          // next Up.
          if (bind_failed) want_up = false;
          cv.notify_all();
        }
      }
      pollfd fds[2] = {{wake.read_fd(), POLLIN, 0}, {listen_fd, POLLIN, 0}};
      if (poll(fds, listen_fd >= 0 ? 2 : 1, 200) <= 0) continue;
      if (fds[0].revents != 0) {
        char drain[64];
        // Wakes left in the pipe would make every later poll return at once.
        while (read(wake.read_fd(), drain, sizeof drain) > 0) {
        }
      }
      if (listen_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu);
        // Down or the destructor may have run since accept4, and has already gone through `live`,
        // so nobody would shut this socket down.
        if (stop || !want_up) {
          close(fd);
          continue;
        }
        ++accepted;
        live.insert(fd);
        // Counted before the thread starts, so the destructor cannot see zero while a connection
        // is about to be served.
        ++serving;
        std::thread([self = shared_from_this(), fd, e = epoch] {
          self->Serve(fd, e);
          std::lock_guard done(self->mu);
          --self->serving;
          self->cv.notify_all();
        }).detach();
      }
    }
    if (listen_fd >= 0) close(listen_fd);
  }

  // Waits `delay`; false when the server went down or is stopping meanwhile.
  bool Sleep(std::chrono::milliseconds delay, std::uint64_t my_epoch) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, so true means cut short. A wait begun in epoch 0
    // ends with false once Down makes it 1.
    return !cv.wait_for(lock, delay, [&] { return stop || epoch != my_epoch; });
  }

  // Whether the peer is still there: a client that gave up has closed its
  // end, and an answer written now would be recorded but never read.
  static bool PeerOpen(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // A zero timeout makes this a glance, not a wait. Unread data alone does not count as a closed
    // peer.
    if (poll(&p, 1, 0) <= 0) return true;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
  }

  // Reads until `buffer` holds `size` bytes; false at end of stream or stop.
  bool Fill(int fd, std::string& buffer, std::size_t size) {
    char chunk[16384];
    while (buffer.size() < size) {
      pollfd p{fd, POLLIN, 0};
      // The timeout bounds how long a stop goes unnoticed on an idle connection. Down needs no
      // check here: its shutdown makes recv return 0.
      int n = poll(&p, 1, 500);
      {
        std::lock_guard lock(mu);
        if (stop) return false;
      }
      if (n < 0 && errno != EINTR) return false;
      if (n <= 0) continue;
      ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  void Serve(int fd, std::uint64_t my_epoch) {
    std::string buffer;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Asking for one byte more than it holds means "whatever comes next", since the length of
        // the head is not known yet.
        if (!Fill(fd, buffer, buffer.size() + 1)) return Finish(fd);
      }
      std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      std::string_view request_line = std::string_view(head).substr(0, head.find("\r\n"));
      std::size_t length = 0;
      std::string_view length_text = HeaderValue(head, "content-length");
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
      // Content-Length is the one way used here to find the end of a body, so chunked requests are
      // turned away. The connection is then closed, because the next request's start would be
      // unknown.
      if (request_line != "POST /weather-logs HTTP/1.1" || length_text.empty() ||
          !HeaderValue(head, "transfer-encoding").empty() ||
          Lower(HeaderValue(head, "content-type")) != "application/json") {
        ledger.Problem(base::Sprintf("unexpected request: %q", head));
        WriteAll(fd, Response(400));
        return Finish(fd);
      }
      // Such a client holds its body back until it sees this line, so it has to go out before the
      // body is awaited.
      if (Lower(HeaderValue(head, "expect")) == "100-continue" &&
          !WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return Finish(fd);
      }
      if (!Fill(fd, buffer, length)) return Finish(fd);
      std::string body = buffer.substr(0, length);
      // Bytes past the body belong to the next request and stay in the buffer.
      buffer.erase(0, length);

      // Numbered before the ledger looks at the body, so a post it does not recognise uses up a
      // number too.
      std::uint64_t post = posts++;
      auto id = ledger.Posted(body);
      if (!id) {
        WriteAll(fd, Response(400));
        continue;
      }
      Policy current;
      {
        std::lock_guard lock(mu);
        // Copied so that the policy runs without the lock: it may take its time, or call a method
        // that locks `mu`.
        current = policy;
      }
      Answer answer = current ? current(*id, post) : Accept();
      if (answer.kind == Answer::Kind::kLate) {
        // Written down before the wait: the reading counts as answered even if the client leaves
        // or the server goes down meanwhile.
        ledger.Answered(*id, answer.status);
        if (!Sleep(answer.delay, my_epoch) || !PeerOpen(fd) || !WriteAll(fd, Response(answer.status))) {
          return Finish(fd);
        }
        continue;
      }
      // Serves kStatus and kStall alike. A kStatus answer cut short by Down is recorded as
      // unanswered, unlike a kLate one.
      if (answer.delay.count() > 0 && !Sleep(answer.delay, my_epoch)) {
        ledger.Unanswered();
        return Finish(fd);
      }
      if (answer.kind == Answer::Kind::kStall || !PeerOpen(fd)) {
        ledger.Unanswered();
        return Finish(fd);
      }
      ledger.Answered(*id, answer.status);
      if (!WriteAll(fd, Response(answer.status))) return Finish(fd);
    }
  }

  void Finish(int fd) {
    std::lock_guard lock(mu);
    // Erased and closed under one lock, so Down and the destructor cannot shut down a descriptor
    // number that has since been reused.
    if (live.erase(fd) > 0) close(fd);
  }
};

RecordingAPI::RecordingAPI(Ledger& ledger, Policy policy) : impl_(std::make_shared<Impl>(ledger)) {
  impl_->policy = std::move(policy);
  // Listening starts here, not in the thread, so the port is known when the constructor returns.
  int fd = ListenLoopback(0);
  impl_->port = LocalPort(fd);
  impl_->listening = fd >= 0;
  impl_->acceptor = std::thread([impl = impl_, fd] { impl->AcceptLoop(fd); });
}

RecordingAPI::~RecordingAPI() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
    // Shutdown only wakes the connection threads; each closes its own socket in Finish.
    for (int fd : impl_->live) shutdown(fd, SHUT_RDWR);
    impl_->cv.notify_all();
  }
  impl_->wake.Wake();
  // Joined before waiting on `serving`, since only the acceptor can raise that count.
  impl_->acceptor.join();
  // Each connection thread notices the stop within its poll interval.
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->serving == 0; });
}

std::uint16_t RecordingAPI::port() const { return impl_->port; }

std::string RecordingAPI::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void RecordingAPI::SetPolicy(Policy policy) {
  std::lock_guard lock(impl_->mu);
  // Posts whose thread has already copied the old policy finish with it.
  impl_->policy = std::move(policy);
}

void RecordingAPI::Down() {
  std::unique_lock lock(impl_->mu);
  impl_->want_up = false;
  ++impl_->epoch;
  for (int fd : impl_->live) shutdown(fd, SHUT_RDWR);
  impl_->cv.notify_all();
  impl_->wake.Wake();
  // Once this returns the listener is closed and new connections are refused, though connection
  // threads may still be winding up.
  impl_->cv.wait(lock, [&] { return !impl_->listening; });
}

bool RecordingAPI::Up() {
  std::unique_lock lock(impl_->mu);
  impl_->want_up = true;
  // Cleared before the wait, or an earlier failure would end it before the acceptor had tried
  // again.
  impl_->bind_failed = false;
  impl_->wake.Wake();
  impl_->cv.wait(lock, [&] { return impl_->listening || impl_->bind_failed; });
  return impl_->listening;
}

int RecordingAPI::connections() const {
  std::lock_guard lock(impl_->mu);
  // Runs over the server's whole life; Down does not reset it.
  return impl_->accepted;
}

}  // namespace chaos
