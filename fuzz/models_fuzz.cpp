// Message bodies against the reading's two JSON forms. Whatever decodes must
// encode (a decoded reading never holds NaN or an infinity), and the written
// body must decode to the same reading, bit for bit (negative zero included),
// and write back to the same bytes. Decoded texts must be well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/worker/models.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_models: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool SameBits(double a, double b) {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

bool WellFormedUtf8(std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeUtf8(text);
    if (r.length == 0) return false;
    text.remove_prefix(r.length);
  }
  return true;
}

bool SameReading(const worker::WeatherPayload& a, const worker::WeatherPayload& b) {
  return a.CityName == b.CityName && a.CityQueryKey == b.CityQueryKey && a.RecordedAt == b.RecordedAt &&
         SameBits(a.Temperature, b.Temperature) && SameBits(a.Humidity, b.Humidity) &&
         SameBits(a.WindSpeed, b.WindSpeed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = worker::DecodeWeatherPayload(body);
  if (!decoded) {
    if (decoded.error().Text().empty()) Fail("empty decode error for", body);
    return 0;
  }
  const worker::WeatherPayload& reading = *decoded;
  for (const std::string* text : {&reading.CityName, &reading.CityQueryKey, &reading.RecordedAt}) {
    if (!WellFormedUtf8(*text)) Fail("decoded text is not UTF-8:", *text);
  }

  auto encoded = worker::EncodeWeatherPayload(reading);
  if (!encoded) Fail("a decoded reading does not encode:", encoded.error().Text());

  auto again = worker::DecodeWeatherPayload(*encoded);
  if (!again) Fail("the written body does not decode:", *encoded);
  if (!SameReading(reading, *again)) Fail("the written body decodes to another reading:", *encoded);

  auto reencoded = worker::EncodeWeatherPayload(*again);
  if (!reencoded || *reencoded != *encoded) Fail("writing is not stable:", *encoded);

  // The appending form must give the same bytes after whatever is there.
  std::string appended = "x";
  if (!worker::AppendWeatherPayload(appended, reading) || std::string_view(appended).substr(1) != *encoded) {
    Fail("AppendWeatherPayload differs from EncodeWeatherPayload:", appended);
  }
  return 0;
}
