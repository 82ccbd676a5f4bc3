#include "internal/net/stream.h"

#include <cerrno>
#include <system_error>

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

namespace net {

ByteStream::Attempt ByteStream::TryWrite(std::string_view bytes) {
  Attempt attempt;
#if !defined(_WIN32)
  if (tls_ || !tcp_) return attempt;
  attempt.possible = true;
  ssize_t sent = ::send(tcp_->native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) {
    attempt.written = static_cast<std::size_t>(sent);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    attempt.error = std::error_code(errno, std::generic_category()).message();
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
