#pragma once
// Task-set steps and the motor frames they become. A motor stores a task set as ordinary command
// frames whose id is the number of the step they belong to; this module numbers steps, turns them
// into commands and frames, and groups commands read back from a motor into steps again.
// Pure: no I/O, no JSON, no text formats (those belong to the application).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include "varnel-motor/cmd.hpp"
#include "varnel-motor/frame_order.hpp"

namespace varnel {

// The motor's LED: state 0 off, 1 on, 2 blinking, 3 dim (4 and above go out as 1); colour 0-255.
struct Led {
  uint8_t state, r, g, b;
  bool operator==(const Led&) const = default;
};

// How a stop step stops the motor; the index is what the CSV file stores.
enum class StopKind : uint8_t { Stop = 0, Free = 1, Hold = 2, Disable = 3 };

namespace step {
struct Memo { std::string text; bool operator==(const Memo&) const = default; };
struct Speed { float rpm; bool operator==(const Speed&) const = default; };
struct Run { bool forward; std::optional<Led> led; bool operator==(const Run&) const = default; };
struct Move {
  bool relative;
  float deg;
  bool wait;
  std::optional<Led> led;
  bool operator==(const Move&) const = default;
};
struct Stop { StopKind kind; std::optional<Led> led; bool operator==(const Stop&) const = default; };
struct SetLed { Led led; bool operator==(const SetLed&) const = default; };
struct Acc { float value; bool operator==(const Acc&) const = default; };
struct Dec { float value; bool operator==(const Dec&) const = default; };
struct MaxTorque { float nm; bool operator==(const MaxTorque&) const = default; };
struct PresetPosition { float deg; bool operator==(const PresetPosition&) const = default; };
struct Wait { uint32_t ms; bool operator==(const Wait&) const = default; };
struct WaitInput {
  uint8_t pin, edge;
  uint32_t timeout_ms;
  uint8_t sub_pin, sub_edge;
  bool operator==(const WaitInput&) const = default;
};
struct Output {
  uint8_t pin0, state0, pin1, state1;
  uint32_t pulse_ms;
  bool operator==(const Output&) const = default;
};
struct RadioTx { uint32_t event, timeout_ms; bool with_resp; bool operator==(const RadioTx&) const = default; };
struct RadioRx { uint32_t event, timeout_ms; bool operator==(const RadioRx&) const = default; };
struct PlayMotion {
  uint16_t index;
  uint32_t repeat;
  uint8_t option;
  bool operator==(const PlayMotion&) const = default;
};
struct Raw { Bytes bytes; bool operator==(const Raw&) const = default; };  // one complete frame, kept as is
}  // namespace step

// The 17 kinds of step, in their fixed order (the order of the JSON tags and of the reader's messages).
using Step = std::variant<step::Memo, step::Speed, step::Run, step::Move, step::Stop, step::SetLed, step::Acc,
                          step::Dec, step::MaxTorque, step::PresetPosition, step::Wait, step::WaitInput,
                          step::Output, step::RadioTx, step::RadioRx, step::PlayMotion, step::Raw>;

// Numbers steps the way the motor stores them: 1, 2, 3 ... in list order; memos get no number and do
// not advance the count; raw steps take a number. Saturates at 65535 (no wrap to 0, which would make
// acknowledgements of later steps look like those of plain commands).
class StepNumbering {
 public:
  std::optional<uint16_t> next(const Step& s);

 private:
  uint32_t last_ = 0;
};

// One command read back from a motor's slot, with the id (step number) stored beside it.
struct TaskRecord {
  uint16_t id;
  MotorCommand command;
};

// One frame of a task set to send, what it is when the motor carries it out (a test run sends the
// frames as commands), and the position of its step in the list (memos counted).
struct FrameRecord {
  Bytes frame;
  FrameKind kind;
  size_t step_index;
};
// What a command's frame is to the link: the moves, the turning and the playing of a motion set the
// motor moving; a raw frame by its command code (starts_motion).
FrameKind frame_kind(const MotorCommand& command);

// Why the bytes of a raw step are not one whole frame as the motor reads it. A raw step goes out as it
// is held, so anything else runs into the frames after it and the motor cuts the stream in the wrong
// places, losing steps or the end of a recording. The CRC alone cannot tell: the CRC of a frame
// followed by its own CRC is zero, so any run of whole frames ends in a CRC that fits.
struct RawFrameFault {
  enum class Kind : uint8_t {
    NoCrc,     // shorter than code, id and CRC, or the last two bytes are not the CRC of those before
    RunsOn,    // the motor ends the frame after `frame_bytes` bytes and reads the rest as another
    CutShort,  // the motor reads `frame_bytes` bytes for this command, the missing ones from the next frame
    TooLong,   // longer than any frame the motor reads (`frame_bytes`)
  };
  Kind kind;
  size_t frame_bytes = 0;
  bool operator==(const RawFrameFault&) const = default;
};
inline constexpr size_t kShortestFrame = 5;
// None when the bytes are one whole frame: at least five bytes, the last two the CRC-16/KERMIT of all
// bytes before them (low byte first); for a command whose frame has a fixed length (cmd.hpp) exactly
// that long; for any other code no earlier end where a CRC fits (the motor ends such a frame there),
// and no longer than the longest frame the motor reads.
std::optional<RawFrameFault> raw_frame_fault(std::span<const uint8_t> bytes);
inline bool is_whole_frame(std::span<const uint8_t> bytes) { return !raw_frame_fault(bytes); }

// The commands of one step, in sending order; none for a memo.
std::vector<MotorCommand> step_to_commands(const Step& s);
// Every frame of a task set, numbered and encoded; the steps' frames follow each other in list order.
std::vector<FrameRecord> build_taskset_records(const std::vector<Step>& steps);
// Groups commands read back from a motor into steps again. Never fails: what it cannot pair becomes a
// raw step that is written back unchanged.
std::vector<Step> commands_to_steps(const std::vector<TaskRecord>& records);

// The name of a task set as the motor stores it beside the slot: the UTF-8 bytes cut to the longest
// prefix of at most 15 bytes that ends between two characters (a character that would cross the 15th
// byte is left out whole), padded with zero bytes.
inline constexpr size_t kTasksetNameBytes = 15;
std::array<uint8_t, kTasksetNameBytes> taskset_name_bytes(std::string_view name);

// One frame as the motor stored it and sends it back: code, id (the step number), arguments. Bytes
// beyond the fields of its code are ignored (a trailing CRC among them); an unknown code or data too
// short for its code is kept whole as a raw frame. None for data shorter than code and id.
std::optional<TaskRecord> decode_stored_record(std::span<const uint8_t> data);

}  // namespace varnel
