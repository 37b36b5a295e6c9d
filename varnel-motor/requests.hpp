#pragma once
// Blocking requests over a motor handle: register reads (registers named through the register map),
// acknowledged commands and the fixed save, reboot and send-then-pause sequences. Never call these on
// the I/O thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "varnel-motor/motor.hpp"
#include "varnel-motor/registers.hpp"

namespace varnel {

// How long a read waits for its reply once it is written. Far below kReplyLost (frame_order.hpp), so
// that a reply that comes after its read was given up still answers that read and not the next one.
inline constexpr std::chrono::milliseconds kRegisterWait{500};

// Sends `frame` and waits `wait` (0.5 s by default, through answer_wait) from the end of its write for
// the reply to this very frame, the reply of register `reg` (the general form behind every read; task
// sets also use it with request frames answered as register data under the frame's code, which the
// motor may refuse instead: Rejected, at once). A read in order first waits in its place for the earlier
// reads of its register to be answered (frame_order.hpp). `turn` is the frame's place among the link's
// writes.
MotorResult<RegisterValue> send_and_wait_register(const Motor& motor, uint8_t reg, std::span<const uint8_t> frame,
                                                  Turn turn = Turn::InOrder,
                                                  std::chrono::milliseconds wait = kRegisterWait);
// Reads a register with the frame 40 00 00 reg: its value in whatever shape the map gives it.
MotorResult<RegisterValue> read_register(const Motor& motor, uint8_t reg, Turn turn = Turn::InOrder,
                                         std::chrono::milliseconds wait = kRegisterWait);

// Reads a register of the map in its own shape (a reply of another shape is UnexpectedRegister).
template <class V>
MotorResult<V> read_register(const Motor& motor, Register<V> r, Turn turn = Turn::InOrder,
                             std::chrono::milliseconds wait = kRegisterWait) {
  auto v = read_register(motor, r.number, turn, wait);
  if (!v) return unexpected(std::move(v).error());
  if (auto* s = std::get_if<V>(&*v)) return std::move(*s);
  return unexpected(MotorError::unexpected_register(r.number));
}
// The 4-byte word of a word register.
MotorResult<uint32_t> read_register_value(const Motor& motor, Register<reg::U32> r);
// The 4-byte word of a floating-point register, as its f32.
MotorResult<float> read_register_f32(const Motor& motor, Register<reg::U32> r);
// The first byte of a raw register (none there is UnexpectedRegister).
MotorResult<uint8_t> read_register_byte(const Motor& motor, Register<reg::Raw> r);
// The wait timeout: the first four value bytes as a big-endian u32 (fewer is UnexpectedRegister).
MotorResult<uint32_t> read_wait_timeout_register(const Motor& motor);
// The device name's text.
MotorResult<std::string> read_device_name(const Motor& motor);

// Sends the frame (of the kind given) and waits `seconds` for the acknowledgement of its command code.
MotorResult<event::Ack> send_command_acked(const Motor& motor, std::span<const uint8_t> frame, FrameKind kind,
                                           uint64_t seconds);
// Sends the frame, then pauses 500 ms.
MotorResult<void> send_command_then_pause(const Motor& motor, std::span<const uint8_t> frame);
// How long the motor takes to write its registers to flash after the save frame.
inline constexpr std::chrono::milliseconds kSavePause{3000};
// Save-to-flash frame, then kSavePause.
MotorResult<void> save_all_registers(const Motor& motor);
// Reboot frame, then kRebootPause.
inline constexpr std::chrono::milliseconds kRebootPause{1500};
MotorResult<void> send_reboot(const Motor& motor);

// Colour of a device name ending in "#RGB" (each digit d gives d × 17).
std::optional<std::array<uint8_t, 3>> parse_name_color(std::string_view name);

}  // namespace varnel
