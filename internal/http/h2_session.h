// The HTTP/2 client protocol on nghttp2's session: bytes from the server go
// in, events and bytes for the server come out. Like the AMQP session it
// owns no socket, thread, lock or clock; whoever drives it decides where the
// bytes go and how long to wait for them.
//
// Driving it:
//   New(options)              the connection preface and our SETTINGS are queued
//   Submit(request)           a new stream; CanTakeStream() says whether one may start
//   TakeOutput(out)           bytes to write, in order
//   WantsWrite()              more output is ready (false while the request body
//                             waits for the server's window: wait for input then)
//   Feed(bytes)               bytes read from the stream
//   TakeEvents(list)          what happened, in order
//   Cancel(stream)            after the response head: the rest of the body is never read
//   WantsRead()               false once the connection is over: write what is
//                             left of the output, then close the stream
//
// Only a small response body is ever invited. Our SETTINGS give every
// stream a window of 4 KiB (SessionOptions::stream_window) and the session
// never opens it, so a server that keeps to flow control can send no more
// than that; a response head is all we use. DATA within a stream's window is
// taken and dropped; DATA that arrives anyway (from a server that does not
// keep to it, or on a stream we have cancelled) is released at the
// connection level only, so it never stalls the connection, and counted
// from the frame headers against a per-connection allowance; the frame that
// passes it is not read, and the connection ends with GOAWAY
// FLOW_CONTROL_ERROR.
//
// A body that fits the window (an id and a status, an error page) ends its
// stream by itself, usually in the same read as the head. A larger one
// leaves its stream open on both sides until it is cancelled, so every such
// response costs one RST_STREAM. Servers built on nghttp2 take 1000 of those
// at once and about 33 a second after that, then end the connection with
// GOAWAY INTERNAL_ERROR whose last-stream-id covers the stream just
// answered: the caller sees kGoAway, CanTakeStream() turns false, and the
// next request needs a new connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace http::h2 {

// Stream and connection error codes (RST_STREAM, GOAWAY). A peer may send a
// code not listed here; it comes through as its number.
enum class ErrorCode : std::uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kInternalError = 0x2,
  kFlowControlError = 0x3,
  kSettingsTimeout = 0x4,
  kStreamClosed = 0x5,
  kFrameSizeError = 0x6,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kCompressionError = 0x9,
  kConnectError = 0xa,
  kEnhanceYourCalm = 0xb,
  kInadequateSecurity = 0xc,
  kHTTP11Required = 0xd,
};

// "NO_ERROR", "REFUSED_STREAM", ...; "unknown error code 0x<hex>" otherwise.
std::string ErrorCodeName(ErrorCode code);

using StreamId = std::int32_t;
// The highest stream id there is; a connection past it takes no new stream.
inline constexpr StreamId kMaxStreamId = 0x7fffffff;

struct HeaderView {
  std::string_view name;  // lower case; no pseudo-headers (those come from Request)
  std::string_view value;
};

struct Request {
  std::string_view method;     // "POST"
  std::string_view scheme;     // "https" or "http"
  std::string_view authority;  // host[:port]
  std::string_view path;       // origin-form target, "/v1/weather-logs?x=1"
  std::span<const HeaderView> headers;
  // Sent as DATA after the head, END_STREAM on its last frame; an empty body
  // ends the stream with the HEADERS frame. Not copied: the bytes must stay
  // valid until the stream's kStreamClosed event.
  std::string_view body;
};

