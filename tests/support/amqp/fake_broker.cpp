#include "tests/support/amqp/fake_broker.h"

#include "tests/support/net/sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// <windows.h> would rename Peer::SendMessage to SendMessageA here only.
#undef SendMessage
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <asio/error.hpp>
#include <cerrno>
#include <stdexcept>

namespace amqp_test {

using Clock = std::chrono::steady_clock;

namespace {
using test_net::CloseFd;
using test_net::PollIn;
using test_net::RecvSome;
using test_net::SendSome;

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

amqp::ConnectionStart StartMethod(std::string mechanisms) {
  amqp::ConnectionStart start;
  start.server_properties = amqp::FieldTable{
      {{"product", "fake broker"}, {"capabilities", amqp::FieldTable{{{"consumer_cancel_notify", true}}}}}};
  start.mechanisms = std::move(mechanisms);
  start.locales = "en_US";
  return start;
}

std::string ConnectionRefusedText() {
  return asio::error_code(asio::error::connection_refused).message();
}

Peer::~Peer() {
  if (fd_ >= 0) CloseFd(fd_);
}

Peer::Peer(Peer&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)), eof_(other.eof_) {
  other.fd_ = -1;
}

bool Peer::Fill(Clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  int ready = PollIn(fd_, MillisLeft(deadline));
  if (ready <= 0) return false;
  char chunk[65536];
  auto n = RecvSome(fd_, chunk, sizeof chunk);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Peer::ReadBytes(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (buffer_.size() < n) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

std::optional<RawFrame> Peer::Next(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    amqp::FrameParse parse = amqp::ParseFrame(buffer_, 0);
    if (parse.status == amqp::FrameStatus::kMalformed) return std::nullopt;
    if (parse.status == amqp::FrameStatus::kComplete) {
      RawFrame frame{parse.frame.type, parse.frame.channel, std::string(parse.frame.payload)};
      buffer_.erase(0, parse.size);
      return frame;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::optional<amqp::Method> Peer::NextMethod(std::uint16_t* channel, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto frame = Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!frame) return std::nullopt;
    if (frame->type == amqp::kFrameHeartbeat) continue;
    if (frame->type != amqp::kFrameMethod) return std::nullopt;
    auto method = amqp::DecodeMethod(frame->payload);
    if (!method) return std::nullopt;
    if (channel != nullptr) *channel = frame->channel;
    // Texts of basic.deliver point into the frame; nobody here needs them.
    return *method;
  }
}

bool Peer::WaitEOF(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    if (!Fill(deadline) && !eof_) return false;
    buffer_.clear();
  }
  return true;
}

void Peer::Send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    auto n = SendSome(fd_, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Peer::SendMethod(std::uint16_t channel, const amqp::Method& method) {
  std::string out;
  if (!amqp::AppendMethodFrame(out, channel, method)) throw std::logic_error("method does not encode");
  Send(out);
}

void Peer::SendMessage(std::uint16_t channel, std::string_view consumer_tag, std::uint64_t delivery_tag,
                       std::string_view body, std::size_t frame_body) {
  std::string out;
  (void)amqp::AppendMethodFrame(out, channel, amqp::BasicDeliver{consumer_tag, delivery_tag, false, "", "weather"});
  amqp::AppendContentHeaderFrame(out, channel, 60, body.size());
  while (!body.empty()) {
    std::size_t n = std::min(body.size(), frame_body);
    amqp::AppendBodyFrame(out, channel, body.substr(0, n));
    body.remove_prefix(n);
  }
  Send(out);
}

void Peer::CloseSocket() {
  if (fd_ >= 0) CloseFd(fd_);
  fd_ = -1;
}

std::optional<Greeting> Peer::Handshake(TuneValues tune, std::string mechanisms) {
  auto header = ReadBytes(8);
  if (!header || *header != amqp::kProtocolHeader) return std::nullopt;
  SendMethod(0, StartMethod(std::move(mechanisms)));
  Greeting greeting;
  auto start_ok = NextMethod();
  if (!start_ok || !std::holds_alternative<amqp::ConnectionStartOk>(*start_ok)) return std::nullopt;
  greeting.start_ok = std::get<amqp::ConnectionStartOk>(*start_ok);
  SendMethod(0, amqp::ConnectionTune{tune.channel_max, tune.frame_max, tune.heartbeat});
  auto tune_ok = NextMethod();
  if (!tune_ok || !std::holds_alternative<amqp::ConnectionTuneOk>(*tune_ok)) return std::nullopt;
  greeting.tune_ok = std::get<amqp::ConnectionTuneOk>(*tune_ok);
  auto open = NextMethod();
  if (!open || !std::holds_alternative<amqp::ConnectionOpen>(*open)) return std::nullopt;
  greeting.open = std::get<amqp::ConnectionOpen>(*open);
  SendMethod(0, amqp::ConnectionOpenOk{});
  return greeting;
}

bool Peer::OpenChannel(std::uint16_t channel) {
  std::uint16_t on = 0;
  auto open = NextMethod(&on);
  if (!open || !std::holds_alternative<amqp::ChannelOpen>(*open) || on != channel) return false;
  SendMethod(channel, amqp::ChannelOpenOk{});
  return true;
}

FakeBroker::FakeBroker() {
  if (!test_net::StartSockets()) throw std::runtime_error("fake broker: no Winsock");
  listen_fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("fake broker cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

FakeBroker::~FakeBroker() {
  if (listen_fd_ >= 0) CloseFd(listen_fd_);
}

std::string FakeBroker::URL(std::string_view query) const {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/" + std::string(query);
}

std::optional<Peer> FakeBroker::Accept(std::chrono::milliseconds timeout) {
  if (PollIn(listen_fd_, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int fd = static_cast<int>(::accept(listen_fd_, nullptr, nullptr));
  if (fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return Peer(fd);
}

}  // namespace amqp_test
