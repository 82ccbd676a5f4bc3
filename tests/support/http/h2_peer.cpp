#include "tests/support/http/h2_peer.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace http_testing {

// nghttp2 1.61 deprecated the ssize_t entry points for nghttp2_ssize ones.
#if NGHTTP2_VERSION_NUM >= 0x013d00
using ReadResult = nghttp2_ssize;
using DataProvider = nghttp2_data_provider2;
#define H2_MEM_RECV nghttp2_session_mem_recv2
#define H2_MEM_SEND nghttp2_session_mem_send2
#define H2_SUBMIT_RESPONSE nghttp2_submit_response2
#else
using ReadResult = ssize_t;
using DataProvider = nghttp2_data_provider;
#define H2_MEM_RECV nghttp2_session_mem_recv
#define H2_MEM_SEND nghttp2_session_mem_send
#define H2_SUBMIT_RESPONSE nghttp2_submit_response
#endif

namespace {

constexpr std::size_t kFloodFrame = 16384;

nghttp2_nv Pair(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

[[noreturn]] void Abort(const char* what) {
  std::fprintf(stderr, "H2Peer: %s\n", what);
  std::abort();
}

}  // namespace

std::string H2Frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
  std::string out;
  out.reserve(9 + payload.size());
  const std::size_t n = payload.size();
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  const auto id = static_cast<std::uint32_t>(stream) & 0x7fffffffu;
  out.push_back(static_cast<char>(id >> 24));
  out.push_back(static_cast<char>((id >> 16) & 0xff));
  out.push_back(static_cast<char>((id >> 8) & 0xff));
  out.push_back(static_cast<char>(id & 0xff));
  out.append(payload);
  return out;
}

struct H2Peer::Callbacks {
  static H2Peer& Of(void* user) { return *static_cast<H2Peer*>(user); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Peer& self = Of(user);
    H2Request request;
    request.connection = self.connection_;
    request.stream = frame->hd.stream_id;
    request.arrived = std::chrono::steady_clock::now();
    self.requests_.push_back(std::move(request));
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Request* request = Of(user).Find(frame->hd.stream_id);
    if (request == nullptr) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      request->method = v;
    } else if (n == ":scheme") {
      request->scheme = v;
    } else if (n == ":authority") {
      request->authority = v;
    } else if (n == ":path") {
      request->path = v;
    } else {
      request->headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Peer& self = Of(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        H2Request* request = self.Find(frame->hd.stream_id);
        if (request == nullptr) return 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.OnRequestHead(*request);
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.OnRequestEnd(*request);
        return 0;
      }
      case NGHTTP2_DATA: {
        H2Request* request = self.Find(frame->hd.stream_id);
        if (request != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.OnRequestEnd(*request);
        return 0;
      }
      case NGHTTP2_RST_STREAM:
        self.resets_.emplace_back(frame->hd.stream_id, frame->rst_stream.error_code);
        if (self.script_.flood_after_cancel && self.flood_stream_ == 0) self.flood_stream_ = frame->hd.stream_id;
        return 0;
      default:
        return 0;
    }
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                         std::size_t len, void* user) {
    H2Request* request = Of(user).Find(stream);
    if (request != nullptr) request->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static ReadResult ReadBody(nghttp2_session*, std::int32_t stream, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    H2Peer& self = Of(user);
    auto it = std::find_if(self.body_sent_.begin(), self.body_sent_.end(),
                           [&](const auto& entry) { return entry.first == stream; });
    if (it == self.body_sent_.end()) it = self.body_sent_.insert(self.body_sent_.end(), {stream, 0});
    const std::string& body = self.script_.body;
    const std::size_t n = std::min(length, body.size() - it->second);
    std::memcpy(buf, body.data() + it->second, n);
    it->second += n;
    if (it->second == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ReadResult>(n);
  }
};

H2Peer::H2Peer(H2Script script, int connection) : script_(std::move(script)), connection_(connection) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) Abort("no callbacks");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::OnDataChunk);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) Abort("no option");
  if (script_.zero_window) nghttp2_option_set_no_auto_window_update(option, 1);
  if (script_.reset_burst != 0) {
    nghttp2_option_set_stream_reset_rate_limit(option, script_.reset_burst, script_.reset_rate);
  }
  if (nghttp2_session_server_new2(&session_, callbacks, this, option) != 0) Abort("no session");
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  std::vector<nghttp2_settings_entry> settings;
  if (script_.zero_window) settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0});
  if (script_.max_concurrent_streams >= 0) {
    settings.push_back(
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(script_.max_concurrent_streams)});
  }
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
    Abort("settings not queued");
  }
}

H2Peer::~H2Peer() { nghttp2_session_del(session_); }

H2Request* H2Peer::Find(std::int32_t stream) {
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->stream == stream) return &*it;
  }
  return nullptr;
}

void H2Peer::OnRequestHead(H2Request& request) {
  if (*refusals_ < script_.refuse_first) {
    ++*refusals_;
    request.fate = H2Request::Fate::kRefused;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, request.stream, NGHTTP2_REFUSED_STREAM);
    return;
  }
  if (script_.goaway_after > 0 && answered_ >= script_.goaway_after) {
    request.fate = H2Request::Fate::kAboveGoAway;
    if (!goaway_sent_) {
      goaway_sent_ = true;
      std::int32_t last = 0;
      for (const H2Request& r : requests_) {
        if (r.fate == H2Request::Fate::kAnswered) last = std::max(last, r.stream);
      }
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0);
    }
  }
}

void H2Peer::OnRequestEnd(H2Request& request) {
  request.complete = true;
  if (request.fate == H2Request::Fate::kUnanswered) Answer(request);
}

void H2Peer::Answer(H2Request& request) {
  std::vector<std::string> texts;
  texts.reserve(2 + 2 * script_.headers.size());
  texts.push_back(":status");
  texts.push_back(std::to_string(script_.status));
  for (const auto& [name, value] : script_.headers) {
    texts.push_back(name);
    texts.push_back(value);
  }
  std::vector<nghttp2_nv> pairs;
  for (std::size_t i = 0; i < texts.size(); i += 2) pairs.push_back(Pair(texts[i], texts[i + 1]));
  DataProvider provider{};
  provider.read_callback = &Callbacks::ReadBody;
  const int rv = H2_SUBMIT_RESPONSE(session_, request.stream, pairs.data(), pairs.size(),
                                         script_.body.empty() ? nullptr : &provider);
  if (rv != 0) Abort("response not queued");
  request.fate = H2Request::Fate::kAnswered;
  ++answered_;
}

bool H2Peer::Feed(std::string_view bytes) {
  const auto n = H2_MEM_RECV(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return n >= 0;
}

void H2Peer::TakeOutput(std::string& out, std::size_t flood_bytes) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = H2_MEM_SEND(session_, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (flood_stream_ == 0) return;
  static const std::string payload(kFloodFrame, 'x');
  for (std::size_t put = 0; put < flood_bytes; put += kFloodFrame) {
    out += H2Frame(NGHTTP2_DATA, 0, flood_stream_, payload);
    flood_bytes_ += kFloodFrame;
  }
}

bool H2Peer::Done() const {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

}  // namespace http_testing
