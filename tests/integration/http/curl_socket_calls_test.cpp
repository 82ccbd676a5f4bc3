// The libcurl the release build makes spends fewer system calls on a new TCP
// connection (see patches/curl): a socket handed over connected is used as
// it is, the local address is asked once, the peer's never. Plain libcurl,
// with the socket calls it makes counted here: this program defines them,
// so the static libcurl linked into it calls these, which call the system's.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "tests/integration/http/curl_easy.h"
#include "tests/support/http/test_server.h"

namespace {

// Counted on the test's own thread only, which runs curl: the in-process
// server makes socket calls of its own on its threads.
std::atomic<std::thread::id> counted_thread;
std::atomic<int> connects{0};
std::atomic<int> peer_lookups{0};
std::atomic<int> local_lookups{0};
std::atomic<int> flag_changes{0};  // F_SETFL on the connection's socket
std::atomic<int> connection_fd{-1};

void Count(std::atomic<int>& counter) {
  if (std::this_thread::get_id() == counted_thread.load()) ++counter;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int connect(int fd, const sockaddr* address, socklen_t length) {
  Count(connects);
  static const auto next = Next<int (*)(int, const sockaddr*, socklen_t)>("connect");
  return next(fd, address, length);
}

int getpeername(int fd, sockaddr* address, socklen_t* length) {
  Count(peer_lookups);
  static const auto next = Next<int (*)(int, sockaddr*, socklen_t*)>("getpeername");
  return next(fd, address, length);
}

int getsockname(int fd, sockaddr* address, socklen_t* length) {
  Count(local_lookups);
  static const auto next = Next<int (*)(int, sockaddr*, socklen_t*)>("getsockname");
  return next(fd, address, length);
}

// Curl, built with 64-bit file offsets, calls fcntl64.
int fcntl64(int fd, int command, ...) {
  static const auto next = Next<int (*)(int, int, ...)>("fcntl64");
  va_list list;
  va_start(list, command);
  const long argument = va_arg(list, long);
  va_end(list);
  if (command == F_SETFL && fd == connection_fd.load()) Count(flag_changes);
  return next(fd, command, argument);
}

}  // extern "C"

namespace {

using http_testing::ReceivedRequest;
using http_testing::Status;
using http_testing::TestServer;

using curl_testing::Easy;

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The socket the application made and connected, non-blocking (`user`
// points to it), handed to curl as already connected.
curl_socket_t OpenHandedOver(void* user, curlsocktype, curl_sockaddr*) {
  connection_fd = *static_cast<int*>(user);
  return connection_fd;
}

// A plain socket, as curl would make it, noted for the count.
curl_socket_t OpenPlain(void*, curlsocktype, curl_sockaddr* address) {
  connection_fd = ::socket(address->family, address->socktype, address->protocol);
  return connection_fd;
}

int AlreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

class SocketCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void ResetCounts() {
    counted_thread = std::this_thread::get_id();
    connection_fd = -1;
    connects = 0;
    peer_lookups = 0;
    local_lookups = 0;
    flag_changes = 0;
  }

  // The socket calls counted since ResetCounts.
  struct Calls {
    int connects, peer_lookups, local_lookups, flag_changes;
    bool operator==(const Calls&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Calls& c) {
      return out << "connect " << c.connects << ", getpeername " << c.peer_lookups << ", getsockname "
                 << c.local_lookups << ", F_SETFL " << c.flag_changes;
    }
  };
  static Calls Counted() { return {connects, peer_lookups, local_lookups, flag_changes}; }

  // One GET on a new connection; the connection's addresses as curl reports them.
  struct Seen {
    CURLcode result = CURLE_OK;
    std::string primary_ip;
    long primary_port = 0;
    long local_port = 0;
  };
  Seen Get(CURL* easy) {
    const std::string url = server.URL() + "/";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
    Seen seen;
    seen.result = curl_easy_perform(easy);
    char* ip = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    seen.primary_ip = ip != nullptr ? ip : "";
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &seen.primary_port);
    curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &seen.local_port);
    return seen;
  }

  TestServer server{[](const ReceivedRequest&) { return Status(201, {}, "{}"); }};
};

TEST_F(SocketCallsTest, ASocketHandedOverConnectedIsUsedAsItIs) {
  int handed = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(handed, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(server.port());
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(handed, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  ASSERT_TRUE(connected == 0 || errno == EINPROGRESS);
  pollfd writable{handed, POLLOUT, 0};
  ASSERT_EQ(::poll(&writable, 1, 5000), 1);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(handed, reinterpret_cast<sockaddr*>(&local), &length), 0);

  Easy easy(curl_easy_init());
  curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETFUNCTION, OpenHandedOver);
  curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETDATA, &handed);
  curl_easy_setopt(easy.get(), CURLOPT_SOCKOPTFUNCTION, AlreadyConnected);
  ResetCounts();
  const Seen seen = Get(easy.get());
  ASSERT_EQ(seen.result, CURLE_OK);
  EXPECT_EQ(Counted(), (Calls{.connects = 0, .peer_lookups = 0, .local_lookups = 1, .flag_changes = 0}));
  // What curl reports of the connection stays right.
  EXPECT_EQ(seen.primary_ip, "127.0.0.1");
  EXPECT_EQ(seen.primary_port, server.port());
  EXPECT_EQ(seen.local_port, ntohs(local.sin_port));
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(SocketCallsTest, AConnectionCurlMakesItselfAsksForItsAddressesOnce) {
  Easy easy(curl_easy_init());
  curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETFUNCTION, OpenPlain);
  ResetCounts();
  const Seen seen = Get(easy.get());
  ASSERT_EQ(seen.result, CURLE_OK);
  EXPECT_EQ(Counted(), (Calls{.connects = 1, .peer_lookups = 0, .local_lookups = 1, .flag_changes = 1}));
  EXPECT_EQ(seen.primary_ip, "127.0.0.1");
  EXPECT_EQ(seen.primary_port, server.port());
  EXPECT_GT(seen.local_port, 0);
}

}  // namespace
