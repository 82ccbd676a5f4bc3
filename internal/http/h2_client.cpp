#include "internal/http/h2_client.h"

#include <cstring>

#include "internal/base/ascii.h"
#include "internal/http/client.h"

namespace http::detail {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

nghttp2_nv Field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = base::ToLowerASCII(text[0]);
  return text;
}

}  // namespace

H2Connection::H2Connection() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnClose);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Windows are ours to open, and we open none: no body is ever read.
  nghttp2_option_set_no_auto_window_update(option, 1);
  if (nghttp2_session_client_new2(&session_, callbacks, this, option) != 0) session_ = nullptr;
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (session_ == nullptr) {
    broken_ = true;
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) != 0) broken_ = true;
}

H2Connection::~H2Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool H2Connection::CanTakeStream() const {
  if (broken_ || going_away_ || session_ == nullptr) return false;
  if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) return false;
  if (nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 0) return false;
  return nghttp2_session_get_next_stream_id(session_) <= (1u << 31) - 1;
}

ssize_t H2Connection::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source*, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  const std::string& body = *self->body_;
  const std::size_t n = std::min(length, body.size() - self->body_sent_);
  std::memcpy(buf, body.data() + self->body_sent_, n);
  self->body_sent_ += n;
  if (self->body_sent_ == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                           const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->stream_id_ || self->result_ == nullptr) {
    return 0;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int status = 0;
    for (const char c : v) status = status * 10 + (c - '0');
    self->result_->status = status;
    self->result_->has_location = false;
    self->result_->location.clear();
  } else if (n == "location" && !self->result_->has_location) {
    self->result_->has_location = true;
    self->result_->location.assign(v);
  }
  return 0;
}

int H2Connection::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    self->going_away_ = true;
    self->last_stream_id_ = frame->goaway.last_stream_id;
    return 0;
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == self->stream_id_ && self->result_ != nullptr) {
    // Interim answers are read past; 101 has no place in HTTP/2.
    const int status = self->result_->status;
    if (status >= 200 || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self->headers_done_ = true;
  }
  return 0;
}

int H2Connection::OnClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (stream_id == self->stream_id_) {
    self->closed_ = true;
    self->close_code_ = error_code;
  }
  return 0;
}

asio::awaitable<bool> H2Connection::Flush(net::ByteStream& stream) {
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      broken_ = true;
      error_ = std::string("http2: ") + nghttp2_strerror(static_cast<int>(n));
      co_return false;
    }
    if (n == 0) co_return true;
    asio::error_code ec;
    co_await stream.AsyncWrite(asio::buffer(data, static_cast<std::size_t>(n)), redirect_error(use_awaitable, ec));
    if (ec) {
      broken_ = true;
      error_ = "http2: write: " + LowerFirst(ec.message());
      co_return false;
    }
  }
}

asio::awaitable<H2Result> H2Connection::Send(net::ByteStream& stream, const H2Request& request,
                                             std::chrono::steady_clock::time_point deadline) {
  H2Result result;
  if (!CanTakeStream()) {
    result.not_processed = true;
    result.error = "http2: the connection can take no new stream";
    co_return result;
  }
  std::vector<std::string> names;  // the caller's header names in lower case
  names.reserve(request.header != nullptr ? request.header->size() : 0);
  std::vector<nghttp2_nv> fields;
  fields.reserve(10 + names.capacity());
  fields.push_back(Field(":method", request.method));
  fields.push_back(Field(":scheme", request.scheme));
  fields.push_back(Field(":authority", request.authority));
  fields.push_back(Field(":path", request.path));
  fields.push_back(Field("user-agent", kUserAgent));
  if (request.header != nullptr) {
    for (const auto& [name, value] : *request.header) {
      names.push_back(base::LowerASCII(name));
      fields.push_back(Field(names.back(), value));
    }
  }
  if (!request.authorization.empty()) fields.push_back(Field("authorization", request.authorization));
  if (!request.referer.empty()) fields.push_back(Field("referer", request.referer));
  fields.push_back(Field("accept-encoding", "gzip"));
  std::string length;
  if (request.body != nullptr) {
    length = std::to_string(request.body->size());
    fields.push_back(Field("content-length", length));
  }
  body_ = request.body;
  body_sent_ = 0;
  headers_done_ = false;
  closed_ = false;
  close_code_ = 0;
  result_ = &result;
  nghttp2_data_provider provider{};
  provider.read_callback = ReadBody;
  stream_id_ = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(),
                                      request.body != nullptr ? &provider : nullptr, this);
  if (stream_id_ < 0) {
    result_ = nullptr;
    result.not_processed = true;
    result.error = std::string("http2: ") + nghttp2_strerror(stream_id_);
    co_return result;
  }

  // At the deadline the read or write in flight is cancelled; the
  // connection itself stays.
  bool timed_out = false;
  asio::steady_timer timer(stream.Socket().get_executor());
  timer.expires_at(deadline);
  timer.async_wait([&stream, &timed_out](const asio::error_code& ec) {
    if (ec) return;
    timed_out = true;
    asio::error_code ignored;
    stream.Socket().cancel(ignored);
  });

  for (;;) {
    const bool flushed = co_await Flush(stream);
    if (timed_out) break;
    if (!flushed) break;
    if (headers_done_) break;
    if (closed_) break;
    if (going_away_ && stream_id_ > last_stream_id_) break;
    if (nghttp2_session_want_read(session_) == 0) {
      broken_ = true;
      error_ = "http2: the server ended the connection";
      break;
    }
    asio::error_code ec;
    const std::size_t n = co_await stream.AsyncReadSome(asio::buffer(buffer_), redirect_error(use_awaitable, ec));
    if (timed_out) break;
    if (n > 0) {
      const ssize_t taken =
          nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer_.data()), n);
      if (taken < 0) {
        broken_ = true;
        error_ = std::string("http2: ") + nghttp2_strerror(static_cast<int>(taken));
        break;
      }
    }
    if (ec) {
      broken_ = true;
      error_ = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                   ? std::string("http2: the server ended the connection")
                   : "http2: read: " + LowerFirst(ec.message());
      // The frames already taken may still say what became of the stream.
      (void)co_await Flush(stream);
      break;
    }
  }
  timer.cancel();
  result_ = nullptr;

  if (headers_done_ && !timed_out) {
    // The body is not wanted.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
    (void)co_await Flush(stream);
    result.usable = !broken_ && !going_away_;
    co_return result;
  }
  if (timed_out) {
    result.timed_out = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
    result.usable = false;
    co_return result;
  }
  if (closed_ && close_code_ == NGHTTP2_REFUSED_STREAM) {
    result.not_processed = true;
    result.refused = true;
    result.error = "http2: the server refused the stream (REFUSED_STREAM)";
  } else if (going_away_ && stream_id_ > last_stream_id_) {
    result.not_processed = true;
    result.error = "http2: the server is going away (GOAWAY)";
  } else if (closed_) {
    result.error = "http2: stream closed by the server with error code " + std::to_string(close_code_);
  } else {
    result.error = error_.empty() ? std::string("http2: no answer") : error_;
  }
  result.usable = CanTakeStream();
  co_return result;
}

}  // namespace http::detail
