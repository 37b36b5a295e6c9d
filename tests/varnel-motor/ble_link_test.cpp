// Opening motors over Bluetooth LE and running them, against the fake BlueZ on a private bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fake_bluez_bus.hpp"
#include "varnel-motor/stop.hpp"
#include "varnel-motor/ble_link.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/taskset_storage.hpp"
#include "eventually.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_ble_link_test {

using namespace varnel;
using namespace std::chrono_literals;
using pelmora::testing::eventually;
using varnel::fakes::BleBusTest;
using varnel::fakes::motor_device;
using varnel::fakes::seconds_since;
using varnel::sim::FakeDevice;

constexpr char kMotor[] = "C1:00:00:00:00:01";

// The real limits, shortened so that the failures they bound come quickly.
BleLinkLimits fast_limits() {
  BleLinkLimits l;
  l.find_tries = 5;
  l.find_wait = 20ms;
  l.connect_first = 300ms;
  l.connect_second = 400ms;
  l.discovery_wait = 100ms;
  l.reconnect_wait = 100ms;
  l.write_limit = 300ms;
  return l;
}

// For a motor that works: the pauses stay short, but a limit that only a failure should reach is long,
// so that a loaded machine answering slowly does not fail the link.
BleLinkLimits working_limits() {
  BleLinkLimits l = fast_limits();
  l.find_tries = 250;
  l.connect_first = 10s;
  l.connect_second = 10s;
  l.write_limit = 10s;
  return l;
}

std::string not_found_text(const std::string& id) {
  return id + " が見つかりません（電源と Bluetooth の設定を確認してください）";
}
std::string missing_text(const char* uuid) { return std::string("VarnelMotor の Bluetooth 特性 ") + uuid + " がありません"; }
constexpr char kTimeoutText[] = "接続がタイムアウトしました（電源と Bluetooth の設定を確認してください）";

std::vector<std::string> methods(const sim::FakeBluez& fake, std::initializer_list<std::string_view> of) {
  std::vector<std::string> out;
  for (auto& c : fake.calls())
    if (std::find(of.begin(), of.end(), c.method) != of.end()) out.push_back(c.method);
  return out;
}

// Every Closed reason until the channel closes (or the deadline passes).
std::vector<std::string> closed_reasons(EventReceiver& events, std::chrono::milliseconds within = 3000ms) {
  std::vector<std::string> out;
  MotorEvent ev;
  auto deadline = std::chrono::steady_clock::now() + within;
  while (events.recv_until(ev, deadline) == RecvStatus::Ok)
    if (auto* c = std::get_if<event::Closed>(&ev)) out.push_back(c->reason);
  return out;
}

class BleLink : public BleBusTest {
 protected:
  Motor::Started open(FakeDevice device, const BleLinkLimits& limits = working_limits()) {
    start_bluez();
    bluez().add_device(std::move(device));
    auto started = open_ble_motor(kMotor, limits);
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    if (!started) throw std::runtime_error("no motor");
    return std::move(*started);
  }
  // Opening fails: the error's text, with BlueZ left as the failure found it.
  std::string open_fails(FakeDevice device, const BleLinkLimits& limits = fast_limits()) {
    start_bluez();
    bluez().add_device(std::move(device));
    auto t = ble_link_session(kMotor, limits);
    EXPECT_FALSE(t);
    return t ? "" : t.error().display();
  }
};

TEST_F(BleLink, OpensAWorkingMotorThroughItsCharacteristics) {
  auto link = open(motor_device(kMotor, "ZT-Motor#54C\x01junk"));
  const Motor& motor = *link.motor;
  EXPECT_EQ(motor.name(), "ZT-Motor#54C") << "named after its cleaned advertised name";
  auto name = read_device_name(motor);
  ASSERT_TRUE(name) << name.error().display();
  EXPECT_EQ(*name, "VarnelMotor#54C");
  Bytes interface = encode_interface_frame(0x08);
  ASSERT_TRUE(motor.send(interface, FrameKind::interface()));
  auto itf = read_register(motor, registers::kInterface);
  ASSERT_TRUE(itf) << itf.error().display();
  EXPECT_EQ(itf->byte(), 0x08);

  // Frames go to f1400001 with response; f1400006, then f1400004, then f1400005 were subscribed.
  const std::string dev = sim::FakeBluez::device_path(kMotor);
  auto writes = bluez().calls_of("WriteValue");
  ASSERT_EQ(writes.size(), 3u);
  for (auto& w : writes) {
    EXPECT_EQ(w.path, dev + "/service0010/char0011");
    EXPECT_EQ(w.args.substr(w.args.size() - 8), " request");
  }
  EXPECT_EQ(writes[1].args, sim::hex_string(interface) + " request");
  auto notifies = bluez().calls_of("StartNotify");
  ASSERT_EQ(notifies.size(), 3u);
  EXPECT_EQ(notifies[0].path, dev + "/service0010/char0014");
  EXPECT_EQ(notifies[1].path, dev + "/service0010/char0017");
  EXPECT_EQ(notifies[2].path, dev + "/service0010/char001a");
  // The device was unknown: the session scanned for it and stopped scanning before connecting.
  EXPECT_EQ(methods(bluez(), {"StartDiscovery", "StopDiscovery", "Connect"}),
            (std::vector<std::string>{"StartDiscovery", "StopDiscovery", "Connect"}));
}

