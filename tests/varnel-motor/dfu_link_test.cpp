// The update link over BlueZ, against the fake BlueZ on a private bus whose update-mode device hosts
// the simulated bootloader: opening (address, lookup, BlueZ's cached services, refusals), the writes
// and notifications, and whole transfers through it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_bluez_bus.hpp"
#include "varnel-motor/ble.hpp"
#include "varnel-motor/dfu_link.hpp"
#include "eventually.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_dfu_link_test {

using namespace varnel;
using namespace std::chrono_literals;
using pelmora::testing::eventually;
using varnel::fakes::BleBusTest;
using varnel::sim::FakeDevice;

constexpr char kAddress[] = "E1:23:45:67:89:AB";
constexpr char kDfuServiceUuid[] = "0000fe59-0000-1000-8000-00805f9b34fb";
constexpr char kControlUuid[] = "8ec90001-f315-4f60-9fb8-838830daea50";
constexpr char kPacketUuid[] = "8ec90002-f315-4f60-9fb8-838830daea50";

// The update package of the tests: a 16-byte init packet and a 5000-byte image.
DfuPackage canonical_package() {
  DfuPackage p;
  for (uint8_t i = 0; i < 16; ++i) p.init_packet.push_back(i);
  for (size_t i = 0; i < 5000; ++i) p.firmware.push_back(static_cast<uint8_t>(i & 0xFF));
  return p;
}

// A motor in update mode that accepts the canonical image.
FakeDevice dfu_device(std::string address = kAddress) {
  FakeDevice d;
  d.address = std::move(address);
  d.name = "ZT-7 DFU";
  d.uuids = {kDfuServiceUuid};
  d.rssi = -50;
  d.known = true;
  d.dfu = sim::FakeDfu{canonical_package().firmware};
  return d;
}

// The real limits, shortened so that failures come quickly.
DfuLinkLimits fast_limits() {
  DfuLinkLimits l;
  l.lookup = 2s;
  l.lookup_pause = 50ms;
  l.connect_call = 1s;
  l.resolve_wait = 1s;
  l.find_wait = 20ms;
  l.write_limit = 2s;
  // Not shortened: BlueZ answers a Disconnect once its 2 s timer has brought the link down, and a
  // link given up before that would still be there for the next connect.
  l.close_limit = DfuLinkLimits{}.close_limit;
  return l;
}

std::vector<std::string> methods(const sim::FakeBluez& fake, std::initializer_list<std::string_view> of) {
  std::vector<std::string> out;
  for (auto& c : fake.calls())
    if (std::find(of.begin(), of.end(), c.method) != of.end()) out.push_back(c.method);
  return out;
}

class DfuLinkTest : public BleBusTest {
 protected:
  sim::FakeBluez& with(FakeDevice device) {
    start_bluez();
    bluez().add_device(std::move(device));
    return bluez();
  }
  std::string open_fails(const std::string& address, const DfuLinkLimits& limits = fast_limits()) {
    auto link = open_dfu_link(address, limits);
    EXPECT_FALSE(link);
    return link ? "" : link.error().display();
  }
  // A whole update through the link; the progress it reported.
  std::vector<DfuProgress> update(const DfuLinkLimits& limits = fast_limits()) {
    auto target = connect_dfu_target(kAddress, limits);
    EXPECT_TRUE(target) << (target ? "" : target.error().display());
    if (!target) return {};
    std::vector<DfuProgress> seen;
    DfuUpdateOptions options{[limits](const std::string& a) { return open_dfu_link(a, limits); }};
    auto r = update_firmware_ble(*target, canonical_package(), [&](const DfuProgress& p) { seen.push_back(p); }, options);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return seen;
  }
};

TEST(DfuAddress, ReadsHexadecimalWithOrWithoutColonsAndRefusesTheRest) {
  const BleAddress e1{0xE1, 0x23, 0x45, 0x67, 0x89, 0xAB};
  for (const char* same : {"E1:23:45:67:89:AB", "e123456789ab", "+E123456789AB", "E1:2345:6789AB"})
    EXPECT_EQ(parse_dfu_address(same), e1) << same;
  EXPECT_EQ(parse_dfu_address("12:3"), (BleAddress{0, 0, 0, 0, 0x01, 0x23})) << "a short number is a small address";
  for (const char* bad : {"", "+", "-", "-1", ":", "E1:23:45:67:89:AG", "E1 23 45 67 89 AB", "1E123456789AB",
                          "0x123", "12345678901234567"})
    EXPECT_EQ(parse_dfu_address(bad), std::nullopt) << bad;
}