struct Event {
  enum class Kind {
    // The final response head on `stream`: `status` and `headers` in the
    // order received (interim 1xx heads are read past). `ended`: the head
    // closed the server's side, no body follows. The stream stays open
    // until cancelled or ended; Cancel it when `ended` is false.
    kResponse,
    // `stream` is over: the last event for it, exactly once per submitted
    // stream. `code` is the RST_STREAM code the server sent, the one we sent
    // (kCancel after Cancel), kNoError when both sides ended it normally, or
    // kRefusedStream for a stream above a GOAWAY's last-stream-id (never
    // processed, so it may go again on another connection). `error` is set
    // when the stream failed before its head came: it says why.
    kStreamClosed,
    // The server is going away: streams up to `last_stream_id` are served
    // on, the ones above it follow as kStreamClosed with kRefusedStream, and
    // no new stream may start here. `code` is the GOAWAY's error code.
    kGoAway,
    // The connection is over (`error` says why); kStreamClosed follows for
    // every stream still open. What is left of the output (often a GOAWAY of
    // ours) may still be written before the stream is closed.
    kConnectionError,
  };
  Kind kind = Kind::kResponse;
  StreamId stream = 0;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool ended = false;
  ErrorCode code = ErrorCode::kNoError;
  StreamId last_stream_id = 0;
  std::optional<base::Error> error;
};

struct SessionOptions {
  // Response head (names and values, plus 32 per field as the protocol
  // counts them) above this ends its stream with an error; also sent to the
  // server as SETTINGS_MAX_HEADER_LIST_SIZE.
  std::uint32_t max_head_bytes = 64 * 1024;
  // DATA payload bytes taken on this connection although no window invited
  // them (see the top of this file), before the connection is ended.
  std::size_t unwanted_data_allowance = 64 * 1024;
  // The window each stream starts with (SETTINGS_INITIAL_WINDOW_SIZE): all
  // the body the session takes as invited, on each of the latest streams.
  // Never 0: nginx 1.22 answers no later stream on a connection where a
  // stream it had to hold back for a window of 0 was reset. Big enough for
  // the usual small answer to end its stream, which then needs no reset.
  std::uint32_t stream_window = 4096;
  // The id of the first stream: odd, at least 1. Only tests start higher, to
  // reach the end of the id space.
  StreamId first_stream_id = 1;
};

class Session {
 public:
  // Fails only when nghttp2 cannot make its session (out of memory).
  static base::Result<std::unique_ptr<Session>> New(SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---------------------------------------------------------------- requests

  // True when a new stream may start now: the connection is not over, no
  // GOAWAY came, ids are left, and the server's SETTINGS_MAX_CONCURRENT_STREAMS
  // leaves room beside the streams still open.
  bool CanTakeStream() const;
  // Opens a stream for `request` and returns its id; fails, queuing nothing,
  // when CanTakeStream() is false or a header cannot be sent.
  base::Result<StreamId> Submit(const Request& request);
  // RST_STREAM CANCEL on a stream still open (after its head: we read no
  // body). Nothing for a stream already over. Its kStreamClosed follows.
  void Cancel(StreamId stream);
  // Begins a graceful close: GOAWAY with NO_ERROR, and no new stream. The
  // connection is over (WantsRead() false) once the output is taken.
  void Close();

  // ---------------------------------------------------------------- input

  // Reads `bytes` from the server; events may follow.
  void Feed(std::string_view bytes);

  // ---------------------------------------------------------------- output

  // Appends the bytes ready to be written to `out`, in the order they must go.
  void TakeOutput(std::string& out);
  // More output is ready for TakeOutput.
  bool WantsWrite() const;
  // The connection still reads; false once it is over (error, GOAWAY of
  // ours, or both sides done).
  bool WantsRead() const;
  // `stream`'s body has bytes left that the server's window (the stream's
  // or the connection's) does not let go: only input can change that.
  bool BodyBlocked(StreamId stream) const;

  // Appends what happened since the last call to `out`.
  void TakeEvents(std::vector<Event>& out);

  // ---------------------------------------------------------------- facts

  // Streams submitted whose kStreamClosed has not come yet.
  std::size_t OpenStreams() const;
  // Bytes nghttp2 holds for this session now: flat over a connection's
  // life, however many streams it carried.
  std::size_t HeldBytes() const;
  // DATA payload bytes announced by the server's frame headers on this
  // connection (all of them uninvited), the frame that passed the
  // allowance included although it was not read.
  std::size_t UnwantedDataBytes() const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http::h2
