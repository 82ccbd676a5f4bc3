#include "internal/amqp/codec.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "internal/base/format.h"

namespace amqp {
namespace {

// Deep enough for anything a broker sends, shallow enough that a hostile
// nesting cannot exhaust the stack.
constexpr int kMaxTableDepth = 64;

// ---------------------------------------------------------------- writing

void PutU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU16(std::string& out, std::uint16_t v) {
  char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 2);
}
void PutU32(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}
void PutU64(std::string& out, std::uint64_t v) {
  PutU32(out, static_cast<std::uint32_t>(v >> 32));
  PutU32(out, static_cast<std::uint32_t>(v));
}
void PatchU32(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

base::Status PutShortString(std::string& out, std::string_view s) {
  if (s.size() > 255) return base::Fail(base::Sprintf("short string of %d bytes exceeds 255 bytes", s.size()));
  PutU8(out, static_cast<std::uint8_t>(s.size()));
  out.append(s);
  return {};
}
void PutLongString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
void PutBits(std::string& out, std::initializer_list<bool> bits) {
  std::uint8_t byte = 0;
  int i = 0;
  for (bool b : bits) {
    if (b) byte = static_cast<std::uint8_t>(byte | (1u << i));
    ++i;
  }
  PutU8(out, byte);
}

base::Status PutTable(std::string& out, const FieldTable& table);
base::Status PutTableBody(std::string& out, const FieldTable& table);

base::Status PutValue(std::string& out, const FieldValue& field) {
  return std::visit(
      [&](const auto& v) -> base::Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          PutU8(out, 't');
          PutU8(out, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
          PutU8(out, 'b');
          PutU8(out, static_cast<std::uint8_t>(v));
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          PutU8(out, 'B');
          PutU8(out, v);
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          PutU8(out, 's');
          PutU16(out, static_cast<std::uint16_t>(v));
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          PutU8(out, 'u');
          PutU16(out, v);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          PutU8(out, 'I');
          PutU32(out, static_cast<std::uint32_t>(v));
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          PutU8(out, 'i');
          PutU32(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          PutU8(out, 'l');
          PutU64(out, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, float>) {
          PutU8(out, 'f');
          PutU32(out, std::bit_cast<std::uint32_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          PutU8(out, 'd');
          PutU64(out, std::bit_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, Decimal>) {
          PutU8(out, 'D');
          PutU8(out, v.scale);
          PutU32(out, static_cast<std::uint32_t>(v.value));
        } else if constexpr (std::is_same_v<T, std::string>) {
          PutU8(out, 'S');
          PutLongString(out, v);
        } else if constexpr (std::is_same_v<T, FieldArray>) {
          PutU8(out, 'A');
          std::size_t at = out.size();
          PutU32(out, 0);
          for (const FieldValue& item : v.values) {
            if (auto st = PutValue(out, item); !st) return st;
          }
          PatchU32(out, at, static_cast<std::uint32_t>(out.size() - at - 4));
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          PutU8(out, 'T');
          PutU64(out, v.seconds);
        } else if constexpr (std::is_same_v<T, FieldTable>) {
          PutU8(out, 'F');
          return PutTable(out, v);
        } else if constexpr (std::is_same_v<T, Void>) {
          PutU8(out, 'V');
        } else if constexpr (std::is_same_v<T, ByteArray>) {
          PutU8(out, 'x');
          PutLongString(out, v.bytes);
        }
        return {};
      },
      field.value);
}

base::Status PutTableBody(std::string& out, const FieldTable& table) {
  for (const FieldEntry& entry : table.entries) {
    if (auto st = PutShortString(out, entry.name); !st) return st;
    if (auto st = PutValue(out, entry.value); !st) return st;
  }
  return {};
}

base::Status PutTable(std::string& out, const FieldTable& table) {
  std::size_t at = out.size();
  PutU32(out, 0);
  if (auto st = PutTableBody(out, table); !st) return st;
  PatchU32(out, at, static_cast<std::uint32_t>(out.size() - at - 4));
  return {};
}

// ---------------------------------------------------------------- reading

// Reads big-endian fields from a bounded view. The first short read sets
// `failed` and every later read yields zeros, so decoders check once at the end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool failed() const { return failed_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  void Fail(std::string why) {
    if (!failed_) error_ = std::move(why);
    failed_ = true;
  }
  const std::string& error() const { return error_; }

  std::string_view Take(std::size_t n) {
    if (failed_ || remaining() < n) {
      Fail("truncated");
      return {};
    }
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint8_t U8() {
    auto b = Take(1);
    return b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
  }
  std::uint16_t U16() {
    auto b = Take(2);
    if (b.empty()) return 0;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[0]) << 8) | static_cast<std::uint8_t>(b[1]));
  }
  std::uint32_t U32() {
    auto b = Take(4);
    if (b.empty()) return 0;
    std::uint32_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return v;
  }
  std::uint64_t U64() {
    std::uint64_t hi = U32();
    return (hi << 32) | U32();
  }
  std::string_view ShortString() { return Take(U8()); }
  std::string_view LongString() {
    std::uint32_t n = U32();
    if (failed_) return {};
    return Take(n);
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
};

void ReadTable(Reader& r, FieldTable& table, int depth);

void ReadValue(Reader& r, FieldValue& out, int depth) {
  std::uint8_t type = r.U8();
  if (r.failed()) return;
  switch (type) {
    case 't':
      out.value = r.U8() != 0;
      break;
    case 'b':
      out.value = static_cast<std::int8_t>(r.U8());
      break;
    case 'B':
      out.value = r.U8();
      break;
    case 's':
    case 'U':
      out.value = static_cast<std::int16_t>(r.U16());
      break;
    case 'u':
      out.value = r.U16();
      break;
    case 'I':
      out.value = static_cast<std::int32_t>(r.U32());
      break;
    case 'i':
      out.value = r.U32();
      break;
    case 'l':
    case 'L':
      out.value = static_cast<std::int64_t>(r.U64());
      break;
    case 'f':
      out.value = std::bit_cast<float>(r.U32());
      break;
    case 'd':
      out.value = std::bit_cast<double>(r.U64());
      break;
    case 'D': {
      Decimal d;
      d.scale = r.U8();
      d.value = static_cast<std::int32_t>(r.U32());
      out.value = d;
      break;
    }
    case 'S':
      out.value = std::string(r.LongString());
      break;
    case 'x':
      out.value = ByteArray{std::string(r.LongString())};
      break;
    case 'T':
      out.value = Timestamp{r.U64()};
      break;
    case 'V':
      out.value = Void{};
      break;
    case 'F': {
      if (depth >= kMaxTableDepth) return r.Fail("field tables nested too deep");
      FieldTable nested;
      ReadTable(r, nested, depth + 1);
      out.value = std::move(nested);
      break;
    }
    case 'A': {
      if (depth >= kMaxTableDepth) return r.Fail("field tables nested too deep");
      std::string_view bytes = r.LongString();
      if (r.failed()) return;
      Reader inner(bytes);
      FieldArray array;
      while (!inner.failed() && inner.remaining() > 0) {
        array.values.emplace_back();
        ReadValue(inner, array.values.back(), depth + 1);
      }
      if (inner.failed()) return r.Fail(inner.error());
      out.value = std::move(array);
      break;
    }
    default:
      return r.Fail(
          base::Sprintf("unknown field value type %q", std::string_view(reinterpret_cast<const char*>(&type), 1)));
  }
}

void ReadTableBody(Reader& inner, FieldTable& table, int depth) {
  while (!inner.failed() && inner.remaining() > 0) {
    FieldEntry entry;
    entry.name = std::string(inner.ShortString());
    ReadValue(inner, entry.value, depth);
    if (!inner.failed()) table.entries.push_back(std::move(entry));
  }
}

void ReadTable(Reader& r, FieldTable& table, int depth) {
  std::string_view bytes = r.LongString();
  if (r.failed()) return;
  Reader inner(bytes);
  ReadTableBody(inner, table, depth);
  if (inner.failed()) r.Fail(inner.error());
}

// ---------------------------------------------------------------- methods

template <class T>
struct Spec;

#define AMQP_METHOD(Type, cls, mth, name)          \
  template <>                                      \
  struct Spec<Type> {                              \
    static constexpr MethodId id{cls, mth};        \
    static constexpr std::string_view text = name; \
  };
AMQP_METHOD(ConnectionStart, 10, 10, "connection.start")
AMQP_METHOD(ConnectionStartOk, 10, 11, "connection.start-ok")
AMQP_METHOD(ConnectionSecure, 10, 20, "connection.secure")
AMQP_METHOD(ConnectionSecureOk, 10, 21, "connection.secure-ok")
AMQP_METHOD(ConnectionTune, 10, 30, "connection.tune")
AMQP_METHOD(ConnectionTuneOk, 10, 31, "connection.tune-ok")
AMQP_METHOD(ConnectionOpen, 10, 40, "connection.open")
AMQP_METHOD(ConnectionOpenOk, 10, 41, "connection.open-ok")
AMQP_METHOD(ConnectionClose, 10, 50, "connection.close")
AMQP_METHOD(ConnectionCloseOk, 10, 51, "connection.close-ok")
AMQP_METHOD(ConnectionBlocked, 10, 60, "connection.blocked")
AMQP_METHOD(ConnectionUnblocked, 10, 61, "connection.unblocked")
AMQP_METHOD(ChannelOpen, 20, 10, "channel.open")
AMQP_METHOD(ChannelOpenOk, 20, 11, "channel.open-ok")
AMQP_METHOD(ChannelFlow, 20, 20, "channel.flow")
AMQP_METHOD(ChannelFlowOk, 20, 21, "channel.flow-ok")
AMQP_METHOD(ChannelClose, 20, 40, "channel.close")
AMQP_METHOD(ChannelCloseOk, 20, 41, "channel.close-ok")
AMQP_METHOD(QueueDeclare, 50, 10, "queue.declare")
AMQP_METHOD(QueueDeclareOk, 50, 11, "queue.declare-ok")
AMQP_METHOD(BasicConsume, 60, 20, "basic.consume")
AMQP_METHOD(BasicConsumeOk, 60, 21, "basic.consume-ok")
AMQP_METHOD(BasicCancel, 60, 30, "basic.cancel")
AMQP_METHOD(BasicCancelOk, 60, 31, "basic.cancel-ok")
AMQP_METHOD(BasicDeliver, 60, 60, "basic.deliver")
AMQP_METHOD(BasicAck, 60, 80, "basic.ack")
AMQP_METHOD(BasicNack, 60, 120, "basic.nack")
#undef AMQP_METHOD

// Arguments of each method, in wire order.
base::Status EncodeArgs(std::string& out, const Method& method) {
  return std::visit(
      [&](const auto& m) -> base::Status {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ConnectionStart>) {
          PutU8(out, m.version_major);
          PutU8(out, m.version_minor);
          if (auto st = PutTable(out, m.server_properties); !st) return st;
          PutLongString(out, m.mechanisms);
          PutLongString(out, m.locales);
        } else if constexpr (std::is_same_v<T, ConnectionStartOk>) {
          if (auto st = PutTable(out, m.client_properties); !st) return st;
          if (auto st = PutShortString(out, m.mechanism); !st) return st;
          PutLongString(out, m.response);
          return PutShortString(out, m.locale);
        } else if constexpr (std::is_same_v<T, ConnectionSecure>) {
          PutLongString(out, m.challenge);
        } else if constexpr (std::is_same_v<T, ConnectionSecureOk>) {
          PutLongString(out, m.response);
        } else if constexpr (std::is_same_v<T, ConnectionTune> || std::is_same_v<T, ConnectionTuneOk>) {
          PutU16(out, m.channel_max);
          PutU32(out, m.frame_max);
          PutU16(out, m.heartbeat);
        } else if constexpr (std::is_same_v<T, ConnectionOpen>) {
          if (auto st = PutShortString(out, m.virtual_host); !st) return st;
          PutU8(out, 0);  // capabilities, reserved
          PutU8(out, 0);  // insist, reserved
        } else if constexpr (std::is_same_v<T, ConnectionOpenOk>) {
          PutU8(out, 0);  // known-hosts, reserved
        } else if constexpr (std::is_same_v<T, ConnectionClose> || std::is_same_v<T, ChannelClose>) {
          PutU16(out, m.reply_code);
          if (auto st = PutShortString(out, m.reply_text); !st) return st;
          PutU16(out, m.class_id);
          PutU16(out, m.method_id);
        } else if constexpr (std::is_same_v<T, ConnectionBlocked>) {
          return PutShortString(out, m.reason);
        } else if constexpr (std::is_same_v<T, ChannelOpen>) {
          PutU8(out, 0);  // out-of-band, reserved
        } else if constexpr (std::is_same_v<T, ChannelOpenOk>) {
          PutU32(out, 0);  // channel-id, reserved
        } else if constexpr (std::is_same_v<T, ChannelFlow> || std::is_same_v<T, ChannelFlowOk>) {
          PutBits(out, {m.active});
        } else if constexpr (std::is_same_v<T, QueueDeclare>) {
          PutU16(out, 0);  // ticket, reserved
          if (auto st = PutShortString(out, m.queue); !st) return st;
          PutBits(out, {m.passive, m.durable, m.exclusive, m.auto_delete, m.no_wait});
          return PutTable(out, m.arguments);
        } else if constexpr (std::is_same_v<T, QueueDeclareOk>) {
          if (auto st = PutShortString(out, m.queue); !st) return st;
          PutU32(out, m.message_count);
          PutU32(out, m.consumer_count);
        } else if constexpr (std::is_same_v<T, BasicConsume>) {
          PutU16(out, 0);  // ticket, reserved
          if (auto st = PutShortString(out, m.queue); !st) return st;
          if (auto st = PutShortString(out, m.consumer_tag); !st) return st;
          PutBits(out, {m.no_local, m.no_ack, m.exclusive, m.no_wait});
          return PutTable(out, m.arguments);
        } else if constexpr (std::is_same_v<T, BasicConsumeOk> || std::is_same_v<T, BasicCancelOk>) {
          return PutShortString(out, m.consumer_tag);
        } else if constexpr (std::is_same_v<T, BasicCancel>) {
          if (auto st = PutShortString(out, m.consumer_tag); !st) return st;
          PutBits(out, {m.no_wait});
        } else if constexpr (std::is_same_v<T, BasicDeliver>) {
          if (auto st = PutShortString(out, m.consumer_tag); !st) return st;
          PutU64(out, m.delivery_tag);
          PutBits(out, {m.redelivered});
          if (auto st = PutShortString(out, m.exchange); !st) return st;
          return PutShortString(out, m.routing_key);
        } else if constexpr (std::is_same_v<T, BasicAck>) {
          PutU64(out, m.delivery_tag);
          PutBits(out, {m.multiple});
        } else if constexpr (std::is_same_v<T, BasicNack>) {
          PutU64(out, m.delivery_tag);
          PutBits(out, {m.multiple, m.requeue});
        }
        // ConnectionCloseOk, ConnectionUnblocked, ChannelCloseOk: no arguments.
        return {};
      },
      method);
}

bool Bit(std::uint8_t byte, int i) { return (byte >> i) & 1; }

template <class T>
T DecodeArgs(Reader& r);

template <>
ConnectionStart DecodeArgs(Reader& r) {
  ConnectionStart m;
  m.version_major = r.U8();
  m.version_minor = r.U8();
  ReadTable(r, m.server_properties, 0);
  m.mechanisms = r.LongString();
  m.locales = r.LongString();
  return m;
}
template <>
ConnectionStartOk DecodeArgs(Reader& r) {
  ConnectionStartOk m;
  ReadTable(r, m.client_properties, 0);
  m.mechanism = r.ShortString();
  m.response = r.LongString();
  m.locale = r.ShortString();
  return m;
}
template <>
ConnectionSecure DecodeArgs(Reader& r) {
  return {std::string(r.LongString())};
}
template <>
ConnectionSecureOk DecodeArgs(Reader& r) {
  return {std::string(r.LongString())};
}
template <>
ConnectionTune DecodeArgs(Reader& r) {
  ConnectionTune m;
  m.channel_max = r.U16();
  m.frame_max = r.U32();
  m.heartbeat = r.U16();
  return m;
}
template <>
ConnectionTuneOk DecodeArgs(Reader& r) {
  ConnectionTuneOk m;
  m.channel_max = r.U16();
  m.frame_max = r.U32();
  m.heartbeat = r.U16();
  return m;
}
template <>
ConnectionOpen DecodeArgs(Reader& r) {
  ConnectionOpen m;
  m.virtual_host = r.ShortString();
  r.ShortString();
  r.U8();
  return m;
}
template <>
ConnectionOpenOk DecodeArgs(Reader& r) {
  r.ShortString();
  return {};
}
template <>
ConnectionClose DecodeArgs(Reader& r) {
  ConnectionClose m;
  m.reply_code = r.U16();
  m.reply_text = r.ShortString();
  m.class_id = r.U16();
  m.method_id = r.U16();
  return m;
}
template <>
ConnectionCloseOk DecodeArgs(Reader&) {
  return {};
}
template <>
ConnectionBlocked DecodeArgs(Reader& r) {
  return {std::string(r.ShortString())};
}
template <>
ConnectionUnblocked DecodeArgs(Reader&) {
  return {};
}
template <>
ChannelOpen DecodeArgs(Reader& r) {
  r.ShortString();
  return {};
}
template <>
ChannelOpenOk DecodeArgs(Reader& r) {
  r.LongString();
  return {};
}
template <>
ChannelFlow DecodeArgs(Reader& r) {
  return {Bit(r.U8(), 0)};
}
template <>
ChannelFlowOk DecodeArgs(Reader& r) {
  return {Bit(r.U8(), 0)};
}
template <>
ChannelClose DecodeArgs(Reader& r) {
  ChannelClose m;
  m.reply_code = r.U16();
  m.reply_text = r.ShortString();
  m.class_id = r.U16();
  m.method_id = r.U16();
  return m;
}
template <>
ChannelCloseOk DecodeArgs(Reader&) {
  return {};
}
template <>
QueueDeclare DecodeArgs(Reader& r) {
  QueueDeclare m;
  r.U16();
  m.queue = r.ShortString();
  std::uint8_t bits = r.U8();
  m.passive = Bit(bits, 0);
  m.durable = Bit(bits, 1);
  m.exclusive = Bit(bits, 2);
  m.auto_delete = Bit(bits, 3);
  m.no_wait = Bit(bits, 4);
  ReadTable(r, m.arguments, 0);
  return m;
}
template <>
QueueDeclareOk DecodeArgs(Reader& r) {
  QueueDeclareOk m;
  m.queue = r.ShortString();
  m.message_count = r.U32();
  m.consumer_count = r.U32();
  return m;
}
template <>
BasicConsume DecodeArgs(Reader& r) {
  BasicConsume m;
  r.U16();
  m.queue = r.ShortString();
  m.consumer_tag = r.ShortString();
  std::uint8_t bits = r.U8();
  m.no_local = Bit(bits, 0);
  m.no_ack = Bit(bits, 1);
  m.exclusive = Bit(bits, 2);
  m.no_wait = Bit(bits, 3);
  ReadTable(r, m.arguments, 0);
  return m;
}
template <>
BasicConsumeOk DecodeArgs(Reader& r) {
  return {std::string(r.ShortString())};
}
template <>
BasicCancel DecodeArgs(Reader& r) {
  BasicCancel m;
  m.consumer_tag = r.ShortString();
  m.no_wait = Bit(r.U8(), 0);
  return m;
}
template <>
BasicCancelOk DecodeArgs(Reader& r) {
  return {std::string(r.ShortString())};
}
template <>
BasicDeliver DecodeArgs(Reader& r) {
  BasicDeliver m;
  m.consumer_tag = r.ShortString();
  m.delivery_tag = r.U64();
  m.redelivered = Bit(r.U8(), 0);
  m.exchange = r.ShortString();
  m.routing_key = r.ShortString();
  return m;
}
template <>
BasicAck DecodeArgs(Reader& r) {
  BasicAck m;
  m.delivery_tag = r.U64();
  m.multiple = Bit(r.U8(), 0);
  return m;
}
template <>
BasicNack DecodeArgs(Reader& r) {
  BasicNack m;
  m.delivery_tag = r.U64();
  std::uint8_t bits = r.U8();
  m.multiple = Bit(bits, 0);
  m.requeue = Bit(bits, 1);
  return m;
}

template <std::size_t I = 0>
bool DecodeById(MethodId id, Reader& r, Method& out) {
  if constexpr (I < std::variant_size_v<Method>) {
    using T = std::variant_alternative_t<I, Method>;
    if (Spec<T>::id == id) {
      out.template emplace<I>(DecodeArgs<T>(r));
      return true;
    }
    return DecodeById<I + 1>(id, r, out);
  } else {
    return false;
  }
}

}  // namespace

