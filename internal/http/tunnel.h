// What goes over a proxy's connection before the API's own bytes: the SOCKS5
// exchange (RFC 1928, with RFC 1929's user name and password) and the reply
// to an HTTP CONNECT. Pure: bytes in, bytes out; the client drives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace http::socks5 {

// The client's greeting: no authentication, or user name and password
// when `with_password`.
std::string Greeting(bool with_password);

// The server's choice of method (2 bytes); fails when it accepted none we
// offered. True: the user name and password must follow.
base::Result<bool> ReadChoice(std::string_view reply);

// The user name and password request (RFC 1929); each is at most 255 bytes.
base::Result<std::string> PasswordRequest(std::string_view user, std::string_view password);
// Its reply (2 bytes).
base::Status ReadPasswordReply(std::string_view reply);

// CONNECT to `host` (a name, which the proxy resolves, or an address) and
// `port`.
base::Result<std::string> ConnectRequest(std::string_view host, std::uint16_t port);

// The length of the whole reply once its first 5 bytes are in, or an error
// when the proxy refused.
base::Result<std::size_t> ReplyLength(std::string_view first_five);

}  // namespace http::socks5
