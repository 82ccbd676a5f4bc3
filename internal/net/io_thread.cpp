#include "internal/net/io_thread.h"

#include <cstdio>
#include <exception>
#include <future>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace net {

IoThread::IoThread(std::string name) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, name = std::move(name), &started] {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
    (void)name;
#endif
    started.set_value(std::this_thread::get_id());
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception&) {
        // A handler threw (Asio does so only when out of memory): the
        // others still run.
      }
    }
  });
  id_ = id.get();
}

void IoThread::Join() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

IoThread::~IoThread() { Join(); }

}  // namespace net
