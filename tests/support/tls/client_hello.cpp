#include "tests/support/tls/client_hello.h"

#include <asio.hpp>
#include <chrono>
#include <future>

namespace tls_testing {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return ok_ ? bytes_.size() - at_ : 0; }
  std::uint32_t Number(int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | Byte();
    return value;
  }
  std::span<const std::uint8_t> Take(std::size_t count) {
    if (!ok_ || count > bytes_.size() - at_) {
      ok_ = false;
      return {};
    }
    auto taken = bytes_.subspan(at_, count);
    at_ += count;
    return taken;
  }
  // A vector with a length prefix of `width` bytes.
  Reader Sub(int width) { return Reader(Take(Number(width))); }

 private:
  std::uint8_t Byte() {
    auto byte = Take(1);
    return byte.empty() ? 0 : byte[0];
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

std::vector<std::uint16_t> Pairs(Reader reader) {
  std::vector<std::uint16_t> values;
  while (reader.ok() && reader.left() >= 2) values.push_back(static_cast<std::uint16_t>(reader.Number(2)));
  return values;
}

}  // namespace

std::optional<ClientHello> ParseClientHello(std::span<const std::uint8_t> record) {
  Reader outer(record);
  if (outer.Number(1) != 22) return std::nullopt;  // handshake record
  outer.Number(2);
  Reader body = outer.Sub(2);
  if (body.Number(1) != 1) return std::nullopt;  // client_hello
  Reader hello = body.Sub(3);
  hello.Take(2 + 32);  // legacy version, random
  hello.Sub(1);        // session id
  ClientHello parsed;
  parsed.cipher_suites = Pairs(hello.Sub(2));
  hello.Sub(1);  // compression methods
  Reader extensions = hello.Sub(2);
  while (extensions.ok() && extensions.left() > 0) {
    const std::uint32_t type = extensions.Number(2);
    Reader data = extensions.Sub(2);
    switch (type) {
      case 0: {  // server_name
        Reader list = data.Sub(2);
        while (list.ok() && list.left() > 0) {
          const std::uint32_t kind = list.Number(1);
          auto name = list.Take(list.Number(2));
          if (kind == 0) parsed.server_name.assign(name.begin(), name.end());
        }
        break;
      }
      case 10:
        parsed.supported_groups = Pairs(data.Sub(2));
        break;
      case 13:
        parsed.signature_algorithms = Pairs(data.Sub(2));
        break;
      case 16: {
        Reader list = data.Sub(2);
        while (list.ok() && list.left() > 0) {
          auto name = list.Take(list.Number(1));
          parsed.alpn.emplace_back(name.begin(), name.end());
        }
        break;
      }
      case 43:
        parsed.supported_versions = Pairs(data.Sub(1));
        break;
      case 51: {
        Reader shares = data.Sub(2);
        while (shares.ok() && shares.left() > 0) {
          parsed.key_share_groups.push_back(static_cast<std::uint16_t>(shares.Number(2)));
          shares.Sub(2);
        }
        break;
      }
      default:
        break;
    }
  }
  if (!extensions.ok() || !hello.ok()) return std::nullopt;
  return parsed;
}

struct HelloCatcher::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
};

HelloCatcher::HelloCatcher() : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] {
    asio::error_code error;
    asio::ip::tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, error);
    if (!error) {
      std::uint8_t header[5];
      asio::read(socket, asio::buffer(header), error);
      if (!error) {
        const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
        std::vector<std::uint8_t> record(header, header + 5);
        record.resize(5 + length);
        asio::read(socket, asio::buffer(record.data() + 5, length), error);
        if (!error) record_ = std::move(record);
      }
    }
    impl_->done.set_value();
  });
}

HelloCatcher::~HelloCatcher() {
  // Unblocks the accept when no client ever came.
  asio::error_code ignored;
  asio::ip::tcp::socket waker(impl_->io);
  waker.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
  waker.close(ignored);
  thread_.join();
}

std::optional<ClientHello> HelloCatcher::Wait() {
  if (impl_->finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  if (record_.empty()) return std::nullopt;
  return ParseClientHello(record_);
}

}  // namespace tls_testing
