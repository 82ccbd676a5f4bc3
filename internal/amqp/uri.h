// The broker URL: amqp[s]://user:password@host:port/vhost?key=value...
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace amqp {

enum class AuthMechanism { kPlain, kAMQPlain, kExternal };

// The name as it goes on the wire: "PLAIN", "AMQPLAIN", "EXTERNAL".
std::string_view MechanismName(AuthMechanism mechanism);

struct URI {
  bool tls = false;
  std::string host = "localhost";
  std::int32_t port = 5672;
  // Without user information the broker's customary guest account is used;
  // a user name without a password presents an empty password.
  std::string username = "guest";
  std::string password = "guest";
  std::string vhost = "/";
  // Seconds; 0 is no proposal of our own (the broker's value is taken).
  // Tuning brings it within the 16 bits the protocol carries.
  std::int64_t heartbeat = 10;
  std::chrono::milliseconds connection_timeout{30000};
  std::uint16_t channel_max = 0;
  std::vector<AuthMechanism> auth_mechanisms{AuthMechanism::kPlain};
  std::string ca_cert_file;
  std::string cert_file;
  std::string key_file;
  std::string server_name;  // empty: the host
};

// Parses and checks a broker URL. No error text ever carries the password.
base::Result<URI> ParseURI(std::string_view text);

}  // namespace amqp
