#include "internal/http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

namespace http::h2 {

// nghttp2 1.61 renamed the ssize_t entry points (the old ones are deprecated
// from there on); Debian 12 has 1.52, Debian 13 1.64.
#if NGHTTP2_VERSION_NUM >= 0x013d00
#define WORKER_NGHTTP2_SSIZE 1
using ReadResult = nghttp2_ssize;
#else
using ReadResult = ssize_t;
#endif

namespace {

constexpr std::string_view kPrefix = "http2: ";

// What nghttp2 allocates for one session, counted so a test can show it stays
// flat: each block carries its size in front of it.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
};

void* CountedMalloc(std::size_t size, void* user) {
  auto* held = static_cast<std::size_t*>(user);
  auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (block == nullptr) return nullptr;
  block->size = size;
  *held += size;
  return block + 1;
}

void CountedFree(void* ptr, void* user) {
  if (ptr == nullptr) return;
  auto* block = static_cast<BlockHeader*>(ptr) - 1;
  *static_cast<std::size_t*>(user) -= block->size;
  std::free(block);
}

void* CountedCalloc(std::size_t count, std::size_t size, void* user) {
  if (size != 0 && count > (SIZE_MAX - sizeof(BlockHeader)) / size) return nullptr;
  void* ptr = CountedMalloc(count * size, user);
  if (ptr != nullptr) std::memset(ptr, 0, count * size);
  return ptr;
}

void* CountedRealloc(void* ptr, std::size_t size, void* user) {
  if (ptr == nullptr) return CountedMalloc(size, user);
  auto* held = static_cast<std::size_t*>(user);
  auto* block = static_cast<BlockHeader*>(ptr) - 1;
  const std::size_t old = block->size;
  auto* moved = static_cast<BlockHeader*>(std::realloc(block, sizeof(BlockHeader) + size));
  if (moved == nullptr) return nullptr;
  moved->size = size;
  *held = *held - old + size;
  return moved + 1;
}

nghttp2_nv Pair(std::string_view name, std::string_view value) {
  // nghttp2 copies the pairs it is given, so the views need only last the call.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::string Hex(std::uint32_t value) {
  char buffer[8];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  (void)ec;
  return std::string(buffer, end);
}

}  // namespace

std::string ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNoError: return "NO_ERROR";
    case ErrorCode::kProtocolError: return "PROTOCOL_ERROR";
    case ErrorCode::kInternalError: return "INTERNAL_ERROR";
    case ErrorCode::kFlowControlError: return "FLOW_CONTROL_ERROR";
    case ErrorCode::kSettingsTimeout: return "SETTINGS_TIMEOUT";
    case ErrorCode::kStreamClosed: return "STREAM_CLOSED";
    case ErrorCode::kFrameSizeError: return "FRAME_SIZE_ERROR";
    case ErrorCode::kRefusedStream: return "REFUSED_STREAM";
    case ErrorCode::kCancel: return "CANCEL";
    case ErrorCode::kCompressionError: return "COMPRESSION_ERROR";
    case ErrorCode::kConnectError: return "CONNECT_ERROR";
    case ErrorCode::kEnhanceYourCalm: return "ENHANCE_YOUR_CALM";
    case ErrorCode::kInadequateSecurity: return "INADEQUATE_SECURITY";
    case ErrorCode::kHTTP11Required: return "HTTP_1_1_REQUIRED";
  }
  return "unknown error code 0x" + Hex(static_cast<std::uint32_t>(code));
}

struct Session::Impl {
  // One submitted stream, from Submit until nghttp2 lets go of it. It is the
  // stream's user data in nghttp2, so it must not move: streams_ holds it by
  // pointer.
  struct Stream {
    StreamId id = 0;
    std::string_view body;
    std::size_t sent = 0;
    bool head_done = false;   // the final head was reported
    bool reported = false;    // kStreamClosed was reported
    bool live = true;         // nghttp2 still has the stream
    int status = 0;
    std::size_t head_bytes = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<base::Error> error;  // why the stream failed on our side
  };

