// Task-set steps as motor frames: numbering, the frames of each step, and the grouping of commands
// read back from a motor into steps again.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "sim/motor_brain.hpp"
#include "varnel-motor/taskset.hpp"
#include "varnel-motor/units.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_taskset_test {

using namespace varnel;
using varnel::sim::hex_bytes;
using varnel::sim::hex_string;

// Builds the records for the whole step list and keeps only the frames whose step_index matches,
// as hex text, so a step's frame numbers come from the steps before it; step_index is the step's
// position in the list, not the number its frames carry.
std::vector<std::string> frames_of_step(const std::vector<Step>& steps, size_t index) {
  std::vector<std::string> out;
  for (const auto& r : build_taskset_records(steps))
    if (r.step_index == index) out.push_back(hex_string(r.frame));
  return out;
}

// n identical one-unit waits, enough of them to drive the step numbering past what two bytes can
// hold.
std::vector<Step> waits(size_t n) { return std::vector<Step>(n, step::Wait{1}); }

// A frame given without its CRC, as text with the CRC appended.
std::string with_crc(Bytes frame) {
  // The frame is taken by value, so the CRC goes onto the copy and the caller's bytes stay as
  // given.
  append_crc(frame);
  return hex_string(frame);
}

struct StepFramesCase {
  const char* what;
  std::vector<Step> steps;
  // A position in `steps`, not a step number: memos before it take no number.
  size_t index;  // the step whose frames are compared
  // The frames expected, in the order they go out; empty when the step sends nothing.
  std::vector<std::string> frames;
};

TEST(StepFrames, EachStepBecomesItsNumberedFrames) {
  const Led red{1, 255, 0, 0};
  // The two bytes after the code carry the step number, high byte first: step 3 gives 00 03, and
  // the 65537th wait gives FF FF because numbering stops there. Moves, runs, play-motion and hold
  // stops go out after a 6B frame of the same number, and an LED follows its step as a separate E0
  // frame. In the 90-degree move, 3F C9 0F DB are the bits deg_to_rad(90) gives, as the units test
  // pins.
  const StepFramesCase cases[] = {
      {"speed 100 rpm", {step::Speed{100}}, 0, {"58 00 01 41 27 8D 36 54 4A"}},
      {"speed 10 rpm", {step::Speed{10}}, 0, {"58 00 01 3F 86 0A 92 B2 C9"}},
      {"move to 12.34567 deg without wait",
       {step::Move{false, 12.34567f, false, std::nullopt}},
       0,
       {"6B 00 01 62 3D", "66 00 01 3E 5C A4 D8 A6 A1"}},
      {"move to 90 deg with wait as step 3",
       {step::Speed{1}, step::Speed{1}, step::Move{false, 90, true, std::nullopt}},
       2,
       {"6B 00 03 70 1E", "76 00 03 3F C9 0F DB 54 D7"}},
      {"stop hold as step 4",
       {step::Wait{1}, step::Wait{1}, step::Wait{1}, step::Stop{StopKind::Hold, std::nullopt}},
       3,
       {"6B 00 04 CF 6A", "68 00 04 00 00 00 00 79 57"}},
      {"LED state 1 colour 0 200 255 as step 2",
       {step::Wait{1}, step::SetLed{{1, 0, 200, 255}}},
       1,
       {"E0 00 02 01 00 C8 FF B9 23"}},
      {"LED state 7 goes out as 1", {step::SetLed{{7, 1, 2, 3}}}, 0, {"E0 00 01 01 01 02 03 90 6E"}},
      {"play motion option 9 goes out as 0",
       {step::PlayMotion{2, 3, 9}},
       0,
       {"6B 00 01 62 3D", with_crc({0x85, 0, 1, 0, 2, 0, 0, 0, 3, 0})}},
      {"run forward with LED",
       {step::Run{true, red}},
       0,
       {"6B 00 01 62 3D", with_crc({0x60, 0, 1}), with_crc({0xE0, 0, 1, 1, 255, 0, 0})}},
      {"stop kinds free, disable and stop",
       {step::Stop{StopKind::Free, std::nullopt}, step::Stop{StopKind::Disable, std::nullopt},
        step::Stop{StopKind::Stop, red}},
       2,
       {with_crc({0x6B, 0, 3}), with_crc({0x6D, 0, 3}), with_crc({0xE0, 0, 3, 1, 255, 0, 0})}},
      {"free", {step::Stop{StopKind::Free, std::nullopt}}, 0, {with_crc({0x6C, 0, 1})}},
      {"disable", {step::Stop{StopKind::Disable, std::nullopt}}, 0, {with_crc({0x6A, 0, 1})}},
      {"wait input pads FF 00 FF 00",
       {step::WaitInput{0, 1, 500, 255, 0}},
       0,
       {with_crc({0x96, 0, 1, 0, 1, 0, 0, 1, 0xF4, 0xFF, 0, 0xFF, 0, 0xFF, 0})}},
      {"output pads FF 00 FF 00 before the pulse",
       {step::Output{0, 4, 255, 0, 300}},
       0,
       {with_crc({0xC5, 0, 1, 0, 4, 255, 0, 0xFF, 0, 0xFF, 0, 0, 0, 1, 0x2C})}},
      {"radio send carries the constant 100",
       {step::RadioTx{7, 1000, true}},
       0,
       {with_crc({0x99, 0, 1, 0, 0, 0, 7, 0, 0, 0, 100, 0, 0, 3, 0xE8, 1})}},
      {"radio receive", {step::RadioRx{7, 20}}, 0, {with_crc({0x98, 0, 1, 0, 0, 0, 7, 0, 0, 0, 20})}},
      {"memo sends nothing", {step::Memo{"x"}}, 0, {}},
      {"raw frame keeps its own id", {step::Wait{1}, step::Raw{{0x60, 0x00, 0x07, 0xF2, 0x71}}}, 1, {"60 00 07 F2 71"}},
      {"the last of 65537 waits is numbered 65535", waits(65537), 65536, {"92 FF FF 00 00 00 01 96 1D"}},
  };
  // The label names the failing case, since every case runs through the same assertion.
  for (const auto& c : cases) EXPECT_EQ(frames_of_step(c.steps, c.index), c.frames) << c.what;
}

