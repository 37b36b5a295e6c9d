#include "varnel-motor/cmd.hpp"

#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

namespace varnel {
namespace {

constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();
static_assert(kTable[1] == 0x1189 && kTable[2] == 0x2312 && kTable[3] == 0x329B && kTable[4] == 0x4624);

class Writer {
 public:
  Writer(uint8_t code, uint16_t id, size_t args) {
    out_.reserve(3 + args + 2);
    u8(code);
    u16(id);
  }
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { u8(static_cast<uint8_t>(v >> 8)); u8(static_cast<uint8_t>(v)); }
  void u32(uint32_t v) { u16(static_cast<uint16_t>(v >> 16)); u16(static_cast<uint16_t>(v)); }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  void block(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  Bytes finish() { append_crc(out_); return std::move(out_); }

 private:
  Bytes out_;
};

Bytes bare(uint8_t code, uint16_t id) { return Writer(code, id, 0).finish(); }

}  // namespace

uint16_t crc16_kermit(std::span<const uint8_t> data, uint16_t crc) {
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
  return crc;
}

void append_crc(Bytes& frame) {
  uint16_t crc = crc16_kermit(frame);
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

Bytes encode_command(const MotorCommand& command, uint16_t id) {
  using namespace command;
  struct Visitor {
    uint16_t id;
    Bytes operator()(const EnableActionTask&) const { return bare(0x6B, id); }
    Bytes operator()(const DisableActionTask&) const { return bare(0x6A, id); }
    Bytes operator()(const SetSpeed& c) const { return encode_f32_frame(0x58, c.speed, id); }
    Bytes operator()(const RunForward&) const { return bare(0x60, id); }
    Bytes operator()(const RunReverse&) const { return bare(0x61, id); }
    Bytes operator()(const MoveToPos& c) const { return encode_f32_frame(0x66, c.position, id); }
    Bytes operator()(const MoveToPosWait& c) const { return encode_f32_frame(0x76, c.position, id); }
    Bytes operator()(const MoveByDist& c) const { return encode_f32_frame(0x68, c.distance, id); }
    Bytes operator()(const MoveByDistWait& c) const { return encode_f32_frame(0x78, c.distance, id); }
    Bytes operator()(const StopMotor&) const { return bare(0x6D, id); }
    Bytes operator()(const FreeMotor&) const { return bare(0x6C, id); }
    Bytes operator()(const SetLed& c) const {
      return encode_led_frame(c.state < 4 ? c.state : uint8_t{1}, c.r, c.g, c.b, id);
    }
    Bytes operator()(const SetAcc& c) const { return encode_f32_frame(0x07, c.value, id); }
    Bytes operator()(const SetDec& c) const { return encode_f32_frame(0x08, c.value, id); }
    Bytes operator()(const SetMaxTorque& c) const { return encode_f32_frame(0x0E, c.value, id); }
    Bytes operator()(const PresetPosition& c) const { return encode_f32_frame(0x5A, c.position, id); }
    Bytes operator()(const WaitQueue& c) const {
      Writer w(0x92, id, 4);
      w.u32(c.ms);
      return w.finish();
    }
    Bytes operator()(const WaitQueueUntilInput& c) const {
      Writer w(0x96, id, 12);
      w.u8(c.pin);
      w.u8(c.edge);
      w.u32(c.timeout_ms);
      w.block(c.sub);
      return w.finish();
    }
    Bytes operator()(const DigitalOutput& c) const {
      Writer w(0xC5, id, 12);
      w.block(c.outputs);
      w.u32(c.pulse_ms);
      return w.finish();
    }
    Bytes operator()(const RadioReceive& c) const {
      Writer w(0x98, id, 8);
      w.u32(c.event);
      w.u32(c.timeout_ms);
      return w.finish();
    }
    Bytes operator()(const RadioSend& c) const {
      Writer w(0x99, id, 13);
      w.u32(c.event);
      w.u32(c.value);
      w.u32(c.timeout_ms);
      w.u8(c.with_response);
      return w.finish();
    }
    Bytes operator()(const StartPlaybackMotion& c) const {
      Writer w(0x85, id, 7);
      w.u16(c.index);
      w.u32(c.repeat);
      w.u8(c.option < 4 ? c.option : uint8_t{0});
      return w.finish();
    }
    Bytes operator()(const RawFrame& c) const { return c.bytes; }
  };
  return std::visit(Visitor{id}, command);
}

std::optional<size_t> command_frame_length(uint8_t code) {
  // Taken from the encoder itself, so that the lengths cannot drift from the frames it builds.
  static const std::array<uint8_t, 256> lengths = [] {
    std::array<uint8_t, 256> out{};
    [&out]<size_t... I>(std::index_sequence<I...>) {
      auto add = [&out](const Bytes& frame) { out[frame[0]] = static_cast<uint8_t>(frame.size()); };
      // Every alternative but the last, the raw frame, which has no code of its own.
      (add(encode_command(std::variant_alternative_t<I, MotorCommand>{})), ...);
    }(std::make_index_sequence<std::variant_size_v<MotorCommand> - 1>{});
    return out;
  }();
  static_assert(std::is_same_v<std::variant_alternative_t<std::variant_size_v<MotorCommand> - 1, MotorCommand>,
                               command::RawFrame>);
  if (lengths[code] == 0) return std::nullopt;
  return lengths[code];
}

Bytes encode_led_frame(uint8_t state, uint8_t r, uint8_t g, uint8_t b, uint16_t id) {
  Writer w(code::kLed, id, 4);
  w.u8(state);
  w.u8(r);
  w.u8(g);
  w.u8(b);
  return w.finish();
}

Bytes encode_interface_frame(uint8_t flags) {
  Writer w(code::kInterface, 0, 1);
  w.u8(flags);
  return w.finish();
}

Bytes encode_f32_frame(uint8_t code, float value, uint16_t id) {
  Writer w(code, id, 4);
  w.f32(value);
  return w.finish();
}

Bytes encode_bare(uint8_t code, uint16_t id) { return bare(code, id); }

Bytes encode_register_write(uint8_t reg, std::span<const uint8_t> value) {
  Writer w(reg, 0, value.size());
  w.block(value);
  return w.finish();
}

Bytes encode_register_read(uint8_t reg) {
  Writer w(code::kRegisterRead, 0, 1);
  w.u8(reg);
  return w.finish();
}

}  // namespace varnel
