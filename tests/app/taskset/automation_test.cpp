// The automatic start and the digital inputs, through the dispatcher against simulated motors: the
// argument record, the start codes by firmware, the interface byte that ends up in flash, and the
// save and reboot that end every successful setting.
#include <gtest/gtest.h>

#include <cmath>

#include "app/core/command_error.hpp"
#include "app/taskset/automation.hpp"
#include "sim_bench.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace taskset_automation_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::Bytes;
using varnel::sim::PtyMotor;

// Gives the exact JSON text that a command error's answer value dumps to. The message and the
// optional numeric code are packed into the record that serialize_command_error builds.
std::string command_error(const char* message, std::optional<uint32_t> code = std::nullopt) {
  return serialize_command_error({message, code}).dump();
}

// Stores the string's bytes, with no terminator, as the simulated register's value.
void set_text(PtyMotor& sim, uint8_t reg, const std::string& text) {
  sim.brain().set_register(reg, Bytes(text.begin(), text.end()));
}

// Consecutive status reads (the wait for the rebooted motor) as one entry.
std::vector<std::string> squeeze_status_reads(std::vector<std::string> frames) {
  // The status read that the bench repeats while it waits for the motor.
  const std::string status_read = "40 00 00 9A 64 2D";
  std::vector<std::string> out;
  // Only a status read that repeats the entry just before it is dropped, so [S,S,S,X,S] becomes
  // [S,X,S]. Other repeated frames are all kept.
  for (auto& f : frames)
    if (!(f == status_read && !out.empty() && out.back() == f)) out.push_back(std::move(f));
  return out;
}

// One simulated motor, connected, with the connection's own frames thrown away so each test sees
// only its command's traffic. The motor's interface register starts at interface_byte, and
// register 0x47 holds a version text ending in the given firmware. pauses is a member declared
// before sim, so the sleeper is already replaced when the constructor body connects, and it is
// restored when the fixture is destroyed.
struct Connected : SimBench {
  FastPauses pauses;
  PtyMotor& sim;
  Connected(uint8_t interface_byte, const std::string& version) : sim(add_sim(interface_byte)) {
    set_text(sim, 0x47, "VarnelMotor,1:ZT-7U,2:HW1,3:" + version);
    EXPECT_TRUE(connect(sim).ok);
    // The returned frames are discarded; the call is made for its forgetting.
    take_frames(sim);
  }
};

// Three shapes are accepted: an object whose keys may come in any order and whose extra keys are
// ignored, a three-element array in start, index, repeat order, and a start given as a one-key map
// whose value is null.
TEST(AutomationRecord, ReadsTheObjectTheArrayAndTheOneKeyForm) {
  struct Case {
    const char* json;
    AutomationStart start;
    uint16_t index;
    uint32_t repeat;
  };
  const Case cases[] = {
      {R"({"start":"playButton","index":3,"repeat":2})", AutomationStart::PlayButton, 3, 2},
      {R"({"repeat":0,"start":"off","index":49,"other":true})", AutomationStart::Off, 49, 0},
      {R"(["powerOn",7,4294967295])", AutomationStart::PowerOn, 7, 4294967295u},
      {R"({"start":{"powerOn":null},"index":1,"repeat":1})", AutomationStart::PowerOn, 1, 1},
  };
  for (const auto& c : cases) {
    Automation a = read_automation(json::parse(c.json));
    EXPECT_EQ(a.start, c.start) << c.json;
    EXPECT_EQ(a.index, c.index) << c.json;
    EXPECT_EQ(a.repeat, c.repeat) << c.json;
  }
}

TEST(AutomationRecord, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Elements are read in order. ["late",1] fails on its first element before the short length is
  // noticed, while ["off",1,2,"x"] fails on length like ["off",1,2,3], so the fourth element's
  // type is never looked at. With both index and start bad, only the index is named, because the
  // first refusal ends the read.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct Automation"},
      {R"(["off",1])", "invalid length 2, expected struct Automation with 3 elements"},
      {R"(["off",1,2,3])", "invalid length 4, expected fewer elements in array"},
      {R"(["late",1])", "unknown variant `late`, expected one of `off`, `powerOn`, `playButton`"},
      {R"(["off",1,2,"x"])", "invalid length 4, expected fewer elements in array"},
      {R"({"index":1,"repeat":2})", "missing field `start`"},
      {R"({"index":-1,"start":"nope"})", "invalid value: integer `-1`, expected u16"},
      {R"({"index":1,"repeat":1.5,"start":"off"})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"index":65536,"repeat":0,"start":"off"})", "invalid value: integer `65536`, expected u16"},
      {R"({"index":1,"repeat":0,"start":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"index":1,"repeat":0,"start":{"off":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"index":1,"repeat":0,"start":{"off":null,"powerOn":null}})", "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    try {
      read_automation(json::parse(c.json));
      ADD_FAILURE() << c.json << " was read";
    } catch (const ArgError& e) {
      // what() carries only the inner text; the "invalid args `automation`" prefix is added by the
      // dispatcher, as the App call below shows.
      EXPECT_EQ(std::string(e.what()), c.message) << c.json;
    }
  }
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  // No motor is connected, yet the missing-field text comes back as a plain string. Arguments are
  // read before any connection check.
  Answer a = call(app, "automation_set", {{"automation", {{"index", 1}}}});
  EXPECT_EQ(a.value, "invalid args `automation` for command `automation_set`: missing field `start`");
}

