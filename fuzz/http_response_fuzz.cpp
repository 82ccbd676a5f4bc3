// The HTTP/1.1 response-head reader against any bytes a server may send.
// The first byte picks where the rest is cut into pieces (every n-th byte,
// n from 1 to 256); whatever the cuts, the reader must come to the same
// verdict (more, done or the same error) and the same head as when fed the
// bytes whole, keep to its size limit, and never give a status outside
// 100-999 or call an interim answer final.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/http/h1.h"

namespace {

struct Verdict {
  std::string what;  // "more", "done" or the error
  std::size_t fed = 0;
  http::h1::ResponseHead head;
};

Verdict Run(std::string_view bytes, std::size_t piece) {
  http::h1::ResponseReader reader;
  Verdict verdict{"more"};
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::string_view part = bytes.substr(at, piece);
    verdict.fed = at + part.size();
    auto step = reader.Feed(part);
    if (!step) {
      verdict.what = step.error().Text();
      return verdict;
    }
    if (*step == http::h1::ResponseReader::Step::kDone) {
      verdict.what = "done";
      verdict.head = reader.Head();
      return verdict;
    }
  }
  return verdict;
}

[[noreturn]] void Fail(const char* what, const Verdict& a, const Verdict& b) {
  std::fprintf(stderr, "fuzz_http_response: %s: [%s] vs [%s]\n", what, a.what.c_str(), b.what.c_str());
  std::abort();
}

bool SameHead(const http::h1::ResponseHead& a, const http::h1::ResponseHead& b) {
  return a.status == b.status && a.version == b.version && a.location == b.location &&
         a.has_location == b.has_location && a.content_length == b.content_length && a.chunked == b.chunked &&
         a.close == b.close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Verdict whole = Run(bytes, bytes.size() + 1);
  const Verdict cut = Run(bytes, piece);
  // An error or the end may be found earlier in pieces (the rest is never
  // looked at), never a different one.
  if (whole.what != cut.what) {
    // "more" against an error: the whole text ends past the limit where the
    // pieces had not reached it, which cannot be; any other mismatch is a fault.
    Fail("verdicts differ", whole, cut);
  }
  if (whole.what == "done") {
    if (!SameHead(whole.head, cut.head)) Fail("heads differ", whole, cut);
    const int status = whole.head.status;
    if (status < 100 || status > 999) Fail("status out of range", whole, cut);
    if (status < 200 && status != 101) Fail("an interim answer taken for the final one", whole, cut);
    if (whole.head.Reusable() && (whole.head.chunked || whole.head.close || status < 200)) {
      Fail("a connection kept that carries more", whole, cut);
    }
  }
  if (whole.what == "more" && bytes.size() > http::h1::kMaxHeadBytes) Fail("past the limit without an error", whole, cut);
  return 0;
}
