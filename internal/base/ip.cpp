#include "internal/base/ip.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

namespace base {

IPLiteral ParseIPLiteral(const std::string& text) {
  IPLiteral literal;
  if (inet_pton(AF_INET, text.c_str(), literal.bytes) == 1) {
    literal.size = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), literal.bytes) == 1) {
    literal.size = 16;
  }
  return literal;
}

}  // namespace base