  SessionOptions options;
  std::size_t held = 0;
  nghttp2_session* session = nullptr;
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::unique_ptr<Stream>> spare;
  std::vector<Event> events;
  std::size_t unwanted = 0;
  // The latest streams, and how much DATA each one's window still lets
  // through: a body may come in after the next request has gone out.
  struct Invitation {
    StreamId stream = 0;
    std::size_t left = 0;
  };
  std::array<Invitation, 4> invited{};
  std::size_t invited_next = 0;
  // Where the input is in the server's frames: nghttp2 reads past DATA on a
  // stream it has closed without telling us (and reopens the connection's
  // window for it), so we count DATA from the frame headers ourselves.
  char frame_head[9] = {};
  std::size_t head_have = 0;
  std::size_t payload_left = 0;
  bool goaway_received = false;
  bool over = false;  // kConnectionError reported, or the connection ended
  bool closing = false;  // our Close()
  // nghttp2's last word on an error, stream or connection alike: the text of
  // a connection error when one follows.
  std::string last_error;

  ~Impl() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  // Follows the frames in `bytes` and returns how many of them may be read:
  // all, unless a DATA frame takes the unwanted bytes past the allowance,
  // in which case its payload is left unread.
  std::size_t ScanFrames(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      if (payload_left > 0) {
        const std::size_t n = std::min(payload_left, bytes.size() - at);
        payload_left -= n;
        at += n;
        continue;
      }
      const std::size_t n = std::min(sizeof frame_head - head_have, bytes.size() - at);
      std::memcpy(frame_head + head_have, bytes.data() + at, n);
      head_have += n;
      at += n;
      if (head_have < sizeof frame_head) break;
      head_have = 0;
      const auto* h = reinterpret_cast<const unsigned char*>(frame_head);
      payload_left = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      if (h[3] == NGHTTP2_DATA && payload_left > 0) {
        // A latest stream's window lets a little through; nothing else does.
        const auto stream_id = static_cast<StreamId>(((std::uint32_t{h[5]} & 0x7f) << 24) |
                                                     (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8]);
        std::size_t counted = payload_left;
        for (Invitation& invitation : invited) {
          if (invitation.stream != stream_id) continue;
          const std::size_t taken = std::min(counted, invitation.left);
          invitation.left -= taken;
          counted -= taken;
          break;
        }
        unwanted += counted;
        if (unwanted > options.unwanted_data_allowance) return at;
      }
    }
    return at;
  }

  Stream* Find(StreamId id) {
    for (auto& stream : streams) {
      if (stream->id == id) return stream.get();
    }
    return nullptr;
  }

  Stream* Take() {
    std::unique_ptr<Stream> stream;
    if (!spare.empty()) {
      stream = std::move(spare.back());
      spare.pop_back();
      auto headers = std::move(stream->headers);
      headers.clear();
      *stream = Stream{};
      stream->headers = std::move(headers);
    } else {
      stream = std::make_unique<Stream>();
    }
    streams.push_back(std::move(stream));
    return streams.back().get();
  }

  // Recycles a stream that nghttp2 no longer knows and we have reported.
  void Release(Stream* stream) {
    if (stream->live || !stream->reported) return;
    auto it = std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s.get() == stream; });
    if (it == streams.end()) return;
    spare.push_back(std::move(*it));
    streams.erase(it);
  }

  void ReportClosed(Stream& stream, ErrorCode code) {
    if (stream.reported) return;
    stream.reported = true;
    Event event;
    event.kind = Event::Kind::kStreamClosed;
    event.stream = stream.id;
    event.code = code;
    if (stream.error) {
      event.error = stream.error;
    } else if (!stream.head_done && code != ErrorCode::kNoError) {
      event.error = base::Error(std::string(kPrefix) + "stream " + std::to_string(stream.id) + " reset: " +
                                ErrorCodeName(code));
    } else if (!stream.head_done) {
      event.error = base::Error(std::string(kPrefix) + "stream " + std::to_string(stream.id) +
                                " ended without a response");
    }
    events.push_back(std::move(event));
  }

  // The connection is over: one kConnectionError, then every stream ends.
  void Fail(std::string text) {
    if (over) return;
    over = true;
    Event event;
    event.kind = Event::Kind::kConnectionError;
    event.error = base::Error(std::string(kPrefix) + text);
    const base::Error error = *event.error;
    events.push_back(std::move(event));
    for (auto& stream : streams) {
      if (stream->reported) continue;
      if (!stream->error) stream->error = error;
      ReportClosed(*stream, ErrorCode::kInternalError);
    }
  }

  // ------------------------------------------------------------- callbacks

  static Impl& Of(void* user) { return *static_cast<Impl*>(user); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* stream = Of(user).Find(frame->hd.stream_id);
    if (stream == nullptr || stream->head_done) return 0;
    // A head after an interim one starts afresh.
    stream->status = 0;
    stream->head_bytes = 0;
    stream->headers.clear();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    Impl& self = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* stream = self.Find(frame->hd.stream_id);
    // Trailers (a head after the final one) are of no use: we read no body.
    if (stream == nullptr || stream->head_done) return 0;
    stream->head_bytes += namelen + valuelen + 32;
    if (stream->head_bytes > self.options.max_head_bytes) {
      stream->error = base::Error(std::string(kPrefix) + "server response head larger than " +
                                  std::to_string(self.options.max_head_bytes) + " bytes");
      // nghttp2 resets the stream (INTERNAL_ERROR) and reads past the rest.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // nghttp2 has checked it is three digits; below 100 is none at all.
      stream->status = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
      if (stream->status < 100) {
        stream->error = base::Error(std::string(kPrefix) + "server sent an invalid status " + std::string(v));
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      return 0;
    }
    stream->headers.emplace_back(n, v);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl& self = Of(user);
    if (self.over) return 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Stream* stream = self.Find(frame->hd.stream_id);
        if (stream == nullptr || stream->head_done || stream->status == 0) return 0;
        if (stream->status / 100 == 1) return 0;  // interim: the final head follows
        stream->head_done = true;
        Event event;
        event.kind = Event::Kind::kResponse;
        event.stream = stream->id;
        event.status = stream->status;
        event.headers = std::move(stream->headers);
        stream->headers.clear();
        event.ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        self.events.push_back(std::move(event));
        return 0;
      }
      case NGHTTP2_GOAWAY: {
        self.goaway_received = true;
        Event event;
        event.kind = Event::Kind::kGoAway;
        event.last_stream_id = frame->goaway.last_stream_id;
        event.code = static_cast<ErrorCode>(frame->goaway.error_code);
        self.events.push_back(std::move(event));
        return 0;
      }
      default:
        return 0;
    }
  }

  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t len,
                         void*) {
    // Taken at the connection level only: the stream's window stays shut.
    nghttp2_session_consume_connection(session, len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    Impl& self = Of(user);
    Stream* stream = self.Find(id);
    if (stream == nullptr) return 0;
    stream->live = false;
    self.ReportClosed(*stream, static_cast<ErrorCode>(code));
    self.Release(stream);
    return 0;
  }

  static int OnError(nghttp2_session*, int, const char* message, std::size_t len, void* user) {
    Of(user).last_error.assign(message, len);
    return 0;
  }

  // nghttp2 ends a connection it finds broken by queuing a GOAWAY with an
  // error code and reading no more.
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl& self = Of(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      self.ConnectionBroken();
    }
    return 0;
  }

  void ConnectionBroken() {
    Fail("connection error" + (last_error.empty() ? std::string() : ": " + last_error));
  }

  static ReadResult ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* stream = static_cast<Stream*>(source->ptr);
    // The caller may have let go of the body once the stream was reported over.
    if (stream->reported || Of(user).over) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, stream->body.size() - stream->sent);
    std::memcpy(buf, stream->body.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == stream->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ReadResult>(n);
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

base::Result<std::unique_ptr<Session>> Session::New(SessionOptions options) {
  if (options.first_stream_id < 1 || options.first_stream_id % 2 == 0) {
    return base::Fail(std::string(kPrefix) + "the first stream id must be odd and positive");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return base::Fail(std::string(kPrefix) + "out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::OnStreamClose);
  nghttp2_session_callbacks_set_error_callback2(callbacks, &Impl::OnError);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Impl::OnFrameSend);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return base::Fail(std::string(kPrefix) + "out of memory");
  }
  // Nothing invites a body: windows open only by our own hand, never here.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // A client has no use for streams after they close.
  nghttp2_option_set_no_closed_streams(option, 1);

  nghttp2_mem mem{&impl->held, &CountedMalloc, &CountedFree, &CountedCalloc, &CountedRealloc};
  const int made = nghttp2_session_client_new3(&impl->session, callbacks, impl.get(), option, &mem);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return base::Fail(std::string(kPrefix) + nghttp2_strerror(made));

  if (options.first_stream_id != 1 && nghttp2_session_set_next_stream_id(impl->session, options.first_stream_id) != 0) {
    return base::Fail(std::string(kPrefix) + "the first stream id cannot be set");
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options.max_head_bytes},
  };
  const int queued = nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (queued != 0) return base::Fail(std::string(kPrefix) + nghttp2_strerror(queued));
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

bool Session::CanTakeStream() const {
  const Impl& s = *impl_;
  if (s.over || s.goaway_received || s.closing) return false;
  if (nghttp2_session_check_request_allowed(s.session) == 0) return false;
  if (nghttp2_session_get_next_stream_id(s.session) > static_cast<std::uint32_t>(kMaxStreamId)) return false;
  std::size_t live = 0;
  for (const auto& stream : s.streams) live += stream->live ? 1 : 0;
  const std::uint32_t limit =
      nghttp2_session_get_remote_settings(s.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return live < limit;
}

base::Result<StreamId> Session::Submit(const Request& request) {
  Impl& s = *impl_;
  if (!CanTakeStream()) return base::Fail(std::string(kPrefix) + "the connection takes no new stream");

  constexpr std::size_t kPseudo = 4;
  constexpr std::size_t kInline = 16;
  const std::size_t count = kPseudo + request.headers.size();
  nghttp2_nv inline_pairs[kInline];
  std::vector<nghttp2_nv> heap_pairs;
  nghttp2_nv* pairs = inline_pairs;
  if (count > kInline) {
    heap_pairs.resize(count);
    pairs = heap_pairs.data();
  }
  pairs[0] = Pair(":method", request.method);
  pairs[1] = Pair(":scheme", request.scheme);
  pairs[2] = Pair(":authority", request.authority);
  pairs[3] = Pair(":path", request.path);
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    pairs[kPseudo + i] = Pair(request.headers[i].name, request.headers[i].value);
  }

  Impl::Stream* stream = s.Take();
  stream->body = request.body;
  std::int32_t id;
#ifdef WORKER_NGHTTP2_SSIZE
  nghttp2_data_provider2 provider{};
  provider.source.ptr = stream;
  provider.read_callback = &Impl::ReadBody;
  id = nghttp2_submit_request2(s.session, nullptr, pairs, count, request.body.empty() ? nullptr : &provider, stream);
#else
  nghttp2_data_provider provider{};
  provider.source.ptr = stream;
  provider.read_callback = &Impl::ReadBody;
  id = nghttp2_submit_request(s.session, nullptr, pairs, count, request.body.empty() ? nullptr : &provider, stream);
#endif
  if (id < 0) {
    stream->live = false;
    stream->reported = true;
    s.Release(stream);
    return base::Fail(std::string(kPrefix) + "request not sent: " + nghttp2_strerror(id));
  }
  stream->id = id;
  s.invited[s.invited_next] = {id, s.options.stream_window};
  s.invited_next = (s.invited_next + 1) % s.invited.size();
  return id;
}

void Session::Cancel(StreamId id) {
  Impl& s = *impl_;
  Impl::Stream* stream = s.Find(id);
  if (stream == nullptr || !stream->live || s.over) return;
  nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

void Session::Close() {
  Impl& s = *impl_;
  if (s.over) return;
  s.closing = true;
  nghttp2_session_terminate_session(s.session, NGHTTP2_NO_ERROR);
}

void Session::Feed(std::string_view bytes) {
  Impl& s = *impl_;
  if (s.over || bytes.empty()) return;
  const std::size_t readable = s.ScanFrames(bytes);
  const bool cut = s.unwanted > s.options.unwanted_data_allowance;
  bytes = bytes.substr(0, readable);
#ifdef WORKER_NGHTTP2_SSIZE
  const nghttp2_ssize read =
      nghttp2_session_mem_recv2(s.session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
#else
  const ssize_t read =
      nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
#endif
  if (read < 0) {
    s.Fail(nghttp2_strerror(static_cast<int>(read)));
  } else if (nghttp2_session_want_read(s.session) == 0 && !s.goaway_received && !s.closing) {
    // No GOAWAY of theirs, none asked for by us: nghttp2 gave the connection up.
    s.ConnectionBroken();
  }
  if (cut && !s.over) {
    // No window invited these bytes, and this many is not a slip.
    nghttp2_session_terminate_session(s.session, NGHTTP2_FLOW_CONTROL_ERROR);
    s.Fail("the server sent " + std::to_string(s.unwanted) + " bytes of response body that were not asked for");
  }
}

void Session::TakeOutput(std::string& out) {
  Impl& s = *impl_;
  for (;;) {
    const std::uint8_t* data = nullptr;
#ifdef WORKER_NGHTTP2_SSIZE
    const nghttp2_ssize n = nghttp2_session_mem_send2(s.session, &data);
#else
    const ssize_t n = nghttp2_session_mem_send(s.session, &data);
#endif
    if (n < 0) {
      s.Fail(nghttp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  // Both sides done (our GOAWAY out, or theirs with nothing left to serve):
  // every stream still open is over with the connection.
  if (!s.over && nghttp2_session_want_read(s.session) == 0 && nghttp2_session_want_write(s.session) == 0) {
    for (auto& stream : s.streams) {
      if (!stream->reported && !stream->error) {
        stream->error = base::Error(std::string(kPrefix) + "connection closed before the response");
      }
    }
    s.over = true;
    for (auto& stream : s.streams) s.ReportClosed(*stream, ErrorCode::kNoError);
  }
}

bool Session::WantsWrite() const {
  const Impl& s = *impl_;
  return nghttp2_session_want_write(s.session) != 0;
}

bool Session::WantsRead() const {
  const Impl& s = *impl_;
  return !s.over && nghttp2_session_want_read(s.session) != 0;
}

bool Session::BodyBlocked(StreamId id) const {
  Impl& s = *impl_;
  Impl::Stream* stream = s.Find(id);
  if (stream == nullptr || !stream->live || s.over || stream->sent == stream->body.size()) return false;
  return nghttp2_session_get_stream_remote_window_size(s.session, id) <= 0 ||
         nghttp2_session_get_remote_window_size(s.session) <= 0;
}

void Session::TakeEvents(std::vector<Event>& out) {
  Impl& s = *impl_;
  for (Event& event : s.events) out.push_back(std::move(event));
  s.events.clear();
}

std::size_t Session::OpenStreams() const {
  std::size_t open = 0;
  for (const auto& stream : impl_->streams) open += stream->reported ? 0 : 1;
  return open;
}

std::size_t Session::HeldBytes() const { return impl_->held; }
std::size_t Session::UnwantedDataBytes() const { return impl_->unwanted; }

}  // namespace http::h2