TEST(AutomationRecord, StartCodesByFirmware) {
  struct Case {
    AutomationStart start;
    float firmware;
    bool slot;
    uint8_t code, flag;
  };
  const Case cases[] = {
      {AutomationStart::Off, 2.85f, false, 0, 0},
      {AutomationStart::PowerOn, 2.0f, true, 1, 0},
      {AutomationStart::PlayButton, 2.77f, true, 17, 0},
      {AutomationStart::PlayButton, 2.76f, true, 0, 1},
      {AutomationStart::PlayButton, std::nanf(""), true, 0, 1},
  };
  for (const auto& c : cases) {
    StartEncoding e = encode_start(c.start, c.firmware);
    EXPECT_EQ(e.sends_slot, c.slot) << c.firmware;
    EXPECT_EQ(e.start_code, c.code) << c.firmware;
    EXPECT_EQ(e.play_button_flag, c.flag) << c.firmware;
  }
}

// Checks come in this order: the index range first (50 is refused even with no motor), then the
// connection (49 passes the range and finds no motor). With a motor connected, a refused index
// leaves the port silent.
TEST(AutomationCommands, ChecksBeforeAnyMotorTraffic) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  const std::string range = command_error("保存先の番号は 0〜49 です");
  const std::string no_motor = command_error("モーターが接続されていません");
  EXPECT_EQ(call(app, "automation_set", {{"automation", {{"start", "off"}, {"index", 50}, {"repeat", 0}}}}).value.dump(), range);
  EXPECT_EQ(call(app, "automation_set", {{"automation", {{"start", "off"}, {"index", 49}, {"repeat", 0}}}}).value.dump(), no_motor);
  EXPECT_EQ(call(app, "automation_read").value.dump(), no_motor);
  EXPECT_EQ(call(app, "enable_digital_input").value.dump(), no_motor);

  Connected b(0x08, "2.82B");
  EXPECT_EQ(call(b.app, "automation_set", {{"automation", {{"start", "off"}, {"index", 50}, {"repeat", 0}}}}).value.dump(),
            range);
  EXPECT_TRUE(SimBench::take_frames(b.sim).empty());
}

