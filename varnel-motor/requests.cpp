/*
 * Each blocking request follows the same pattern: it registers a waiter, writes its frame, then
 * blocks in wait_response until the matching event arrives or the wait runs out. A missing reply
 * becomes a timeout error, and a refusal becomes Rejected. The typed reads are built on
 * read_register: they pass its error through unchanged and reshape the decoded value. The save,
 * reboot and plain-command paths expect no reply and sleep for a fixed pause after a successful
 * write. parse_name_color is pure string work and never touches the motor.
 */
#include "varnel-motor/requests.hpp"

#include <bit>

#include "varnel-motor/clock.hpp"
#include "varnel-motor/text.hpp"

namespace varnel {
namespace {

// The pause follows only a successful send; a failed send returns its error at once, with no
// sleep.
MotorResult<void> send_then_pause(const Motor& motor, std::span<const uint8_t> frame, std::chrono::milliseconds d) {
  auto sent = motor.send(frame, FrameKind::plain());
  if (!sent) return sent;
  pause_for(d);
  return {};
}

}  // namespace

MotorResult<RegisterValue> send_and_wait_register(const Motor& motor, uint8_t reg, std::span<const uint8_t> frame,
                                                  Turn turn, std::chrono::milliseconds wait) {
  // The waiter exists before the frame is written, so a reply that comes right after the write
  // cannot slip past it. The guard ends the registration on every return path.
  WaiterGuard guard = register_own_reply_waiter(motor, reg);
  if (auto sent = motor.send_read(frame, reg, turn); !sent) return unexpected(std::move(sent).error());
  std::optional<MotorEvent> ev = wait_response(guard, answer_wait(wait));
  if (ev) {
    if (auto* r = std::get_if<event::Register>(&*ev)) return std::move(r->value);
    // A storage request the motor refused: no reply follows.
    if (auto* a = std::get_if<event::Ack>(&*ev)) return unexpected(MotorError::rejected(a->status, a->info, a->id, a->cmd));
  }
  // No event, or an event of any other kind, ends as a register timeout naming `reg`.
  return unexpected(MotorError::register_timeout(reg));
}

MotorResult<RegisterValue> read_register(const Motor& motor, uint8_t reg, Turn turn, std::chrono::milliseconds wait) {
  Bytes frame = encode_register_read(reg);
  return send_and_wait_register(motor, reg, frame, turn, wait);
}

MotorResult<uint32_t> read_register_value(const Motor& motor, Register<reg::U32> r) {
  auto v = read_register(motor, r);
  if (!v) return unexpected(std::move(v).error());
  return v->value;
}

MotorResult<float> read_register_f32(const Motor& motor, Register<reg::U32> r) {
  auto v = read_register_value(motor, r);
  if (!v) return unexpected(std::move(v).error());
  // The word's bit pattern is reinterpreted, not converted: 0x3F800000 gives 1.0f.
  return std::bit_cast<float>(*v);
}

MotorResult<uint8_t> read_register_byte(const Motor& motor, Register<reg::Raw> r) {
  auto v = read_register(motor, r);
  if (!v) return unexpected(std::move(v).error());
  if (v->bytes.empty()) return unexpected(MotorError::unexpected_register(r.number));
  return v->bytes[0];
}

MotorResult<uint32_t> read_wait_timeout_register(const Motor& motor) {
  auto v = read_register(motor, registers::kWaitTimeout);
  if (!v) return unexpected(std::move(v).error());
  const Bytes& b = v->bytes;
  if (b.size() < 4) return unexpected(MotorError::unexpected_register(registers::kWaitTimeout.number));
  // Big-endian: the bytes 00 00 01 F4 give 500. Any bytes after the fourth are ignored.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

MotorResult<std::string> read_device_name(const Motor& motor) {
  auto v = read_register(motor, registers::kDeviceName);
  if (!v) return unexpected(std::move(v).error());
  return std::move(v->text);
}

MotorResult<event::Ack> send_command_acked(const Motor& motor, std::span<const uint8_t> frame, FrameKind kind,
                                           uint64_t seconds) {
  if (frame.empty()) return unexpected(MotorError::invalid_argument("empty command"));
  const uint8_t code = frame[0];
  // The waiter is keyed by the frame's first byte, its command code, and the same code names the
  // timeout error below.
  WaiterGuard guard = register_waiter(motor, wait_key::AckOf{code});
  if (auto sent = motor.send(frame, kind); !sent) return unexpected(std::move(sent).error());
  std::optional<MotorEvent> ev = wait_response(guard, answer_wait(std::chrono::seconds(seconds)));
  const auto* ack = ev ? std::get_if<event::Ack>(&*ev) : nullptr;
  // Both a missing event and a non-Ack event are reported as a timeout under the command code.
  if (!ack) return unexpected(MotorError::register_timeout(code));
  if (ack->status.is_success()) return *ack;
  return unexpected(MotorError::rejected(ack->status, ack->info, ack->id, ack->cmd));
}

MotorResult<void> send_command_then_pause(const Motor& motor, std::span<const uint8_t> frame) {
  return send_then_pause(motor, frame, std::chrono::milliseconds(500));
}

MotorResult<void> save_all_registers(const Motor& motor) {
  return send_then_pause(motor, encode_bare(code::kSaveAll), kSavePause);
}

MotorResult<void> send_reboot(const Motor& motor) {
  return send_then_pause(motor, encode_bare(code::kReboot), kRebootPause);
}

std::optional<std::array<uint8_t, 3>> parse_name_color(std::string_view name) {
  size_t hash = name.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  // Only the text after the last '#' counts, with trailing NULs and then surrounding whitespace
  // trimmed: "Arm #F80" gives "F80".
  std::string_view rest = trim_unicode(trim_trailing_nul(name.substr(hash + 1)));
  if (rest.size() != 3) return std::nullopt;
  std::array<uint8_t, 3> rgb{};
  for (size_t i = 0; i < 3; ++i) {
    const int d = hex_digit(rest[i]);
    if (d < 0) return std::nullopt;
    // A multiplier of 17 spreads 0..15 over 0..255: F gives 255, 8 gives 136, 0 gives 0.
    rgb[i] = static_cast<uint8_t>(d * 17);
  }
  return rgb;
}

}  // namespace varnel
