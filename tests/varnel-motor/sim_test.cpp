// The simulated motor must itself be exact, or the tests that use it prove nothing.
#include <gtest/gtest.h>

#include "sim/motor_brain.hpp"
#include "varnel-motor/cmd.hpp"

using namespace varnel;
using namespace varnel::sim;

namespace {
struct Collected {
  std::vector<Frame> frames;
  std::string text;
  MotorBrain brain{MotorBrain::Sink{[this](const Frame& f) { frames.push_back(f); },
                                    [this](std::string_view t) { text += t; }, nullptr}};
  void feed(const Bytes& b) {
    auto now = Clock::now();
    brain.receive(b, now);
    brain.tick(now);
  }
};
}  // namespace

TEST(SimulatedMotor, RejectsAFrameWithAWrongCrc) {
  Collected c;
  Bytes bad = encode_register_read(0x46);
  bad.back() ^= 0xFF;
  c.feed(bad);
  c.feed(encode_register_read(0x46));
  auto log = c.brain.received();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].crc_ok);
  EXPECT_TRUE(log[1].crc_ok);
  ASSERT_EQ(c.frames.size(), 1u) << "only the good read is answered";
  EXPECT_EQ(c.frames[0].bytes[4], 0x46);
}

TEST(SimulatedMotor, CutsFramesSplitAnyWayAndUnknownCodesByTheirCrc) {
  Collected c;
  Bytes stream = encode_register_read(0x2E);
  Bytes unknown{0xD5, 0x00, 0x00, 0x01, 0x02, 0x03};  // a code the motor does not know
  append_crc(unknown);
  stream.insert(stream.end(), unknown.begin(), unknown.end());
  Bytes stop = encode_command(command::StopMotor{});
  stream.insert(stream.end(), stop.begin(), stop.end());
  for (uint8_t b : stream) c.feed(Bytes{b});
  auto log = c.brain.received();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].frame, encode_register_read(0x2E));
  EXPECT_EQ(log[1].frame, unknown);
  EXPECT_EQ(log[2].frame, stop);
  for (const auto& r : log) EXPECT_TRUE(r.crc_ok);
}

TEST(SimulatedMotor, InterfaceWriteChangesTheRegister) {
  Collected c;
  c.feed(encode_interface_frame(0x08));
  EXPECT_EQ(c.brain.register_value(0x2E), Bytes{0x08});
}

TEST(SimulatedMotor, PrintsTheModelLineAfterTheQuery) {
  Collected c;
  c.feed(encode_bare(0x49));
  EXPECT_EQ(c.text, "MOTOR_MODEL: 1\r\n");
}

TEST(SimulatedMotor, AutomaticStartFramesAreAcknowledgedWritesThatTheFlashKeepsOnlyWhenSaved) {
  Collected c;
  auto frame = [](std::initializer_list<uint8_t> b) {
    Bytes f(b);
    append_crc(f);
    return f;
  };
  c.feed(frame({0xA8, 0, 0, 0, 3, 0, 0, 0, 2}));
  c.feed(frame({0xBC, 0, 0, 17}));
  c.brain.set_ack_status(0xBD, 5);
  c.feed(frame({0xBD, 0, 0, 1}));
  ASSERT_EQ(c.frames.size(), 3u);
  auto status_of = [](const Frame& f) { return f.bytes[8]; };  // low byte of the status word
  EXPECT_EQ(c.frames[0].bytes[4], 0xA8);
  EXPECT_EQ(status_of(c.frames[0]), 0);
  EXPECT_EQ(status_of(c.frames[2]), 5);
  EXPECT_EQ(c.brain.register_value(0xA8), (Bytes{0, 3, 0, 0, 0, 2}));
  EXPECT_EQ(c.brain.register_value(0xBC), Bytes{17});
  EXPECT_EQ(c.brain.register_value(0xBD), Bytes{0}) << "a refused write is not kept";

  // A reboot brings back what was saved; the write after the save is lost.
  c.feed(encode_bare(0x41));
  c.feed(frame({0xBC, 0, 0, 1}));
  c.feed(encode_bare(0xF0));
  c.brain.tick(Clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(c.brain.register_value(0xBC), Bytes{17});
  EXPECT_EQ(c.brain.register_value(0xA8), (Bytes{0, 3, 0, 0, 0, 2}));
}
