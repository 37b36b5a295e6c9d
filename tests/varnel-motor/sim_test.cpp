// The simulated motor must itself be exact, or the tests that use it prove nothing.
#include <gtest/gtest.h>

#include "sim/motor_brain.hpp"
#include "varnel-motor/cmd.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_sim_test {

using namespace varnel;
using namespace varnel::sim;

// Gathers every frame the brain sends into frames and every text line into text. feed hands bytes
// to the brain and ticks at that same instant, so whatever the brain does at once on receipt is
// visible before the test checks. The sink lambdas capture this, so each test builds its Collected
// in place and never copies it.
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

// A frame whose check fails is logged with crc_ok false and gets no reply, while the good read
// after it is answered with byte 4 holding the register, 0x46.
TEST(SimulatedMotor, RejectsAFrameWithAWrongCrc) {
  Collected c;
  Bytes bad = encode_register_read(0x46);
  // Flipping every bit of the final byte makes the check fail, as log[0].crc_ok confirms.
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
  // One byte per receive call, with a tick after each, so the brain has to keep partial frames
  // between calls. The stop frame being logged whole shows that the unknown code 0xD5 was cut at
  // the right length.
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
  // With status 5 set for 0xBD, the brain acknowledges that write with status 5 and leaves the
  // register at 0, as the later checks expect.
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
  // This write comes after the save (0x41) and before the reboot (0xF0), so the reboot must bring
  // back the saved 17 in place of 1.
  c.feed(frame({0xBC, 0, 0, 1}));
  c.feed(encode_bare(0xF0));
  // A tick one second on is past the reboot, so the flash copies are in place when the registers
  // are read.
  c.brain.tick(Clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(c.brain.register_value(0xBC), Bytes{17});
  EXPECT_EQ(c.brain.register_value(0xA8), (Bytes{0, 3, 0, 0, 0, 2}));
}

TEST(SimulatedMotor, ModelLineKnobs) {
  Collected c;
  ModelLine line;
  // The nullopt code prints no line at all for the second query, not even the second line. The
  // empty code prints "MOTOR_MODEL: " with nothing after it and then repeats for every later
  // query.
  line.codes = {std::string("R5718"), std::nullopt, std::string("")};
  line.line_end = "\n";
  line.second = "X";
  line.interface_after = 0x09;
  c.brain.set_model_line(line);
  c.feed(encode_bare(0x49));
  EXPECT_EQ(c.text, "MOTOR_MODEL: R5718\nMOTOR_MODEL: X\n");
  EXPECT_EQ(c.brain.register_value(0x2E), Bytes{0x09});
  c.text.clear();
  c.feed(encode_bare(0x49));
  EXPECT_EQ(c.text, "") << "none: no line for the second query";
  c.feed(encode_bare(0x49));
  c.feed(encode_bare(0x49));
  EXPECT_EQ(c.text, "MOTOR_MODEL: \nMOTOR_MODEL: X\nMOTOR_MODEL: \nMOTOR_MODEL: X\n") << "the last code repeats";
}

TEST(SimulatedMotor, MaintenanceFrames) {
  Collected c;
  c.brain.set_register(0x46, {'M', '#', '5', '4', 'C'});
  Bytes color{0x3A, 0x00, 0x00, 0xFF, 0x80, 0x07};
  append_crc(color);
  // The test expects the color frame to rewrite the last three characters of register 0x46 and
  // keep the "M#" before them.
  c.feed(color);
  EXPECT_EQ(c.brain.register_value(0x46), (Bytes{'M', '#', 'F', '8', '0'}));
  // The reset restores the settings but not the identity; 0x2E as configured.
  c.feed(encode_interface_frame(0x4B));
  // The reset sets 0x2E to the configured 0x01 and so overwrites the 0x4B written just before,
  // while 0x46 keeps the name the color frame gave it.
  c.brain.set_reset_interface(0x01);
  c.feed(encode_bare(0x4F));
  EXPECT_EQ(c.brain.register_value(0x2E), Bytes{0x01});
  EXPECT_EQ(c.brain.register_value(0x46), (Bytes{'M', '#', 'F', '8', '0'}));
  // The factory frame carries no CRC; the model frame changes the model line.
  Bytes factory{0xFB, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  Bytes model{0xFC, 0x00, 0x00, 'R', '3', '9', '1', '4', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  append_crc(model);
  c.feed(factory);
  c.feed(model);
  c.feed(encode_bare(0x49));
  EXPECT_EQ(c.text, "MOTOR_MODEL: R3914\r\n");
  auto log = c.brain.received();
  // The six logged frames are the color, interface, reset, factory, model and query frames, in
  // that order. The factory frame at index 3 counts as crc_ok even though no CRC was appended to
  // it.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[3].frame, factory);
  EXPECT_EQ(log[4].frame, model);
  for (const auto& r : log) EXPECT_TRUE(r.crc_ok);
}

TEST(SimulatedMotor, RebootSilencesThenTheSavedCopyApplies) {
  Collected c;
  int reboots = 0;
  c.brain.on_reboot([&] { ++reboots; });
  c.brain.set_reboot_time(std::chrono::milliseconds(50));
  c.brain.set_flash_register(0x2E, {0x4A});
  auto t0 = Clock::now();
  c.brain.receive(encode_bare(0xF0), t0);
  c.brain.receive(encode_register_read(0x2E), t0);
  // With a reboot time of 50 ms, the read received at t0 is dropped: nothing has come out by 49
  // ms, and only the read at 51 ms is answered.
  c.brain.tick(t0 + std::chrono::milliseconds(49));
  EXPECT_TRUE(c.frames.empty()) << "a rebooting motor hears nothing";
  c.brain.tick(t0 + std::chrono::milliseconds(50));
  c.brain.receive(encode_register_read(0x2E), t0 + std::chrono::milliseconds(51));
  c.brain.tick(t0 + std::chrono::milliseconds(51));
  ASSERT_EQ(c.frames.size(), 1u);
  // The reply's last byte is the flash copy 0x4A, which the reboot applied to 0x2E.
  EXPECT_EQ(c.frames[0].bytes.back(), 0x4A);
  EXPECT_EQ(reboots, 1);
}

TEST(SimulatedMotor, RebootByItselfReportsOnceBack) {
  Collected c;
  c.brain.set_reboot_time(std::chrono::milliseconds(0));
  // With a reboot time of zero, a single tick 1 ms later is enough for the brain to report itself
  // back exactly once, as an Ack with id 0 that nobody asked for.
  c.brain.reboot_by_itself(true);
  c.brain.tick(Clock::now() + std::chrono::milliseconds(1));
  ASSERT_EQ(c.frames.size(), 1u);
  auto ev = decode_frame(c.frames[0]);
  ASSERT_TRUE(ev);
  auto* ack = std::get_if<event::Ack>(&*ev);
  ASSERT_TRUE(ack);
  EXPECT_EQ((std::tuple{ack->id, ack->cmd, ack->status.to_wire(), ack->info}),
            (std::tuple{uint16_t{0}, uint8_t{0xFF}, uint32_t{70}, uint32_t{0x80000000}}));
}

}  // namespace varnel_motor_sim_test
