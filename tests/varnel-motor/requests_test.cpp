/*
 * Tests the request helpers against a motor handle running over an in-memory link. Answering
 * starts the handle's receiver and a replier thread that watches the link's write log and delivers
 * one canned frame per new write, so every request gets the test's chosen reply, whether or not
 * that reply fits the request. The tests check that reads refuse replies of the wrong shape or
 * register, that acknowledged commands time out, ignore other commands' acknowledgements and treat
 * a busy status as a rejection, and that a colour is parsed from a motor name.
 */
#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "sim/motor_brain.hpp"
#include "varnel-motor/requests.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_requests_test {

using namespace varnel;
using namespace std::chrono_literals;
using varnel::sim::hex_bytes;

// A motor handle whose link answers every register read with the frame the test gives.
struct Answering {
  // Members initialise in declaration order, so link must stay above started, which hands it to
  // the transport, and replier must come after both.
  std::shared_ptr<fakes::FakeLink> link = std::make_shared<fakes::FakeLink>();
  Motor::Started started = start_motor_receiver(std::make_unique<fakes::FakeTransport>(link));
  std::thread replier;
  std::atomic<bool> stop{false};
  explicit Answering(const char* reply_hex) {
    Bytes reply = hex_bytes(reply_hex);
    // The reply is captured by value, so the thread keeps its own copy of the frame.
    replier = std::thread([this, reply] {
      // The number of writes already answered. Each poll answers at most one new write, so two
      // reads in a row get two replies, about a millisecond apart at least.
      size_t seen = 0;
      while (!stop) {
        if (link->writes().size() > seen) {
          ++seen;
          link->deliver(Frame{reply, 0});
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // The flag is set and the thread joined in the destructor body, before any member is destroyed,
  // so the replier never touches a link or handle that is gone.
  ~Answering() {
    stop = true;
    replier.join();
  }
};

TEST(Requests, NamedReadsRefuseOtherShapes) {
  Answering a("06 40 00 00 05 11");  // register 5 answers as plain bytes
  // The register asked for is carried in the error, so the caller can tell which read failed.
  auto v = read_register_value(*a.started.motor, Register<reg::U32>{0x05});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, MotorError::Kind::UnexpectedRegister);
  EXPECT_EQ(v.error().code, 0x05);
  // The same one-byte reply that the U32 read refused is accepted by the byte read.
  auto b = read_register_byte(*a.started.motor, registers::kSpeedCurve);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 0x11);
  auto w = read_wait_timeout_register(*a.started.motor);  // asks 0x2A, gets a reply for 0x05: none matches
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, MotorError::Kind::RegisterTimeout);
}

TEST(Requests, ShortRawValuesAreUnexpected) {
  // The error code is the register that was asked for, 0x2A.
  Answering a("08 40 00 00 2A 00 00 10");  // 3 value bytes where 4 are needed
  auto w = read_wait_timeout_register(*a.started.motor);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, MotorError::Kind::UnexpectedRegister);
  EXPECT_EQ(w.error().code, 0x2A);
}

TEST(Requests, EmptyAcknowledgedCommandSendsNothing) {
  auto link = std::make_shared<fakes::FakeLink>();
  auto started = start_motor_receiver(std::make_unique<fakes::FakeTransport>(link));
  // An empty frame is refused before anything reaches the link, as the empty write log below
  // shows.
  auto r = send_command_acked(*started.motor, {}, FrameKind::plain(), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MotorError::Kind::InvalidArgument);
  EXPECT_EQ(r.error().display(), "invalid argument: empty command");
  EXPECT_TRUE(link->writes().empty());
}

TEST(Requests, UnansweredCommandTimesOutWithItsCode) {
  auto link = std::make_shared<fakes::FakeLink>();
  auto started = start_motor_receiver(std::make_unique<fakes::FakeTransport>(link));
  Bytes frame = encode_command(command::StopMotor{});
  auto start = std::chrono::steady_clock::now();
  // The last argument of 1 goes with the wait of at least one second checked below.
  auto r = send_command_acked(*started.motor, frame, FrameKind::plain(), 1);
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(r.error().kind, MotorError::Kind::RegisterTimeout);
  // The timeout carries the code of the command that went unanswered.
  EXPECT_EQ(r.error().code, 0x6D);
}

TEST(Requests, AcknowledgementOfAnotherCommandIsIgnored) {
  Answering a("0D BE 00 00 51 00 00 00 00 00 00 00 00");  // always acknowledges 0x51
  Bytes frame = encode_command(command::StopMotor{});
  auto r = send_command_acked(*a.started.motor, frame, FrameKind::plain(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MotorError::Kind::RegisterTimeout);
}

TEST(Requests, BusyAcknowledgementIsARejection) {
  // This is an acknowledgement of the right command, 0x6D, with status 0x11. The busy status turns
  // it into a rejection rather than a success or a timeout.
  Answering a("0D BE 00 00 6D 00 00 00 11 00 00 00 00");
  Bytes frame = encode_command(command::StopMotor{});
  auto r = send_command_acked(*a.started.motor, frame, FrameKind::plain(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MotorError::Kind::Rejected);
  EXPECT_STREQ(r.error().status.name(), "Busy");
}

TEST(Requests, NameColour) {
  struct Case {
    const char* name;
    std::optional<std::array<uint8_t, 3>> rgb;
  };
  // Three hex digits after the last '#' are each doubled, so "abc" gives AA BB CC. A trailing
  // space is tolerated; "a#123#0F8" shows that the last '#' wins. Two digits, four digits or a
  // non-hex digit give none. Read as a C string, the "\0\0" case stops at its first NUL.
  const Case cases[] = {
      {"motor #abc", std::array<uint8_t, 3>{0xAA, 0xBB, 0xCC}},
      {"motor#0F8 ", std::array<uint8_t, 3>{0x00, 0xFF, 0x88}},
      {"a#123#0F8", std::array<uint8_t, 3>{0x00, 0xFF, 0x88}},
      {"motor#0F8\0\0", std::array<uint8_t, 3>{0x00, 0xFF, 0x88}},
      {"motor#0F", std::nullopt},
      {"motor#0F80", std::nullopt},
      {"motor#0G8", std::nullopt},
      {"motor", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_name_color(c.name), c.rgb) << c.name;
  // With an explicit length of 11, the two NULs really are part of the input and must be ignored.
  EXPECT_EQ(parse_name_color(std::string_view("motor#0F8\0\0", 11)), (std::array<uint8_t, 3>{0x00, 0xFF, 0x88}));
}

}  // namespace varnel_motor_requests_test