TEST_F(BleLink, MeasurementsArriveFromTheirCharacteristic) {
  auto link = open(motor_device(kMotor));
  Bytes start = encode_bare(code::kMeasureStart);
  ASSERT_TRUE(link.motor->send(start, FrameKind::plain()));
  int measurements = 0;
  MotorEvent ev;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (measurements < 5 && link.events.recv_until(ev, deadline) == RecvStatus::Ok)
    measurements += std::holds_alternative<event::Measurement>(ev);
  EXPECT_GE(measurements, 5);
}

TEST_F(BleLink, AKnownDeviceIsConnectedWithoutAScan) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  d.advertising = false;
  auto link = open(d);
  EXPECT_TRUE(read_register(*link.motor, registers::kStatus));
  EXPECT_TRUE(bluez().calls_of("StartDiscovery").empty());
}

TEST_F(BleLink, AMotorWithoutANameIsNamedAfterItsId) {
  auto link = open(motor_device(kMotor, std::nullopt));
  EXPECT_EQ(link.motor->name(), kMotor);
}

TEST_F(BleLink, ADropOnTheMotorSideGivesOneClosedEvent) {
  auto link = open(motor_device(kMotor));
  ASSERT_TRUE(read_register(*link.motor, registers::kStatus));
  bluez().drop(kMotor);
  EXPECT_EQ(closed_reasons(link.events), std::vector<std::string>{"Bluetooth の接続が切れました"});
  Bytes stop = encode_bare(code::kStop);
  auto r = link.motor->send(stop, FrameKind::plain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MotorError::Kind::Closed);
}

TEST_F(BleLink, BluezGoingAwayEndsTheNotifications) {
  auto link = open(motor_device(kMotor));
  ASSERT_TRUE(read_register(*link.motor, registers::kStatus));
  bluez_.reset();
  EXPECT_EQ(closed_reasons(link.events), std::vector<std::string>{"Bluetooth の通知が止まりました"});
}

TEST_F(BleLink, DroppingTheMotorDisconnectsTheDevice) {
  auto link = open(motor_device(kMotor));
  ASSERT_TRUE(bluez().connected(kMotor));
  link.motor.reset();
  EXPECT_FALSE(bluez().connected(kMotor));
  EXPECT_EQ(bluez().calls_of("Disconnect").size(), 1u);
}

TEST_F(BleLink, AnOversizedFrameIsTheSendersErrorAndTheLinkStays) {
  auto link = open(motor_device(kMotor));
  Bytes big(62, 0x11);
  auto r = link.motor->send(big, FrameKind::plain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: command longer than the BLE MTU");
  EXPECT_EQ(r.error().io_kind, IoKind::Refused);
  EXPECT_TRUE(bluez().calls_of("WriteValue").empty()) << "refused before any Bluetooth traffic";

  Bytes largest(59, 0x22);
  largest[0] = 0xD5;  // a code the motor does not know, so its frame ends where its CRC fits
  append_crc(largest);
  ASSERT_EQ(largest.size(), kBleMaxFrame);
  EXPECT_TRUE(link.motor->send(largest, FrameKind::plain()));
  EXPECT_TRUE(read_register(*link.motor, registers::kStatus)) << "the link is still up";
  EXPECT_TRUE(link.motor->running());
  EXPECT_TRUE(closed_reasons(link.events, 100ms).empty());
}

TEST_F(BleLink, AWriteThatNeverCompletesEndsTheLink) {
  FakeDevice d = motor_device(kMotor);
  d.write_hangs = true;
  auto link = open(d, fast_limits());
  Bytes stop = encode_bare(code::kStop);
  auto start = std::chrono::steady_clock::now();
  auto r = link.motor->send(stop, FrameKind::plain());
  ASSERT_FALSE(r);
  EXPECT_GE(seconds_since(start), 0.29);
  EXPECT_EQ(r.error().display(), "I/O error: Bluetooth の書き込みが完了しませんでした");
  EXPECT_EQ(closed_reasons(link.events), std::vector<std::string>{"Bluetooth の書き込みが完了しませんでした"});
}

// Whatever a test finds, the writes the fake BlueZ holds for the motor are answered before the test
// waits for their senders.
struct WritesReleased {
  sim::FakeBluez& fake;
  ~WritesReleased() { fake.release_writes(kMotor); }
};

// BlueZ holds one write request per characteristic: while one is unanswered it refuses every other
// write to that characteristic at once, of either type. The fake does the same.
TEST_F(BleLink, BluezRefusesAWriteWhileAnEarlierRequestIsUnanswered) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  auto link = open(d);
  auto client = BluezClient::open();
  ASSERT_TRUE(client);
  const std::string command = sim::FakeBluez::device_path(kMotor) + "/service0010/char0011";
  const Bytes led = encode_led_frame(1, 1, 2, 3), stop = encode_bare(code::kStop);
  bluez().update_device(kMotor, [](FakeDevice& c) { c.stall_writes = 1; });
  auto held = std::async(std::launch::async, [&] { return client->write_value(command, led, GattWrite::Request, 30s); });
  WritesReleased release{bluez()};
  ASSERT_TRUE(eventually([&] { return bluez().calls_of("WriteValue").size() == 1; }));
  for (GattWrite type : {GattWrite::Request, GattWrite::Command}) {
    auto refused = client->write_value(command, stop, type, 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "org.bluez.Error.InProgress");
    EXPECT_EQ(refused.error().text, "In Progress");
  }
  bluez().release_writes(kMotor);
  EXPECT_TRUE(held.get());
  EXPECT_TRUE(client->write_value(command, stop, GattWrite::Request, 5s));
  std::vector<Bytes> received;
  for (const auto& r : bluez().brain(kMotor).received()) received.push_back(r.frame);
  EXPECT_EQ(received, (std::vector<Bytes>{led, stop})) << "a refused write reached the motor";
}