TEST(DfuAddress, RefusedNotificationsMapToTheStatusNumbers) {
  EXPECT_EQ(notify_refusal_status({false, "org.bluez.Error.NotPermitted", ""}), 3);
  EXPECT_EQ(notify_refusal_status({false, "org.bluez.Error.NotAuthorized", ""}), 3);
  EXPECT_EQ(notify_refusal_status({false, "org.bluez.Error.NotSupported", ""}), 2);
  EXPECT_EQ(notify_refusal_status({false, "org.bluez.Error.Failed", ""}), 1);
  EXPECT_EQ(notify_refusal_status({true, "", "Timeout was reached"}), 1);
}

TEST_F(DfuLinkTest, WritesThePackageControlWithResponseAndPacketsWithout) {
  auto& fake = with(dfu_device());
  auto seen = update();
  const std::vector<DfuProgress> expected = {DfuInitSent{},         DfuSending{1040, 5000}, DfuSending{2060, 5000},
                                             DfuSending{3080, 5000}, DfuSending{4096, 5000}, DfuSending{4096, 5000},
                                             DfuValidating{},       DfuSending{5000, 5000}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(fake.bootloader(kAddress).installed(), canonical_package().firmware);

  const std::string service = sim::FakeBluez::device_path(kAddress) + "/service000b";
  size_t control = 0, packets = 0;
  for (const auto& w : fake.calls_of("WriteValue")) {
    if (w.path == service + "/char000e") {
      ++control;
      EXPECT_EQ(w.args.substr(w.args.size() - 8), " request") << w.args;
    } else {
      ++packets;
      EXPECT_EQ(w.path, service + "/char000c");
      EXPECT_EQ(w.args.substr(w.args.size() - 8), " command") << w.args;
    }
  }
  EXPECT_EQ(packets, 1u + 205u + 46u) << "one packet of init data, then the image's two objects";
  EXPECT_GT(control, 10u);
  auto notify = fake.calls_of("StartNotify");
  ASSERT_EQ(notify.size(), 1u);
  EXPECT_EQ(notify[0].path, service + "/char000e");

  // The motor restarted into its new firmware: it now advertises as a motor in normal operation.
  auto client = BluezClient::open();
  ASSERT_TRUE(client);
  auto objects = client->objects();
  ASSERT_TRUE(objects);
  const BluezDevice* d = objects->device(sim::FakeBluez::device_path(kAddress));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->uuids, std::vector<Uuid>{motor_uuid::kService});
  EXPECT_FALSE(d->connected);
}

// The motor of `make try UPDATE=…` (scripts/try-simulated): off until a search has run a while, as a user
// powers it on with its button held when an update asks; a search that ends sooner (a cancel) finds
// nothing. Once it has installed the image it is off again, and the next search finds it in update mode
// once more, with a bootloader that takes the whole image again.
TEST_F(DfuLinkTest, AMotorThatEntersUpdateModeWhenASearchAsksDoesSoAtEverySearch) {
  FakeDevice device = dfu_device();
  device.known = false;
  device.dfu->enters_after = 400ms;
  auto& fake = with(device);
  auto in_update_mode = [](const std::optional<std::string>& name, const std::vector<Uuid>&) {
    return name && *name == "ZT-7 DFU";
  };
  auto search = [&](std::chrono::milliseconds limit) {
    auto held = take_ble_lock();
    ble_stop_flag = false;
    auto r = search_ble_devices(in_update_mode, std::nullopt, limit);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? r->size() : 0u;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(search(150ms), 0u) << "cancelled before the motor was powered on";
    // The pause a user takes before trying again: longer than the scan's own restarts.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(search(10s), 1u);
    update();
    EXPECT_EQ(fake.bootloader(kAddress).installed(), canonical_package().firmware);
  }
}

TEST_F(DfuLinkTest, ALinkThatDropsMidTransferIsReopenedAndTheTransferResumes) {
  auto& fake = with(dfu_device());
  fake.bootloader(kAddress).add_fault({sim::DfuRequest::Packet, sim::DfuFault::Act::DropAfterAnswer, 120});
  auto seen = update();
  EXPECT_NE(std::find(seen.begin(), seen.end(), DfuProgress{DfuReconnecting{1}}), seen.end());
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& p) { return std::holds_alternative<DfuReconnecting>(p); }), 1);
  EXPECT_EQ(fake.bootloader(kAddress).installed(), canonical_package().firmware);
  EXPECT_EQ(fake.bootloader(kAddress).connects(), 2u);
}

