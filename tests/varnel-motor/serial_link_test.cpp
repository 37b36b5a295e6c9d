// The motor link over a real pseudo-terminal, with the simulated motor at the other end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "sim/pty_motor.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/serial.hpp"
#include "eventually.hpp"
#include "pty_link.hpp"
#include "replaced_wait.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_serial_link_test {

using namespace varnel;
using namespace std::chrono_literals;
using pelmora::testing::eventually;
using pelmora::testing::ReplacedWait;
using varnel::sim::hex_string;
using varnel::sim::hex_bytes;
using varnel::sim::PtyMotor;

using Link = pelmora::testing::PtyLink;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(SerialLink, OpensThePortExclusively) {
  PtyMotor sim;
  auto first = open_serial_transport(sim.path());
  ASSERT_TRUE(first);
  auto second = open_serial_transport(sim.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, MotorError::Kind::Serial);
  first->reset();
  EXPECT_TRUE(open_serial_transport(sim.path())) << "a closed port can be opened again";
}

TEST(SerialLink, TheReleaseOfAPortThisProcessHoldsCanBeWaitedFor) {
  PtyMotor sim;
  auto held = open_serial_transport(sim.path());
  ASSERT_TRUE(held);
  EXPECT_FALSE(wait_for_serial_port_release(sim.path(), 20ms)) << "the port is still held";
  auto released = std::async(std::launch::async, [&] { return wait_for_serial_port_release(sim.path(), 30s); });
  held->reset();
  ASSERT_TRUE(released.get());
  EXPECT_TRUE(open_serial_transport(sim.path())) << "released means closed: the port opens again at once";
  // Ports this process does not hold are not waited for.
  EXPECT_TRUE(wait_for_serial_port_release("/dev/pelmora-no-such-port", 0ms));
  EXPECT_TRUE(wait_for_serial_port_release(sim.path(), 0ms));
}

TEST(SerialLink, MissingPortIsASerialError) {
  auto t = open_serial_transport("/dev/pelmora-no-such-port");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, MotorError::Kind::Serial);
  EXPECT_NE(t.error().display().find("serial port error: "), std::string::npos);
  EXPECT_EQ(serial_device_path("ttyACM0"), "/dev/ttyACM0");
  EXPECT_EQ(serial_device_path("/dev/ttyUSB1"), "/dev/ttyUSB1");
}

TEST(SerialLink, RegisterReadsAnswer) {
  Link l;
  auto name = read_device_name(l.motor());
  ASSERT_TRUE(name) << name.error().display();
  EXPECT_EQ(*name, "VarnelMotor#54C");
  auto info = read_register(l.motor(), registers::kDeviceInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->firmware, 2.85f);
  auto itf = read_register(l.motor(), registers::kInterface);
  ASSERT_TRUE(itf);
  EXPECT_EQ(itf->byte(), 0x09);
  EXPECT_EQ(l.received_hex(), (std::vector<std::string>{"40 00 00 46 85 31", "40 00 00 47 0C 20", "40 00 00 2E CB DE"}));
}

TEST(SerialLink, FramesAreFoundThroughNoiseAndSplitWrites) {
  // About finding frames, not how soon answers come: a loaded machine may outlast the motor's limit.
  ReplacedWait wait(kRegisterWait, 10s);
  Link l;
  l.sim.set_noise(hex_bytes("00 00 AA 13 00 00 AA AA 01 0D 0A 00"));
  l.sim.set_split_writes(true);
  for (int i = 0; i < 5; ++i) {
    auto st = read_register(l.motor(), registers::kStatus);
    ASSERT_TRUE(st) << st.error().display();
  }
}

TEST(SerialLink, SilentMotorTimesOutAndLeavesNoWaiter) {
  Link l;
  l.sim.brain().set_silent(true);
  auto start = std::chrono::steady_clock::now();
  auto r = read_register(l.motor(), 0x2E);
  double took = seconds_since(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MotorError::Kind::RegisterTimeout);
  EXPECT_EQ(r.error().display(), "timeout waiting for register 0x2E");
  EXPECT_GE(took, 0.5);
  EXPECT_EQ(l.motor().link()->waiters.size(), 0u);
}

