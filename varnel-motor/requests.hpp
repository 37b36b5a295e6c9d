#pragma once
// Blocking requests over a motor handle: register reads, acknowledged commands and the fixed
// save, reboot and send-then-pause sequences. Never call these on the I/O thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "varnel-motor/motor.hpp"

namespace varnel {

inline constexpr std::chrono::milliseconds kRegisterWait{500};

MotorResult<RegisterValue> send_and_wait_register(const Motor& motor, uint8_t reg, std::span<const uint8_t> frame);
MotorResult<RegisterValue> read_register(const Motor& motor, uint8_t reg);
MotorResult<uint32_t> read_register_value(const Motor& motor, uint8_t reg);
// The 4-byte word of a floating-point register, as its f32.
MotorResult<float> read_register_f32(const Motor& motor, uint8_t reg);
MotorResult<reg::Status> read_register_0x9a(const Motor& motor);
MotorResult<reg::Interface> read_interface_register(const Motor& motor);
MotorResult<uint8_t> read_register_byte(const Motor& motor, uint8_t reg);
MotorResult<uint32_t> read_wait_timeout_register(const Motor& motor);
MotorResult<reg::ArrivalSettings> read_arrival_register(const Motor& motor);
MotorResult<std::string> read_device_name(const Motor& motor);
MotorResult<reg::DeviceInfo> read_device_info(const Motor& motor);

// Sends the frame and waits `seconds` for the acknowledgement of its command code.
MotorResult<event::Ack> send_command_acked(const Motor& motor, std::span<const uint8_t> frame, uint64_t seconds);
// Sends the frame, then pauses 500 ms.
MotorResult<void> send_command_then_pause(const Motor& motor, std::span<const uint8_t> frame);
// Save-to-flash frame, then 3 s.
MotorResult<void> save_all_registers(const Motor& motor);
// Reboot frame, then 1.5 s.
MotorResult<void> send_reboot(const Motor& motor);

// Colour of a device name ending in "#RGB" (each digit d gives d × 17).
std::optional<std::array<uint8_t, 3>> parse_name_color(std::string_view name);

}  // namespace varnel
