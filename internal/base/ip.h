// An address written as text, in the forms the system's inet_pton reads: an
// IPv4 dotted quad or an IPv6 address (no brackets, no zone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

struct IPLiteral {
  std::uint8_t bytes[16] = {};  // network order
  std::size_t size = 0;         // 4 (IPv4) or 16 (IPv6); 0 when the text is no address
};

IPLiteral ParseIPLiteral(const std::string& text);

}  // namespace base