TEST(StepFrames, NumberingSkipsMemosCountsRawStepsAndSaturates) {
  std::vector<Step> steps{step::Memo{"a"}, step::Speed{1}, step::Memo{"b"}, step::Raw{{1, 2}},
                          step::Run{true, std::nullopt}};
  // next() gives a memo no number, and every other step, raw ones included, the next number from
  // 1.
  StepNumbering n;
  std::vector<std::optional<uint16_t>> numbers;
  for (const auto& s : steps) numbers.push_back(n.next(s));
  EXPECT_EQ(numbers, (std::vector<std::optional<uint16_t>>{std::nullopt, 1, std::nullopt, 2, 3}));

  // Memo steps send nothing; the frames of the run step carry number 3.
  auto records = build_taskset_records(steps);
  // Four records: one speed frame, the raw bytes, and the run's enable and run frames; the run has
  // no LED, so no E0 frame.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].step_index, 1u);
  // The raw step's bytes go out as they are held, with no CRC added.
  EXPECT_EQ(records[1].frame, (Bytes{1, 2}));
  // The first eight characters are the code and the two number bytes: the run's enable frame
  // carries 3, the number of the third non-memo step.
  EXPECT_EQ(hex_string(records[2].frame).substr(0, 8), "6B 00 03");
  EXPECT_TRUE(build_taskset_records({}).empty());
  // A list of memos alone numbers nothing and sends nothing.
  EXPECT_TRUE(build_taskset_records({step::Memo{"only"}}).empty());

  StepNumbering many;
  uint16_t last = 0;
  // Dereferencing is fine because a wait always gets a number; after 65535 the count holds there
  // rather than wrapping to 0.
  for (int i = 0; i < 70000; ++i) last = *many.next(step::Wait{1});
  EXPECT_EQ(last, 65535);
}

// Pairs a step id with a command, as the motor stores them.
TaskRecord rec(uint16_t id, MotorCommand c) { return TaskRecord{id, std::move(c)}; }

// The records as read back from a motor, and the steps they must group into.
struct GroupingCase {
  const char* what;
  std::vector<TaskRecord> records;
  std::vector<Step> steps;
};