// WriteValue as a program that names the write's type, or leaves it out (empty), calls it: the D-Bus
// error's name, or "" for success.
std::string raw_write(const std::string& path, const Bytes& value, const std::string& type) {
  GError* e = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!bus) {
    std::string why = e->message;
    g_error_free(e);
    return "no bus: " + why;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  if (!type.empty()) g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string(type.c_str()));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.bluez", path.c_str(), "org.bluez.GattCharacteristic1",
                                            "WriteValue", g_variant_new("(@aya{sv})", bytes, &options), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  std::string outcome;
  if (r) {
    g_variant_unref(r);
  } else {
    gchar* name = g_dbus_error_get_remote_error(e);
    outcome = name ? name : e->message;
    g_free(name);
    g_error_free(e);
  }
  g_object_unref(bus);
  return outcome;
}

// The rest of what BlueZ makes of a write's type: a type it does not know is not supported, and a
// write that names none is a write request where the characteristic takes them.
TEST_F(BleLink, BluezTakesAWriteByItsTypeOrTheCharacteristicsFlags) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  auto link = open(d);
  const std::string command = sim::FakeBluez::device_path(kMotor) + "/service0010/char0011";
  const Bytes stop = encode_bare(code::kStop);
  EXPECT_EQ(raw_write(command, stop, "fast"), "org.bluez.Error.NotSupported");
  EXPECT_EQ(raw_write(command, stop, ""), "");
  EXPECT_EQ(bluez().calls_of("WriteValue").back().args, sim::hex_string(stop) + " request");
  ASSERT_EQ(bluez().brain(kMotor).received().size(), 1u);
  EXPECT_EQ(bluez().brain(kMotor).received()[0].frame, stop);
}

// A stop pressed while BlueZ holds an ordinary write, with another frame waiting in order behind it:
// the stop waits for that write alone. Released 300 ms later, the stop frame, the status read with its
// answer and the disable of the playing set reach the motor next, before the frame that waited in
// order, and the link stays up.
TEST_F(BleLink, AStopsFramesGoOutTheMomentAWriteBluezHoldsIsAnswered) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  auto link = open(d);
  const Motor& motor = *link.motor;
  bluez().brain(kMotor).set_flash_state(reg::Status::kSetPlaying);
  bluez().update_device(kMotor, [](FakeDevice& c) { c.stall_writes = 1; });
  const Bytes led = encode_led_frame(1, 1, 2, 3), speed = encode_command(command::SetSpeed{1.0f});
  auto held = std::async(std::launch::async, [&] { return motor.send(led, FrameKind::plain()); });
  WritesReleased release{bluez()};
  ASSERT_TRUE(eventually([&] { return bluez().calls_of("WriteValue").size() == 1; }));
  auto queued = std::async(std::launch::async, [&] { return motor.send(speed, FrameKind::plain()); });
  ASSERT_TRUE(eventually([&] { return motor.link()->order.waiting_in_order() == 1; }));
  auto stop = std::async(std::launch::async, [&] { return stop_motor(motor, SendingFor::current()); });
  ASSERT_TRUE(eventually([&] { return motor.link()->order.waiting_next() == 1; }));

  std::this_thread::sleep_for(300ms);  // the user's wait, not a wait for a condition
  EXPECT_EQ(bluez().calls_of("WriteValue").size(), 1u) << "a frame went to BlueZ while it held a write";
  EXPECT_TRUE(bluez().brain(kMotor).received().empty());
  bluez().release_writes(kMotor);
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stop.get(), StopOutcome::SetDisabled);
  EXPECT_TRUE(held.get());
  EXPECT_TRUE(queued.get());
  std::vector<Bytes> received;
  for (const auto& r : bluez().brain(kMotor).received()) received.push_back(r.frame);
  EXPECT_EQ(received, (std::vector<Bytes>{led, encode_bare(code::kStop), encode_register_read(registers::kStatus.number),
                                          encode_bare(code::kDisable), speed}));
  EXPECT_EQ(bluez().calls_of("WriteValue").size(), received.size()) << "BlueZ refused a write";
  EXPECT_TRUE(read_register(motor, registers::kStatus)) << "the link is still up";
  EXPECT_TRUE(motor.running());
  EXPECT_TRUE(closed_reasons(link.events, 100ms).empty());
}

