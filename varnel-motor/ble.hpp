#pragma once
// Bluetooth LE through BlueZ on the system D-Bus: the client that every Bluetooth LE feature uses, the
// adapter, the registry of peripherals seen, scanning and the update-mode search, and the lock and stop
// flag that keep scans, searches and connects from fighting over the adapter.
//
// Threads. All D-Bus traffic goes over one process-wide connection to the system bus (the address in
// DBUS_SYSTEM_BUS_ADDRESS when set, which is how tests reach their private bus). Two threads serve it:
//   - "zt-ble", a GLib main loop of our own, started on first use and never stopped. Every BlueZ signal
//     (objects added and removed, property changes, the owner of org.bluez going away, the connection
//     closing) is parsed and handed there to the subscribed listeners: the scan's event stream and each
//     link's notification pump and disconnect watcher. Listeners only queue what they get, so this thread
//     never blocks.
//   - GLib's own D-Bus worker thread, which reads and writes the bus socket for the connection.
// Method calls are synchronous and run on the calling thread (a command's blocking job, a motor's I/O
// thread), each with its own time limit; any number of threads may call at once. The calling thread thus
// drives its own operation, and nothing ever waits on the two runtime threads.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnel-motor/cmd.hpp"
#include "varnel-motor/error.hpp"
#include "varnel-motor/text.hpp"

namespace varnel {

// ---------------------------------------------------------------------------------------------------------
// Identifiers

using BleAddress = std::array<uint8_t, 6>;
// "0A:1B:2C:3D:4E:5F": the device id everywhere (scan entries, connect, the peripheral registry).
std::string address_text(const BleAddress& address);
// Six two-digit hexadecimal pairs of either case, separated by ':' or (as in BlueZ object paths) '_'.
std::optional<BleAddress> parse_address(std::string_view text);
// The address in a BlueZ device object path ".../dev_0A_1B_2C_3D_4E_5F"; none for any other path.
std::optional<BleAddress> address_of_device_path(std::string_view path);

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // 8-4-4-4-12 hexadecimal digits of either case. Works at compile time too, for the constants below.
  static constexpr std::optional<Uuid> parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    size_t k = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (text[i] != '-') return std::nullopt;
        continue;
      }
      int d = hex_digit(text[i]);
      if (d < 0) return std::nullopt;
      u.bytes[k / 2] = static_cast<uint8_t>(u.bytes[k / 2] | (k % 2 ? d : d << 4));
      ++k;
    }
    return u;
  }
  // For constants written in the source; an invalid text does not compile.
  static consteval Uuid of(std::string_view text) {
    auto u = parse(text);
    if (!u) throw "not a UUID";
    return *u;
  }
  // 32 lower-case hexadecimal digits grouped 8-4-4-4-12.
  std::string text() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// The motor's Bluetooth LE service and characteristics.
namespace motor_uuid {
inline constexpr Uuid kService = Uuid::of("f140ea35-8936-4d35-a0ed-dfcd795baa8c");
inline constexpr Uuid kCommand = Uuid::of("f1400001-8936-4d35-a0ed-dfcd795baa8c");      // frames written here
inline constexpr Uuid kReply = Uuid::of("f1400006-8936-4d35-a0ed-dfcd795baa8c");        // replies, notifications
inline constexpr Uuid kMeasurement = Uuid::of("f1400004-8936-4d35-a0ed-dfcd795baa8c");  // measurements
inline constexpr Uuid kInertial = Uuid::of("f1400005-8936-4d35-a0ed-dfcd795baa8c");     // inertial data, optional
}  // namespace motor_uuid

// ---------------------------------------------------------------------------------------------------------
// The BlueZ client

struct BluezError {
  bool timed_out = false;  // the call's time limit passed before BlueZ answered
  std::string name;        // the D-Bus error name, when BlueZ (or the bus) answered with an error
  std::string text;        // the error's own text
};
template <class T>
using BluezResult = Expected<T, BluezError>;

// BlueZ's answer to a write on a characteristic whose earlier write request it still holds.
inline constexpr char kBluezInProgress[] = "org.bluez.Error.InProgress";

// How a library error reaches the rest of the program: the message variant with the error's own text.
MotorError ble_error_text(const BluezError& e);

// BlueZ objects as its object manager lists them, in the order it lists them.
struct BluezAdapter {
  std::string path;
};
struct BluezDevice {
  std::string path;
  std::string adapter;                // object path of its adapter
  std::optional<BleAddress> address;
  std::optional<std::string> name;    // the advertised local name (never the alias)
  std::vector<Uuid> uuids;            // advertised service UUIDs
  std::optional<int16_t> rssi;
  bool connected = false;
  bool services_resolved = false;
  bool paired = false;
};
struct BluezGattService {
  std::string path, device;
  std::optional<Uuid> uuid;
};
struct BluezCharacteristic {
  std::string path, service;
  std::optional<Uuid> uuid;
  std::vector<std::string> flags;
};
struct BluezObjects {
  std::vector<BluezAdapter> adapters;
  std::vector<BluezDevice> devices;
  std::vector<BluezGattService> services;
  std::vector<BluezCharacteristic> characteristics;  // sorted by path, that is by attribute handle

