// The record a chaos run is judged by. The recording API writes down every
// answer it gave to every reading; the relay between the worker and the
// broker writes down every delivery, acknowledgement and rejection it saw.
// Both use one clock of sequence numbers, so the ledger can tell whether an
// acknowledgement followed an accepting answer for the reading it settles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chaos {

// The message body of reading `id`. It is already in the worker's written
// form (compact, keys in order, numbers as the writer prints them), so the
// API must receive exactly these bytes.
std::string ReadingBody(std::size_t id);
// The id in a body made by ReadingBody, or nullopt.
std::optional<std::size_t> ReadingId(std::string_view body);

struct Figures {
  std::size_t published = 0;
  std::size_t accepted = 0;    // distinct readings the API answered 2xx to
  std::size_t duplicates = 0;  // 2xx answers beyond the first per reading
  std::size_t lost = 0;        // published, never accepted
  std::size_t posts = 0;       // every post the API read
  std::size_t refused = 0;     // answered with a non-2xx status
  std::size_t unanswered = 0;  // stalled and dropped without an answer
  std::size_t deliveries = 0;  // basic.deliver frames seen by the relay
  std::size_t acks = 0;
  std::size_t requeues = 0;  // basic.nack with requeue
  std::size_t drops = 0;     // basic.nack without requeue
};

// "published=5000 accepted=5000 duplicates=12 lost=0 ..." for the test log.
std::string FormatFigures(std::string_view name, const Figures& figures);

class Ledger {
 public:
  explicit Ledger(std::size_t published) : readings_(published) {}

  std::size_t published() const { return readings_.size(); }

  // The API read a post with `body`; returns its id (nullopt and a violation
  // when the body is not one that was published, byte for byte).
  std::optional<std::size_t> Posted(std::string_view body);
  // The API is about to write `status` for reading `id`.
  void Answered(std::size_t id, int status);
  // The API dropped a post without answering.
  void Unanswered();

  // The relay forwarded, on its connection `connection`, a delivery with
  // `tag` and `body` to the worker (recorded before the bytes go on).
  void Delivered(int connection, std::uint64_t tag, std::string_view body);
  // The relay is about to forward the worker's basic.ack / basic.nack.
  void Acked(int connection, std::uint64_t tag, bool multiple);
  void Nacked(int connection, std::uint64_t tag, bool multiple, bool requeue);
  // Deliveries on `connection` that are neither acknowledged nor rejected.
  std::size_t Outstanding(int connection) const;

  // Anything else the test's peers saw that breaks the worker's promises.
  void Problem(std::string text);

  bool AllAccepted() const;
  Figures Snapshot() const;
  // The counts of posts, answers and frames, and accepted and duplicates as
  // they stand (published and lost stay 0): cheap enough to poll while
  // frames fly, with no pass over every reading.
  Figures Counts() const;
  // Readings accepted more than once, each with the number of distinct
  // readings accepted before its first acceptance (its place in the order
  // of first acceptances, from 0).
  struct Duplicated {
    std::size_t id = 0;
    std::size_t order = 0;
  };
  std::vector<Duplicated> DuplicatedReadings() const;
  // Broken promises: an acknowledgement without an accepting answer after
  // the delivery, a reading dropped, a body that arrived altered, ...
  std::vector<std::string> Violations() const;

 private:
  struct Reading {
    std::size_t accepted = 0;
    std::uint64_t last_accept = 0;  // clock value of the latest 2xx answer
    std::size_t first_order = 0;    // counts_.accepted before its first 2xx answer
  };
  struct Delivery {
    std::size_t id = 0;
    std::uint64_t at = 0;  // clock value when it went to the worker
  };
  void Violation(std::string text);  // with mu_ held

  mutable std::mutex mu_;
  std::uint64_t clock_ = 0;
  std::vector<Reading> readings_;
  std::map<std::pair<int, std::uint64_t>, Delivery> open_;  // (connection, tag)
  std::map<int, std::size_t> outstanding_;
  Figures counts_;
  std::vector<std::string> violations_;
};

}  // namespace chaos
