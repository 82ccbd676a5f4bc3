/*
 * Runs one HTTP/2 request at a time over a byte stream, leaving the protocol itself to the
 * session. Send submits a request, then loops: Flush writes the session's pending output, events
 * are drained, and bytes read from the stream are fed back in, until the request is answered or
 * closed, expires, or the connection breaks. Once set, broken_ stays set and later calls submit
 * nothing. The buffers and expired_ are shared members, so one Send must finish before the next
 * begins.
 */
#include "internal/http/h2_client.h"

#include <asio/ssl.hpp>

#include "internal/base/ascii.h"
#include "internal/http/client.h"

namespace http::detail {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

}  // namespace

std::unique_ptr<H2Connection> H2Connection::New() {
  auto session = h2::Session::New();
  if (!session) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<H2Connection>(new H2Connection(std::move(*session)));
}

asio::awaitable<bool> H2Connection::Flush(net::ByteStream& stream) {
  while (!broken_ && session_->WantsWrite()) {
    // TakeOutput appends, so bytes already written must be dropped first.
    output_.clear();
    session_->TakeOutput(output_);
    // The session can want to write yet yield nothing; without this the loop would spin.
    if (output_.empty()) break;
    asio::error_code ec;
    co_await stream.AsyncWrite(asio::buffer(output_), redirect_error(use_awaitable, ec));
    // Any write error, a cancelled write included, ends the connection: the session has already
    // handed these bytes over and will not produce them again.
    if (ec) {
      broken_ = true;
      broken_why_ = "http2: write: " + net::ErrorText(ec);
    }
  }
  co_return !broken_;
}

void H2Connection::Expire(net::ByteStream& stream) {
  // Set before the cancel, so that Send finds it when its read resumes with an error.
  expired_ = true;
  asio::error_code ignored;
  stream.Socket().cancel(ignored);
}