// The cases show the grouping rules. An enable followed by a motion of the same id becomes one
// step, and an LED joins it only when its id matches the enable's. A motion without a preceding
// enable, or an enable with nothing to join, comes back as a raw frame encoded with its id. A move
// by zero, of either sign, reads as a hold unless it waits. Values come back rounded to four
// decimals: acceleration 0.12345 reads as 0.1235, and a preset of 0.00005 degrees reads as 0.
TEST(CommandsToSteps, GroupsRecordsIntoSteps) {
  using namespace command;
  // Kept as the float product, so reading it back in degrees rounds to exactly 90.
  const float rad90 = deg_to_rad(90);
  const Led led{2, 1, 2, 3};
  const GroupingCase cases[] = {
      {"empty", {}, {}},
      {"enable then speed: a raw enable, then a speed",
       {rec(1, EnableActionTask{}), rec(2, SetSpeed{rpm_to_rad_per_sec(10)})},
       {step::Raw{encode_command(EnableActionTask{}, 1)}, step::Speed{10}}},
      {"enable at the end", {rec(4, EnableActionTask{})}, {step::Raw{encode_command(EnableActionTask{}, 4)}}},
      {"move by 0.0 is a hold", {rec(1, EnableActionTask{}), rec(1, MoveByDist{0.0f})}, {step::Stop{StopKind::Hold, {}}}},
      {"move by -0.0 is a hold", {rec(1, EnableActionTask{}), rec(1, MoveByDist{-0.0f})}, {step::Stop{StopKind::Hold, {}}}},
      {"move by 0.0 with wait is a move",
       {rec(1, EnableActionTask{}), rec(1, MoveByDistWait{0.0f})},
       {step::Move{true, 0.0f, true, {}}}},
      {"lone run forward with id 7", {rec(7, RunForward{})}, {step::Raw{{96, 0, 7, 242, 113}}}},
      {"run reverse with an LED of the same id",
       {rec(3, EnableActionTask{}), rec(3, RunReverse{}), rec(3, SetLed{2, 1, 2, 3})},
       {step::Run{false, led}}},
      {"an LED of another id is a step of its own",
       {rec(3, EnableActionTask{}), rec(3, RunForward{}), rec(4, SetLed{2, 1, 2, 3})},
       {step::Run{true, {}}, step::SetLed{led}}},
      {"the middle record's id is not compared",
       {rec(3, EnableActionTask{}), rec(9, StopMotor{}), rec(3, SetLed{2, 1, 2, 3})},
       {step::Stop{StopKind::Stop, led}}},
      {"the four moves",
       {rec(1, EnableActionTask{}), rec(1, MoveToPos{rad90}), rec(2, EnableActionTask{}), rec(2, MoveToPosWait{rad90}),
        rec(3, EnableActionTask{}), rec(3, MoveByDist{rad90}), rec(4, EnableActionTask{}), rec(4, MoveByDistWait{rad90})},
       {step::Move{false, 90, false, {}}, step::Move{false, 90, true, {}}, step::Move{true, 90, false, {}},
        step::Move{true, 90, true, {}}}},
      {"play motion with an LED gives two steps",
       {rec(5, EnableActionTask{}), rec(5, StartPlaybackMotion{1, 2, 9}), rec(5, SetLed{2, 1, 2, 3})},
       {step::PlayMotion{1, 2, 9}, step::SetLed{led}}},
      {"disable and free take an LED",
       {rec(1, DisableActionTask{}), rec(1, SetLed{2, 1, 2, 3}), rec(2, FreeMotor{})},
       {step::Stop{StopKind::Disable, led}, step::Stop{StopKind::Free, {}}}},
      {"one record each",
       {rec(1, SetLed{7, 1, 2, 3}), rec(2, SetAcc{0.12345f}), rec(3, SetDec{2}), rec(4, SetMaxTorque{0.3f}),
        rec(5, PresetPosition{deg_to_rad(0.00005f)}), rec(6, WaitQueue{500}),
        rec(7, WaitQueueUntilInput{0, 1, 50, {255, 0, 0xFF, 0, 0xFF, 0}}),
        rec(8, DigitalOutput{{0, 1, 1, 2, 0xFF, 0, 0xFF, 0}, 500}), rec(9, RadioSend{7, 100, 10, 0}),
        rec(10, RadioReceive{8, 20})},
       {step::SetLed{{7, 1, 2, 3}}, step::Acc{0.1235f}, step::Dec{2}, step::MaxTorque{0.3f}, step::PresetPosition{0},
        step::Wait{500}, step::WaitInput{0, 1, 50, 255, 0}, step::Output{0, 1, 1, 2, 500}, step::RadioTx{7, 10, false},
        step::RadioRx{8, 20}}},
      {"a motion without its enable and a raw frame stay raw",
       {rec(2, StopMotor{}), rec(3, RawFrame{{1, 2, 3}})},
       {step::Raw{encode_command(StopMotor{}, 2)}, step::Raw{{1, 2, 3}}}},
  };
  // Each case compares whole step lists, so a stray or missing step fails as well.
  for (const auto& c : cases) EXPECT_EQ(commands_to_steps(c.records), c.steps) << c.what;
}

