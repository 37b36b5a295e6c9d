// Scanning and the update-mode search against the fake BlueZ on a private bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "fake_bluez_bus.hpp"
#include "varnel-motor/ble.hpp"
#include "eventually.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_ble_scan_test {

using namespace varnel;
using namespace std::chrono_literals;
using pelmora::testing::eventually;
using varnel::fakes::BleBusTest;
using varnel::fakes::motor_device;
using varnel::fakes::seconds_since;
using varnel::sim::FakeDevice;

// One address for each kind of neighbour in add_the_neighbourhood; the search test reuses kPhone.
constexpr char kNamed[] = "C0:00:00:00:00:01";
constexpr char kUnnamed[] = "C0:00:00:00:00:02";
constexpr char kUpdateMode[] = "C0:00:00:00:00:03";
constexpr char kPhone[] = "C0:00:00:00:00:04";
constexpr char kNoRssi[] = "C0:00:00:00:00:05";
constexpr char kSilent[] = "C0:00:00:00:00:06";

// Builds a device with motor set to false, for neighbours that are not motors: a unit in update
// mode and a phone.
FakeDevice plain_device(const char* address, const char* name, int16_t rssi) {
  FakeDevice d;
  d.address = address;
  d.name = name;
  d.rssi = rssi;
  d.motor = false;
  return d;
}

// Every list the sweeps hand to the action, in order.
struct Sweeps {
  // The action runs inside ble_scan_for_motors, which one test starts under std::async, so both
  // the append and count take m.
  std::mutex m;
  std::vector<std::vector<BleScanEntry>> lists;
  BleSweepAction action() {
    return [this](const std::vector<BleScanEntry>& l) {
      std::lock_guard g(m);
      lists.push_back(l);
    };
  }
  size_t count() {
    std::lock_guard g(m);
    return lists.size();
  }
};

std::vector<std::string> ids(const std::vector<BleScanEntry>& l) {
  std::vector<std::string> out;
  for (auto& e : l) out.push_back(e.id);
  return out;
}

// The Adapter1 calls, in order.
std::vector<std::string> discovery_calls(const sim::FakeBluez& fake) {
  std::vector<std::string> out;
  for (auto& c : fake.calls())
    if (c.interface == "Adapter1") out.push_back(c.method);
  return out;
}

class BleScan : public BleBusTest {
 protected:
  void add_the_neighbourhood() {
    // Since its uuids are cleared, this device can be listed only because its name starts with the
    // prefix.
    FakeDevice named = motor_device(kNamed, "ZT-Motor#A1B", -60);
    named.uuids.clear();  // listed for its name alone
    bluez().add_device(named);
    // This one has the service but no name; the scan lists it under the name VarnelMotor.
    bluez().add_device(motor_device(kUnnamed, std::nullopt, -40));
    bluez().add_device(plain_device(kUpdateMode, "ZT-7 DFU", -30));
    bluez().add_device(plain_device(kPhone, "Pixel 7", -20));
    bluez().add_device(motor_device(kNoRssi, "ZT-Motor#C3D", std::nullopt));
    FakeDevice silent = motor_device(kSilent, "ZT-Motor#FFF", -10);
    silent.known = true;  // the adapter knows it from before, but it does not advertise now
    silent.advertising = false;
    bluez().add_device(silent);
  }
};