// A motion waiting in order behind a write BlueZ holds when a stop is pressed is not sent: after the
// stop it would set going what the user stopped. A setting waiting beside it still goes, after the
// stop, and a motion sent once the stop has begun goes as usual.
TEST_F(BleLink, AMotionWaitingWhenAStopIsPressedIsNotSent) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  auto link = open(d);
  const Motor& motor = *link.motor;
  bluez().update_device(kMotor, [](FakeDevice& c) { c.stall_writes = 1; });
  const Bytes led = encode_led_frame(1, 1, 2, 3), run = encode_command(command::RunForward{}),
              speed = encode_command(command::SetSpeed{1.0f});
  auto held = std::async(std::launch::async, [&] { return motor.send(led, FrameKind::plain()); });
  WritesReleased release{bluez()};
  ASSERT_TRUE(eventually([&] { return bluez().calls_of("WriteValue").size() == 1; }));
  auto running = std::async(std::launch::async, [&] { return motor.send(run, FrameKind::motion()); });
  ASSERT_TRUE(eventually([&] { return motor.link()->order.waiting_in_order() == 1; }));
  auto setting = std::async(std::launch::async, [&] { return motor.send(speed, FrameKind::plain()); });
  ASSERT_TRUE(eventually([&] { return motor.link()->order.waiting_in_order() == 2; }));
  auto stop = std::async(std::launch::async,
                         [&] { return motor.send(encode_bare(code::kStop), FrameKind::plain(), Turn::Overtaking); });
  auto ran = running.get();  // refused as the stop begins, before the held write is answered
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), kStoppedBeforeSentText);
  auto again = std::async(std::launch::async, [&] { return motor.send(run, FrameKind::motion()); });
  ASSERT_TRUE(eventually([&] { return motor.link()->order.waiting_in_order() == 2; }));
  bluez().release_writes(kMotor);
  EXPECT_TRUE(stop.get());
  EXPECT_TRUE(held.get());
  EXPECT_TRUE(setting.get());
  EXPECT_TRUE(again.get());
  std::vector<Bytes> received;
  for (const auto& r : bluez().brain(kMotor).received()) received.push_back(r.frame);
  EXPECT_EQ(received, (std::vector<Bytes>{led, encode_bare(code::kStop), speed, run}));
  EXPECT_TRUE(motor.running());
}

// A stop pressed while a task set is written over Bluetooth: the write ends at its next step (the
// recording closed and the slot emptied, as after any failed write) and the stop's frames go out after
// it, long before the write's own limit.
TEST_F(BleLink, AStopDuringATaskSetWriteEndsTheWriteAndGoesOut) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  auto link = open(d);
  const Motor& motor = *link.motor;
  auto& brain = bluez().brain(kMotor);
  brain.hold_storage_answers(code::kRecordStart, true);
  struct Release {
    sim::MotorBrain& brain;
    ~Release() { brain.hold_storage_answers(code::kRecordStart, false); }
  } release{brain};
  std::atomic<bool> quiet{false};
  const std::vector<Step> steps{step::Speed{10}, step::Move{false, 90, true, std::nullopt}};
  auto writing = std::async(std::launch::async, [&] { return write_taskset(motor, quiet, 3, "abc", steps); });
  const auto heard = [&](uint8_t code) {
    for (const auto& r : brain.received())
      if (!r.frame.empty() && r.frame[0] == code) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return heard(code::kRecordStart); }));
  const auto pressed = std::chrono::steady_clock::now();
  auto stop = std::async(std::launch::async, [&] { return stop_motor(motor, SendingFor::current()); });
  ASSERT_TRUE(eventually([&] { return motor.link()->order.recording_ended() == RecordingEnd::Stop; }));
  brain.hold_storage_answers(code::kRecordStart, false);
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stop.get(), StopOutcome::Stopped);
  EXPECT_LT(seconds_since(pressed), 2.0);
  auto written = writing.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "停止したため、書き込みを途中でやめました");
  std::vector<uint8_t> codes;
  for (const auto& r : brain.received()) codes.push_back(r.frame.at(0));
  const auto end = std::find(codes.begin(), codes.end(), code::kRecordEnd);
  const auto stop_frame = std::find(codes.begin(), codes.end(), code::kStop);
  ASSERT_NE(end, codes.end());
  ASSERT_NE(stop_frame, codes.end());
  EXPECT_LT(end, stop_frame) << "the recording ends before the stop goes out";
  EXPECT_FALSE(brain.taskset_storage().recording());
  EXPECT_TRUE(motor.running());
}

