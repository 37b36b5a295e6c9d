/*
 * Builds the motor's command frames: a code byte, a 16-bit id and the arguments, all big-endian,
 * then a CRC-16/KERMIT over those bytes, appended low byte first. encode_command turns each
 * MotorCommand alternative into such a frame through FrameWriter. command_frame_length learns each
 * code's frame length by encoding default-built commands. The factory-state frame alone carries a
 * guard instead of a CRC.
 */
#include "varnel-motor/cmd.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

namespace varnel {
namespace {

// Holds the CRC of each single byte value after eight right-shift steps, so crc16_kermit handles a
// whole byte per table lookup.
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
// Checks the table at compile time, so a change to make_table fails the build instead of producing
// bad CRCs.
static_assert(kTable[1] == 0x1189 && kTable[2] == 0x2312 && kTable[3] == 0x329B && kTable[4] == 0x4624);

}  // namespace

// Reserves the 3 header bytes, the arguments and 2 CRC bytes. argument_bytes is only a capacity
// hint, and nothing checks the writes against it.
FrameWriter::FrameWriter(uint8_t code, uint16_t id, size_t argument_bytes) {
  out_.reserve(3 + argument_bytes + 2);
  u8(code);
  u16(id);
}

FrameWriter& FrameWriter::u8(uint8_t v) {
  out_.push_back(v);
  return *this;
}
// Most significant byte first: u16(0x1234) writes 0x12 then 0x34, and u32 writes its high half
// first in the same way.
FrameWriter& FrameWriter::u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
FrameWriter& FrameWriter::u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
// Sends the float's bit pattern, big-endian like the integers.
FrameWriter& FrameWriter::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
FrameWriter& FrameWriter::block(std::span<const uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}
// Moves the buffer out, so call finish once per writer.
Bytes FrameWriter::finish() {
  append_crc(out_);
  return std::move(out_);
}

// Passing in a running crc lets a caller continue the CRC over data split into pieces.
uint16_t crc16_kermit(std::span<const uint8_t> data, uint16_t crc) {
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
  return crc;
}

// Low byte first, unlike the big-endian fields: a CRC of 0xABCD becomes the bytes CD AB.
void append_crc(Bytes& frame) {
  uint16_t crc = crc16_kermit(frame);
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

// Each visitor case puts the caller's id into its frame.
Bytes encode_command(const MotorCommand& command, uint16_t id) {
  using namespace command;
  struct Visitor {
    uint16_t id;
    Bytes operator()(const EnableActionTask&) const { return encode_bare(code::kEnableAction, id); }
    Bytes operator()(const DisableActionTask&) const { return encode_bare(code::kDisableAction, id); }
    Bytes operator()(const SetSpeed& c) const { return encode_f32_frame(code::kSetSpeed, c.speed, id); }
    Bytes operator()(const RunForward&) const { return encode_bare(code::kRunForward, id); }
    Bytes operator()(const RunReverse&) const { return encode_bare(code::kRunReverse, id); }
    Bytes operator()(const MoveToPos& c) const { return encode_f32_frame(code::kMoveToPos, c.position, id); }
    Bytes operator()(const MoveToPosWait& c) const { return encode_f32_frame(code::kMoveToPosWait, c.position, id); }
    Bytes operator()(const MoveByDist& c) const { return encode_f32_frame(code::kMoveByDist, c.distance, id); }
    Bytes operator()(const MoveByDistWait& c) const { return encode_f32_frame(code::kMoveByDistWait, c.distance, id); }
    Bytes operator()(const StopMotor&) const { return encode_bare(code::kStop, id); }
    Bytes operator()(const FreeMotor&) const { return encode_bare(code::kFree, id); }
    Bytes operator()(const SetLed& c) const {
      // An LED state of 4 or more is sent as 1.
      return encode_led_frame(c.state < 4 ? c.state : uint8_t{1}, c.r, c.g, c.b, id);
    }
    Bytes operator()(const SetAcc& c) const { return encode_f32_frame(code::kSetAcc, c.value, id); }
    Bytes operator()(const SetDec& c) const { return encode_f32_frame(code::kSetDec, c.value, id); }
    Bytes operator()(const SetMaxTorque& c) const { return encode_f32_frame(code::kSetMaxTorque, c.value, id); }
    Bytes operator()(const PresetPosition& c) const { return encode_f32_frame(code::kPresetPosition, c.position, id); }
    Bytes operator()(const WaitQueue& c) const {
      FrameWriter w(code::kWaitQueue, id, 4);
      w.u32(c.ms);
      return w.finish();
    }
    Bytes operator()(const WaitQueueUntilInput& c) const {
      FrameWriter w(code::kWaitQueueUntilInput, id, 12);
      w.u8(c.pin);
      w.u8(c.edge);
      w.u32(c.timeout_ms);
      w.block(c.sub);
      return w.finish();
    }
    Bytes operator()(const DigitalOutput& c) const {
      FrameWriter w(code::kDigitalOutput, id, 12);
      w.block(c.outputs);
      w.u32(c.pulse_ms);
      return w.finish();
    }
    Bytes operator()(const RadioReceive& c) const {
      FrameWriter w(code::kRadioReceive, id, 8);
      w.u32(c.event);
      w.u32(c.timeout_ms);
      return w.finish();
    }
    Bytes operator()(const RadioSend& c) const {
      FrameWriter w(code::kRadioSend, id, 13);
      w.u32(c.event);
      w.u32(c.value);
      w.u32(c.timeout_ms);
      w.u8(c.with_response);
      return w.finish();
    }
    Bytes operator()(const StartPlaybackMotion& c) const {
      FrameWriter w(code::kStartPlaybackMotion, id, 7);
      w.u16(c.index);
      w.u32(c.repeat);
      // An option of 4 or more is sent as 0.
      w.u8(c.option < 4 ? c.option : uint8_t{0});
      return w.finish();
    }
    // The bytes go out exactly as given: no id and no CRC are added.
    Bytes operator()(const RawFrame& c) const { return c.bytes; }
  };
  return std::visit(Visitor{id}, command);
}

// Encodes one default-built command of each alternative and records its frame size under its code
// byte. A bare frame records 3 + 2 = 5 bytes, and a float frame records 9. A code no alternative
// produces keeps a 0 and gets none.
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
  // Excluding the last alternative is right only while RawFrame stays last. This assert breaks the
  // build if it moves.
  static_assert(std::is_same_v<std::variant_alternative_t<std::variant_size_v<MotorCommand> - 1, MotorCommand>,
                               command::RawFrame>);
  if (lengths[code] == 0) return std::nullopt;
  return lengths[code];
}

Bytes encode_led_frame(uint8_t state, uint8_t r, uint8_t g, uint8_t b, uint16_t id) {
  return FrameWriter(code::kLed, id, 4).u8(state).u8(r).u8(g).u8(b).finish();
}

// Interface, own-colour and register frames carry id 0.
Bytes encode_interface_frame(uint8_t flags) { return FrameWriter(code::kInterface, 0, 1).u8(flags).finish(); }

Bytes encode_own_color_frame(uint8_t r, uint8_t g, uint8_t b) {
  return FrameWriter(code::kOwnColor, 0, 3).u8(r).u8(g).u8(b).finish();
}

Bytes encode_f32_frame(uint8_t code, float value, uint16_t id) { return FrameWriter(code, id, 4).f32(value).finish(); }

Bytes encode_bare(uint8_t code, uint16_t id) { return FrameWriter(code, id).finish(); }

Bytes encode_register_write(uint8_t reg, std::span<const uint8_t> value) {
  // The register number itself is the frame's code byte.
  return FrameWriter(reg, 0, value.size()).block(value).finish();
}

Bytes encode_register_read(uint8_t reg) { return FrameWriter(code::kRegisterRead, 0, 1).u8(reg).finish(); }

Bytes encode_factory_state_frame(std::span<const uint8_t, kFactoryGuardBytes> guard) {
  // Code and id as in every frame; the guard takes the place of the CRC, so none is appended.
  Bytes frame(3 + guard.size(), 0);
  frame[0] = code::kFactoryState;
  std::copy(guard.begin(), guard.end(), frame.begin() + 3);
  return frame;
}

std::optional<Bytes> encode_motor_model_frame(std::string_view model_code,
                                              std::span<const uint8_t, kModelGuardBytes> guard) {
  // Refuses a model code longer than the fixed field or one with any byte of 0x80 or more. A
  // shorter code is padded with zero bytes to kModelCodeBytes.
  if (model_code.size() > kModelCodeBytes ||
      std::any_of(model_code.begin(), model_code.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; }))
    return std::nullopt;
  std::array<uint8_t, kModelCodeBytes> field{};
  std::copy(model_code.begin(), model_code.end(), field.begin());
  return FrameWriter(code::kMotorModel, 0, field.size() + guard.size()).block(field).block(guard).finish();
}

bool is_register_request(uint8_t c) { return c == code::kUsedSlots || c == code::kSlotInfo; }

bool starts_motion(std::span<const uint8_t> frame) {
  // Only the first byte, the code, decides, so an empty frame never counts as starting motion.
  if (frame.empty()) return false;
  switch (frame[0]) {
    case code::kRunForward:
    case code::kRunReverse:
    case code::kRun:
    case code::kMoveToPos:
    case code::kMoveByDist:
    case code::kMoveToPosWait:
    case code::kMoveByDistWait:
    case code::kStartPlaybackMotion:
    case code::kPlay:
    case code::kPlayCompanion:
      return true;
    default:
      return false;
  }
}

}  // namespace varnel
