#include "internal/http/tunnel.h"

#include <asio/ip/address.hpp>

namespace http::socks5 {
namespace {

constexpr char kVersion = 5;

std::string_view ReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

}  // namespace

std::string Greeting(bool with_password) {
  if (with_password) return std::string("\x05\x02\x00\x02", 4);
  return std::string("\x05\x01\x00", 3);
}

base::Result<bool> ReadChoice(std::string_view reply) {
  if (reply.size() != 2 || reply[0] != kVersion) return base::Fail("unexpected protocol version " + std::to_string(static_cast<unsigned char>(reply.empty() ? 0 : reply[0])));
  const auto method = static_cast<unsigned char>(reply[1]);
  if (method == 0) return false;
  if (method == 2) return true;
  return base::Fail("no acceptable authentication methods");
}

base::Result<std::string> PasswordRequest(std::string_view user, std::string_view password) {
  if (user.empty() || user.size() > 255 || password.size() > 255) {
    return base::Fail("invalid username/password");
  }
  std::string out;
  out.push_back(1);
  out.push_back(static_cast<char>(user.size()));
  out.append(user);
  out.push_back(static_cast<char>(password.size()));
  out.append(password);
  return out;
}

base::Status ReadPasswordReply(std::string_view reply) {
  if (reply.size() != 2 || reply[0] != 1 || reply[1] != 0) return base::Fail("username/password authentication failed");
  return {};
}

base::Result<std::string> ConnectRequest(std::string_view host, std::uint16_t port) {
  std::string out("\x05\x01\x00", 3);
  asio::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (!ec && address.is_v4()) {
    out.push_back(1);
    const auto bytes = address.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (!ec && address.is_v6()) {
    out.push_back(4);
    const auto bytes = address.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    if (host.empty() || host.size() > 255) return base::Fail("host name too long");
    out.push_back(3);
    out.push_back(static_cast<char>(host.size()));
    out.append(host);
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

base::Result<std::size_t> ReplyLength(std::string_view first) {
  if (first.size() < 5 || first[0] != kVersion) return base::Fail("unexpected protocol version");
  const auto code = static_cast<unsigned char>(first[1]);
  if (code != 0) return base::Fail(std::string(ReplyText(code)));
  switch (static_cast<unsigned char>(first[3])) {
    case 1: return std::size_t{4 + 4 + 2};
    case 4: return std::size_t{4 + 16 + 2};
    case 3: return std::size_t{4 + 1 + 2} + static_cast<unsigned char>(first[4]);
    default: return base::Fail("unknown address type");
  }
}

}  // namespace http::socks5