const FieldValue* Find(const FieldTable& table, std::string_view name) {
  for (const FieldEntry& entry : table.entries) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

MethodId IdOf(const Method& method) {
  return std::visit([](const auto& m) { return Spec<std::decay_t<decltype(m)>>::id; }, method);
}

std::string_view NameOf(const Method& method) {
  return std::visit([](const auto& m) { return Spec<std::decay_t<decltype(m)>>::text; }, method);
}

base::Result<Method> DecodeMethod(std::string_view payload, MethodId* unknown) {
  Reader r(payload);
  MethodId id{r.U16(), r.U16()};
  if (r.failed()) return base::Fail("method frame too short for its class and method ids");
  Method out;
  if (!DecodeById(id, r, out)) {
    if (unknown != nullptr) *unknown = id;
    return base::Fail(base::Sprintf("unknown method: class %d, method %d", id.class_id, id.method_id));
  }
  if (r.failed()) {
    return base::Fail(base::Sprintf("malformed %s arguments: %s", NameOf(out), r.error()));
  }
  if (unknown != nullptr) *unknown = MethodId{0, 0};
  return out;
}

FrameParse ParseFrame(std::string_view data, std::uint32_t frame_max) {
  FrameParse out;
  if (data.size() < kFrameHeaderSize) return out;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
  std::uint8_t type = byte(0);
  std::uint16_t channel = static_cast<std::uint16_t>((byte(1) << 8) | byte(2));
  std::uint32_t size = (std::uint32_t{byte(3)} << 24) | (std::uint32_t{byte(4)} << 16) | (std::uint32_t{byte(5)} << 8) |
                       std::uint32_t{byte(6)};
  auto malformed = [&](std::string why) {
    out.status = FrameStatus::kMalformed;
    out.error = std::move(why);
    return out;
  };
  if (type != kFrameMethod && type != kFrameHeader && type != kFrameBody && type != kFrameHeartbeat) {
    return malformed(base::Sprintf("frame type %d is not valid", type));
  }
  if (frame_max != 0 && std::uint64_t{size} + kFrameOverhead > frame_max) {
    return malformed(
        base::Sprintf("frame of %d bytes exceeds frame-max %d", std::uint64_t{size} + kFrameOverhead, frame_max));
  }
  if (type == kFrameHeartbeat && size != 0) return malformed("heartbeat frame carries a payload");
  if (data.size() - kFrameHeaderSize <= size) return out;  // end byte not here yet
  if (byte(kFrameHeaderSize + size) != kFrameEnd) {
    return malformed(base::Sprintf("frame end byte is %d, not 206", byte(kFrameHeaderSize + size)));
  }
  out.status = FrameStatus::kComplete;
  out.size = size + kFrameOverhead;
  out.frame = Frame{type, channel, data.substr(kFrameHeaderSize, size)};
  return out;
}

base::Result<ContentHeader> DecodeContentHeader(std::string_view payload) {
  Reader r(payload);
  ContentHeader h;
  h.class_id = r.U16();
  h.weight = r.U16();
  h.body_size = r.U64();
  h.property_flags = r.U16();
  if (r.failed()) return base::Fail("content header too short");
  // Further flag words follow while bit 0 is set.
  std::uint16_t flags = h.property_flags;
  while (flags & 1) {
    flags = r.U16();
    if (r.failed()) return base::Fail("content header property flags truncated");
  }
  h.properties = r.Take(r.remaining());
  return h;
}

base::Status AppendMethodFrame(std::string& out, std::uint16_t channel, const Method& method) {
  std::size_t start = out.size();
  PutU8(out, kFrameMethod);
  PutU16(out, channel);
  PutU32(out, 0);
  MethodId id = IdOf(method);
  PutU16(out, id.class_id);
  PutU16(out, id.method_id);
  if (auto st = EncodeArgs(out, method); !st) {
    out.resize(start);
    return st;
  }
  PatchU32(out, start + 3, static_cast<std::uint32_t>(out.size() - start - kFrameHeaderSize));
  PutU8(out, kFrameEnd);
  return {};
}

void AppendContentHeaderFrame(std::string& out, std::uint16_t channel, std::uint16_t class_id, std::uint64_t body_size,
                              std::uint16_t property_flags, std::string_view properties) {
  PutU8(out, kFrameHeader);
  PutU16(out, channel);
  PutU32(out, static_cast<std::uint32_t>(14 + properties.size()));
  PutU16(out, class_id);
  PutU16(out, 0);
  PutU64(out, body_size);
  PutU16(out, property_flags);
  out.append(properties);
  PutU8(out, kFrameEnd);
}

void AppendBodyFrame(std::string& out, std::uint16_t channel, std::string_view body) {
  PutU8(out, kFrameBody);
  PutU16(out, channel);
  PutU32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  PutU8(out, kFrameEnd);
}

void AppendHeartbeatFrame(std::string& out) {
  PutU8(out, kFrameHeartbeat);
  PutU16(out, 0);
  PutU32(out, 0);
  PutU8(out, kFrameEnd);
}

base::Status AppendFieldTable(std::string& out, const FieldTable& table) { return PutTable(out, table); }

base::Status AppendFieldTableBody(std::string& out, const FieldTable& table) { return PutTableBody(out, table); }

base::Result<FieldTable> DecodeFieldTable(std::string_view data) {
  Reader r(data);
  FieldTable table;
  ReadTable(r, table, 0);
  if (r.failed()) return base::Fail("malformed field table: " + r.error());
  if (r.remaining() != 0) return base::Fail("malformed field table: bytes after the table");
  return table;
}

}  // namespace amqp
