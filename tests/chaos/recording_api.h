// A local stand-in for the weather API: an HTTP/1.1 server on 127.0.0.1
// (port picked by the system) that reads each POST, asks the test's policy
// how to answer, and writes the answer down in the ledger before sending it.
// It keeps connections alive as the worker's HTTP client expects, and can
// go down (connections refused) and come back on the same port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tests/chaos/ledger.h"

namespace chaos {

struct Answer {
  enum class Kind {
    kStatus,  // `status` after `delay`
    kStall,   // nothing for `delay`, then the connection is closed unanswered
    // The reading is taken at once (written down as answered with `status`)
    // but the answer comes only after `delay`: an API that stored a reading
    // and answered too late for the client, which then sends it again.
    kLate,
  };
  Kind kind = Kind::kStatus;
  int status = 201;
  std::chrono::milliseconds delay{0};
};

// Called once per post with the reading's id and the post's number (0 for
// the first post the server read). Runs on the connection's own thread.
using Policy = std::function<Answer(std::size_t id, std::uint64_t post)>;

// Every post accepted at once.
Answer Accept();

class RecordingAPI {
 public:
  RecordingAPI(Ledger& ledger, Policy policy = {});
  ~RecordingAPI();
  RecordingAPI(const RecordingAPI&) = delete;
  RecordingAPI& operator=(const RecordingAPI&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  // The path the worker is to post to (API_WEATHER_ENDPOINT).
  static constexpr const char* kEndpoint = "weather-logs";

  void SetPolicy(Policy policy);
  // Stops listening and closes every connection: the worker's posts fail at
  // once with "connection refused".
  void Down();
  // Listens again on the same port. False when somebody took the port.
  bool Up();

  // Connections accepted so far.
  int connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace chaos