  const BluezDevice* device(std::string_view path) const;
  // Every characteristic of every service under the device.
  std::vector<BluezCharacteristic> characteristics_of(std::string_view device_path) const;
};

// The BlueZ interfaces that the client calls and that the links look for in events, named once for all.
inline constexpr char kDevice1[] = "org.bluez.Device1";
inline constexpr char kGattCharacteristic1[] = "org.bluez.GattCharacteristic1";

// A signal from BlueZ, as the listeners see it.
struct BluezEvent {
  enum class Kind {
    Added,    // objects-added: `interfaces` holds the interfaces that appeared at `path`
    Removed,  // objects-removed: `interfaces` holds the interfaces that went
    Changed,  // properties changed: `interface`, the names in `changed`, the values below when present
    Ended,    // org.bluez went away or the connection closed: no further event will come
  };
  Kind kind = Kind::Changed;
  std::string path;
  std::string interface;
  std::vector<std::string> interfaces;
  std::vector<std::string> changed;  // changed and invalidated property names
  std::optional<bool> connected;
  std::optional<bool> services_resolved;
  std::optional<int16_t> rssi;
  std::optional<Bytes> value;
};
// Called on the "zt-ble" thread for every event; must return at once. Returning false unsubscribes.
using BluezListener = std::function<bool(const BluezEvent&)>;

class BluezBus;

// A listener's registration; dropping it unsubscribes. A listener may still be running, or be called
// once more, while the drop happens: everything it touches must be owned by the listener itself.
class BluezSubscription {
 public:
  BluezSubscription() = default;
  BluezSubscription(std::weak_ptr<BluezBus> bus, uint64_t id) : bus_(std::move(bus)), id_(id) {}
  BluezSubscription(BluezSubscription&& o) noexcept : bus_(std::move(o.bus_)), id_(o.id_) { o.id_ = 0; }
  BluezSubscription& operator=(BluezSubscription&& o) noexcept;
  ~BluezSubscription() { reset(); }
  void reset();

 private:
  std::weak_ptr<BluezBus> bus_;
  uint64_t id_ = 0;
};

enum class GattWrite { Request, Command };  // with response, without response

class BluezWriteStream;

// The one small door to BlueZ. Copies share the process-wide connection; a client keeps its connection
// alive, and a client opened after that connection closed gets a new one.
class BluezClient {
 public:
  // Limit of the calls that have no time limit of their own.
  static constexpr std::chrono::milliseconds kCallLimit{10000};

  static BluezResult<BluezClient> open();

  // ObjectManager.GetManagedObjects.
  BluezResult<BluezObjects> objects() const;
  // Adapter1: SetDiscoveryFilter({"Transport": "le", "DuplicateData": true}), StartDiscovery,
  // StopDiscovery. BlueZ keeps one discovery per client: a second start before a stop fails.
  BluezResult<void> set_le_discovery_filter(const std::string& adapter) const;
  BluezResult<void> start_discovery(const std::string& adapter) const;
  BluezResult<void> stop_discovery(const std::string& adapter) const;
  // Device1.Connect / Disconnect, given up when the limit passes first.
  BluezResult<void> connect(const std::string& device, std::chrono::milliseconds limit) const;
  BluezResult<void> disconnect(const std::string& device, std::chrono::milliseconds limit) const;
  // Adapter1.RemoveDevice: BlueZ forgets the device, with its cached services (and its bond).
  BluezResult<void> remove_device(const std::string& adapter, const std::string& device) const;
  // Device1.ServicesResolved, read now.
  BluezResult<bool> services_resolved(const std::string& device) const;
  // Device1.Connected, read now.
  BluezResult<bool> connected(const std::string& device) const;
  // GattCharacteristic1.StartNotify; notifications then arrive as changes of its Value.
  BluezResult<void> start_notify(const std::string& characteristic) const;
  BluezResult<void> stop_notify(const std::string& characteristic, std::chrono::milliseconds limit) const;
  // GattCharacteristic1.WriteValue(bytes, {"type": "request" | "command"}).
  BluezResult<void> write_value(const std::string& characteristic, std::span<const uint8_t> bytes, GattWrite type,
                                std::chrono::milliseconds limit) const;

  // Writes to one characteristic sent back to back (see BluezWriteStream).
  BluezWriteStream write_stream(std::string characteristic, GattWrite type, size_t window,
                                std::chrono::milliseconds limit) const;

  // Subscribes a listener to every BlueZ event signalled from now on; one that came in before and
  // still waits for the loop is not handed to it.
  BluezSubscription subscribe(BluezListener listener) const;

 private:
  explicit BluezClient(std::shared_ptr<BluezBus> bus) : bus_(std::move(bus)) {}
  std::shared_ptr<BluezBus> bus_;
};

// Writes to one characteristic that go out back to back: each WriteValue is sent without waiting for
// BlueZ's answer, and the answers are collected while later writes are on their way, at most `window`
// of them outstanding. D-Bus keeps the calls of one connection in order, so a write made afterwards
// through the client (a control write) still reaches BlueZ after them. The first failed answer fails
// every later write and every flush. It belongs to the one thread that writes; dropping it waits for
// the answers still due (each bounded by the stream's limit).
class BluezWriteStream {
 public:
  BluezWriteStream(BluezWriteStream&&) noexcept;
  BluezWriteStream& operator=(BluezWriteStream&&) noexcept;
  ~BluezWriteStream();

