// A libcurl easy handle that cleans itself up, for the tests that drive
// libcurl directly.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace curl_testing {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

}  // namespace curl_testing