asio::awaitable<H2Result> H2Connection::Send(net::ByteStream& stream, const H2Request& request,
                                             std::chrono::steady_clock::time_point deadline) {
  H2Result result;
  // An Expire that came between two Sends must not end this one.
  expired_ = false;
  if (std::chrono::steady_clock::now() >= deadline) {
    result.timed_out = true;
    result.usable = !broken_ && session_->WantsRead();
    co_return result;
  }
  if (broken_ || !session_->CanTakeStream()) {
    result.not_processed = true;
    result.error = broken_ ? broken_why_ : std::string("http2: the connection can take no new stream");
    co_return result;
  }
  names_.clear();
  fields_.clear();
  const std::size_t caller = request.header != nullptr ? request.header->size() : 0;
  // Entries in fields_ refer to strings in names_, so names_ must not reallocate while it fills.
  // Three caller headers reserve four places, the last for the content-length digits.
  names_.reserve(caller + 1);
  fields_.push_back({"user-agent", kUserAgent});
  if (request.header != nullptr) {
    for (const auto& [name, value] : *request.header) {
      names_.push_back(base::LowerASCII(name));
      fields_.push_back({names_.back(), value});
    }
  }
  if (!request.authorization.empty()) fields_.push_back({"authorization", request.authorization});
  if (!request.referer.empty()) fields_.push_back({"referer", request.referer});
  fields_.push_back({"accept-encoding", "gzip"});
  // An empty but non-null body still sends content-length 0; Submit then attaches no data
  // provider.
  if (request.body != nullptr) {
    names_.push_back(std::to_string(request.body->size()));
    fields_.push_back({"content-length", names_.back()});
    body_.assign(*request.body);
  } else {
    body_.clear();
  }
  // Submit only queues the request; Flush in the loop below writes it.
  auto submitted = session_->Submit({request.method, request.scheme, request.authority, request.path, fields_, body_});
  if (!submitted) {
    result.not_processed = true;
    result.error = submitted.error().Text();
    co_return result;
  }
  const h2::StreamId id = *submitted;

  // At the deadline the caller calls Expire: the read or write under way is
  // cancelled; the connection stays, only the stream goes. (No timer of our
  // own: the caller runs the context until the deadline anyway.)
  bool answered = false;
  bool ended = false;
  bool closed = false;
  h2::ErrorCode code = h2::ErrorCode::kNoError;
  std::string why;
  bool went_away_below = false;
  for (;;) {
    // Flushed before the events are taken because producing output can itself raise events. A
    // failed write is acted on only after they are read.
    const bool flushed = co_await Flush(stream);
    events_.clear();
    session_->TakeEvents(events_);
    for (h2::Event& event : events_) {
      switch (event.kind) {
        case h2::Event::Kind::kResponse:
          // Events of an earlier stream, such as one cancelled at its deadline, can still turn up
          // here.
          if (event.stream != id) break;
          answered = true;
          ended = event.ended;
          result.status = event.status;
          for (auto& [name, value] : event.headers) {
            if (name == "location" && !result.has_location) {
              result.has_location = true;
              result.location = std::move(value);
            }
          }
          break;
        case h2::Event::Kind::kStreamClosed:
          if (event.stream != id) break;
          closed = true;
          code = event.code;
          if (event.error) why = event.error->Text();
          break;
        case h2::Event::Kind::kGoAway:
          // With last_stream_id 3, our stream 5 was not processed, while stream 3 may still be
          // answered, so the loop goes on.
          if (event.last_stream_id < id) went_away_below = true;
          break;
        case h2::Event::Kind::kConnectionError:
          broken_ = true;
          broken_why_ = event.error ? event.error->Text() : std::string("http2: connection error");
          break;
      }
    }
    if (answered || closed || expired_ || !flushed || broken_) break;
    if (!session_->WantsRead()) {
      broken_ = true;
      broken_why_ = "http2: the connection is over";
      break;
    }
    asio::error_code ec;
    const std::size_t n = co_await stream.AsyncReadSome(asio::buffer(buffer_), redirect_error(use_awaitable, ec));
    if (n > 0) session_->Feed(std::string_view(buffer_.data(), n));
    // Tested before ec: a read cancelled by Expire also reports an error, which would otherwise
    // mark the connection broken.
    if (expired_) break;
    if (ec) {
      broken_ = true;
      broken_why_ = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                        ? std::string("http2: the server ended the connection")
                        : "http2: read: " + net::ErrorText(ec);
      // What came before the end may still say what became of the stream.
      events_.clear();
      session_->TakeEvents(events_);
      for (h2::Event& event : events_) {
        if (event.kind == h2::Event::Kind::kStreamClosed && event.stream == id) {
          closed = true;
          code = event.code;
        } else if (event.kind == h2::Event::Kind::kGoAway && event.last_stream_id < id) {
          went_away_below = true;
        }
      }
      break;
    }
  }
  // An answer wins over an expiry or a broken connection noticed in the same round; those only
  // affect usable.
  if (answered) {
    // The body is not wanted.
    if (!ended) session_->Cancel(id);
    (void)co_await Flush(stream);
    result.usable = !broken_ && session_->WantsRead();
    co_return result;
  }
  if (expired_) {
    result.timed_out = true;
    session_->Cancel(id);  // goes out with the next request's bytes
    result.usable = !broken_ && session_->WantsRead();
    co_return result;
  }
  result.usable = !broken_ && session_->WantsRead();
  // Tested before the refusal, since nghttp2 closes streams above the GOAWAY's last id as
  // REFUSED_STREAM too; refused then stays false.
  if (went_away_below) {
    result.not_processed = true;
    result.error = "http2: server sent GOAWAY and closed the connection";
  } else if (closed && code == h2::ErrorCode::kRefusedStream) {
    result.not_processed = true;
    result.refused = true;
    result.error = "http2: stream refused by the server (REFUSED_STREAM)";
  } else if (closed && !why.empty()) {
    result.error = why;
  } else if (closed) {
    result.error = "http2: stream error: stream ID " + std::to_string(id) + "; " + h2::ErrorCodeName(code);
  } else {
    result.error = broken_why_.empty() ? std::string("http2: no answer") : broken_why_;
  }
  co_return result;
}

}  // namespace http::detail
