#pragma once
// A fake org.bluez on a D-Bus bus, for tests: one adapter (/org/bluez/hci0) with BlueZ's object
// manager, devices that advertise while someone discovers (names, service UUIDs, moving RSSI), and for
// motors a GATT service whose command characteristic feeds a simulated motor (MotorBrain) and whose
// notifying characteristics carry its replies. A motor in update mode instead offers the DFU service
// 0xFE59, whose control point and packet characteristic lead to a simulated bootloader (DfuBootloader);
// once that has installed a new image the device advertises as a motor in normal operation again.
// It is no kinder than BlueZ: it refuses what BlueZ refuses, such as a write to a characteristic whose
// earlier write request is still unanswered (org.bluez.Error.InProgress); it takes its time where
// BlueZ does (Disconnect answers once its 2 s timer has brought the link down); and it keeps what
// BlueZ keeps (a device's GATT objects and each client's notify sessions outlive a disconnect, as in
// its default cache). Knobs make BlueZ and the motors misbehave; every method call is logged so tests
// can check what was asked of BlueZ.
//
// It runs on a GLib main loop of its own thread; its methods may be called from any other thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/dfu_target.hpp"
#include "sim/motor_brain.hpp"

namespace varnel::sim {

// A D-Bus error: name and text.
struct FakeError {
  std::string name;
  std::string text;
};

// A motor in update mode: its bootloader accepts `image` as the new firmware.
struct FakeDfu {
  DfuBytes image;
  uint32_t data_max = 4096;   // the data objects' reported maximum size
  bool service = true;        // false: after Connect the device offers no 0xFE59 service
  std::string app_name = "ZT-Motor#54C";  // advertised once it runs the new firmware
  // The timing of a real connection (writes and notifications take connection intervals); the fake
  // then answers nothing else while it waits. None: no delays.
  std::optional<DfuLinkModel> timing{};
  // Set: the motor is switched off at first and enters update mode (a fresh bootloader, advertising
  // as given) once a search has run this long, as a user powers it on with its button held when an
  // update asks for it; once it has installed the image it is switched off again, to enter update mode
  // at the next search. A search that ends sooner (a cancel) finds nothing. None: in update mode from
  // the start, and in its new firmware after the install.
  std::optional<std::chrono::milliseconds> enters_after{};
};

struct FakeDevice {
  std::string address;               // "AA:BB:CC:DD:EE:FF"
  std::optional<std::string> name;   // advertised local name
  std::vector<std::string> uuids;    // advertised service UUIDs
  std::optional<int16_t> rssi = -60; // none: the adapter reports no RSSI for it
  bool motor = true;                 // has the motor's GATT service with a simulated motor behind it
  bool known = false;                // the adapter knows it before any discovery (it has an object)
  bool advertising = true;           // shows up, and its RSSI moves, while someone discovers

  int connect_hangs = 0;                       // that many Connect calls are never answered
  std::optional<FakeError> connect_error;      // Connect answers this error
  std::chrono::milliseconds connect_delay{10};
  std::vector<std::string> missing;            // characteristic UUIDs that never appear
  std::chrono::milliseconds gatt_late{0};      // the characteristics appear this long after ServicesResolved
  // Write requests to the command characteristic are never answered (until the link ends).
  bool write_hangs = false;
  // The next that many write requests to the command characteristic or to the update control point
  // stall: held, neither passed to the device nor answered, until FakeBluez::release_writes or the end
  // of the link. As in BlueZ, a characteristic with a write request held refuses every other write at
  // once (org.bluez.Error.InProgress) until that request is answered.
  int stall_writes = 0;
  std::optional<FakeError> write_error;        // writes to the command characteristic answer this error
  // Every write request to the command characteristic reaches the motor and is answered this long
  // after it was made, as over a radio link whose connection events are that far apart; meanwhile the
  // characteristic refuses other writes (InProgress), as BlueZ does. 0: at once.
  std::chrono::milliseconds write_latency{0};
  // The notifications the motor sends in return to a write request (a register's reply) go out before
  // BlueZ answers the request, as over a real link, where the peer's notification and its write
  // response come in whichever order the radio brings them: the reply can be there before the write
  // has ended. Otherwise the answer goes first.
  bool replies_before_answer = false;
  std::vector<std::string> notify_fails;       // StartNotify on these characteristic UUIDs fails
  std::optional<FakeError> notify_error;       // how it fails (default: NotPermitted)
  int connect_fails = 0;                       // the first that many Connect calls fail
  bool paired = false;
  // BlueZ still holds the services of the device's normal firmware from an earlier connection: until
  // the device is removed (Adapter1.RemoveDevice), Connect resolves those instead of its own.
  bool cached_services = false;
  std::optional<FakeDfu> dfu;                  // a motor in update mode (then `motor` is ignored)
};

struct FakeCall {
  double t = 0;           // seconds since the fake started
  std::string path;
  std::string interface;  // short: "Adapter1", "Device1", "GattCharacteristic1", "ObjectManager"
  std::string method;
  std::string args;       // "" or a short text: written bytes in hex and the write type, the filter
};

class FakeBluez {
 public:
  struct Options {
    bool adapter = true;  // false: org.bluez is there but has no adapter
    // Every frame a motor receives on its command characteristic (called on the fake's thread).
    std::function<void(const std::string& address, const Received&)> on_received;
    // Every method call made to the fake (called on the fake's thread).
    std::function<void(const FakeCall&)> on_call;
  };
  static constexpr char kAdapterPath[] = "/org/bluez/hci0";
  // BlueZ's disconnect timer (src/device.c): how long after Device1.Disconnect a connected device's link
  // goes down and the call is answered.
  static constexpr std::chrono::milliseconds kDisconnectTimer{2000};

  explicit FakeBluez(const std::string& bus_address) : FakeBluez(bus_address, Options{}) {}
  FakeBluez(const std::string& bus_address, Options options);  // owns org.bluez when it returns
  ~FakeBluez();  // leaves the bus: org.bluez has no owner any more
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  void add_device(FakeDevice device);
  // Changes a device's knobs (its name, UUIDs and RSSI as advertised from then on).
  void update_device(const std::string& address, const std::function<void(FakeDevice&)>& change);
  // The motor ends the link from its side.
  void drop(const std::string& address);
  // The stalled writes (FakeDevice::stall_writes) reach the device, in order, and are answered.
  void release_writes(const std::string& address);
  // The adapter forgets the device: its object goes.
  void forget(const std::string& address);
  // GetManagedObjects fails while any client is discovering.
  void set_listing_fails_while_discovering(bool on);

  // The simulated motor behind a motor device (it lives as long as the fake).
  MotorBrain& brain(const std::string& address);
  // The simulated bootloader behind a motor in update mode (it lives as long as the fake).
  DfuBootloader& bootloader(const std::string& address);
  bool connected(const std::string& address);
  bool discovering();
  static std::string device_path(const std::string& address);

  std::vector<FakeCall> calls() const;
  // The calls of one method, in order.
  std::vector<FakeCall> calls_of(std::string_view method) const;
  void clear_calls();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::sim