// Of the six neighbours, three are listed: the update-mode unit and the phone are not motors, and
// the silent device never advertises during the scan, so its -10 never counts.
TEST_F(BleScan, ListsExactlyTheMotorsStrongestFirstAndRssiJitterEmitsNothing) {
  start_bluez();
  add_the_neighbourhood();
  Sweeps sweeps;
  auto start = std::chrono::steady_clock::now();
  auto r = ble_scan_for_motors(sweeps.action(), 1500ms);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_GE(seconds_since(start), 1.5);

  // The order is by RSSI: -40 comes before -60, and the device without an RSSI goes last.
  const std::vector<std::string> expected{kUnnamed, kNamed, kNoRssi};
  EXPECT_EQ(ids(*r), expected);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].name, "VarnelMotor");
  EXPECT_EQ((*r)[1].name, "ZT-Motor#A1B");
  ASSERT_TRUE((*r)[0].rssi && (*r)[1].rssi);
  // The tolerance of 2 is there because the fake's RSSI moves with each advertisement.
  EXPECT_NEAR(*(*r)[0].rssi, -40, 2);
  EXPECT_NEAR(*(*r)[1].rssi, -60, 2);
  EXPECT_FALSE((*r)[2].rssi);
  EXPECT_NE(ble_scan_json(*r).find(R"("name":"ZT-Motor#C3D","rssi":null)"), std::string::npos);

  // RSSI moved with every advertisement, yet each list sent carried a device the one before lacked.
  std::lock_guard g(sweeps.m);
  ASSERT_FALSE(sweeps.lists.empty());
  // At most three lists can be sent, because every list must add a device and only three motors
  // exist.
  ASSERT_LE(sweeps.lists.size(), 3u);
  std::set<std::string> before;
  for (const auto& list : sweeps.lists) {
    const auto list_ids = ids(list);
    std::set<std::string> now(list_ids.begin(), list_ids.end());
    EXPECT_TRUE(std::includes(now.begin(), now.end(), before.begin(), before.end()));
    EXPECT_GT(now.size(), before.size());
    before = now;
    for (size_t i = 1; i < list.size(); ++i)
      EXPECT_GE(list[i - 1].rssi.value_or(-32768), list[i].rssi.value_or(-32768)) << "strongest first";
  }
  EXPECT_EQ(ids(sweeps.lists.back()), expected);
}

TEST_F(BleScan, StartAndStopDiscoveryBracketTheScan) {
  start_bluez();
  bluez().add_device(motor_device(kNamed));
  auto r = ble_scan_for_motors([](auto&) {}, 600ms);
  ASSERT_TRUE(r) << r.error().display();
  auto calls = discovery_calls(bluez());
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "SetDiscoveryFilter");
  EXPECT_EQ(calls[1], "StartDiscovery");
  EXPECT_EQ(calls.back(), "StopDiscovery");
  // The filter asks for LE transport with duplicate reports, which is what keeps RSSI updates
  // coming from devices already seen.
  auto filter = bluez().calls_of("SetDiscoveryFilter").front().args;
  EXPECT_NE(filter.find("'Transport': <'le'>"), std::string::npos) << filter;
  EXPECT_NE(filter.find("'DuplicateData': <true>"), std::string::npos) << filter;
  EXPECT_FALSE(bluez().discovering());
}

TEST_F(BleScan, TheStopPulseEndsAScanWithinOneSweep) {
  start_bluez();
  bluez().add_device(motor_device(kNamed));
  Sweeps sweeps;
  // The scan gets 20 s and runs on its own thread, so this thread is free to send the stop pulse
  // once the first sweep arrives.
  auto scan = std::async(std::launch::async, [&] { return ble_scan_for_motors(sweeps.action(), 20s); });
  ASSERT_TRUE(eventually([&] { return sweeps.count() > 0; }, 4s));
  ASSERT_EQ(sweeps.count(), 1u);
  auto start = std::chrono::steady_clock::now();
  ble_stop_pulse();
  double took = seconds_since(start);
  // The pulse returns once the scan has let the lock go; its result follows a moment later.
  ASSERT_EQ(scan.wait_for(1s), std::future_status::ready);
  auto r = scan.get();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(ids(*r), std::vector<std::string>{kNamed});
  EXPECT_LT(took, 1.5) << "one 250 ms sweep, a sweep's work and the final stop";
  // The pulse lowers the flag again before it returns, so the next scan does not start out
  // stopped.
  EXPECT_FALSE(ble_stop_flag.load());
  EXPECT_EQ(discovery_calls(bluez()).back(), "StopDiscovery");
}

// With no scan holding the lock, the pulse does not wait and leaves the flag lowered.
TEST_F(BleScan, StopPulseWithNothingRunningReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  ble_stop_pulse();
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_FALSE(ble_stop_flag.load());
}

TEST_F(BleScan, AQuietScanRestartsDiscoveryAndRunsItsWholeTime) {
  start_bluez();
  bluez().add_device(motor_device(kNoRssi, "ZT-Motor#C3D", std::nullopt));  // found once, then silent
  Sweeps sweeps;
  auto start = std::chrono::steady_clock::now();
  // Here the scan runs its full 2.6 s, unlike the stop-pulse case; the 6 s upper bound leaves room
  // for the restarts.
  auto r = ble_scan_for_motors(sweeps.action(), 2600ms);
  double took = seconds_since(start);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_GE(took, 2.6);
  EXPECT_LT(took, 6.0);
  // Only one list goes out, because no sweep after the first finds a device that was not already
  // seen.
  EXPECT_EQ(sweeps.count(), 1u);
  // A restart after each second without reports: at least one more start, each one stopped again.
  auto calls = discovery_calls(bluez());
  int starts = 0, stops = 0;
  for (auto& c : calls) {
    starts += c == "StartDiscovery";
    stops += c == "StopDiscovery";
  }
  EXPECT_GE(starts, 2);
  // Every StartDiscovery is matched by a StopDiscovery, including the restarts.
  EXPECT_EQ(starts, stops);
  EXPECT_FALSE(bluez().discovering());
}

