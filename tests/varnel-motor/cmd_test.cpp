/*
 * Checks the motor command encoder byte for byte: the CRC-16/KERMIT helpers, fixed wire frames
 * from many builders, the layout shared by the command variants, field packing and clamps, the
 * guarded factory and model frames, and raw frames. Frames are compared as text from hex_string,
 * so a failure prints the whole frame. Most frames read as a code byte, then the two bytes of
 * encode_command's optional second argument, a payload, and the CRC of all earlier bytes, low byte
 * first.
 */
#include <gtest/gtest.h>

#include "sim/motor_brain.hpp"
#include "varnel-motor/cmd.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_cmd_test {

using namespace varnel;
using varnel::sim::hex_string;

TEST(Crc, KermitCheckValue) {
  // 0x2189 is the standard CRC-16/KERMIT check value for these nine digits. append_crc adds it low
  // byte first, so 0x89 lands at index 9 and 0x21 at index 10.
  EXPECT_EQ(crc16_kermit("123456789"), 0x2189);
  Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  append_crc(digits);
  EXPECT_EQ(digits[9], 0x89);
  EXPECT_EQ(digits[10], 0x21);
}

TEST(Crc, PrecomputedPrefixEqualsPlainComputation) {
  Bytes prefix{0x40, 0x00, 0x00};
  // crc16_kermit's second argument continues from a saved state, so the register-read prefix can
  // be hashed once. The loop shows that, for all 256 register bytes, this matches hashing the four
  // bytes in one go.
  uint16_t state = crc16_kermit(prefix);
  for (int reg = 0; reg < 256; ++reg) {
    uint8_t r = static_cast<uint8_t>(reg);
    Bytes all{0x40, 0x00, 0x00, r};
    EXPECT_EQ(crc16_kermit(std::span(&r, 1), state), crc16_kermit(all));
  }
}

// One row of the wire table: a label printed on failure, the built frame, and the expected frame
// as upper-case hex bytes separated by spaces.
struct FrameCase {
  const char* what;
  Bytes frame;
  const char* expected;
};

