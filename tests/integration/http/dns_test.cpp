// The one deadline against a name lookup that hangs. The lookup is faked by
// a getaddrinfo of this program's own, which the client's lookup thread
// calls in place of the C library's; hence a program of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "internal/http/client.h"
#include "tests/support/http/test_server.h"

namespace {
constexpr char kSlowName[] = "slow-dns.test";
// The kernel's ids of the threads that looked "localhost" up (kernel ids, as
// a thread that has ended may leave its std::thread::id to the next one).
std::mutex looked_up_mutex;
std::set<long> looked_up_by;
int lookups = 0;
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, kSlowName) == 0) {
    // Longer than two limits, as a resolver waiting on a silent DNS server.
    ::sleep(12);
    return EAI_AGAIN;
  }
#if defined(__linux__)
  if (node != nullptr && std::strcmp(node, "localhost") == 0) {
    std::lock_guard lock(looked_up_mutex);
    looked_up_by.insert(::syscall(SYS_gettid));
    ++lookups;
  }
#endif
  return real(node, service, hints, res);
}

namespace http {
namespace {

TEST(ClientDeadlineTest, HangingNameLookupFailsAfterFiveSeconds) {
  ClientOptions options;
  options.proxy_settings = ProxySettings{};
  Client client(options);
  auto request = NewRequest("POST", std::string("http://") + kSlowName + "/w", "{}");
  ASSERT_TRUE(request);
  const auto start = std::chrono::steady_clock::now();
  auto response = client.Do(*request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(), std::string("Post \"http://") + kSlowName +
                                         "/w\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                                         "headers)");
  EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
  EXPECT_LE(elapsed, std::chrono::milliseconds(5500));
}

// A lookup left hanging holds up no other: the next exchange, to a name the
// system answers at once, goes through while the first lookup still waits
// (a resolver that asks one name after the other would hold it up to its
// own deadline).
TEST(ClientDeadlineTest, AHangingLookupDelaysNoOtherExchange) {
  http_testing::TestServer server([](const http_testing::ReceivedRequest&) { return http_testing::Status(204); });
  ClientOptions options;
  options.proxy_settings = ProxySettings{};
  Client client(options);
  auto slow = NewRequest("POST", std::string("http://") + kSlowName + "/w", "{}");
  ASSERT_TRUE(slow);
  ASSERT_FALSE(client.Do(*slow));
  auto next = NewRequest("POST", "http://localhost:" + std::to_string(server.port()) + "/w", "{}");
  ASSERT_TRUE(next);
  auto response = client.Do(*next);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 204);
}

#if defined(__linux__)
// Every post here needs a new connection and so a lookup of its own; the
// threads that did the ones before take it instead of one more thread being
// started for each.
TEST(ClientLookupTest, LookupsOneAfterAnotherDoNotEachStartAThread) {
  // A body left unread closes the connection at the client: the next post
  // goes on one opened (and looked up) ahead.
  http_testing::TestServer server([](const http_testing::ReceivedRequest&) {
    return http_testing::Status(201, "Content-Type: application/json\r\n", R"({"id":"1"})");
  });
  ClientOptions options;
  options.proxy_settings = ProxySettings{};
  Client client(options);
  auto request = NewRequest("POST", "http://localhost:" + std::to_string(server.port()) + "/w", "{}");
  ASSERT_TRUE(request);
  {
    std::lock_guard lock(looked_up_mutex);
    looked_up_by.clear();
    lookups = 0;
  }
  constexpr int kPosts = 30;
  for (int i = 0; i < kPosts; ++i) {
    auto response = client.Do(*request);
    ASSERT_TRUE(response) << response.error().Text();
  }
  std::lock_guard lock(looked_up_mutex);
  EXPECT_GE(lookups, kPosts);
  // Lookups for connections opened ahead may overlap, and one may come while
  // the thread of the one before is still on its way back: a few threads,
  // never one per post.
  EXPECT_LT(looked_up_by.size(), static_cast<std::size_t>(kPosts / 3));
}
#endif

}  // namespace
}  // namespace http
