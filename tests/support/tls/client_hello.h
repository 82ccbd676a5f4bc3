// Catches the first TLS record a client sends to a raw TCP listener on
// 127.0.0.1 and reads the ClientHello in it, to check what a client offers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tls_testing {

struct ClientHello {
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> supported_groups;
  std::vector<std::uint16_t> key_share_groups;
  std::vector<std::uint16_t> signature_algorithms;
  std::vector<std::uint16_t> supported_versions;
  std::string server_name;        // empty when no SNI was sent
  std::vector<std::string> alpn;  // application protocols, in order
};

// Reads one TLS record holding a whole ClientHello; nullopt if malformed.
std::optional<ClientHello> ParseClientHello(std::span<const std::uint8_t> record);

// Listens on 127.0.0.1 (a free port) for one connection, reads the first
// record and closes the connection, so the client's handshake then fails.
class HelloCatcher {
 public:
  HelloCatcher();
  ~HelloCatcher();
  HelloCatcher(const HelloCatcher&) = delete;
  HelloCatcher& operator=(const HelloCatcher&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the connection (10 seconds at most); nullopt when nothing
  // readable arrived.
  std::optional<ClientHello> Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::uint8_t> record_;
};

}  // namespace tls_testing
