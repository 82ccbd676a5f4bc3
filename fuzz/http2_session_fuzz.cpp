// The HTTP/2 client session after a scripted start (our preface out, the
// server's SETTINGS in, one POST submitted), fed arbitrary server bytes in
// arbitrary pieces, with the client's own moves in between.
//
// Input: byte 0 picks the allowance for unwanted DATA (0, 100 or 64 KiB)
// and whether the first stream id sits near the end of the id space; then
// steps, each led by a control byte c:
//   c % 4 == 0   a client move picked by the next byte: submit a POST (with
//                a body of 0, 10 or 70000 bytes), cancel a stream, close,
//                or take the output
//   c % 4 == 1   one well-formed frame: type, flags, stream (0 or one of
//                ours) and a payload of the next byte's length
//   otherwise    the next c / 4 + 1 bytes arrive from the server
// After every step:
//   - the output is whole frames after the connection preface;
//   - every event names a stream we submitted; a response head comes at
//     most once and before the stream's end, which comes exactly once;
//   - nothing but stream ends follows a connection error;
//   - OpenStreams() is the streams submitted and not yet ended;
//   - Submit succeeds exactly when CanTakeStream() says so, and a
//     connection that no longer reads takes no stream;
//   - a body is never read after its stream ended (each body is freed at
//     its end, so AddressSanitizer catches a late read).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/h2_session.h"

namespace {

using http::h2::Event;
using http::h2::Session;
using http::h2::StreamId;
using Kind = Event::Kind;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_http2_session: %s\n", what);
  std::abort();
}

constexpr std::string_view kMagic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t n = payload.size();
  std::string out = {static_cast<char>(n >> 16), static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff),
                     static_cast<char>(type),    static_cast<char>(flags),           static_cast<char>(stream >> 24),
                     static_cast<char>((stream >> 16) & 0xff), static_cast<char>((stream >> 8) & 0xff),
                     static_cast<char>(stream & 0xff)};
  out.append(payload);
  return out;
}

struct StreamRecord {
  std::unique_ptr<std::string> body;  // freed at the stream's end
  bool responded = false;
  bool ended = false;
};

struct Harness {
  std::unique_ptr<Session> session;
  std::map<StreamId, StreamRecord> streams;
  std::vector<StreamId> order;
  std::vector<Event> events;
  std::size_t ended = 0;
  bool broken = false;
  bool preface_seen = false;

  void CheckOutput() {
    std::string out;
    session->TakeOutput(out);
    std::string_view rest = out;
    if (!preface_seen) {
      if (!rest.starts_with(kMagic)) Fail("the output does not start with the preface");
      rest.remove_prefix(kMagic.size());
      preface_seen = true;
    }
    while (!rest.empty()) {
      if (rest.size() < 9) Fail("a partial frame header in the output");
      const auto* h = reinterpret_cast<const unsigned char*>(rest.data());
      const std::size_t n = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      if (rest.size() < 9 + n) Fail("a partial frame in the output");
      rest.remove_prefix(9 + n);
    }
  }

  void CheckEvents() {
    events.clear();
    session->TakeEvents(events);
    for (const Event& e : events) {
      if (broken && e.kind != Kind::kStreamClosed) Fail("an event other than a stream's end after a connection error");
      switch (e.kind) {
        case Kind::kResponse: {
          auto it = streams.find(e.stream);
          if (it == streams.end()) Fail("a response on a stream we never opened");
          if (it->second.responded || it->second.ended) Fail("a second response head, or one after the end");
          if (e.status < 200 || e.status > 999) Fail("an interim or impossible status reported");
          it->second.responded = true;
          break;
        }
        case Kind::kStreamClosed: {
          auto it = streams.find(e.stream);
          if (it == streams.end()) Fail("the end of a stream we never opened");
          if (it->second.ended) Fail("a stream ended twice");
          it->second.ended = true;
          it->second.body.reset();
          ++ended;
          break;
        }
        case Kind::kGoAway:
          break;
        case Kind::kConnectionError:
          if (!e.error) Fail("a connection error without a text");
          broken = true;
          break;
      }
    }
    if (session->OpenStreams() != streams.size() - ended) Fail("OpenStreams() disagrees with the events");
    if (!session->WantsRead() && session->CanTakeStream()) Fail("a connection that no longer reads takes a stream");
  }

  void Step() {
    CheckOutput();
    CheckEvents();
  }

  void Submit(std::uint8_t pick) {
    static const std::size_t sizes[] = {0, 10, 70000};
    auto body = std::make_unique<std::string>(sizes[pick % 3], 'b');
    const http::h2::HeaderView headers[] = {{"content-type", "application/json"}};
    const bool allowed = session->CanTakeStream();
    auto id = session->Submit({"POST", "https", "api.test", "/v1/weather-logs", headers, *body});
    if (id.has_value() != allowed) Fail("Submit disagrees with CanTakeStream()");
    if (!id) return;
    if (streams.contains(*id)) Fail("a stream id given twice");
    streams[*id].body = std::move(body);
    order.push_back(*id);
  }

  std::uint32_t PickStream(std::uint8_t pick) const {
    if (order.empty() || pick % 4 == 0) return pick % 8;  // 0 or an id nobody opened
    return static_cast<std::uint32_t>(order[pick % order.size()]);
  }

  void Move(std::uint8_t pick) {
    switch (pick % 4) {
      case 0:
        Submit(pick / 4);
        break;
      case 1:
        if (!order.empty()) session->Cancel(order[(pick / 4) % order.size()]);
        break;
      case 2:
        if (pick / 4 == 0) session->Close();
        break;
      default:
        break;  // the output is taken after every step anyway
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t allowances[] = {0, 100, 64 * 1024};
  http::h2::SessionOptions options;
  options.unwanted_data_allowance = allowances[data[0] % 3];
  if ((data[0] & 0x80) != 0) options.first_stream_id = http::h2::kMaxStreamId - 4;
  auto made = Session::New(options);
  if (!made) Fail("no session");
  Harness h;
  h.session = std::move(*made);
  h.Submit(1);
  h.Step();
  h.session->Feed(Frame(0x4, 0, 0, ""));
  h.Step();

  std::size_t at = 1;
  while (at < size) {
    const std::uint8_t control = data[at++];
    if (control % 4 == 0) {
      if (at < size) h.Move(data[at++]);
    } else if (control % 4 == 1) {
      if (at + 4 > size) break;
      const std::uint8_t type = data[at] % 10;
      const std::uint8_t flags = data[at + 1];
      const std::uint32_t stream = h.PickStream(data[at + 2]);
      const std::size_t n = std::min<std::size_t>(data[at + 3], size - at - 4);
      at += 4;
      h.session->Feed(Frame(type, flags, stream, std::string_view(reinterpret_cast<const char*>(data) + at, n)));
      at += n;
    } else {
      const std::size_t n = std::min<std::size_t>(control / 4 + 1, size - at);
      h.session->Feed(std::string_view(reinterpret_cast<const char*>(data) + at, n));
      at += n;
    }
    h.Step();
  }
  return 0;
}