// Another program's write request that BlueZ holds (or one of ours whose answer we stopped waiting
// for) makes BlueZ refuse our writes: no lost link. A stop tries again until its own limit, the write
// limit, has passed, and is then reported as not sent; once BlueZ lets go, the link works on.
TEST_F(BleLink, AStopBluezKeepsRefusingIsReportedNotSentAndTheLinkStays) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  BleLinkLimits limits = working_limits();
  limits.write_limit = 500ms;
  auto link = open(d, limits);
  const Motor& motor = *link.motor;
  auto other = BluezClient::open();
  ASSERT_TRUE(other);
  const std::string command = sim::FakeBluez::device_path(kMotor) + "/service0010/char0011";
  const Bytes led = encode_led_frame(1, 1, 2, 3);
  bluez().update_device(kMotor, [](FakeDevice& c) { c.stall_writes = 1; });
  auto held = std::async(std::launch::async, [&] { return other->write_value(command, led, GattWrite::Request, 30s); });
  WritesReleased release{bluez()};
  ASSERT_TRUE(eventually([&] { return bluez().calls_of("WriteValue").size() == 1; }));

  const auto pressed = std::chrono::steady_clock::now();
  auto stop = motor.send(encode_bare(code::kStop), FrameKind::plain(), Turn::Overtaking);
  EXPECT_GE(seconds_since(pressed), 0.5);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().display(), "停止を送れませんでした（Bluetooth の前の書き込みが終わりません）");
  EXPECT_GE(bluez().calls_of("WriteValue").size(), 3u) << "the stop was not tried again";
  auto ordinary = motor.send(encode_command(command::SetSpeed{1.0f}), FrameKind::plain());
  ASSERT_FALSE(ordinary);
  EXPECT_EQ(ordinary.error().display(), "I/O error: Bluetooth の前の書き込みが終わりません");
  EXPECT_TRUE(motor.running());
  EXPECT_TRUE(bluez().brain(kMotor).received().empty());

  bluez().release_writes(kMotor);
  EXPECT_TRUE(held.get());
  EXPECT_TRUE(motor.send(encode_bare(code::kStop), FrameKind::plain(), Turn::Overtaking));
  EXPECT_TRUE(read_register(motor, registers::kStatus)) << "the link is still up";
  EXPECT_TRUE(closed_reasons(link.events, 100ms).empty());
}

// While BlueZ holds another program's write, our frame in order is turned away (InProgress) and tried
// again; it has not gone out, so a stop pressed meanwhile goes first: the moment BlueZ lets go, the
// stop reaches the motor before the frame that was waiting, and a motion of a command given before the
// stop does not reach it at all.
TEST_F(BleLink, AStopGoesBeforeAFrameBluezKeepsTurningAway) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  auto link = open(d);
  const Motor& motor = *link.motor;
  auto other = BluezClient::open();
  ASSERT_TRUE(other);
  const std::string command = sim::FakeBluez::device_path(kMotor) + "/service0010/char0011";
  const Bytes led = encode_led_frame(1, 1, 2, 3), speed = encode_command(command::SetSpeed{1.0f}),
              run = encode_command(command::RunForward{});
  bluez().update_device(kMotor, [](FakeDevice& c) { c.stall_writes = 1; });
  auto held = std::async(std::launch::async, [&] { return other->write_value(command, led, GattWrite::Request, 30s); });
  WritesReleased release{bluez()};
  ASSERT_TRUE(eventually([&] { return bluez().calls_of("WriteValue").size() == 1; }));
  auto setting = std::async(std::launch::async, [&] {
    SendingFor sending(1);
    return motor.send(speed, FrameKind::plain());
  });
  auto running = std::async(std::launch::async, [&] {
    SendingFor sending(2);
    return motor.send(run, FrameKind::motion());
  });
  ASSERT_TRUE(eventually([&] { return bluez().calls_of("WriteValue").size() >= 3; })) << "turned away, tried again";
  auto stop = std::async(std::launch::async, [&] {
    SendingFor sending(3);
    return motor.send(encode_bare(code::kStop), FrameKind::plain(), Turn::Overtaking);
  });
  ASSERT_TRUE(eventually([&] { return motor.link()->order.waiting_next() == 1; }));
  bluez().release_writes(kMotor);
  EXPECT_TRUE(held.get());
  auto stopped = stop.get();
  EXPECT_TRUE(stopped) << stopped.error().display();
  auto set = setting.get();
  EXPECT_TRUE(set) << set.error().display();
  auto ran = running.get();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), kStoppedBeforeSentText);
  std::vector<Bytes> received;
  for (const auto& r : bluez().brain(kMotor).received()) received.push_back(r.frame);
  EXPECT_EQ(received, (std::vector<Bytes>{led, encode_bare(code::kStop), speed}));
  EXPECT_TRUE(motor.running());
}