TEST(SerialLink, LateReplyReachesOnlyTheEventChannel) {
  Link l;
  l.sim.brain().set_reply_delay(700ms);
  auto r = read_register(l.motor(), 0x2E);
  ASSERT_FALSE(r);
  MotorEvent ev;
  bool seen = false;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!seen && l.started.events.recv_until(ev, deadline) == RecvStatus::Ok) {
    if (auto* reg = std::get_if<event::Register>(&ev)) seen = reg->reg == 0x2E;
  }
  EXPECT_TRUE(seen);
}

TEST(SerialLink, TwoWaitersForOneRegisterBothGetTheReply) {
  Link l;
  l.sim.brain().set_reply_delay(50ms);
  MotorResult<reg::Interface> a = unexpected(MotorError::closed());
  std::thread t([&] { a = read_register(l.motor(), registers::kInterface); });
  auto b = read_register(l.motor(), registers::kInterface);
  t.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(SerialLink, RejectedCommandCarriesTheAcknowledgement) {
  Link l;
  l.sim.brain().set_ack_status(0x76, 13, 5);
  Bytes frame = encode_command(command::MoveToPosWait{1.0f}, 3);
  auto r = send_command_acked(l.motor(), frame, FrameKind::motion(), 2);
  ASSERT_FALSE(r);
  const MotorError& e = r.error();
  EXPECT_EQ(e.kind, MotorError::Kind::Rejected);
  EXPECT_EQ(e.status.to_wire(), 13u);
  EXPECT_EQ(e.info, 5u);
  EXPECT_EQ(e.id, 3);
  EXPECT_EQ(e.cmd, 0x76);
  l.sim.brain().clear_ack_status(0x76);
  auto ok = send_command_acked(l.motor(), frame, FrameKind::motion(), 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cmd, 0x76);
}

TEST(SerialLink, UnplugGivesExactlyOneClosedEvent) {
  Link l;
  ASSERT_TRUE(read_register(l.motor(), registers::kStatus));
  l.sim.hang_up();
  MotorEvent ev;
  int closed = 0;
  std::string reason;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  RecvStatus st;
  while ((st = l.started.events.recv_until(ev, deadline)) == RecvStatus::Ok) {
    if (auto* c = std::get_if<event::Closed>(&ev)) {
      ++closed;
      reason = c->reason;
    }
  }
  EXPECT_EQ(st, RecvStatus::Closed);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(reason.empty());
  auto start = std::chrono::steady_clock::now();
  Bytes stop = encode_bare(0x6D);
  auto r = l.motor().send(stop, FrameKind::plain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MotorError::Kind::Closed);
  EXPECT_LT(seconds_since(start), 0.1);
}

TEST(SerialLink, DroppingTheHandleGivesNoClosedEvent) {
  Link l;
  ASSERT_TRUE(read_register(l.motor(), registers::kStatus));
  auto events = std::move(l.started.events);
  l.started.motor.reset();
  MotorEvent ev;
  RecvStatus st;
  int closed = 0;
  while ((st = events.recv_for(ev, 1s)) == RecvStatus::Ok) closed += std::holds_alternative<event::Closed>(ev);
  EXPECT_EQ(st, RecvStatus::Closed);
  EXPECT_EQ(closed, 0);
}

TEST(SerialLink, RawCaptureSeesTheTextLineAfterTheModelQuery) {
  Link l;
  begin_raw_capture(l.motor());
  Bytes query = encode_bare(0x49);
  ASSERT_TRUE(l.motor().send(query, FrameKind::plain()));
  bool found = eventually([&] {
    return with_raw_capture(l.motor(), [](const std::optional<Bytes>& c) {
      return c && std::string(c->begin(), c->end()).find("MOTOR_MODEL: 1\r\n") != std::string::npos;
    });
  }, 1s);
  end_raw_capture(l.motor());
  EXPECT_TRUE(found);
}

TEST(SerialLink, MeasurementReportsFlowAfterStartAndStopAfterStop) {
  Link l;
  Bytes start = encode_bare(0xE6);
  ASSERT_TRUE(l.motor().send(start, FrameKind::plain()));
  int measurements = 0;
  MotorEvent ev;
  // Waits for the reports to flow, not for a set time: a loaded machine may deliver them late.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (measurements < 5 && l.started.events.recv_until(ev, deadline) == RecvStatus::Ok)
    measurements += std::holds_alternative<event::Measurement>(ev);
  EXPECT_GE(measurements, 5);
  Bytes stop = encode_bare(0xE7);
  ASSERT_TRUE(l.motor().send(stop, FrameKind::plain()));
  // A register read after the stop: the motor answers it only after it has taken the stop, so the
  // reports still on their way all arrive before its reply, and none may come after it.
  auto reply = read_device_name(l.motor());
  ASSERT_TRUE(reply) << reply.error().display();
  for (;;) {
    ASSERT_EQ(l.started.events.recv_for(ev, 5s), RecvStatus::Ok) << "the reply reaches the event channel too";
    if (std::holds_alternative<event::Register>(ev)) break;
  }
  // The simulated motor reports every 20 ms: ten periods without a report show that it stopped.
  measurements = 0;
  deadline = std::chrono::steady_clock::now() + 200ms;
  while (l.started.events.recv_until(ev, deadline) == RecvStatus::Ok)
    measurements += std::holds_alternative<event::Measurement>(ev);
  EXPECT_EQ(measurements, 0);
}

// A motor whose reports nobody reads (a program ended without stopping them) keeps what a device
// keeps: its own buffer, besides what the system keeps for the port. The next program to open the port
// has its answer right behind those, not behind every report made since, and its first register read
// is answered.
TEST(SimulatedMotor, ReportsThatNobodyReadsAreKeptOnlyAsADevicesBufferKeepsThem) {
  PtyMotor sim;
  const Bytes report = serial_wire_frame(incoming_frame(frame_type::kMeasurement, Bytes(12, 0)));
  // The most Linux keeps for a terminal whose reader does not read: 4 KiB in its line discipline and
  // 64 KiB of buffers before it.
  constexpr size_t kSystemKeeps = (4 + 64) << 10;
  const size_t bound = (kSystemKeeps + PtyMotor::kDeviceBufferBytes) / report.size() + 1;
  for (size_t i = 0; i < 3 * bound; ++i) sim.write_raw(report);

  auto port = open_serial_transport(sim.path());
  ASSERT_TRUE(port);
  Motor::Started link = start_motor_receiver(std::move(*port));
  auto reply = read_device_name(*link.motor);
  ASSERT_TRUE(reply) << reply.error().display();
  size_t before = 0;
  MotorEvent ev;
  for (;;) {
    ASSERT_EQ(link.events.recv_for(ev, 5s), RecvStatus::Ok) << "the reply reaches the event channel too";
    if (std::holds_alternative<event::Register>(ev)) break;
    before += std::holds_alternative<event::Measurement>(ev);
  }
  EXPECT_LE(before, bound) << "reports ahead of the answer";
}

TEST(SerialStreamWrite, BlockedPortTimesOutAfterItsDeadline) {
  PtyMotor sim;
  sim.set_reading(false);
  auto t = open_serial_transport(sim.path());
  ASSERT_TRUE(t);
  Bytes big(1 << 20, 0x55);  // far more than the line buffers
  auto start = std::chrono::steady_clock::now();
  auto r = (*t)->write(big);
  double took = seconds_since(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  EXPECT_EQ(r.error().message, "write timed out (CTS not asserted)");
  EXPECT_GE(took, 0.99);
  EXPECT_LT(took, 3.0);
}

TEST(SerialLink, SaveOnAClosedHandleReturnsAtOnceWithoutPausing) {
  Link l;
  l.sim.hang_up();
  ASSERT_TRUE(eventually([&] { return !l.motor().running(); }));
  auto start = std::chrono::steady_clock::now();
  auto r = save_all_registers(l.motor());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MotorError::Kind::Closed);
  EXPECT_LT(seconds_since(start), 0.5);
}

TEST(SerialLink, SaveAndRebootPauseForTheirTimes) {
  Link l;
  std::vector<std::chrono::milliseconds> pauses;
  auto old = set_sleeper([&](std::chrono::milliseconds d) { pauses.push_back(d); });
  EXPECT_TRUE(save_all_registers(l.motor()));
  EXPECT_TRUE(send_reboot(l.motor()));
  Bytes stop = encode_bare(0x6D);
  EXPECT_TRUE(send_command_then_pause(l.motor(), stop));
  set_sleeper(old);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{3000ms, 1500ms, 500ms}));
  l.sim.drain();  // every finished send is on the port; this waits until the motor has read it
  EXPECT_EQ(l.received_hex(), (std::vector<std::string>{"41 00 00 AA 5C", "F0 00 00 34 8C", "6D 00 00 32 FA"}));
}

}  // namespace varnel_motor_serial_link_test
