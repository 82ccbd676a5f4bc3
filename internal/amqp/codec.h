// AMQP 0-9-1 wire codec: frames, field tables and the methods this client
// sends or may receive. Pure byte work: no sockets, no clocks, no threads.
// Byte buffers are std::string so a body can move from the wire to the
// consumer without a copy of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace amqp {

inline constexpr std::uint8_t kFrameMethod = 1;
inline constexpr std::uint8_t kFrameHeader = 2;
inline constexpr std::uint8_t kFrameBody = 3;
inline constexpr std::uint8_t kFrameHeartbeat = 8;
inline constexpr std::uint8_t kFrameEnd = 0xCE;
// Type, channel and size before the payload; the end byte after it.
inline constexpr std::size_t kFrameHeaderSize = 7;
inline constexpr std::size_t kFrameOverhead = 8;

// ---------------------------------------------------------------- field values

struct Decimal {
  std::uint8_t scale = 0;
  std::int32_t value = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};
struct Timestamp {
  std::uint64_t seconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
struct Void {
  friend bool operator==(const Void&, const Void&) = default;
};
// Type 'x', raw bytes with a 32-bit length.
struct ByteArray {
  std::string bytes;
  friend bool operator==(const ByteArray&, const ByteArray&) = default;
};
struct FieldValue;
struct FieldEntry;

struct FieldTable {
  std::vector<FieldEntry> entries;  // wire order kept: encoding is byte-exact
  friend bool operator==(const FieldTable&, const FieldTable&);
};
struct FieldArray {
  std::vector<FieldValue> values;
  friend bool operator==(const FieldArray&, const FieldArray&);
};

// Written with the type letters brokers use: t b B s u I i l f d D S A T F V x.
// Read also: 'U' (int16) and 'L' (int64) of the original grammar.
struct FieldValue {
  std::variant<bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t, std::int64_t,
               float, double, Decimal, std::string, FieldArray, Timestamp, FieldTable, Void, ByteArray>
      value;