// A double click on 接続: the second link to a motor that ours is being opened to is refused, and it
// neither connects nor disconnects the motor.
TEST_F(BleLink, ASecondLinkToADeviceOursHoldsIsRefusedAndTouchesNothing) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  d.connect_delay = 500ms;
  start_bluez();
  bluez().add_device(d);
  BleLinkLimits limits = working_limits();
  limits.release_wait = 200ms;
  auto first = std::async(std::launch::async, [&] { return open_ble_motor(kMotor, limits); });
  ASSERT_TRUE(eventually([&] { return bluez().calls_of("Connect").size() == 1; }));
  for (int i = 0; i < 2; ++i) {  // while the first connects, and once it is open
    auto second = open_ble_motor(kMotor, limits);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), std::string(kMotor) + " is already in use");
    if (i == 0) {
      ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    }
  }
  auto link = first.get();
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_TRUE(read_register(*link->motor, registers::kStatus));
  EXPECT_EQ(methods(bluez(), {"Connect", "Disconnect"}), std::vector<std::string>{"Connect"});

  // Our link closed, the device is free again.
  link->motor.reset();
  auto again = open_ble_motor(kMotor, limits);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(read_register(*again->motor, registers::kStatus));
  EXPECT_EQ(methods(bluez(), {"Connect", "Disconnect"}), (std::vector<std::string>{"Connect", "Disconnect", "Connect"}));
}

// A link of ours that is closing (a command still holds its motor) keeps the device until it has
// disconnected it; a new link waits for that instead of sharing the old one and losing it with it.
TEST_F(BleLink, ANewLinkWaitsForOursThatIsClosing) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  auto link = open(d);
  BleLinkLimits limits = working_limits();
  limits.release_wait = 30s;
  auto next = std::async(std::launch::async, [&] { return open_ble_motor(kMotor, limits); });
  EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout) << "opened while the old link held the device";
  link.motor.reset();
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
  auto opened = next.get();
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(read_register(*opened->motor, registers::kStatus));
  EXPECT_TRUE(bluez().connected(kMotor));
  EXPECT_EQ(methods(bluez(), {"Connect", "Disconnect"}), (std::vector<std::string>{"Connect", "Disconnect", "Connect"}));
}

// BlueZ tells of a disconnect by a signal that the "zt-ble" loop hands to the listeners a moment
// later, and a loaded machine may make that moment long. The disconnect of the link before must not
// reach a link opened since (connecting a motor again right after its old link closed): the test holds
// the loop up until the new link is open, then lets the old signal through.
TEST_F(BleLink, TheDisconnectOfTheLinkBeforeDoesNotEndTheNextOne) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  auto link = open(d);
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto client = BluezClient::open();
  ASSERT_TRUE(client);
  BluezSubscription hold = client->subscribe([gate](const BluezEvent& e) {
    if (e.kind != BluezEvent::Kind::Changed || e.rssi != int16_t{-41}) return true;
    std::unique_lock l(gate->m);
    gate->holding = true;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return gate->open; });
    return false;
  });
  auto let_go = [gate] {
    {
      std::lock_guard l(gate->m);
      gate->open = true;
    }
    gate->cv.notify_all();
  };
  struct LetGo {  // whatever the test finds, the loop runs on
    std::function<void()> fn;
    ~LetGo() { fn(); }
  } let_go_at_end{let_go};
  bluez().update_device(kMotor, [](FakeDevice& c) { c.rssi = -41; });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(gate->m);
    return gate->holding;
  }));

  link.motor.reset();  // disconnects: the signal of it waits behind the one held
  auto next = open_ble_motor(kMotor, working_limits());
  ASSERT_TRUE(next) << next.error().display();
  let_go();
  // A change signalled after the old disconnect reaches a listener once that disconnect has been
  // handed out too.
  auto later = std::make_shared<std::atomic<bool>>(false);
  BluezSubscription after = client->subscribe([later](const BluezEvent& e) {
    if (e.kind == BluezEvent::Kind::Changed && e.rssi == int16_t{-42}) *later = true;
    return true;
  });
  bluez().update_device(kMotor, [](FakeDevice& c) { c.rssi = -42; });
  ASSERT_TRUE(eventually([&] { return later->load(); }));

  auto status = read_register(*next->motor, registers::kStatus);
  EXPECT_TRUE(status) << status.error().display();
  EXPECT_TRUE(next->motor->running());
  EXPECT_TRUE(closed_reasons(next->events, 100ms).empty());
}

