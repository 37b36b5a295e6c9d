#pragma once
// Command frames: code, id (big-endian), big-endian arguments, CRC-16/KERMIT trailer (low byte first).
// The encoder is pure; sending belongs to the motor handle.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace varnel {

using Bytes = std::vector<uint8_t>;

// CRC-16/KERMIT (reflected 0x1021, init 0, no final XOR) over `data`, starting from `crc`.
uint16_t crc16_kermit(std::span<const uint8_t> data, uint16_t crc = 0);
inline uint16_t crc16_kermit(std::string_view text) {
  return crc16_kermit(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// Appends the CRC of everything already in `frame`, low byte first.
void append_crc(Bytes& frame);

namespace command {
struct EnableActionTask {};
struct DisableActionTask {};
struct SetSpeed { float speed; };            // rad/s
struct RunForward {};
struct RunReverse {};
struct MoveToPos { float position; };        // rad, absolute
struct MoveToPosWait { float position; };    // rad, absolute, motor waits for arrival
struct MoveByDist { float distance; };       // rad, relative
struct MoveByDistWait { float distance; };   // rad, relative, motor waits for arrival
struct StopMotor {};
struct FreeMotor {};
struct SetLed { uint8_t state, r, g, b; };
struct SetAcc { float value; };              // rad/s²
struct SetDec { float value; };              // rad/s²
struct SetMaxTorque { float value; };        // N·m
struct PresetPosition { float position; };   // rad
struct WaitQueue { uint32_t ms; };
struct WaitQueueUntilInput { uint8_t pin, edge; uint32_t timeout_ms; std::array<uint8_t, 6> sub; };
struct DigitalOutput { std::array<uint8_t, 8> outputs; uint32_t pulse_ms; };
struct RadioReceive { uint32_t event, timeout_ms; };
struct RadioSend { uint32_t event, value, timeout_ms; uint8_t with_response; };
struct StartPlaybackMotion { uint16_t index; uint32_t repeat; uint8_t option; };
struct RawFrame { Bytes bytes; };  // a complete frame, sent exactly as held
}  // namespace command

using MotorCommand = std::variant<
    command::EnableActionTask, command::DisableActionTask, command::SetSpeed, command::RunForward,
    command::RunReverse, command::MoveToPos, command::MoveToPosWait, command::MoveByDist,
    command::MoveByDistWait, command::StopMotor, command::FreeMotor, command::SetLed, command::SetAcc,
    command::SetDec, command::SetMaxTorque, command::PresetPosition, command::WaitQueue,
    command::WaitQueueUntilInput, command::DigitalOutput, command::RadioReceive, command::RadioSend,
    command::StartPlaybackMotion, command::RawFrame>;

Bytes encode_command(const MotorCommand& command, uint16_t id = 0);
// The whole length of a frame of this code when it is the code of a `MotorCommand` other than a raw
// frame: the motor reads that many bytes as the frame, whatever follows. None for any other code.
std::optional<size_t> command_frame_length(uint8_t code);
// The longest frame the motor reads: the name frame of a task set (code, id, 15 name bytes, CRC).
inline constexpr size_t kLongestFrame = 20;
// The LED frame E0: state (0 off, 1 on, 2 blinking, 3 dim; written as given), colour, id.
Bytes encode_led_frame(uint8_t state, uint8_t r, uint8_t g, uint8_t b, uint16_t id = 0);
// The interface frame 2E: writes the motor's interface byte (its register 0x2E).
Bytes encode_interface_frame(uint8_t flags);

// A frame whose one argument is an f32 (big-endian bit pattern), such as the speed or move frames.
Bytes encode_f32_frame(uint8_t code, float value, uint16_t id = 0);
// A frame of only code and id (id 0), such as the save, reboot or measurement-start frames.
Bytes encode_bare(uint8_t code, uint16_t id = 0);
// A register write: the register's number as the code, id 0, the value bytes as given (multi-byte
// numbers already big-endian), CRC. The motor does not acknowledge it.
Bytes encode_register_write(uint8_t reg, std::span<const uint8_t> value);
// Register read: 40 00 00 reg CRC.
Bytes encode_register_read(uint8_t reg);

// Codes of the fixed frames sent as bytes of their own.
namespace code {
inline constexpr uint8_t kRegisterRead = 0x40;
inline constexpr uint8_t kSaveAll = 0x41;
inline constexpr uint8_t kModelQuery = 0x49;
inline constexpr uint8_t kDisable = 0x50;
inline constexpr uint8_t kEnable = 0x51;
inline constexpr uint8_t kStop = 0x6D;
inline constexpr uint8_t kRun = 0x62;           // turn at a speed: one f32, rad/s
inline constexpr uint8_t kInterface = 0x2E;
inline constexpr uint8_t kOwnColor = 0x3A;      // the motor's own LED colour: red, green, blue
inline constexpr uint8_t kResetSettings = 0x4F; // every setting back to its initial value
inline constexpr uint8_t kLed = 0xE0;
inline constexpr uint8_t kMeasureStart = 0xE6;
inline constexpr uint8_t kMeasureStop = 0xE7;
inline constexpr uint8_t kReboot = 0xF0;
inline constexpr uint8_t kFactoryState = 0xFB;  // a fixed frame with a guard sequence instead of a CRC
inline constexpr uint8_t kMotorModel = 0xFC;    // the motor part's model code, a guard value, CRC
// Not a frame of ours: the command code of the motor's own reports (a fault it met by itself, a
// restart), which acknowledge nothing that was sent.
inline constexpr uint8_t kNotice = 0xFF;
}  // namespace code

}  // namespace varnel
