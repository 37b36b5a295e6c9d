// The simulated motor's settings registers: writes that are never acknowledged, flash copies that a
// reboot brings back unless saved, and the quirks with which tests make a write or read misbehave.
#include <gtest/gtest.h>

#include "sim/motor_brain.hpp"
#include "varnel-motor/cmd.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_settings_registers_test {

using namespace varnel;
using namespace varnel::sim;

struct Collected {
  std::vector<Frame> frames;
  MotorBrain brain{MotorBrain::Sink{[this](const Frame& f) { frames.push_back(f); }, [](std::string_view) {}, nullptr}};
  Clock::time_point now = Clock::now();
  void feed(const Bytes& b) {
    brain.receive(b, now);
    brain.tick(now);
  }
  // Lets simulated time pass (a reboot takes a few hundred ms of it).
  void later(std::chrono::milliseconds d) {
    now += d;
    brain.tick(now);
  }
  // The value bytes of the reply to a read of `reg`, or none when it went unanswered.
  std::optional<Bytes> read(uint8_t reg) {
    frames.clear();
    feed(encode_register_read(reg));
    if (frames.empty()) return std::nullopt;
    const Bytes& b = frames.back().bytes;
    return Bytes(b.begin() + 5, b.end());
  }
};

Bytes write(uint8_t reg, Bytes value) { return encode_register_write(reg, value); }

TEST(SimulatedSettings, WritesAreNotAcknowledgedAndLastUntilARebootUnlessSaved) {
  const std::pair<uint8_t, Bytes> writes[] = {
      {0x05, {0x0A}}, {0x32, {0xA4}}, {0xDB, {'A', 'B', '-', '1', 0x01, 0x02}}, {0x1E, {0x40, 0xA0, 0, 0}}};
  for (const auto& [reg, value] : writes) {
    Collected c;
    const Bytes fresh = *c.read(reg);
    c.frames.clear();
    c.feed(write(reg, value));
    EXPECT_TRUE(c.frames.empty()) << "no acknowledgement of register " << int(reg);
    EXPECT_EQ(c.read(reg), value);
    c.feed(encode_bare(code::kReboot));
    c.later(std::chrono::milliseconds(400));
    EXPECT_EQ(c.read(reg), fresh) << "unsaved, register " << int(reg) << " is back after a reboot";
    c.feed(write(reg, value));
    c.feed(encode_bare(code::kSaveAll));
    c.feed(encode_bare(code::kReboot));
    c.later(std::chrono::milliseconds(400));
    EXPECT_EQ(c.read(reg), value) << "saved, register " << int(reg) << " survives a reboot";
  }
}

TEST(SimulatedSettings, FlashHoldsTheSavedValueNotTheWrittenOne) {
  Collected c;
  const Bytes fresh = c.brain.flash_value(0x1E);
  ASSERT_FALSE(fresh.empty());
  c.feed(write(0x1E, {0x40, 0xC0, 0, 0}));
  EXPECT_EQ(c.brain.flash_value(0x1E), fresh);
  c.feed(encode_bare(code::kSaveAll));
  EXPECT_EQ(c.brain.flash_value(0x1E), (Bytes{0x40, 0xC0, 0, 0}));
  EXPECT_TRUE(c.brain.flash_value(0xEE).empty());
}

TEST(SimulatedSettings, Quirks) {
  struct Case {
    const char* what;
    uint8_t reg;
    RegisterQuirk quirk;
    Bytes before, written;
    std::optional<Bytes> read;
  };
  RegisterQuirk ignore, ignore_time, clamp, adds, nan, short_reply;
  ignore.ignore = std::pair<size_t, size_t>{0, SIZE_MAX};
  ignore_time.ignore = std::pair<size_t, size_t>{5, 9};
  clamp.clamp_min = 1.0f;
  clamp.clamp_max = 2.0f;
  adds.or_bits = {0x02};
  nan.reply = Bytes{0x7F, 0xC0, 0, 0};
  short_reply.reply_bytes = 2;
  const Case cases[] = {
      {"ignored", 0x1E, ignore, {0x41, 0x20, 0, 0}, {0x40, 0xA0, 0, 0}, Bytes{0x41, 0x20, 0, 0}},
      {"time ignored", 0x2B, ignore_time, {1, 0x3C, 0x23, 0xD7, 0x0A, 0, 0, 0, 100},
       {0, 0x3C, 0x0E, 0xFA, 0x35, 0, 0, 0, 200}, Bytes{0, 0x3C, 0x0E, 0xFA, 0x35, 0, 0, 0, 100}},
      {"clamped above", 0x07, clamp, {0x41, 0x20, 0, 0}, {0x42, 0x48, 0, 0}, Bytes{0x40, 0, 0, 0}},
      {"clamped below", 0x07, clamp, {0x41, 0x20, 0, 0}, {0, 0, 0, 0}, Bytes{0x3F, 0x80, 0, 0}},
      {"bits added", 0x32, adds, {0x01}, {0x00}, Bytes{0x02}},
      {"a forced NaN", 0x0E, nan, {0x3F, 0x80, 0, 0}, {0x40, 0, 0, 0}, Bytes{0x7F, 0xC0, 0, 0}},
      {"a short reply", 0x2A, short_reply, {0, 0, 0x27, 0x10}, {0, 0, 0, 1}, Bytes{0, 0}},
  };
  for (const auto& c : cases) {
    Collected m;
    m.brain.set_register(c.reg, c.before);
    m.brain.set_register_quirk(c.reg, c.quirk);
    m.feed(write(c.reg, c.written));
    EXPECT_EQ(m.read(c.reg), c.read) << c.what;
    m.brain.set_register_quirk(c.reg, {});
    if (c.quirk.reply || c.quirk.reply_bytes) {
      EXPECT_EQ(m.read(c.reg), c.written) << c.what << ", quirk cleared";
    }
  }
}

}  // namespace varnel_motor_settings_registers_test