TEST_F(BleLink, AFailedWriteCarriesBluezTextAndEndsTheLink) {
  FakeDevice d = motor_device(kMotor);
  d.write_error = sim::FakeError{"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e"};
  auto link = open(d);
  Bytes stop = encode_bare(code::kStop);
  auto r = link.motor->send(stop, FrameKind::plain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: Operation failed with ATT error: 0x0e");
  EXPECT_EQ(closed_reasons(link.events), std::vector<std::string>{"Operation failed with ATT error: 0x0e"});
}

TEST_F(BleLink, AnAddressThatNeverAdvertisesIsNotFoundAndTheScanIsStopped) {
  start_bluez();
  auto start = std::chrono::steady_clock::now();
  auto t = ble_link_session(kMotor, fast_limits());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), not_found_text(kMotor));
  EXPECT_GE(seconds_since(start), 0.1);
  EXPECT_EQ(methods(bluez(), {"StartDiscovery", "StopDiscovery"}),
            (std::vector<std::string>{"StartDiscovery", "StopDiscovery"}));
  EXPECT_FALSE(bluez().discovering());
}

TEST_F(BleLink, ADeviceBluezForgotIsFoundByScanningAgain) {
  start_bluez();
  bluez().add_device(motor_device(kMotor));
  auto scan = ble_scan_for_motors([](auto&) {}, 300ms);
  for (int i = 0; i < 30 && !(scan && scan->size() == 1u); ++i) scan = ble_scan_for_motors([](auto&) {}, 300ms);
  ASSERT_TRUE(scan && scan->size() == 1u);
  bluez().forget(kMotor);  // BlueZ drops devices it has not heard from for a while
  bluez().clear_calls();
  auto started = open_ble_motor(kMotor, working_limits());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_TRUE(read_register(*started->motor, registers::kStatus));
  EXPECT_EQ(methods(bluez(), {"StartDiscovery", "StopDiscovery", "Connect"}),
            (std::vector<std::string>{"StartDiscovery", "StopDiscovery", "Connect"}));
}

TEST_F(BleLink, AnIdInLowerCaseIsNotTheDevice) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  start_bluez();
  bluez().add_device(d);
  auto t = ble_link_session("c1:00:00:00:00:01", fast_limits());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), not_found_text("c1:00:00:00:00:01"));
}

TEST_F(BleLink, ALookupFailureWhileSearchingStopsTheScan) {
  start_bluez();
  bluez().set_listing_fails_while_discovering(true);
  auto t = ble_link_session(kMotor, fast_limits());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "listing the objects failed");
  EXPECT_FALSE(bluez().discovering()) << "BlueZ would refuse this client's next StartDiscovery";
  bluez().set_listing_fails_while_discovering(false);
  auto scan = ble_scan_for_motors([](auto&) {}, 300ms);
  EXPECT_TRUE(scan) << scan.error().display();
}

TEST_F(BleLink, AConnectThatNeverAnswersTimesOutTwiceAndLeavesTheDeviceDisconnected) {
  FakeDevice d = motor_device(kMotor);
  d.connect_hangs = 100;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_fails(d), kTimeoutText);
  EXPECT_GE(seconds_since(start), 0.7);
  EXPECT_EQ(methods(bluez(), {"Connect", "Disconnect"}),
            (std::vector<std::string>{"Connect", "Disconnect", "Connect", "Disconnect"}));
  EXPECT_FALSE(bluez().connected(kMotor));
}

TEST_F(BleLink, AConnectThatAnswersTheSecondTimeGoesOn) {
  FakeDevice d = motor_device(kMotor);
  d.connect_hangs = 1;
  BleLinkLimits limits = working_limits();
  limits.connect_first = fast_limits().connect_first;
  auto link = open(d, limits);
  EXPECT_TRUE(read_register(*link.motor, registers::kStatus));
  EXPECT_EQ(bluez().calls_of("Connect").size(), 2u);
}

TEST_F(BleLink, AConnectErrorIsBluezTextWithoutASecondAttempt) {
  FakeDevice d = motor_device(kMotor);
  d.connect_error = sim::FakeError{"org.bluez.Error.Failed", "le-connection-abort-by-local"};
  EXPECT_EQ(open_fails(d), "le-connection-abort-by-local");
  EXPECT_EQ(bluez().calls_of("Connect").size(), 1u);
}

