#pragma once
// Command frames: code, id (big-endian), big-endian arguments, CRC-16/KERMIT trailer (low byte first),
// and the one table of the wire's codes: the command codes and the types of the motor's own frames.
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

// Every command code the link sends or reads, named once: the encoder and the decoder of stored
// records below, the requests, the task-set storage, the back end and the simulated motor use these
// names, never the numbers. Registers are numbered in registers.hpp; a frame that writes a register
// takes the register's number as its code.
namespace code {
// The commands of a task set's steps (`MotorCommand`), also sent as direct actions.
inline constexpr uint8_t kSetAcc = 0x07;                // f32 rad/s²
inline constexpr uint8_t kSetDec = 0x08;                // f32 rad/s²
inline constexpr uint8_t kSetMaxTorque = 0x0E;          // f32 N·m
inline constexpr uint8_t kSetSpeed = 0x58;              // f32 rad/s
inline constexpr uint8_t kPresetPosition = 0x5A;        // f32 rad
inline constexpr uint8_t kRunForward = 0x60;
inline constexpr uint8_t kRunReverse = 0x61;
inline constexpr uint8_t kMoveToPos = 0x66;             // f32 rad, absolute
inline constexpr uint8_t kMoveByDist = 0x68;            // f32 rad, relative
inline constexpr uint8_t kDisableAction = 0x6A;         // the disable of a step
inline constexpr uint8_t kEnableAction = 0x6B;          // the enable a motion step begins with
inline constexpr uint8_t kFree = 0x6C;
inline constexpr uint8_t kStop = 0x6D;
inline constexpr uint8_t kMoveToPosWait = 0x76;         // as kMoveToPos; the motor waits for arrival
inline constexpr uint8_t kMoveByDistWait = 0x78;        // as kMoveByDist; the motor waits for arrival
inline constexpr uint8_t kStartPlaybackMotion = 0x85;   // u16 index, u32 repeat, u8 option
inline constexpr uint8_t kWaitQueue = 0x92;             // u32 ms
inline constexpr uint8_t kWaitQueueUntilInput = 0x96;   // pin, edge, u32 timeout, 6 bytes
inline constexpr uint8_t kRadioReceive = 0x98;          // u32 event, u32 timeout
inline constexpr uint8_t kRadioSend = 0x99;             // u32 event, u32 value, u32 timeout, u8 response
inline constexpr uint8_t kDigitalOutput = 0xC5;         // 8 bytes of outputs, u32 pulse
inline constexpr uint8_t kLed = 0xE0;                   // state, red, green, blue
// Direct actions and the connection's own frames.
inline constexpr uint8_t kInterface = 0x2E;             // the interface byte (register 0x2E)
inline constexpr uint8_t kOwnColor = 0x3A;              // the motor's own LED colour: red, green, blue
inline constexpr uint8_t kRegisterRead = 0x40;          // the register's number
inline constexpr uint8_t kSaveAll = 0x41;               // every register to flash
inline constexpr uint8_t kModelQuery = 0x49;            // answered by a text line, not by a frame
inline constexpr uint8_t kResetSettings = 0x4F;         // every setting back to its initial value
inline constexpr uint8_t kDisable = 0x50;
inline constexpr uint8_t kEnable = 0x51;
inline constexpr uint8_t kRun = 0x62;                   // turn at a speed: f32 rad/s
inline constexpr uint8_t kMeasureStart = 0xE6;
inline constexpr uint8_t kMeasureStop = 0xE7;
inline constexpr uint8_t kReboot = 0xF0;
inline constexpr uint8_t kFactoryState = 0xFB;          // a guard sequence stands where the CRC would
inline constexpr uint8_t kMotorModel = 0xFC;            // the motor part's model code, a guard value, CRC
// The task-set storage (taskset_storage.hpp). The slot directory's two requests are answered as
// register replies of the same numbers.
inline constexpr uint8_t kPlay = 0x81;                  // u16 slot, u32 repeat
inline constexpr uint8_t kPlayCompanion = 0x82;         // its acknowledgements report a play too
inline constexpr uint8_t kReadBackCompanion = 0x86;     // its failed acknowledgements end a read-back
// Two codes the motor acknowledges with a step's id without their being a step.
inline constexpr uint8_t kNotAStepA = 0x90;
inline constexpr uint8_t kNotAStepB = 0x91;
inline constexpr uint8_t kRecordStart = 0xA0;           // u16 slot
inline constexpr uint8_t kReadBack = 0xA1;              // u16 slot
inline constexpr uint8_t kRecordEnd = 0xA2;
inline constexpr uint8_t kErase = 0xA3;                 // u16 slot
inline constexpr uint8_t kTasksetName = 0xA5;           // 15 name bytes
inline constexpr uint8_t kSlotInfo = 0xA6;              // u16 slot
inline constexpr uint8_t kUsedSlots = 0xA7;
// Not a frame of ours: the command code of the motor's own reports (a fault it met by itself, a
// restart), which acknowledge nothing that was sent.
inline constexpr uint8_t kNotice = 0xFF;
}  // namespace code