  BluezResult<void> write(std::span<const uint8_t> bytes);
  // Waits until every write sent so far has been answered.
  BluezResult<void> flush();

  struct State;

 private:
  friend class BluezClient;
  explicit BluezWriteStream(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------------------
// The adapter and the peripheral registry

inline constexpr char kNoAdapterText[] = "Bluetooth アダプタが見つかりません";

struct BleAdapter {
  BluezClient client;
  std::string path;  // e.g. /org/bluez/hci0
};

// The adapter the program uses: the first BlueZ adapter, looked up once and kept until BlueZ removes it
// (unplugged) or leaves the bus. No adapter, and no BlueZ on the bus at all, give kNoAdapterText; a
// failed lookup is tried again by the next caller.
MotorResult<BleAdapter> ble_adapter();

// Peripherals that a scan let through or that were connected, by address text; entries are only added
// or replaced.
void remember_peripheral(const BleAddress& address, const std::string& device_path);

struct BlePeripheral {
  BleAddress address{};
  std::string path;
};
// The adapter's device whose address text is exactly `id`, else the registry's entry while BlueZ still
// has its object, else none.
MotorResult<std::optional<BlePeripheral>> find_peripheral(const BleAdapter& adapter, std::string_view id);

// ---------------------------------------------------------------------------------------------------------
// Scanning

struct BleScanEntry {
  std::string id;               // address text
  std::string name;             // cleaned local name; "VarnelMotor" when the device advertises none
  std::optional<int16_t> rssi;  // dBm
  friend bool operator==(const BleScanEntry&, const BleScanEntry&) = default;
};
// [{"id":…,"name":…,"rssi":… or null}, …] compactly, in list order.
std::string ble_scan_json(const std::vector<BleScanEntry>& entries);

inline constexpr char kUnnamedMotorName[] = "VarnelMotor";
inline constexpr std::chrono::milliseconds kBleSweepPeriod{250};
inline constexpr std::chrono::milliseconds kBleScanLimit{20000};  // of ble_scan

// A motor: it advertises the motor service, or its name begins "ZT-" but not "ZT-7 DFU" (update mode).
bool is_motor_advertisement(const std::optional<std::string>& name, const std::vector<Uuid>& services);
// The name shown for a device: cut three characters after the first '#', or else before the first
// control character; trailing white space removed.
std::string clean_device_name(std::string_view name);

using BlePredicate = std::function<bool(const std::optional<std::string>& name, const std::vector<Uuid>& services)>;
using BleSweepAction = std::function<void(const std::vector<BleScanEntry>& entries)>;

// Held for the whole of a scan, a search, a Bluetooth LE connect and the opening of an update link.
std::mutex& ble_lock();
inline std::unique_lock<std::mutex> take_ble_lock() { return std::unique_lock<std::mutex>(ble_lock()); }
// Ends a running scan or search at the end of its current sweep.
extern std::atomic<bool> ble_stop_flag;
// Raise the flag, wait for the lock's holder to let it go, lower the flag: a running scan or search ends
// and its caller has released the lock when this returns. ble_scan_stop, the firmware update's cancel,
// connect_ble and the opening of the update link use it.
void ble_stop_pulse();
// The pulse after its first step, for a caller that raised the flag itself, under a lock of its own
// that orders the raise against the searches it means to end.
void finish_ble_stop_pulse();

// What a scan or the update's search that failed says: "Bluetooth で探せませんでした: ", the error's
// text, and on a line of its own what the user can check. The header's search and the firmware update
// say it alike.
std::string ble_search_failed_text(const MotorError& e);

// Scans for `limit` (counted from the start of scanning) or until ble_stop_flag is raised, sweeping the
// adapter's devices every 250 ms. `on_new_devices` gets the whole sorted list (strongest first) after a
// sweep whose list is not empty and holds an id that the previous sweep's list did not; it is called on
// this thread. Returns the last sweep's list. The caller holds ble_lock and has lowered the flag.
MotorResult<std::vector<BleScanEntry>> scan_ble_motors(const BlePredicate& predicate,
                                                       const BleSweepAction& on_new_devices,
                                                       std::chrono::milliseconds limit);
// Like scan_ble_motors, but ends itself (by raising ble_stop_flag) at the first sweep that lists a
// device, or with a target, lists the target (ids compared without regard to ASCII case).
MotorResult<std::vector<BleScanEntry>> search_ble_devices(const BlePredicate& predicate,
                                                          const std::optional<std::string>& target,
                                                          std::chrono::milliseconds limit);
// The job of ble_scan without its texts: take ble_lock, lower the flag, scan for motors, release.
MotorResult<std::vector<BleScanEntry>> ble_scan_for_motors(const BleSweepAction& on_new_devices,
                                                           std::chrono::milliseconds limit = kBleScanLimit);

}  // namespace varnel
