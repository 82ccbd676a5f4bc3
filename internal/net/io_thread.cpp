#include "internal/net/io_thread.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace net {

void NameThisThread(const std::string& name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

void IoThread::Start(std::string name, std::function<void(const std::exception&)> failed) {
  thread_ = std::thread([this, name = std::move(name), failed = std::move(failed)] {
    NameThisThread(name);
    try {
      io_.run();
    } catch (const std::exception& e) {
      failed(e);
    }
  });
}

void IoThread::Finish() {
  if (!thread_.joinable()) return;
  work_.reset();
  thread_.join();
}

}  // namespace net