// BlueZ holds a control request that the bootloader does not answer: our side gives it up at the write
// limit, while BlueZ would refuse every other write to the control point until it is answered. The
// update writes nothing more to the control point over that link: it drops the link, which ends the
// held request, and goes on over a new one.
TEST_F(DfuLinkTest, AControlWriteBluezHoldsIsGivenUpWithItsLinkAndTheUpdateGoesOn) {
  FakeDevice d = dfu_device();
  d.stall_writes = 1;
  auto& fake = with(d);
  DfuLinkLimits limits = fast_limits();
  limits.write_limit = 500ms;
  auto seen = update(limits);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& p) { return std::holds_alternative<DfuReconnecting>(p); }), 1);
  EXPECT_EQ(fake.bootloader(kAddress).installed(), canonical_package().firmware);
  EXPECT_EQ(fake.bootloader(kAddress).connects(), 2u);
  const std::string control = sim::FakeBluez::device_path(kAddress) + "/service000b/char000e";
  size_t control_calls = 0;
  for (const auto& w : fake.calls_of("WriteValue")) control_calls += w.path == control;
  EXPECT_EQ(control_calls, fake.bootloader(kAddress).control_writes().size() + 1)
      << "a control write was refused, or the held one reached the bootloader";
}

TEST_F(DfuLinkTest, TheFakeRefusesEveryWriteToTheControlPointWhileARequestIsHeld) {
  FakeDevice d = dfu_device();
  d.stall_writes = 1;
  auto& fake = with(d);
  auto link = open_dfu_link(kAddress, fast_limits());
  ASSERT_TRUE(link) << link.error().display();
  auto client = BluezClient::open();
  ASSERT_TRUE(client);
  const std::string control = sim::FakeBluez::device_path(kAddress) + "/service000b/char000e";
  const uint8_t prn[] = {0x02, 0x00, 0x00};
  auto held = std::async(std::launch::async, [&] { return client->write_value(control, prn, GattWrite::Request, 30s); });
  struct Release {  // whatever the test finds, the held write is answered before it is waited for
    sim::FakeBluez& fake;
    ~Release() { fake.release_writes(kAddress); }
  } release{fake};
  ASSERT_TRUE(eventually([&] { return fake.calls_of("WriteValue").size() == 1; }));
  for (GattWrite type : {GattWrite::Request, GattWrite::Command}) {
    auto refused = client->write_value(control, prn, type, 2s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "org.bluez.Error.InProgress");
  }
  fake.release_writes(kAddress);
  EXPECT_TRUE(held.get());
  EXPECT_EQ(fake.bootloader(kAddress).control_writes(), std::vector<sim::DfuBytes>{sim::DfuBytes(prn, prn + 3)});
}

TEST_F(DfuLinkTest, AnAddressThatIsNoNumberIsRefusedWithTheTextAsGiven) {
  with(dfu_device());
  EXPECT_EQ(open_fails("E1:23:45:67:89:AG"), "Bluetooth アドレス E1:23:45:67:89:AG が正しくありません");
  EXPECT_EQ(open_fails(""), "Bluetooth アドレス  が正しくありません");
  EXPECT_TRUE(bluez().calls_of("Connect").empty());
  auto link = open_dfu_link("e123456789ab", fast_limits());
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_TRUE(bluez().connected(kAddress));
}

TEST_F(DfuLinkTest, ADeviceWithoutTheDfuServiceIsRemovedOnceAndThenRefused) {
  // Known to BlueZ before and not paired: its services might come from BlueZ's cache, so it is
  // removed, found again and looked at once more; it still has no 0xFE59 service: refused at once,
  // without waiting for the lookup's limit.
  FakeDevice d = dfu_device();
  d.dfu->service = false;
  auto& fake = with(d);
  DfuLinkLimits limits = fast_limits();
  limits.lookup = 60s;
  EXPECT_EQ(open_fails(kAddress, limits), kNotDfuDeviceText);
  EXPECT_EQ(methods(fake, {"Connect", "Disconnect", "RemoveDevice", "StartDiscovery", "StopDiscovery"}),
            (std::vector<std::string>{"Connect", "Disconnect", "RemoveDevice", "StartDiscovery", "StopDiscovery",
                                      "Connect", "Disconnect"}));
  EXPECT_FALSE(fake.connected(kAddress));
}

