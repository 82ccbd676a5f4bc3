// bench_api_bound URL N [fresh] [cacert=FILE]: the API's bound. N sequential
// POSTs of one reading through libcurl. By default the connection is kept for
// reuse; with "fresh" every request opens a new one (over https with a new
// handshake, which resumes the last session where the server allows) and
// closes it after the answer, as the worker must when the API answers with a
// body. cacert names the roots an https URL is checked against. Over https
// curl offers HTTP/2, as the worker does.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"

namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) bench::Die("usage: bench_api_bound URL N [fresh] [cacert=FILE]");
  const long n = bench::ParseCount(argv[2]);
  bool fresh = false;
  const char* cacert = nullptr;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "fresh") == 0) {
      fresh = true;
    } else if (std::strncmp(argv[i], "cacert=", 7) == 0) {
      cacert = argv[i] + 7;
    } else {
      bench::Die("usage: bench_api_bound URL N [fresh] [cacert=FILE]");
    }
  }
  // The body the worker writes for a typical reading.
  static const char body[] =
      "{\"cityName\":\"São Paulo\",\"cityQueryKey\":\"sao-paulo\",\"temperature\":23.5,\"humidity\":61,"
      "\"windSpeed\":3.25,\"RecordedAt\":\"2026-12-15T07:00:00Z\"}";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof body - 1));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (cacert != nullptr) curl_easy_setopt(curl, CURLOPT_CAINFO, cacert);
  if (fresh) curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  for (long i = 0; i < n; ++i) {
    CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) bench::Die(curl_easy_strerror(result));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) bench::Die("the sink answered outside 200-299");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