TEST_F(BleScan, AFailedListingStopsDiscoveryBeforeTheErrorSoTheNextScanCanStart) {
  start_bluez();
  bluez().add_device(motor_device(kNamed));
  // Listing fails only while discovery is running, so the scan's own listing fails after
  // StartDiscovery has succeeded.
  bluez().set_listing_fails_while_discovering(true);
  auto r = ble_scan_for_motors([](auto&) {}, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "listing the objects failed");
  // Discovery must already be stopped when the error comes back; the second scan, run with listing
  // working again, shows that a new start succeeds.
  EXPECT_FALSE(bluez().discovering());
  bluez().set_listing_fails_while_discovering(false);
  auto again = ble_scan_for_motors([](auto&) {}, 300ms);
  EXPECT_TRUE(again) << again.error().display();
}

TEST_F(BleScan, NoAdapterGivesItsTextAtOnce) {
  // The same text is expected whether no BlueZ is on the bus at all or BlueZ is running without an
  // adapter, and in both cases it must come well before the 20 s budget.
  for (bool bluez_running : {false, true}) {
    if (bluez_running) start_bluez({.adapter = false, .on_received = {}, .on_call = {}});
    auto start = std::chrono::steady_clock::now();
    auto r = ble_scan_for_motors([](auto&) {}, 20s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Bluetooth アダプタが見つかりません") << (bluez_running ? "adapterless BlueZ" : "no BlueZ");
    EXPECT_LT(seconds_since(start), 2.0);
  }
}

TEST_F(BleScan, SearchEndsAtTheFirstSweepThatFindsAndLeavesTheFlagRaised) {
  start_bluez();
  bluez().add_device(plain_device("D0:00:00:00:00:01", "ZT-7 DFU", -50));
  bluez().add_device(plain_device("D0:00:00:00:00:02", "ZT-7 DFU", -45));
  bluez().add_device(plain_device(kPhone, "Pixel 7", -20));
  auto update_mode = [](const std::optional<std::string>& name, const std::vector<Uuid>&) {
    return name && name->rfind("ZT-7 DFU", 0) == 0;
  };
  // Unlike ble_scan_for_motors, the search is called with the lock taken and the stop flag lowered
  // by the test itself.
  auto held = take_ble_lock();
  ble_stop_flag = false;
  auto start = std::chrono::steady_clock::now();
  auto r = search_ble_devices(update_mode, std::nullopt, 120s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_LT(seconds_since(start), 3.0);
  // Both update-mode units are returned, strongest first: -45 before -50; the phone fails the
  // predicate.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"D0:00:00:00:00:02", "D0:00:00:00:00:01"}));
  EXPECT_TRUE(ble_stop_flag.load()) << "lowered by the next user, not by the search";

  ble_stop_flag = false;
  // The target is given in lower case yet matches the upper-case id; since the predicate accepts
  // every device, other devices may be in the list too, so only the target's presence is checked.
  auto targeted = search_ble_devices([](auto&, auto&) { return true; }, std::string("d0:00:00:00:00:01"), 120s);
  ASSERT_TRUE(targeted) << targeted.error().display();
  auto found = ids(*targeted);
  EXPECT_NE(std::find(found.begin(), found.end(), "D0:00:00:00:00:01"), found.end());
  EXPECT_FALSE(bluez().discovering());
}

TEST_F(BleScan, TheAdapterIsForgottenWhenBluezGoesAway) {
  start_bluez();
  ASSERT_TRUE(ble_scan_for_motors([](auto&) {}, 100ms));
  bluez_.reset();  // bluetoothd stops, or the adapter is unplugged
  std::string text;
  // The loss of BlueZ is not seen at once, so the scan is retried up to 100 times, 20 ms apart,
  // until it reports kNoAdapterText.
  for (int i = 0; i < 100 && text != kNoAdapterText; ++i) {
    auto r = ble_scan_for_motors([](auto&) {}, 100ms);
    ASSERT_FALSE(r);
    text = r.error().display();
    if (text != kNoAdapterText) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(text, kNoAdapterText);
  start_bluez();  // back, under a new owner of org.bluez whose signals must reach us too
  bluez().add_device(motor_device(kNamed));
  auto r = ble_scan_for_motors([](auto&) {}, 400ms);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(ids(*r), std::vector<std::string>{kNamed});
}

TEST_F(BleScan, BluetoothWorkHasOneLoopThreadNamedZtBle) {
  start_bluez();
  ASSERT_TRUE(ble_scan_for_motors([](auto&) {}, 100ms));
  ASSERT_TRUE(ble_scan_for_motors([](auto&) {}, 100ms));
  int named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named += name == "zt-ble";
  }
  EXPECT_EQ(named, 1);
}

}  // namespace varnel_motor_ble_scan_test
