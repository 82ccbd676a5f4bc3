// Bytes from the broker, through the AMQP frame, method, content-header and
// field-table decoders. The first byte picks the frame-max bound (none, 4096,
// 131072, or the next four bytes); the rest is read as a stream of frames.
//   - a complete frame lies within the input, carries its end byte, respects
//     the bound, and no shorter prefix of it reads as complete;
//   - a method that decodes encodes again, and that encoding decodes and
//     encodes to the same bytes (so the encoder writes what the decoder reads);
//   - a field table read from the stream's start behaves the same way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/amqp/codec.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_amqp_frames: %s (%zu bytes)\n", what, detail.size());
  std::abort();
}

std::string Encode(std::uint16_t channel, const amqp::Method& method) {
  std::string out;
  if (!amqp::AppendMethodFrame(out, channel, method)) Fail("a decoded method does not encode");
  return out;
}

void CheckMethod(const amqp::Frame& frame) {
  amqp::MethodId unknown{0, 0};
  auto method = amqp::DecodeMethod(frame.payload, &unknown);
  if (!method) return;
  std::string first = Encode(frame.channel, *method);
  amqp::FrameParse parsed = amqp::ParseFrame(first, 0);
  if (parsed.status != amqp::FrameStatus::kComplete || parsed.size != first.size()) {
    Fail("an encoded method frame does not parse", first);
  }
  auto again = amqp::DecodeMethod(parsed.frame.payload);
  if (!again) Fail("an encoded method does not decode", first);
  if (amqp::IdOf(*again) != amqp::IdOf(*method)) Fail("the method changed its id", first);
  if (Encode(frame.channel, *again) != first) Fail("method encoding is not stable", first);
}

void CheckTable(std::string_view data) {
  auto table = amqp::DecodeFieldTable(data);
  if (!table) return;
  std::string first;
  if (!amqp::AppendFieldTable(first, *table)) Fail("a decoded table does not encode");
  auto again = amqp::DecodeFieldTable(first);
  if (!again) Fail("an encoded table does not decode", first);
  std::string second;
  if (!amqp::AppendFieldTable(second, *again) || second != first) Fail("table encoding is not stable", first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::uint32_t frame_max = 0;
  switch (data[0] % 4) {
    case 0: frame_max = 0; break;
    case 1: frame_max = 4096; break;
    case 2: frame_max = 131072; break;
    default:
      if (rest.size() < 4) return 0;
      for (int i = 0; i < 4; ++i) frame_max = frame_max << 8 | static_cast<std::uint8_t>(rest[i]);
      rest.remove_prefix(4);
  }
  CheckTable(rest);

  std::string_view stream = rest;
  for (int frames = 0; frames < 64; ++frames) {
    amqp::FrameParse parse = amqp::ParseFrame(stream, frame_max);
    if (parse.status == amqp::FrameStatus::kMalformed) {
      if (parse.error.empty()) Fail("a malformed frame without a reason");
      break;
    }
    if (parse.status == amqp::FrameStatus::kNeedMore) break;
    const amqp::Frame& frame = parse.frame;
    if (parse.size > stream.size() || parse.size != frame.payload.size() + amqp::kFrameOverhead) {
      Fail("frame size disagrees with its payload");
    }
    if (frame.payload.data() != stream.data() + amqp::kFrameHeaderSize) Fail("payload outside its frame");
    if (static_cast<std::uint8_t>(stream[parse.size - 1]) != amqp::kFrameEnd) Fail("frame without end byte");
    if (frame_max != 0 && parse.size > frame_max) Fail("frame larger than frame-max");
    if (frame.type == amqp::kFrameHeartbeat && !frame.payload.empty()) Fail("heartbeat with a payload");
    for (std::size_t cut : {parse.size - 1, parse.size / 2, std::size_t{7}}) {
      if (cut < parse.size &&
          amqp::ParseFrame(stream.substr(0, cut), frame_max).status == amqp::FrameStatus::kComplete) {
        Fail("a truncated frame reads as complete");
      }
    }
    switch (frame.type) {
      case amqp::kFrameMethod: CheckMethod(frame); break;
      case amqp::kFrameHeader: {
        auto header = amqp::DecodeContentHeader(frame.payload);
        if (header && (header->properties.data() < frame.payload.data() ||
                       header->properties.data() + header->properties.size() >
                           frame.payload.data() + frame.payload.size())) {
          Fail("content header properties outside the frame");
        }
        break;
      }
      default: break;
    }
    stream.remove_prefix(parse.size);
  }
  return 0;
}