TEST(CommandFrames, EncodeToTheBytesOnTheWire) {
  using namespace command;
  // Bare frames are five bytes: the code, two zero bytes and the CRC. Register reads and interface
  // frames add one argument byte at index 3, before the CRC.
  const FrameCase cases[] = {
      {"measurement start", encode_bare(code::kMeasureStart), "E6 00 00 78 DF"},
      {"measurement stop", encode_bare(code::kMeasureStop), "E7 00 00 A4 85"},
      {"save all", encode_bare(code::kSaveAll), "41 00 00 AA 5C"},
      {"reboot", encode_bare(code::kReboot), "F0 00 00 34 8C"},
      {"model query", encode_bare(code::kModelQuery), "49 00 00 68 9A"},
      {"enable", encode_bare(code::kEnable), "51 00 00 3F D9"},
      {"disable", encode_bare(code::kDisable), "50 00 00 E3 83"},
      {"stop", encode_command(StopMotor{}), "6D 00 00 32 FA"},
      {"enable action task", encode_command(EnableActionTask{}), "6B 00 00 EB 2C"},
      {"disable action task", encode_command(DisableActionTask{}), "6A 00 00 37 76"},
      {"free", encode_command(FreeMotor{}), "6C 00 00 EE A0"},
      {"run forward", encode_command(RunForward{}), "60 00 00 4D 05"},
      {"run reverse", encode_command(RunReverse{}), "61 00 00 91 5F"},
      {"read 0x9A", encode_register_read(0x9A), "40 00 00 9A 64 2D"},
      {"read 0x2E", encode_register_read(0x2E), "40 00 00 2E CB DE"},
      {"read 0x46", encode_register_read(0x46), "40 00 00 46 85 31"},
      {"read 0x47", encode_register_read(0x47), "40 00 00 47 0C 20"},
      {"interface 0x00", encode_interface_frame(0x00), "2E 00 00 00 11 21"},
      {"interface 0x01", encode_interface_frame(0x01), "2E 00 00 01 98 30"},
      {"interface 0x08", encode_interface_frame(0x08), "2E 00 00 08 59 AD"},
      {"interface 0x09", encode_interface_frame(0x09), "2E 00 00 09 D0 BC"},
      {"speed 20 rpm", encode_command(SetSpeed{20.0f * 0.10471976f}), "58 00 00 40 06 0A 92 A6 26"},
      {"move to 90 deg", encode_command(MoveToPos{90.0f * 0.017453292f}), "66 00 00 3F C9 0F DB 51 7F"},
      // The LED state boundary: 3 (dim) is the last state sent as given, 4 and above go out as 1 (on).
      {"led state 3", encode_command(SetLed{3, 1, 2, 3}), "E0 00 00 03 01 02 03 A2 5C"},
      {"led state 4", encode_command(SetLed{4, 1, 2, 3}), "E0 00 00 01 01 02 03 D4 65"},
      {"own colour red", encode_own_color_frame(0xFF, 0x00, 0x00), "3A 00 00 FF 00 00 2D 28"},
      {"one-byte register write", encode_register_write(0xBC, std::array<uint8_t, 1>{17}), "BC 00 00 11 A0 F7"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_string(c.frame), c.expected) << c.what;
}

TEST(CommandFrames, LayoutOfEveryCommand) {
  using namespace command;
  struct Case {
    MotorCommand cmd;
    uint8_t code;
    size_t len;
  };
  // Each length is a three-byte header, the payload and two CRC bytes. For example, SetSpeed is 3
  // + 4 + 2 = 9, and RadioSend is 3 + 13 + 2 = 18.
  const Case cases[] = {
      {EnableActionTask{}, 0x6B, 5}, {DisableActionTask{}, 0x6A, 5}, {SetSpeed{1}, 0x58, 9},
      {RunForward{}, 0x60, 5}, {RunReverse{}, 0x61, 5}, {MoveToPos{1}, 0x66, 9}, {MoveToPosWait{1}, 0x76, 9},
      {MoveByDist{1}, 0x68, 9}, {MoveByDistWait{1}, 0x78, 9}, {StopMotor{}, 0x6D, 5}, {FreeMotor{}, 0x6C, 5},
      {SetLed{1, 2, 3, 4}, 0xE0, 9}, {SetAcc{1}, 0x07, 9}, {SetDec{1}, 0x08, 9}, {SetMaxTorque{1}, 0x0E, 9},
      {PresetPosition{1}, 0x5A, 9}, {WaitQueue{1}, 0x92, 9},
      {WaitQueueUntilInput{1, 2, 3, {4, 5, 0xFF, 0, 0xFF, 0}}, 0x96, 17},
      {DigitalOutput{{1, 2, 3, 4, 0xFF, 0, 0xFF, 0}, 5}, 0xC5, 17}, {RadioReceive{1, 2}, 0x98, 13},
      {RadioSend{1, 100, 3, 1}, 0x99, 18}, {StartPlaybackMotion{1, 2, 3}, 0x85, 12},
  };
  for (const auto& c : cases) {
    Bytes f = encode_command(c.cmd, 0x1234);
    // ASSERT rather than EXPECT: a frame of the wrong size ends the test here, before the checks
    // below index into it.
    ASSERT_EQ(f.size(), c.len) << int(c.code);
    EXPECT_EQ(f[0], c.code);
    EXPECT_EQ(f[1], 0x12);
    EXPECT_EQ(f[2], 0x34);
    // The last two bytes, read low byte first, must equal the CRC of everything before them. The
    // 0x1234 argument appears high byte first in bytes 1 and 2.
    EXPECT_EQ(crc16_kermit(std::span(f).first(f.size() - 2)), f[f.size() - 2] | (f[f.size() - 1] << 8));
  }
}

TEST(CommandFrames, FieldsAndClamps) {
  using namespace command;
  Bytes speed = encode_command(SetSpeed{1.0f});
  // The float travels big-endian in IEEE-754 single precision, so 1.0f is 3F 80 00 00.
  EXPECT_EQ(hex_string(std::span(speed).subspan(3, 4)), "3F 80 00 00");
  EXPECT_EQ(encode_command(SetLed{7, 1, 2, 3})[3], 1);     // out-of-range state is sent as on
  EXPECT_EQ(encode_command(SetLed{3, 1, 2, 3})[3], 3);
  EXPECT_EQ(encode_led_frame(7, 1, 2, 3)[3], 7);            // the plain builder sends what it is given
  // StartPlaybackMotion's last field sits at index 9, after its two-byte and four-byte fields. The
  // values 4 and 255 are sent as 0, while 3 is sent as given.
  EXPECT_EQ(encode_command(StartPlaybackMotion{1, 2, 4})[9], 0);
  EXPECT_EQ(encode_command(StartPlaybackMotion{1, 2, 255})[9], 0);
  EXPECT_EQ(encode_command(StartPlaybackMotion{1, 2, 3})[9], 3);
  Bytes radio = encode_command(RadioSend{0x01020304, 100, 0x0A0B0C0D, 1});
  EXPECT_EQ(hex_string(std::span(radio).subspan(3, 13)), "01 02 03 04 00 00 00 64 0A 0B 0C 0D 01");
  Bytes playback = encode_command(StartPlaybackMotion{0x0102, 0x03040506, 1});
  EXPECT_EQ(hex_string(std::span(playback).subspan(3, 7)), "01 02 03 04 05 06 01");
  // In the five-byte StopMotor frame, byte 3 is the CRC's low byte, so this shows the second
  // argument is covered by the checksum.
  EXPECT_NE(encode_command(StopMotor{}, 0x1234)[3], encode_command(StopMotor{}, 0)[3]);
}

// The guard bytes are the build's (placeholder zeros by default): these frames are checked here with
// guards of other bytes, so that each guard byte is seen in its place.
TEST(CommandFrames, GuardedFramesCarryTheGuardWhereTheFirmwareLooks) {
  const std::array<uint8_t, kFactoryGuardBytes> factory{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The factory frame ends with the eleven guard bytes in order, and no CRC follows them.
  EXPECT_EQ(hex_string(encode_factory_state_frame(factory)), "FB 00 00 01 02 03 04 05 06 07 08 09 0A 0B");
  const std::array<uint8_t, kModelGuardBytes> guard{0xAB, 0xCD, 0xEF, 0x01};
  auto model = encode_motor_model_frame("R3511", guard);
  ASSERT_TRUE(model);
  // The model name fills a ten-byte field padded with zeros (five letters, then five zeros),
  // followed by the four guard bytes and the CRC.
  EXPECT_EQ(hex_string(*model), "FC 00 00 52 33 35 31 31 00 00 00 00 00 AB CD EF 01 C0 F2");
  EXPECT_TRUE(encode_motor_model_frame("ABCDEFGHIJ", guard));
  EXPECT_FALSE(encode_motor_model_frame("ABCDEFGHIJK", guard)) << "11 bytes do not fit the field";
  // A byte above 0x7F makes the builder return nothing.
  EXPECT_FALSE(encode_motor_model_frame("R\xC3\xA9", guard)) << "the field carries ASCII only";
}

TEST(CommandFrames, RawFrameIsCopiedAsHeld) {
  using namespace command;
  // A RawFrame goes out exactly as held, with no header, id or CRC added. An empty one yields an
  // empty frame.
  EXPECT_TRUE(encode_command(RawFrame{{}}, 7).empty());
  Bytes raw{0x01, 0x02, 0x03};
  EXPECT_EQ(encode_command(RawFrame{raw}, 0x1234), raw);
}

}  // namespace varnel_motor_cmd_test