// The types of the frames the motor sends (byte 1 of a `Frame`, response.hpp), named once.
namespace frame_type {
inline constexpr uint8_t kRegister = 0x40;          // a register's reply
inline constexpr uint8_t kMeasurement = 0xB4;       // position, velocity, torque
inline constexpr uint8_t kImu = 0xB5;               // seven inertial values
inline constexpr uint8_t kTaskList = 0xB7;
inline constexpr uint8_t kStorageData = 0xB8;       // part of a slot's stored records, read back
inline constexpr uint8_t kMeasurementLong = 0xBA;   // the 16-byte measurement notification over Bluetooth LE
inline constexpr uint8_t kAck = 0xBE;               // an acknowledgement, or an arrival (status 100)
}  // namespace frame_type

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

// Writes one command frame: code, id (big-endian), arguments (big-endian, in the order written),
// then the CRC. Every encoder of the link is built on it; the back end asks the encoders for its
// frames and never writes one itself.
class FrameWriter {
 public:
  explicit FrameWriter(uint8_t code, uint16_t id = 0, size_t argument_bytes = 0);
  FrameWriter& u8(uint8_t v);
  FrameWriter& u16(uint16_t v);
  FrameWriter& u32(uint32_t v);
  FrameWriter& f32(float v);  // the bit pattern, as a u32
  FrameWriter& block(std::span<const uint8_t> bytes);
  // Appends the CRC and hands the frame over; the writer is empty afterwards.
  Bytes finish();

 private:
  Bytes out_;
};

Bytes encode_command(const MotorCommand& command, uint16_t id = 0);
// The whole length of a frame of this code when it is the code of a `MotorCommand` other than a raw
// frame: the motor reads that many bytes as the frame, whatever follows. None for any other code.
std::optional<size_t> command_frame_length(uint8_t code);
// The longest frame the motor reads: the name frame of a task set (code, id, 15 name bytes, CRC).
inline constexpr size_t kLongestFrame = 20;
// Whether the frame's command sets the motor moving: turning, a move, playing a task set. For frames a
// sender holds as bytes only (a raw step the user typed); the link itself never looks (frame_order.hpp).
bool starts_motion(std::span<const uint8_t> frame);
// Whether a command of this code is a storage request that the motor answers as the reply of the
// register of its own number (or refuses with an acknowledgement of its code).
bool is_register_request(uint8_t code);
// The LED frame E0: state (0 off, 1 on, 2 blinking, 3 dim; written as given), colour, id.
Bytes encode_led_frame(uint8_t state, uint8_t r, uint8_t g, uint8_t b, uint16_t id = 0);
// The interface frame 2E: writes the motor's interface byte (its register 0x2E).
Bytes encode_interface_frame(uint8_t flags);
// The own-colour frame 3A: the colour the motor keeps as its own, red, green, blue.
Bytes encode_own_color_frame(uint8_t r, uint8_t g, uint8_t b);

// A frame whose one argument is an f32 (big-endian bit pattern), such as the speed or move frames.
Bytes encode_f32_frame(uint8_t code, float value, uint16_t id = 0);
// A frame of only code and id (id 0), such as the save, reboot or measurement-start frames.
Bytes encode_bare(uint8_t code, uint16_t id = 0);
// A register write: the register's number as the code, id 0, the value bytes as given (multi-byte
// numbers already big-endian), CRC. The motor acknowledges the writes of some registers (those of
// the automatic start) and not of others.
Bytes encode_register_write(uint8_t reg, std::span<const uint8_t> value);
// Register read: 40 00 00 reg CRC.
Bytes encode_register_read(uint8_t reg);

// The two frames whose firmware checks guard bytes that this source does not hold (the build
// supplies them). The factory-state frame FB 00 00 carries its guard where a CRC would stand.
inline constexpr size_t kFactoryGuardBytes = 11;
Bytes encode_factory_state_frame(std::span<const uint8_t, kFactoryGuardBytes> guard);
// The motor-part model frame FC 00 00, the model code zero-filled to its field, the guard, CRC. None
// for a code the field cannot carry: longer than kModelCodeBytes, or with a byte of 0x80 or above.
inline constexpr size_t kModelCodeBytes = 10;
inline constexpr size_t kModelGuardBytes = 4;
std::optional<Bytes> encode_motor_model_frame(std::string_view model_code,
                                              std::span<const uint8_t, kModelGuardBytes> guard);

}  // namespace varnel