// Every step kind goes out as commands and comes back through the grouping unchanged.
TEST(CommandsToSteps, StepsSurviveAWriteAndAReadBack) {
  const std::vector<Step> steps{
      step::Speed{12.5f},
      step::Run{true, Led{1, 255, 0, 0}},
      step::Move{true, -30, true, std::nullopt},
      step::Stop{StopKind::Hold, Led{0, 0, 0, 0}},
      step::Stop{StopKind::Disable, std::nullopt},
      step::SetLed{{3, 4, 5, 6}},
      step::Acc{1.5f},
      step::Dec{2.25f},
      step::MaxTorque{0.3f},
      step::PresetPosition{10},
      step::Wait{1000},
      step::WaitInput{1, 2, 3, 255, 0},
      step::Output{0, 4, 255, 0, 300},
      step::RadioTx{1, 2, true},
      step::RadioRx{3, 4},
      step::PlayMotion{1, 2, 3},
      step::Raw{{0x92, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
  };
  // What the motor stores: each frame decoded back into its command with the id it was sent with.
  std::vector<TaskRecord> stored;
  // Step i is stored under id i + 1; this list has no memos, so that matches the numbering the
  // motor would see.
  for (size_t i = 0; i < steps.size(); ++i) {
    auto commands = step_to_commands(steps[i]);
    // The id matters on read-back: an LED joins its motion step only when the ids agree.
    for (auto& c : commands) stored.push_back({static_cast<uint16_t>(i + 1), c});
  }
  // The equality holds only because every value here survives the four-decimal rounding of the
  // read-back, such as 12.5 rpm and -30 degrees.
  EXPECT_EQ(commands_to_steps(stored), steps);
}

// A frame and then these bytes, the CRC made to fit the whole again.
Bytes frame_then(Bytes frame, std::initializer_list<uint8_t> more) {
  // The new CRC covers the old one too; with no extra bytes it is the CRC of a frame plus its own
  // CRC, which is zero.
  frame.insert(frame.end(), more);
  append_crc(frame);
  return frame;
}

// `n` bytes of a code no command of ours has, whose CRC fits only at the end.
Bytes blob(uint8_t code, size_t n) {
  // Starts with the code byte, then fills to n - 2 bytes; for n = 5 the bytes are code, 7, 14, and
  // the CRC makes five.
  Bytes b{code};
  // i * 7 wraps in the cast once it passes 255.
  for (size_t i = 1; i + 2 < n; ++i) b.push_back(static_cast<uint8_t>(i * 7));
  append_crc(b);
  return b;
}

// A raw step goes out as it is held: only bytes the motor reads as exactly one frame may. Its CRC
// alone cannot tell, since a frame followed by its own CRC has a CRC of zero: any run of whole frames
// ends in a CRC that fits.
TEST(StepFrames, ARawStepIsOneFrameAsTheMotorReadsIt) {
  using Kind = RawFrameFault::Kind;
  // A run frame with id 7, the same bytes a lone run record of id 7 reads back as.
  const Bytes run = hex_bytes("60 00 07 F2 71");
  const Bytes enable = hex_bytes("51 00 00 3F D9");  // a frame of a code no step command has
  const Bytes speed = encode_command(command::SetSpeed{1.0f}, 3);
  const Bytes radio = encode_command(command::RadioSend{1, 100, 5000, 1}, 4);
  // Code A5 and two zero bytes, padded with 'a' to 18 bytes; with the CRC the frame is 20 bytes
  // long.
  Bytes name{0xA5, 0x00, 0x00};
  name.resize(18, 'a');
  append_crc(name);
  // Each doubled frame is two whole frames back to back, so its final CRC still fits.
  Bytes two_runs = run, two_enables = enable;
  two_runs.insert(two_runs.end(), run.begin(), run.end());
  two_enables.insert(two_enables.end(), enable.begin(), enable.end());
  struct Case {
    const char* what;
    Bytes bytes;
    // Empty when the bytes pass as one frame.
    std::optional<RawFrameFault> fault;
  };
  // RunsOn carries where the first frame ends: 5 for a run or the 51 frame, 9 for a speed.
  // CutShort carries the length the code demands: 9 for a speed, 18 for a radio send. A code with
  // no known length has nothing to end it early, so it fails only as TooLong past kLongestFrame,
  // and a blob of exactly that length passes.
  const Case cases[] = {
      {"enable, as the motor knows it", enable, std::nullopt},
      {"any id: the bytes are the frame", run, std::nullopt},
      {"a speed frame", speed, std::nullopt},
      {"a radio send, 18 bytes", radio, std::nullopt},
      {"a register read, a code of no step", hex_bytes("40 00 00 2E CB DE"), std::nullopt},
      {"the longest frame the motor reads", name, std::nullopt},
      {"no CRC: it runs into the next frame", hex_bytes("60 00 07"), RawFrameFault{Kind::NoCrc}},
      {"the CRC's bytes the wrong way round", hex_bytes("60 00 07 71 F2"), RawFrameFault{Kind::NoCrc}},
      {"a byte changed after the CRC was taken", hex_bytes("51 00 01 3F D9"), RawFrameFault{Kind::NoCrc}},
      {"nothing", {}, RawFrameFault{Kind::NoCrc}},
      {"the CRC of nothing", hex_bytes("00 00"), RawFrameFault{Kind::NoCrc}},
      {"four zero bytes", hex_bytes("00 00 00 00"), RawFrameFault{Kind::NoCrc}},
      {"two whole frames", two_runs, RawFrameFault{Kind::RunsOn, 5}},
      {"two whole frames of a code of no step", two_enables, RawFrameFault{Kind::RunsOn, 5}},
      {"a frame and the CRC of it", frame_then(run, {}), RawFrameFault{Kind::RunsOn, 5}},
      {"a speed frame with bytes after it", frame_then(speed, {0x01}), RawFrameFault{Kind::RunsOn, 9}},
      {"a frame of a code of no step with bytes after it", frame_then(enable, {0x01, 0x02}), RawFrameFault{Kind::RunsOn, 5}},
      {"300 bytes that start with the code of a run", blob(0x60, 300), RawFrameFault{Kind::RunsOn, 5}},
      {"300 bytes of a code of no step", blob(0x33, 300), RawFrameFault{Kind::TooLong, kLongestFrame}},
      {"one byte longer than the longest frame", blob(0x33, kLongestFrame + 1), RawFrameFault{Kind::TooLong, kLongestFrame}},
      {"a blob as long as the longest frame", blob(0x33, kLongestFrame), std::nullopt},
      // The motor reads a command of a fixed length whole: a shorter frame takes in the next one's head.
      {"a speed code with five bytes", frame_then(Bytes{0x58, 0x00}, {0x00}), RawFrameFault{Kind::CutShort, 9}},
      {"a radio send one byte short", frame_then(Bytes{0x99, 0, 4, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0x13, 0x88}, {}),
       RawFrameFault{Kind::CutShort, 18}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_frame_fault(c.bytes), c.fault) << c.what << ": " << hex_string(c.bytes);
    // is_whole_frame must be exactly the absence of a fault, for every case.
    EXPECT_EQ(is_whole_frame(c.bytes), !c.fault) << c.what;
  }
}

// command_frame_length looks up a frame's fixed length from its first byte alone.
TEST(StepFrames, EveryStepCommandHasTheLengthOfItsFrame) {
  const std::pair<MotorCommand, size_t> cases[] = {
      {command::EnableActionTask{}, 5}, {command::SetSpeed{}, 9}, {command::SetLed{}, 9},
      {command::WaitQueueUntilInput{}, 17}, {command::DigitalOutput{}, 17}, {command::RadioReceive{}, 13},
      {command::RadioSend{}, 18}, {command::StartPlaybackMotion{}, 12},
  };
  for (const auto& [c, length] : cases) {
    // Id 1 is arbitrary; only the code at frame[0] is looked up.
    const Bytes frame = encode_command(c, 1);
    EXPECT_EQ(command_frame_length(frame[0]), length) << hex_string(frame);
  }
  // Bytes of this code still pass as a raw step above, on their CRC alone, since no length is
  // known to cut them short.
  EXPECT_EQ(command_frame_length(0x51), std::nullopt) << "the manual enable is no step command";
  EXPECT_EQ(command_frame_length(0x00), std::nullopt);
}

}  // namespace varnel_motor_taskset_test