TEST_F(DfuLinkTest, APairedDeviceIsNeverRemoved) {
  FakeDevice d = dfu_device();
  d.paired = true;
  d.cached_services = true;
  auto& fake = with(d);
  EXPECT_EQ(open_fails(kAddress), kNotDfuDeviceText);
  EXPECT_EQ(methods(fake, {"Connect", "Disconnect", "RemoveDevice"}), (std::vector<std::string>{"Connect", "Disconnect"}));
}

TEST_F(DfuLinkTest, BluezCachedServicesAreForgottenByRemovingTheDevice) {
  FakeDevice d = dfu_device();
  d.cached_services = true;  // BlueZ answers with the normal firmware's services until the device goes
  auto& fake = with(d);
  auto seen = update();
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(fake.calls_of("RemoveDevice").size(), 1u);
  EXPECT_EQ(fake.bootloader(kAddress).installed(), canonical_package().firmware);
}

TEST_F(DfuLinkTest, ADeviceDiscoveredDuringTheLookupIsNeverRemoved) {
  FakeDevice d = dfu_device();
  d.known = false;
  d.dfu->service = false;
  auto& fake = with(d);
  EXPECT_EQ(open_fails(kAddress), kNotDfuDeviceText);
  EXPECT_EQ(methods(fake, {"StartDiscovery", "StopDiscovery", "Connect", "RemoveDevice"}),
            (std::vector<std::string>{"StartDiscovery", "StopDiscovery", "Connect"}));
}

TEST_F(DfuLinkTest, MissingCharacteristicsAndRefusedNotificationsAreNamed) {
  struct Case {
    const char* what;
    std::vector<std::string> missing, notify_fails;
    std::optional<sim::FakeError> notify_error;
    std::string text;
  };
  const std::string refused = "更新モードのモーターの通知を受け取れません（状態 ";
  const Case cases[] = {
      {"no packet characteristic", {kPacketUuid}, {}, std::nullopt, kNotDfuDeviceText},
      {"no control point", {kControlUuid}, {}, std::nullopt, kNotDfuDeviceText},
      {"notify not permitted", {}, {kControlUuid}, std::nullopt, refused + "3）"},
      {"notify not authorized", {}, {kControlUuid}, sim::FakeError{"org.bluez.Error.NotAuthorized", "no"}, refused + "3）"},
      {"notify not supported", {}, {kControlUuid}, sim::FakeError{"org.bluez.Error.NotSupported", "no"}, refused + "2）"},
      {"notify failed", {}, {kControlUuid}, sim::FakeError{"org.bluez.Error.Failed", "no"}, refused + "1）"},
  };
  start_bluez();
  int n = 0;
  for (const auto& c : cases) {
    FakeDevice d = dfu_device("E1:23:45:67:89:" + std::to_string(10 + n++));
    d.missing = c.missing;
    d.notify_fails = c.notify_fails;
    d.notify_error = c.notify_error;
    d.paired = true;  // nothing to do with BlueZ's cache here
    bluez().add_device(d);
    EXPECT_EQ(open_fails(d.address), c.text) << c.what;
    EXPECT_FALSE(bluez().connected(d.address)) << c.what << ": the failed opening left it connected";
  }
}

TEST_F(DfuLinkTest, FailedConnectsAreRetriedUntilTheLookupsLimit) {
  FakeDevice d = dfu_device();
  d.connect_fails = 3;
  auto& fake = with(d);
  auto link = open_dfu_link(kAddress, fast_limits());
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_EQ(fake.calls_of("Connect").size(), 4u);
  link->reset();

  d.address = "E1:23:45:67:89:AC";
  d.connect_fails = 1000;
  fake.add_device(d);
  DfuLinkLimits limits = fast_limits();
  limits.lookup = 300ms;
  EXPECT_EQ(open_fails(d.address, limits), kDfuLinkTimeoutText);
}

TEST_F(DfuLinkTest, AConnectThatNeverAnswersIsAbandonedAndTriedAgain) {
  FakeDevice d = dfu_device();
  d.connect_hangs = 1;
  auto& fake = with(d);
  DfuLinkLimits limits = fast_limits();
  limits.connect_call = 200ms;
  auto link = open_dfu_link(kAddress, limits);
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_EQ(methods(fake, {"Connect", "Disconnect"}), (std::vector<std::string>{"Connect", "Disconnect", "Connect"}));
}

