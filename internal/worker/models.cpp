#include "internal/worker/models.h"

#include <array>
#include <string_view>

#include "internal/json/json.h"

namespace worker {
namespace {

enum Field : int { kCityName, kCityQueryKey, kTemperature, kHumidity, kWindSpeed, kRecordedAt };

// The keys as written, in field order; reading also takes every case variant.
constexpr std::array<std::string_view, 6> kKeys = {"cityName", "cityQueryKey", "temperature",
                                                   "humidity", "windSpeed",    "RecordedAt"};

constexpr bool IsText(int field) { return field == kCityName || field == kCityQueryKey || field == kRecordedAt; }

std::string& TextField(WeatherPayload& payload, int field) {
  if (field == kCityName) return payload.CityName;
  if (field == kCityQueryKey) return payload.CityQueryKey;
  return payload.RecordedAt;
}

double& NumberField(WeatherPayload& payload, int field) {
  if (field == kTemperature) return payload.Temperature;
  if (field == kHumidity) return payload.Humidity;
  return payload.WindSpeed;
}

// The first value that did not fit its target. Only the first counts, and
// only once the whole body has been read without a syntax error.
struct Mismatch {
  const char* kind = nullptr;  // nullptr: none yet
  std::string_view literal;    // the number as written, when out of range
  int field = -1;              // -1: the top-level value

  void Note(const char* what, int where, std::string_view number = {}) {
    if (kind != nullptr) return;
    kind = what;
    field = where;
    literal = number;
  }

  base::Error ToError() const {
    std::string text = "json: cannot unmarshal ";
    text += kind;
    if (!literal.empty()) {
      text += ' ';
      text += literal;
    }
    if (field < 0) {
      text += " into value of type WeatherPayload";
    } else {
      text += " into field WeatherPayload.";
      text += kKeys[field];
      text += IsText(field) ? " of type string" : " of type number";
    }
    return base::Error(std::move(text));
  }
};

const char* KindOf(json::Token token) {
  switch (token) {
    case json::Token::kBeginObject: return "object";
    case json::Token::kBeginArray: return "array";
    case json::Token::kString: return "string";
    case json::Token::kNumber: return "number";
    default: return "bool";
  }
}

bool IsOpen(json::Token token) { return token == json::Token::kBeginObject || token == json::Token::kBeginArray; }

// One member's value into its field; false on a syntax error.
bool ApplyValue(json::Reader& reader, json::Token value, int field, WeatherPayload& payload, Mismatch& mismatch) {
  switch (value) {
    case json::Token::kNull:
      return true;
    case json::Token::kString:
      if (IsText(field)) {
        std::string& text = TextField(payload, field);
        text.clear();
        json::AppendUnescaped(text, reader.text(), reader.plain());
      } else {
        mismatch.Note("string", field);
      }
      return true;
    case json::Token::kNumber:
      if (IsText(field)) {
        mismatch.Note("number", field);
      } else if (json::ParseNumber(reader.text(), NumberField(payload, field)) == json::NumberStatus::kOutOfRange) {
        mismatch.Note("number", field, reader.text());
      }
      return true;
    case json::Token::kBeginObject:
    case json::Token::kBeginArray:
      mismatch.Note(KindOf(value), field);
      return reader.SkipContainer();
    default:  // true, false
      mismatch.Note("bool", field);
      return true;
  }
}

}  // namespace

base::Result<WeatherPayload> DecodeWeatherPayload(std::string_view body) {
  // Members go straight into the result as they are read; a syntax error
  // anywhere, even after them, throws the whole record away.
  WeatherPayload payload;
  Mismatch mismatch;
  json::Reader reader(body);
  const json::Token top = reader.Next();
  if (top == json::Token::kBeginObject) {
    for (;;) {
      json::Token token = reader.Next();
      if (token == json::Token::kEndObject) break;
      if (token == json::Token::kError) return base::Fail(reader.error());
      const int field = json::MatchKey(reader.text(), reader.plain(), kKeys);
      token = reader.Next();
      if (token == json::Token::kError) return base::Fail(reader.error());
      if (field < 0) {
        if (IsOpen(token) && !reader.SkipContainer()) return base::Fail(reader.error());
        continue;
      }
      if (!ApplyValue(reader, token, field, payload, mismatch)) return base::Fail(reader.error());
    }
  } else if (top == json::Token::kError) {
    return base::Fail(reader.error());
  } else if (top != json::Token::kNull) {
    mismatch.Note(KindOf(top), -1);
    if (IsOpen(top) && !reader.SkipContainer()) return base::Fail(reader.error());
  }
  if (reader.Next() != json::Token::kEnd) return base::Fail(reader.error());
  if (mismatch.kind != nullptr) return base::Fail(mismatch.ToError());
  return payload;
}

base::Status AppendWeatherPayload(std::string& out, const WeatherPayload& payload) {
  const std::size_t start = out.size();
  auto number = [&](const char* key, double value) -> base::Status {
    out += key;
    return json::AppendNumber(out, value);
  };
  out += "{\"cityName\":";
  json::AppendString(out, payload.CityName);
  out += ",\"cityQueryKey\":";
  json::AppendString(out, payload.CityQueryKey);
  base::Status status = number(",\"temperature\":", payload.Temperature);
  if (status) status = number(",\"humidity\":", payload.Humidity);
  if (status) status = number(",\"windSpeed\":", payload.WindSpeed);
  if (!status) {
    out.resize(start);
    return status;
  }
  out += ",\"RecordedAt\":";
  json::AppendString(out, payload.RecordedAt);
  out += '}';
  return {};
}

base::Result<std::string> EncodeWeatherPayload(const WeatherPayload& payload) {
  std::string body;
  // Room for the keys, three numbers and the texts unescaped: one
  // allocation unless a text needs escapes.
  body.reserve(96 + 3 * 24 + payload.CityName.size() + payload.CityQueryKey.size() + payload.RecordedAt.size());
  base::Status status = AppendWeatherPayload(body, payload);
  if (!status) return base::Fail(std::move(status.error()));
  return body;
}

}  // namespace worker
