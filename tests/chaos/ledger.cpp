/*
 * Builds the numbered weather readings a chaos run publishes and keeps the tally of what became of
 * them. ReadingBody and ReadingId turn an id into a message body and back, so a body seen on the
 * wire can be traced to its slot in readings_. A reading passes through Delivered, Posted,
 * Answered and then Acked or Nacked, and the last two settle the entry that Delivered opened. One
 * mutex guards the whole record, and clock_ orders deliveries against answers. Broken rules are
 * collected as text rather than thrown, so the run goes on.
 */
#include "tests/chaos/ledger.h"

#include <charconv>
#include <utility>

#include "internal/base/format.h"

namespace chaos {
namespace {

// Must match the key and id prefix that ReadingBody writes, or ReadingId finds nothing.
constexpr std::string_view kIdPrefix = "\"cityQueryKey\":\"chaos-";

std::string Number(double value) {
  // Halves and quarters of small integers: the shortest form is exact.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

}  // namespace

std::string ReadingBody(std::size_t id) {
  std::string body = "{\"cityName\":\"Cidade ";
  body += std::to_string(id);
  body += "\",\"cityQueryKey\":\"chaos-";
  body += std::to_string(id);
  body += "\",\"temperature\":";
  // Steps of 0.5 from -40 to 40, repeating after 161 ids: id 7 gives -36.5.
  body += Number(-40 + static_cast<double>(id % 161) * 0.5);
  body += ",\"humidity\":";
  body += Number(static_cast<double>(id % 101));
  body += ",\"windSpeed\":";
  body += Number(static_cast<double>(id % 50) * 0.25);
  body += ",\"RecordedAt\":\"2026-12-15T08:";
  // The id read as seconds, one digit at a time: 754 gives 12:34. It wraps after 3600 ids, but the
  // body stays unique because the id is also in the name and key.
  body += base::Sprintf("%d%d:%d%dZ", (id / 600) % 6, (id / 60) % 10, (id / 10) % 6, id % 10);
  body += "\"}";
  return body;
}

std::optional<std::size_t> ReadingId(std::string_view body) {
  auto at = body.find(kIdPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = body.data() + at + kIdPrefix.size();
  std::size_t id = 0;
  // Parsing stops at the first non-digit, normally the closing quote; a number too large for
  // size_t is reported through ec.
  auto [end, ec] = std::from_chars(begin, body.data() + body.size(), id);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return id;
}

std::string FormatFigures(std::string_view name, const Figures& f) {
  return base::Sprintf(
      "chaos %s: published=%d accepted=%d duplicates=%d lost=%d | posts=%d refused=%d unanswered=%d "
      "deliveries=%d acks=%d requeues=%d drops=%d",
      name, f.published, f.accepted, f.duplicates, f.lost, f.posts, f.refused, f.unanswered, f.deliveries, f.acks,
      f.requeues, f.drops);
}

void Ledger::Violation(std::string text) {
  // A run that goes wrong tends to go wrong thousands of times; the first
  // few say what happened.
  if (violations_.size() < 20) violations_.push_back(std::move(text));
}

// The locking way in for callers outside the class. Violation itself takes no lock, since mu_ is
// not recursive and the other methods call it while holding it.
void Ledger::Problem(std::string text) {
  std::lock_guard lock(mu_);
  Violation(std::move(text));
}

std::optional<std::size_t> Ledger::Posted(std::string_view body) {
  std::lock_guard lock(mu_);
  ++counts_.posts;
  auto id = ReadingId(body);
  // The range check comes first; then the body is rebuilt from its id, so a single altered byte
  // counts as a violation.
  if (!id || *id >= readings_.size() || ReadingBody(*id) != body) {
    Violation(base::Sprintf("the API received a body that was never published: %q", body));
    return std::nullopt;
  }
  return id;
}

void Ledger::Answered(std::size_t id, int status) {
  std::lock_guard lock(mu_);
  ++clock_;
  if (status < 200 || status > 299) {
    ++counts_.refused;
    return;
  }
  // The id is not checked here: it must be one that Posted returned.
  Reading& reading = readings_[id];
  // Has to run before the counters below change: the third distinct reading to be accepted gets 2.
  if (reading.accepted == 0) reading.first_order = counts_.accepted;
  ++(reading.accepted == 0 ? counts_.accepted : counts_.duplicates);
  ++reading.accepted;
  reading.last_accept = clock_;
}

void Ledger::Unanswered() {
  std::lock_guard lock(mu_);
  ++counts_.unanswered;
}

void Ledger::Delivered(int connection, std::uint64_t tag, std::string_view body) {
  std::lock_guard lock(mu_);
  ++clock_;
  ++counts_.deliveries;
  auto id = ReadingId(body);
  if (!id || *id >= readings_.size()) {
    Violation(base::Sprintf("the broker delivered a body that was never published: %q", body));
    return;
  }
  // A repeated tag replaces the open entry without raising the count, which keeps outstanding_
  // equal to the number of open_ entries for the connection.
  auto [it, fresh] = open_.insert_or_assign({connection, tag}, Delivery{*id, clock_});
  if (!fresh) {
    Violation(base::Sprintf("delivery tag %d came twice on connection %d", tag, connection));
  } else {
    ++outstanding_[connection];
  }
}

void Ledger::Acked(int connection, std::uint64_t tag, bool multiple) {
  std::lock_guard lock(mu_);
  ++counts_.acks;
  if (multiple) Violation(base::Sprintf("basic.ack with multiple set (tag %d)", tag));
  auto it = open_.find({connection, tag});
  if (it == open_.end()) {
    Violation(base::Sprintf("basic.ack for tag %d, which is not open on connection %d", tag, connection));
    return;
  }
  const Reading& reading = readings_[it->second.id];
  // An answer from before a redelivery does not count: accepted at 6, delivered again at 8, the
  // acknowledgement needs a new 2xx after 8. A reading never accepted has 0, below any delivery's
  // clock value.
  if (reading.last_accept < it->second.at) {
    Violation(base::Sprintf("reading %d acknowledged (tag %d) without an accepting answer after its delivery",
                            it->second.id, tag));
  }
  open_.erase(it);
  --outstanding_[connection];
}

void Ledger::Nacked(int connection, std::uint64_t tag, bool multiple, bool requeue) {
  std::lock_guard lock(mu_);
  ++(requeue ? counts_.requeues : counts_.drops);
  if (multiple) Violation(base::Sprintf("basic.nack with multiple set (tag %d)", tag));
  auto it = open_.find({connection, tag});
  if (it == open_.end()) {
    Violation(base::Sprintf("basic.nack for tag %d, which is not open on connection %d", tag, connection));
    return;
  }
  // Every published body is a valid reading: none may be thrown away.
  if (!requeue) Violation(base::Sprintf("reading %d rejected without requeue", it->second.id));
  open_.erase(it);
  --outstanding_[connection];
}

std::size_t Ledger::Outstanding(int connection) const {
  std::lock_guard lock(mu_);
  auto it = outstanding_.find(connection);
  return it == outstanding_.end() ? 0 : it->second;
}

bool Ledger::AllAccepted() const {
  std::lock_guard lock(mu_);
  for (const Reading& reading : readings_) {
    if (reading.accepted == 0) return false;
  }
  return true;
}

Figures Ledger::Snapshot() const {
  std::lock_guard lock(mu_);
  Figures figures = counts_;
  figures.published = readings_.size();
  // Recounted from the readings below: one with three 2xx answers adds 1 to accepted and 2 to
  // duplicates.
  figures.accepted = figures.duplicates = 0;
  for (const Reading& reading : readings_) {
    if (reading.accepted == 0) {
      ++figures.lost;
    } else {
      ++figures.accepted;
      figures.duplicates += reading.accepted - 1;
    }
  }
  return figures;
}

Figures Ledger::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

// The result is sorted by id, not by order of first acceptance.
std::vector<Ledger::Duplicated> Ledger::DuplicatedReadings() const {
  std::lock_guard lock(mu_);
  std::vector<Duplicated> found;
  for (std::size_t id = 0; id < readings_.size(); ++id) {
    if (readings_[id].accepted > 1) found.push_back(Duplicated{id, readings_[id].first_order});
  }
  return found;
}

std::vector<std::string> Ledger::Violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

}  // namespace chaos
