#include "internal/amqp/codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace amqp {
namespace {

using namespace std::string_literals;

std::string Frame(std::uint16_t channel, const Method& method) {
  std::string out;
  EXPECT_TRUE(AppendMethodFrame(out, channel, method));
  return out;
}

FieldTable EveryType() {
  return FieldTable{{
      {"bool", true},
      {"i8", std::int8_t{-8}},
      {"u8", std::uint8_t{200}},
      {"i16", std::int16_t{-1600}},
      {"u16", std::uint16_t{65000}},
      {"i32", std::int32_t{-320000}},
      {"u32", std::uint32_t{4000000000u}},
      {"i64", std::int64_t{-6400000000LL}},
      {"float", 1.5f},
      {"double", -2.25},
      {"decimal", Decimal{2, 12345}},
      {"text", "olá"},
      {"array", FieldArray{{std::int32_t{1}, "two", FieldTable{{{"three", true}}}}}},
      {"time", Timestamp{1700000000}},
      {"table", FieldTable{{{"nested", FieldTable{{{"deep", Void{}}}}}}}},
      {"void", Void{}},
      {"bytes", ByteArray{"\x00\xff"s}},
  }};
}

TEST(Codec, EveryMethodRoundTrips) {
  const std::vector<Method> methods = {
      ConnectionStart{0, 9, EveryType(), "PLAIN AMQPLAIN", "en_US"},
      ConnectionStartOk{FieldTable{{{"product", "x"}}}, "PLAIN", "\0u\0p"s, "en_US"},
      ConnectionSecure{"challenge"},
      ConnectionSecureOk{"answer"},
      ConnectionTune{2047, 131072, 60},
      ConnectionTuneOk{10, 4096, 5},
      ConnectionOpen{"prod"},
      ConnectionOpenOk{},
      ConnectionClose{320, "CONNECTION_FORCED - bye", 0, 0},
      ConnectionCloseOk{},
      ConnectionBlocked{"low on memory"},
      ConnectionUnblocked{},
      ChannelOpen{},
      ChannelOpenOk{},
      ChannelFlow{true},
      ChannelFlowOk{false},
      ChannelClose{406, "PRECONDITION_FAILED", 50, 10},
      ChannelCloseOk{},
      QueueDeclare{"weather", false, true, false, false, false, EveryType()},
      QueueDeclare{"q", true, false, true, true, true, {}},
      QueueDeclareOk{"weather", 7, 1},
      BasicConsume{"weather", "ctag-worker-1", false, false, false, false, {}},
      BasicConsume{"q", "t", true, true, true, true, FieldTable{{{"x-priority", std::int32_t{5}}}}},
      BasicConsumeOk{"ctag-worker-1"},
      BasicCancel{"ctag-worker-1", true},
      BasicCancelOk{"ctag-worker-1"},
      BasicDeliver{"ctag-worker-1", std::numeric_limits<std::uint64_t>::max(), true, "amq.direct", "weather"},
      BasicAck{42, false},
      BasicAck{43, true},
      BasicNack{44, false, true},
      BasicNack{45, true, false},
  };
  for (const Method& method : methods) {
    SCOPED_TRACE(std::string(NameOf(method)));
    std::string bytes = Frame(3, method);
    FrameParse parse = ParseFrame(bytes, 131072);
    ASSERT_EQ(parse.status, FrameStatus::kComplete) << parse.error;
    EXPECT_EQ(parse.size, bytes.size());
    EXPECT_EQ(parse.frame.type, kFrameMethod);
    EXPECT_EQ(parse.frame.channel, 3);
    auto decoded = DecodeMethod(parse.frame.payload);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, method);
    EXPECT_EQ(IdOf(*decoded), IdOf(method));
  }
}

TEST(Codec, MethodFramesAreByteExact) {
  EXPECT_EQ(Frame(1, BasicAck{0x0102030405060708, false}),
            "\x01\x00\x01\x00\x00\x00\x0d\x00\x3c\x00\x50\x01\x02\x03\x04\x05\x06\x07\x08\x00\xce"s);
  EXPECT_EQ(Frame(1, BasicNack{9, false, true}),
            "\x01\x00\x01\x00\x00\x00\x0d\x00\x3c\x00\x78\x00\x00\x00\x00\x00\x00\x00\x09\x02\xce"s);
  EXPECT_EQ(Frame(0, ConnectionClose{200, "kthxbai", 0, 0}),
            "\x01\x00\x00\x00\x00\x00\x12\x00\x0a\x00\x32\x00\xc8\x07kthxbai\x00\x00\x00\x00\xce"s);
  // durable is the second bit; the arguments are an empty table.
  EXPECT_EQ(Frame(1, QueueDeclare{"q", false, true, false, false, false, {}}),
            "\x01\x00\x01\x00\x00\x00\x0d\x00\x32\x00\x0a\x00\x00\x01q\x02\x00\x00\x00\x00\xce"s);
  std::string heartbeat;
  AppendHeartbeatFrame(heartbeat);
  EXPECT_EQ(heartbeat, "\x08\x00\x00\x00\x00\x00\x00\xce"s);
}

TEST(Codec, FieldTableRoundTripAndBrokerTypeLetters) {
  std::string bytes;
  ASSERT_TRUE(AppendFieldTable(bytes, EveryType()));
  auto decoded = DecodeFieldTable(bytes);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(*decoded, EveryType());

  // Types only the original grammar uses ('U', 'L') still read.
  std::string other =
      "\x00\x00\x00\x10\x01"
      "aU\xff\xfe\x01"
      "bL\xff\xff\xff\xff\xff\xff\xff\xfd"s;
  auto read = DecodeFieldTable(other);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->entries[0].value, FieldValue(std::int16_t{-2}));
  EXPECT_EQ(read->entries[1].value, FieldValue(std::int64_t{-3}));
}