TEST_F(DfuLinkTest, ADeviceBluezDoesNotKnowIsDiscoveredFirst) {
  FakeDevice d = dfu_device();
  d.known = false;
  auto& fake = with(d);
  auto link = open_dfu_link(kAddress, fast_limits());
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_EQ(methods(fake, {"StartDiscovery", "StopDiscovery", "Connect"}),
            (std::vector<std::string>{"StartDiscovery", "StopDiscovery", "Connect"}));

  FakeDevice silent = dfu_device("E1:23:45:67:89:AC");
  silent.known = false;
  silent.advertising = false;
  fake.add_device(silent);
  DfuLinkLimits limits = fast_limits();
  limits.lookup = 300ms;
  EXPECT_EQ(open_fails(silent.address, limits), kDfuLinkTimeoutText);
  EXPECT_FALSE(fake.discovering());
}

TEST_F(DfuLinkTest, NotificationsWaitInOrderAndADroppedDeviceClosesTheLink) {
  auto& fake = with(dfu_device());
  auto link = open_dfu_link(kAddress, fast_limits());
  ASSERT_TRUE(link) << link.error().display();
  DfuLink& l = **link;
  // Two requests answered before anyone waits: both answers are kept, in order.
  const uint8_t prn[] = {0x02, 0x00, 0x00};
  const uint8_t select[] = {0x06, 0x01};
  ASSERT_TRUE(l.write_control(prn));
  ASSERT_TRUE(l.write_control(select));
  auto first = l.wait_notification(2s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (std::vector<uint8_t>{0x60, 0x02, 0x01}));
  auto second = l.wait_notification(2s);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)[1], 0x06);
  // Nothing more: a timeout while the device is connected.
  auto none = l.wait_notification(50ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fake.drop(kAddress);
  auto closed = l.wait_notification(2s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, MotorError::Kind::Closed);
  EXPECT_FALSE(l.write_control(prn));
  EXPECT_EQ(l.write_control(prn).error().kind, MotorError::Kind::Closed);
}

TEST_F(DfuLinkTest, DroppingTheLinkStopsNotifyingAndDisconnects) {
  auto& fake = with(dfu_device());
  auto link = open_dfu_link(kAddress, fast_limits());
  ASSERT_TRUE(link) << link.error().display();
  fake.clear_calls();
  link->reset();
  EXPECT_EQ(methods(fake, {"StopNotify", "Disconnect"}), (std::vector<std::string>{"StopNotify", "Disconnect"}));
  EXPECT_FALSE(fake.connected(kAddress));
}

TEST_F(DfuLinkTest, TheFakeRefusesAWriteOfTheWrongKind) {
  with(dfu_device());
  auto link = open_dfu_link(kAddress, fast_limits());
  ASSERT_TRUE(link) << link.error().display();
  auto client = BluezClient::open();
  ASSERT_TRUE(client);
  const std::string service = sim::FakeBluez::device_path(kAddress) + "/service000b";
  const uint8_t execute[] = {0x04};
  auto wrong_control = client->write_value(service + "/char000e", execute, GattWrite::Command, 2s);
  ASSERT_FALSE(wrong_control);
  EXPECT_EQ(wrong_control.error().name, "org.bluez.Error.NotSupported");
  auto wrong_packet = client->write_value(service + "/char000c", execute, GattWrite::Request, 2s);
  ASSERT_FALSE(wrong_packet);
  EXPECT_EQ(wrong_packet.error().name, "org.bluez.Error.NotSupported");
}

TEST_F(DfuLinkTest, OpeningEndsARunningScanFirst) {
  auto& fake = with(dfu_device());
  auto scan = std::async(std::launch::async, [] { return ble_scan_for_motors([](auto&) {}, 60s); });
  ASSERT_TRUE(eventually([&] { return fake.discovering(); }, 10s));
  auto link = open_dfu_link(kAddress, fast_limits());
  ASSERT_TRUE(link) << link.error().display();
  ASSERT_EQ(scan.wait_for(10s), std::future_status::ready) << "the scan still runs";
  EXPECT_TRUE(scan.get());
}

}  // namespace varnel_motor_dfu_link_test