TEST_F(BleLink, MissingCharacteristicsAreNamedAndTheDeviceIsLeftDisconnected) {
  struct Case {
    const char* missing;
    size_t connects;  // a missing command characteristic is worth one reconnect
  };
  for (const Case& c : {Case{"f1400004-8936-4d35-a0ed-dfcd795baa8c", 1}, Case{"f1400006-8936-4d35-a0ed-dfcd795baa8c", 1},
                        Case{"f1400001-8936-4d35-a0ed-dfcd795baa8c", 2}}) {
    FakeDevice d = motor_device(kMotor);
    d.missing = {c.missing};
    EXPECT_EQ(open_fails(d), missing_text(c.missing));
    EXPECT_EQ(bluez().calls_of("Connect").size(), c.connects) << c.missing;
    EXPECT_FALSE(bluez().connected(kMotor)) << c.missing;
    auto link_calls = methods(bluez(), {"Connect", "Disconnect"});
    ASSERT_FALSE(link_calls.empty()) << c.missing;
    EXPECT_EQ(link_calls.back(), "Disconnect") << c.missing;
    bluez_.reset();
  }
}

TEST_F(BleLink, AMotorWithoutInertialDataConnects) {
  FakeDevice d = motor_device(kMotor);
  d.missing = {"f1400005-8936-4d35-a0ed-dfcd795baa8c"};
  auto link = open(d);
  EXPECT_TRUE(read_register(*link.motor, registers::kStatus));
  EXPECT_EQ(bluez().calls_of("StartNotify").size(), 2u);
}

TEST_F(BleLink, CharacteristicsThatAppearLateAreFoundByALaterDiscoveryPass) {
  FakeDevice d = motor_device(kMotor);
  d.gatt_late = 150ms;
  auto link = open(d);
  EXPECT_TRUE(read_register(*link.motor, registers::kStatus));
  EXPECT_EQ(bluez().calls_of("Connect").size(), 1u);
}

TEST_F(BleLink, AFailedSubscriptionIsBluezTextAndDisconnects) {
  FakeDevice d = motor_device(kMotor);
  d.notify_fails = {"f1400004-8936-4d35-a0ed-dfcd795baa8c"};
  EXPECT_EQ(open_fails(d), "Notify refused by the device");
  EXPECT_FALSE(bluez().connected(kMotor));
}

TEST_F(BleLink, NoAdapterGivesItsTextAtOnce) {
  for (bool bluez_running : {false, true}) {
    if (bluez_running) start_bluez({.adapter = false, .on_received = {}, .on_call = {}});
    auto start = std::chrono::steady_clock::now();
    auto t = open_ble_motor(kMotor);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().display(), "Bluetooth アダプタが見つかりません");
    EXPECT_LT(seconds_since(start), 2.0);
  }
}

TEST_F(BleLink, AConnectEndsARunningScanFirst) {
  FakeDevice d = motor_device(kMotor);
  start_bluez();
  bluez().add_device(d);
  std::atomic<bool> reported{false};
  auto scan = std::async(std::launch::async, [&reported] {
    return ble_scan_for_motors([&reported](const std::vector<BleScanEntry>& entries) {
      if (!entries.empty()) reported = true;
    }, 20s);
  });
  // The connect comes while the scan runs and once it has seen the motor.
  ASSERT_TRUE(eventually([&] { return reported.load(); }, 5s)) << "the scan reported the motor";
  auto started = open_ble_motor(kMotor, working_limits());
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_EQ(scan.wait_for(1s), std::future_status::ready);
  auto found = scan.get();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE(bluez().calls_of("StartDiscovery").size() == 1u) << "the device was known from the scan";
}

// The true limits, in real time.

TEST_F(BleLink, RealTimeNotFoundAfterFiftyLooks) {
  start_bluez();
  auto start = std::chrono::steady_clock::now();
  auto t = ble_link_session(kMotor);
  double took = seconds_since(start);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), not_found_text(kMotor));
  EXPECT_GE(took, 10.0);
  EXPECT_LT(took, 30.0);
  EXPECT_FALSE(bluez().discovering());
}

TEST_F(BleLink, RealTimeConnectGivesUpAfterSixAndEightSeconds) {
  FakeDevice d = motor_device(kMotor);
  d.known = true;
  d.connect_hangs = 100;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_fails(d, BleLinkLimits{}), kTimeoutText);
  double took = seconds_since(start);
  EXPECT_GE(took, 14.0);
  EXPECT_LT(took, 30.0);
  auto connects = bluez().calls_of("Connect");
  ASSERT_EQ(connects.size(), 2u);
  // The fake stamps a call when it takes it off the bus, so a first call that waited there longer than
  // the second shortens the gap between the stamps; the six seconds themselves are the link's, counted
  // from its send (the whole attempt above is timed on this side).
  EXPECT_GE(connects[1].t - connects[0].t, 5.9);
}

}  // namespace varnel_motor_ble_link_test