TEST(Codec, ContentHeader) {
  std::string bytes;
  AppendContentHeaderFrame(bytes, 1, 60, 1234, 0x9000, "\x0atext/plain\x02"s);
  FrameParse parse = ParseFrame(bytes, 0);
  ASSERT_EQ(parse.status, FrameStatus::kComplete);
  auto header = DecodeContentHeader(parse.frame.payload);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->class_id, 60);
  EXPECT_EQ(header->body_size, 1234u);
  EXPECT_EQ(header->property_flags, 0x9000);
  EXPECT_EQ(header->properties, "\x0atext/plain\x02"s);
  for (std::size_t n = 0; n < 14; ++n) EXPECT_FALSE(DecodeContentHeader(parse.frame.payload.substr(0, n))) << n;
  // A continued flag word that is missing.
  EXPECT_FALSE(DecodeContentHeader("\x00\x3c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x01"s));
}

TEST(Codec, EveryPrefixOfAFrameWaitsForMore) {
  std::string bytes = Frame(1, QueueDeclare{"weather", false, true, false, false, false, EveryType()});
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // A copy of exactly n bytes, so a read past it is caught by the sanitizers.
    std::string prefix = bytes.substr(0, n);
    EXPECT_EQ(ParseFrame(prefix, 0).status, FrameStatus::kNeedMore) << n;
  }
}

TEST(Codec, EveryTruncationOfAMethodPayloadFails) {
  std::string bytes = Frame(1, ConnectionStart{0, 9, EveryType(), "PLAIN", "en_US"});
  std::string_view payload = std::string_view(bytes).substr(kFrameHeaderSize, bytes.size() - kFrameOverhead);
  for (std::size_t n = 0; n < payload.size(); ++n) {
    std::string prefix(payload.substr(0, n));
    EXPECT_FALSE(DecodeMethod(prefix)) << n;
  }
}

TEST(Codec, MalformedInputsAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t frame_max;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"unknown frame type", "\x04\x00\x00\x00\x00\x00\x00\xce"s, 0, "frame type 4 is not valid"},
      {"protocol header sent back", "AMQP\x00\x00\x09\x01"s, 0, "frame type 65 is not valid"},
      {"bad end byte", "\x08\x00\x00\x00\x00\x00\x00\x00"s, 0, "frame end byte is 0, not 206"},
      {"heartbeat with payload", "\x08\x00\x00\x00\x00\x00\x01\x00\xce"s, 0, "heartbeat frame carries a payload"},
      {"over frame-max", "\x03\x00\x01\x00\x00\x0f\xf9"s, 4096, "frame of 4097 bytes exceeds frame-max 4096"},
      {"huge size", "\x03\x00\x01\xff\xff\xff\xff"s, 131072, "frame of 4294967303 bytes exceeds frame-max 131072"},
  };
  for (const Case& c : cases) {
    FrameParse parse = ParseFrame(c.bytes, c.frame_max);
    EXPECT_EQ(parse.status, FrameStatus::kMalformed) << c.name;
    EXPECT_EQ(parse.error, c.error) << c.name;
  }
  // Exactly frame-max is allowed.
  std::string body(4096 - kFrameOverhead, 'x');
  std::string frame;
  AppendBodyFrame(frame, 1, body);
  EXPECT_EQ(ParseFrame(frame, 4096).status, FrameStatus::kComplete);
}

TEST(Codec, MalformedTablesAndMethodsAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> tables = {
      {"unknown value type", "\x00\x00\x00\x03\x01k?"s},
      {"length past the end", "\x00\x00\x00\x10\x01k"s},
      {"value cut short", "\x00\x00\x00\x04\x01kI\x00"s},
      {"long string past its table", "\x00\x00\x00\x07\x01kS\x00\x00\x00\x09"s},
      {"array element cut short", "\x00\x00\x00\x09\x01kA\x00\x00\x00\x02I\x00"s},
      {"name past the end", "\x00\x00\x00\x02\x05k"s},
      {"bytes after the table", "\x00\x00\x00\x00\x00"s},
  };
  for (const Case& c : tables) EXPECT_FALSE(DecodeFieldTable(c.bytes)) << c.name;

  // Nesting deeper than any broker sends is refused, not recursed into.
  FieldTable nested;
  for (int i = 0; i < 200; ++i) nested = FieldTable{{{"k", std::move(nested)}}};
  std::string encoded;
  ASSERT_TRUE(AppendFieldTable(encoded, nested));
  auto decoded = DecodeFieldTable(encoded);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Text(), "malformed field table: field tables nested too deep");

  MethodId unknown{0, 0};
  auto method = DecodeMethod("\x00\x3c\x00\x32"s, &unknown);  // basic.return, not ours
  EXPECT_FALSE(method);
  EXPECT_EQ(unknown, (MethodId{60, 50}));
  EXPECT_FALSE(DecodeMethod("\x00"s));
}

TEST(Codec, ShortStringsOverTheLimitAreRefused) {
  std::string out = "kept";
  auto status = AppendMethodFrame(out, 1, QueueDeclare{std::string(256, 'q'), false, true, false, false, false, {}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "short string of 256 bytes exceeds 255 bytes");
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(AppendMethodFrame(out, 1, QueueDeclare{std::string(255, 'q'), false, true, false, false, false, {}}));
}

}  // namespace
}  // namespace amqp