  // Defined below, once FieldEntry is complete: building the variant
  // instantiates FieldTable's members, which clang does at once.
  FieldValue();
  template <class T>
  FieldValue(T v);
  FieldValue(const char* text);
  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

struct FieldEntry {
  std::string name;
  FieldValue value;
  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

inline FieldValue::FieldValue() : value(Void{}) {}
template <class T>
FieldValue::FieldValue(T v) : value(std::move(v)) {}
inline FieldValue::FieldValue(const char* text) : value(std::string(text)) {}

inline bool operator==(const FieldTable& a, const FieldTable& b) { return a.entries == b.entries; }
inline bool operator==(const FieldArray& a, const FieldArray& b) { return a.values == b.values; }

// The value of `name`, or nullptr.
const FieldValue* Find(const FieldTable& table, std::string_view name);

// ---------------------------------------------------------------- methods

struct ConnectionStart {
  std::uint8_t version_major = 0;
  std::uint8_t version_minor = 9;
  FieldTable server_properties;
  std::string mechanisms;  // space separated
  std::string locales;     // space separated
  friend bool operator==(const ConnectionStart&, const ConnectionStart&) = default;
};
struct ConnectionStartOk {
  FieldTable client_properties;
  std::string mechanism;
  std::string response;
  std::string locale;
  friend bool operator==(const ConnectionStartOk&, const ConnectionStartOk&) = default;
};
struct ConnectionSecure {
  std::string challenge;
  friend bool operator==(const ConnectionSecure&, const ConnectionSecure&) = default;
};
struct ConnectionSecureOk {
  std::string response;
  friend bool operator==(const ConnectionSecureOk&, const ConnectionSecureOk&) = default;
};
struct ConnectionTune {
  std::uint16_t channel_max = 0;
  std::uint32_t frame_max = 0;
  std::uint16_t heartbeat = 0;
  friend bool operator==(const ConnectionTune&, const ConnectionTune&) = default;
};
struct ConnectionTuneOk {
  std::uint16_t channel_max = 0;
  std::uint32_t frame_max = 0;
  std::uint16_t heartbeat = 0;
  friend bool operator==(const ConnectionTuneOk&, const ConnectionTuneOk&) = default;
};
struct ConnectionOpen {
  std::string virtual_host;  // the reserved fields go out empty and false
  friend bool operator==(const ConnectionOpen&, const ConnectionOpen&) = default;
};
struct ConnectionOpenOk {
  friend bool operator==(const ConnectionOpenOk&, const ConnectionOpenOk&) = default;
};
struct ConnectionClose {
  std::uint16_t reply_code = 0;
  std::string reply_text;
  std::uint16_t class_id = 0;
  std::uint16_t method_id = 0;
  friend bool operator==(const ConnectionClose&, const ConnectionClose&) = default;
};
struct ConnectionCloseOk {
  friend bool operator==(const ConnectionCloseOk&, const ConnectionCloseOk&) = default;
};
struct ConnectionBlocked {
  std::string reason;
  friend bool operator==(const ConnectionBlocked&, const ConnectionBlocked&) = default;
};
struct ConnectionUnblocked {
  friend bool operator==(const ConnectionUnblocked&, const ConnectionUnblocked&) = default;
};
struct ChannelOpen {
  friend bool operator==(const ChannelOpen&, const ChannelOpen&) = default;
};
struct ChannelOpenOk {
  friend bool operator==(const ChannelOpenOk&, const ChannelOpenOk&) = default;
};
struct ChannelFlow {
  bool active = false;
  friend bool operator==(const ChannelFlow&, const ChannelFlow&) = default;
};
struct ChannelFlowOk {
  bool active = false;
  friend bool operator==(const ChannelFlowOk&, const ChannelFlowOk&) = default;
};
struct ChannelClose {
  std::uint16_t reply_code = 0;
  std::string reply_text;
  std::uint16_t class_id = 0;
  std::uint16_t method_id = 0;
  friend bool operator==(const ChannelClose&, const ChannelClose&) = default;
};
struct ChannelCloseOk {
  friend bool operator==(const ChannelCloseOk&, const ChannelCloseOk&) = default;
};
struct QueueDeclare {
  std::string queue;
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
  bool no_wait = false;
  FieldTable arguments;
  friend bool operator==(const QueueDeclare&, const QueueDeclare&) = default;
};
struct QueueDeclareOk {
  std::string queue;
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
  friend bool operator==(const QueueDeclareOk&, const QueueDeclareOk&) = default;
};
struct BasicConsume {
  std::string queue;
  std::string consumer_tag;
  bool no_local = false;
  bool no_ack = false;
  bool exclusive = false;
  bool no_wait = false;
  FieldTable arguments;
  friend bool operator==(const BasicConsume&, const BasicConsume&) = default;
};
struct BasicConsumeOk {
  std::string consumer_tag;
  friend bool operator==(const BasicConsumeOk&, const BasicConsumeOk&) = default;
};
struct BasicCancel {
  std::string consumer_tag;
  bool no_wait = false;
  friend bool operator==(const BasicCancel&, const BasicCancel&) = default;
};
struct BasicCancelOk {
  std::string consumer_tag;
  friend bool operator==(const BasicCancelOk&, const BasicCancelOk&) = default;
};
// Decoded without allocating: the texts point into the frame's payload.
struct BasicDeliver {
  std::string_view consumer_tag;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string_view exchange;
  std::string_view routing_key;
  friend bool operator==(const BasicDeliver&, const BasicDeliver&) = default;
};
struct BasicAck {
  std::uint64_t delivery_tag = 0;
  bool multiple = false;
  friend bool operator==(const BasicAck&, const BasicAck&) = default;
};
struct BasicNack {
  std::uint64_t delivery_tag = 0;
  bool multiple = false;
  bool requeue = false;
  friend bool operator==(const BasicNack&, const BasicNack&) = default;
};

using Method = std::variant<ConnectionStart, ConnectionStartOk, ConnectionSecure, ConnectionSecureOk, ConnectionTune,
                            ConnectionTuneOk, ConnectionOpen, ConnectionOpenOk, ConnectionClose, ConnectionCloseOk,
                            ConnectionBlocked, ConnectionUnblocked, ChannelOpen, ChannelOpenOk, ChannelFlow,
                            ChannelFlowOk, ChannelClose, ChannelCloseOk, QueueDeclare, QueueDeclareOk, BasicConsume,
                            BasicConsumeOk, BasicCancel, BasicCancelOk, BasicDeliver, BasicAck, BasicNack>;

struct MethodId {
  std::uint16_t class_id;
  std::uint16_t method_id;
  friend bool operator==(const MethodId&, const MethodId&) = default;
};
MethodId IdOf(const Method& method);
// "connection.start", "basic.deliver", ...
std::string_view NameOf(const Method& method);

// Decodes a method frame's payload. A class/method pair this client does not
// know is reported through `unknown` (when given) instead of as an error, so
// the caller can pass over methods it never asked for.
base::Result<Method> DecodeMethod(std::string_view payload, MethodId* unknown = nullptr);

// ---------------------------------------------------------------- frames

struct Frame {
  std::uint8_t type = 0;
  std::uint16_t channel = 0;
  std::string_view payload;
};

enum class FrameStatus { kComplete, kNeedMore, kMalformed };
struct FrameParse {
  FrameStatus status = FrameStatus::kNeedMore;
  std::size_t size = 0;  // bytes the frame takes, when complete
  Frame frame;
  std::string error;  // when malformed
};

// Looks at the start of `data` for one frame. `frame_max` bounds the whole
// frame (header and end byte included); 0 means no bound. Checks the frame
// type, the end byte, the size bound and that a heartbeat carries nothing,
// and never reads past `data`.
FrameParse ParseFrame(std::string_view data, std::uint32_t frame_max);

struct ContentHeader {
  std::uint16_t class_id = 0;
  std::uint16_t weight = 0;
  std::uint64_t body_size = 0;
  std::uint16_t property_flags = 0;
  std::string_view properties;  // the property list as sent
};
base::Result<ContentHeader> DecodeContentHeader(std::string_view payload);

// Appenders: each writes one whole frame at the end of `out`.
// A method whose short strings do not fit 255 bytes is refused.
base::Status AppendMethodFrame(std::string& out, std::uint16_t channel, const Method& method);
void AppendContentHeaderFrame(std::string& out, std::uint16_t channel, std::uint16_t class_id, std::uint64_t body_size,
                              std::uint16_t property_flags = 0, std::string_view properties = {});
void AppendBodyFrame(std::string& out, std::uint16_t channel, std::string_view body);
void AppendHeartbeatFrame(std::string& out);

// Field tables alone. The encoded form starts with the table's 32-bit length.
base::Status AppendFieldTable(std::string& out, const FieldTable& table);
base::Result<FieldTable> DecodeFieldTable(std::string_view data);
// The table's fields without the leading length (the AMQPLAIN response form).
base::Status AppendFieldTableBody(std::string& out, const FieldTable& table);

// The 0-9-1 protocol header: "AMQP" 0 0 9 1.
inline constexpr std::string_view kProtocolHeader{"AMQP\x00\x00\x09\x01", 8};

}  // namespace amqp