TEST(AutomationCommands, SetOverUsbStoresTheOperatorsInterfaceSavesAndReboots) {
  Connected b(0x0B, "2.82B");  // the connection runs the motor with 0x08 and keeps the operator's 0x09
  Answer a = call(b.app, "automation_set", {{"automation", {{"start", "playButton"}, {"index", 3}, {"repeat", 2}}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // A successful setting answers null.
  EXPECT_EQ(a.value, nullptr);
  // Frames in order: the version read, the slot write, start code 17, flag 0, the interface read,
  // the interface write of the operator's 09, then the save and reboot sequence, with the reboot
  // wait's status reads squeezed to one, and a write of 08 back.
  EXPECT_EQ(squeeze_status_reads(SimBench::take_frames(b.sim)),
            (std::vector<std::string>{"40 00 00 47 0C 20", "A8 00 00 00 03 00 00 00 02 FA 72", "BC 00 00 11 A0 F7",
                                      "BD 00 00 00 13 EA", "40 00 00 2E CB DE", "2E 00 00 09 D0 BC", "41 00 00 AA 5C",
                                      "F0 00 00 34 8C", "40 00 00 9A 64 2D", "2E 00 00 08 59 AD", "E6 00 00 78 DF"}));
  // The slot is the index as two big-endian bytes followed by the repeat as four. Index 3 and
  // repeat 2 give {0,3,0,0,0,2}.
  EXPECT_EQ(b.sim.brain().flash_value(0xA8), (Bytes{0, 3, 0, 0, 0, 2}));
  // 17 because 2.82 is at least 2.77 (see StartCodesByFirmware).
  EXPECT_EQ(b.sim.brain().flash_value(0xBC), Bytes{17});
  EXPECT_EQ(b.sim.brain().flash_value(0xBD), Bytes{0});
  // Flash keeps the operator's 0x09 even though the register last received 0x08.
  EXPECT_EQ(b.sim.brain().flash_value(0x2E), Bytes{0x09});
  // The pending-interface file gets one tab-separated line ending in the stored byte as two hex
  // digits.
  EXPECT_EQ(b.pending_file(), "VarnelMotor#54C\t09\n");
  // Only pauses of a second or more are kept, so the short waits between status reads do not
  // count. The two long ones must come in the order the save and the reboot take them.
  std::vector<std::chrono::milliseconds> slow;
  for (auto d : b.pauses.taken)
    if (d >= 1000ms) slow.push_back(d);
  EXPECT_EQ(slow, (std::vector<std::chrono::milliseconds>{3000ms, 1500ms})) << "the save's and the reboot's pauses";

  // The read after the reboot decodes the same start, index and repeat that were written.
  Answer read = call(b.app, "automation_read");
  EXPECT_EQ(read.value.dump(), R"({"index":3,"repeat":2,"start":"playButton"})");
}

TEST(AutomationCommands, OldFirmwareAndTheOffStart) {
  Connected old(0x08, "2.76B");
  ASSERT_TRUE(call(old.app, "automation_set", {{"automation", {{"start", "playButton"}, {"index", 3}, {"repeat", 2}}}}).ok);
  auto frames = SimBench::take_frames(old.sim);
  ASSERT_GE(frames.size(), 4u);
  // Frame 0 is the version read and frame 1 the slot write. On 2.76 the start is code 0 with flag
  // 1, and the read maps that pair back to playButton.
  EXPECT_EQ(frames[2], "BC 00 00 00 A8 F6");
  EXPECT_EQ(frames[3], "BD 00 00 01 9A FB");
  EXPECT_EQ(call(old.app, "automation_read").value.dump(), R"({"index":3,"repeat":2,"start":"playButton"})");

  Connected off(0x08, "2.82B");
  ASSERT_TRUE(call(off.app, "automation_set", {{"automation", {{"start", "off"}, {"index", 7}, {"repeat", 9}}}}).ok);
  frames = squeeze_status_reads(SimBench::take_frames(off.sim));
  EXPECT_EQ(frames, (std::vector<std::string>{"40 00 00 47 0C 20", "BC 00 00 00 A8 F6", "BD 00 00 00 13 EA",
                                              "40 00 00 2E CB DE", "41 00 00 AA 5C", "F0 00 00 34 8C",
                                              "40 00 00 9A 64 2D", "E6 00 00 78 DF"}))
      << "no slot frame, no interface frame (the motor already runs the byte to store), still saved and rebooted";
  // With the off start no slot frame is sent, so flash holds whatever it held before the command.
  EXPECT_EQ(off.sim.brain().flash_value(0xA8), (Bytes{0, 0, 0, 0, 0, 1})) << "the slot register is left as it was";
}

TEST(AutomationCommands, ARefusedStartCodeStopsEverythingAfterIt) {
  Connected b(0x08, "2.82B");
  // The motor acknowledges writes to 0xBC with status 5, and that status becomes the error
  // record's code.
  b.sim.brain().set_ack_status(0xBC, 5);
  Answer a = call(b.app, "automation_set", {{"automation", {{"start", "powerOn"}, {"index", 3}, {"repeat", 2}}}});
  EXPECT_EQ(a.value.dump(), command_error("本番を設定できませんでした", 5));
  auto frames = SimBench::take_frames(b.sim);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().substr(0, 2), "BC") << "no 0xBD, no save, no reboot";
  // The slot write sent before the refusal is not undone. It stays in the live register, and since
  // no save followed, the check reads register_value rather than flash.
  EXPECT_EQ(b.sim.brain().register_value(0xA8), (Bytes{0, 3, 0, 0, 0, 2})) << "the acknowledged slot frame stays";
}

TEST(AutomationCommands, ClearsTheMotorLinksInTheStoredInterface) {
  // No override (Bluetooth off), but the motor has since been given linkage and the second UART:
  // they are stored as off.
  Connected b(0x08, "2.82B");
  // The register is changed after connect, so the stored byte is worked out from the value the
  // motor now reports. Here 0x4A leads to both the frame and flash holding 0x08.
  b.sim.brain().set_register(0x2E, {0x4A});
  ASSERT_TRUE(call(b.app, "automation_set", {{"automation", {{"start", "off"}, {"index", 0}, {"repeat", 0}}}}).ok);
  auto frames = SimBench::take_frames(b.sim);
  EXPECT_NE(std::find(frames.begin(), frames.end(), "2E 00 00 08 59 AD"), frames.end());
  EXPECT_EQ(b.sim.brain().flash_value(0x2E), Bytes{0x08});
}

TEST(AutomationCommands, EnableDigitalInput) {
  struct Case {
    uint8_t motor_byte;             // what the motor holds when the connection opens
    std::optional<std::string> sent;  // the interface frame before the save, if any
    uint8_t stored;
  };
  const Case cases[] = {
      {0x28, std::nullopt, 0x28},                  // already on, nothing to switch: still saved and rebooted
      {0x19, "2E 00 00 29 D2 9D", 0x29},           // the operator's Bluetooth stays on, I2C goes off
      {0x1A, "2E 00 00 28 5B 8C", 0x28},
  };
  for (const auto& c : cases) {
    Connected b(c.motor_byte, "2.82B");
    Answer a = call(b.app, "enable_digital_input");
    ASSERT_TRUE(a.ok) << a.value.dump();
    auto frames = squeeze_status_reads(SimBench::take_frames(b.sim));
    ASSERT_GE(frames.size(), 3u);
    // Every case reads the interface register first.
    EXPECT_EQ(frames[0], "40 00 00 2E CB DE");
    // When nothing needs switching, the frame that otherwise follows the interface write comes
    // second.
    EXPECT_EQ(frames[1], c.sent ? *c.sent : "41 00 00 AA 5C") << int(c.motor_byte);
    // The frame that ends every successful setting is present whether or not a write was needed.
    EXPECT_NE(std::find(frames.begin(), frames.end(), "F0 00 00 34 8C"), frames.end());
    EXPECT_EQ(b.sim.brain().flash_value(0x2E), Bytes{c.stored}) << int(c.motor_byte);
  }
}

TEST(AutomationCommands, ReadDecodesTheStartRegisters) {
  struct Case {
    std::optional<uint8_t> code, flag;  // none: the register goes unanswered
    Bytes slot;
    std::string answer;
  };
  // Code 17, or code 0 with flag 1, reads as playButton. Code 1 reads as powerOn. Code 0 with flag
  // 0, and code 5, read as off. An unanswered code or flag gives a null start. A seven-byte slot
  // is decoded from its first six bytes ({1,0 | 0,0,1,0} gives 256 and 256), while a five-byte
  // slot fails the whole read.
  const Case cases[] = {
      {0, 1, {0, 3, 0, 0, 0, 2}, R"({"index":3,"repeat":2,"start":"playButton"})"},
      {17, 0, {0, 3, 0, 0, 0, 2}, R"({"index":3,"repeat":2,"start":"playButton"})"},
      {17, std::nullopt, {0, 3, 0, 0, 0, 2}, R"({"index":3,"repeat":2,"start":null})"},
      {1, 1, {1, 0, 0, 0, 1, 0, 9}, R"({"index":256,"repeat":256,"start":"powerOn"})"},
      {5, 1, {0, 0, 0, 0, 0, 0}, R"({"index":0,"repeat":0,"start":"off"})"},
      {0, 0, {0, 0, 0, 0, 0, 0}, R"({"index":0,"repeat":0,"start":"off"})"},
      {std::nullopt, 1, {0, 4, 0, 0, 0, 0}, R"({"index":4,"repeat":0,"start":null})"},
      {0, 0, {0, 4, 0, 0, 0}, command_error("本番の設定を読み込みできませんでした（unexpected register value for 0xA8）")},
  };
  for (const auto& c : cases) {
    Connected b(0x08, "2.82B");
    // Each start register either answers with the case's value or is left unanswered.
    if (c.code) b.sim.brain().set_register(0xBC, {*c.code});
    b.sim.brain().set_unanswered(0xBC, !c.code);
    if (c.flag) b.sim.brain().set_register(0xBD, {*c.flag});
    b.sim.brain().set_unanswered(0xBD, !c.flag);
    b.sim.brain().set_register(0xA8, c.slot);
    Answer a = call(b.app, "automation_read");
    EXPECT_EQ(a.value.dump(), c.answer);
    auto frames = SimBench::take_frames(b.sim);
    // The flag register's read frame is looked for among the frames the motor received.
    const bool asked_flag = std::find(frames.begin(), frames.end(), "40 00 00 BD D9 78") != frames.end();
    EXPECT_EQ(asked_flag, c.code.has_value()) << "0xBD is read only after 0xBC answered";
  }
}

}  // namespace taskset_automation_test
