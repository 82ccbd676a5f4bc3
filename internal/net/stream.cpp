#include "internal/net/stream.h"

#include <cerrno>

#include "internal/base/ascii.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

namespace net {

bool EndedByPeer(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe;
}

std::string ErrorText(const asio::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = base::ToLowerASCII(text[0]);
  return text;
}

ByteStream::Attempt ByteStream::TryWrite(std::string_view bytes) {
  Attempt attempt;
#if !defined(_WIN32)
  if (tls_ || !tcp_) return attempt;
  attempt.possible = true;
  ssize_t sent = ::send(tcp_->native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) {
    attempt.written = static_cast<std::size_t>(sent);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    attempt.error = asio::error_code(errno, asio::error::get_system_category());
  }
#else
  (void)bytes;
#endif
  return attempt;
}

void ByteStream::Close() {
  asio::error_code ignored;
  Socket().close(ignored);
}

}  // namespace net
