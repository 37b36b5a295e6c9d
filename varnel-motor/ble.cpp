#include "varnel-motor/ble.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "varnel-motor/channel.hpp"
#include "varnel-motor/ending.hpp"
#include "varnel-motor/text.hpp"

namespace varnel {

std::atomic<bool> ble_stop_flag{false};

// ---------------------------------------------------------------------------------------------------------
// Identifiers

std::string address_text(const BleAddress& a) { return hex_string(a, ':'); }

std::optional<BleAddress> parse_address(std::string_view text) {
  if (text.size() != 17 || (text[2] != ':' && text[2] != '_')) return std::nullopt;
  auto bytes = parse_hex(text, text[2]);
  if (!bytes || bytes->size() != 6) return std::nullopt;
  BleAddress out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<BleAddress> address_of_device_path(std::string_view path) {
  size_t at = path.rfind("/dev_");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(at + 5);
  if (rest.size() != 17 || rest[2] != '_') return std::nullopt;
  return parse_address(rest);
}

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 0xF];
  }
  return s;
}

// ---------------------------------------------------------------------------------------------------------
// The adapter and the peripheral registry

namespace {

struct AdapterCell {
  std::mutex lookup;  // held for a whole lookup, so concurrent first callers ask BlueZ once
  std::mutex m;       // guards `path`, only for a read or a write
  std::optional<std::string> path;
  BluezSubscription watch;  // forgets the adapter when BlueZ does
};
AdapterCell& adapter_cell() {
  static AdapterCell* c = new AdapterCell();
  return *c;
}

struct Registry {
  std::mutex m;
  std::map<std::string, std::string> paths;  // address text -> device object path
};
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// BlueZ is not on the bus at all: for the user that is the same as having no adapter.
bool bluez_absent(const BluezError& e) {
  return e.name == "org.freedesktop.DBus.Error.ServiceUnknown" || e.name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

}  // namespace

MotorResult<BleAdapter> ble_adapter() {
  auto client = BluezClient::open();
  if (!client) return unexpected(ble_error_text(client.error()));
  AdapterCell& cell = adapter_cell();
  auto cached = [&]() -> std::optional<std::string> {
    std::lock_guard l(cell.m);
    return cell.path;
  };
  if (auto path = cached()) return BleAdapter{*client, *path};
  std::lock_guard turn(cell.lookup);
  if (auto path = cached()) return BleAdapter{*client, *path};
  auto objects = client->objects();
  if (!objects) {
    if (bluez_absent(objects.error())) return unexpected(MotorError::message(kNoAdapterText));
    return unexpected(ble_error_text(objects.error()));
  }
  if (objects->adapters.empty()) return unexpected(MotorError::message(kNoAdapterText));
  const std::string path = objects->adapters.front().path;
  // An adapter that is unplugged, or a bluetoothd that restarts, takes the adapter's object with it;
  // the next caller then looks again instead of using a path that no longer answers.
  cell.watch = client->subscribe([&cell, path](const BluezEvent& e) {
    bool gone = e.kind == BluezEvent::Kind::Ended ||
                (e.kind == BluezEvent::Kind::Removed && e.path == path &&
                 std::find(e.interfaces.begin(), e.interfaces.end(), "org.bluez.Adapter1") != e.interfaces.end());
    if (!gone) return true;
    std::lock_guard l(cell.m);
    if (cell.path == path) cell.path.reset();
    return false;
  });
  {
    std::lock_guard l(cell.m);
    cell.path = path;
  }
  return BleAdapter{*client, path};
}

void remember_peripheral(const BleAddress& address, const std::string& device_path) {
  Registry& r = registry();
  std::lock_guard l(r.m);
  r.paths[address_text(address)] = device_path;
}

MotorResult<std::optional<BlePeripheral>> find_peripheral(const BleAdapter& adapter, std::string_view id) {
  auto objects = adapter.client.objects();
  if (!objects) return unexpected(ble_error_text(objects.error()));
  for (const auto& d : objects->devices)
    if (d.adapter == adapter.path && d.address && address_text(*d.address) == id)
      return std::optional<BlePeripheral>(BlePeripheral{*d.address, d.path});
  // BlueZ forgets devices it has not seen for a while, and a forgotten device's object is gone: a call on
  // its remembered path could only fail. Such a device has to be found again by scanning, so the
  // registry counts only while its object is still there.
  std::optional<std::string> remembered;
  {
    Registry& r = registry();
    std::lock_guard l(r.m);
    if (auto it = r.paths.find(std::string(id)); it != r.paths.end()) remembered = it->second;
  }
  auto address = parse_address(id);
  if (remembered && address && objects->device(*remembered))
    return std::optional<BlePeripheral>(BlePeripheral{*address, *remembered});
  return std::optional<BlePeripheral>();
}

// ---------------------------------------------------------------------------------------------------------
// Names and predicates

std::string ble_scan_json(const std::vector<BleScanEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["name"] = e.name;
    j["rssi"] = e.rssi ? nlohmann::ordered_json(*e.rssi) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(j));
  }
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool is_motor_advertisement(const std::optional<std::string>& name, const std::vector<Uuid>& services) {
  if (std::find(services.begin(), services.end(), motor_uuid::kService) != services.end()) return true;
  if (!name || name->size() < 3) return false;
  if (name->compare(0, 3, "ZT-") != 0) return false;
  if (name->size() < 8) return true;
  return name->compare(0, 8, "ZT-7 DFU") != 0;
}

namespace {

bool is_control_or_replacement(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD; }

}  // namespace

std::string clean_device_name(std::string_view name) {
  std::string s = utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  // Byte offsets of the characters of `s`, which is valid UTF-8 now.
  std::vector<std::pair<char32_t, size_t>> cs;
  for (size_t i = 0; i < s.size();) {
    Utf8Step step = decode_utf8(std::string_view(s).substr(i));
    cs.emplace_back(step.scalar, i);
    i += step.length;
  }
  auto hash = std::find_if(cs.begin(), cs.end(), [](auto& p) { return p.first == U'#'; });
  if (hash != cs.end()) {
    size_t at = static_cast<size_t>(hash - cs.begin());
    if (cs.size() - at - 1 > 3) s.resize(cs[at + 4].second);
  } else {
    auto bad = std::find_if(cs.begin(), cs.end(), [](auto& p) { return is_control_or_replacement(p.first); });
    if (bad != cs.end()) s.resize(bad->second);
  }
  // Trailing white space goes, leading white space stays.
  std::string_view trimmed = trim_unicode(s);
  size_t lead = trimmed.empty() ? s.size() : static_cast<size_t>(trimmed.data() - s.data());
  s.resize(trimmed.empty() ? 0 : lead + trimmed.size());
  return s;
}

// ---------------------------------------------------------------------------------------------------------
// The lock, the flag and the pulse

std::mutex& ble_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

void ble_stop_pulse() {
  ble_stop_flag.store(true);
  finish_ble_stop_pulse();
}

void finish_ble_stop_pulse() {
  { auto held = take_ble_lock(); }
  ble_stop_flag.store(false);
}

// ---------------------------------------------------------------------------------------------------------
// The scan routine

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kQuietBeforeRestart{1000};
constexpr std::chrono::milliseconds kRestartPause{300};

// What the scan takes from the adapter's event stream: a device discovered or updated.
struct DeviceSeen {
  BleAddress address;
};

BluezResult<void> start_le_discovery(const BleAdapter& adapter) {
  if (auto f = adapter.client.set_le_discovery_filter(adapter.path); !f) return f;
  return adapter.client.start_discovery(adapter.path);
}

MotorResult<std::vector<BleScanEntry>> scan_routine(const BlePredicate& predicate, const BleSweepAction& action,
                                                    std::chrono::milliseconds limit) {
  auto adapter = ble_adapter();
  if (!adapter) return unexpected(std::move(adapter).error());

  // Discovered = a device object appeared; updated = its RSSI changed (every advertisement while
  // discovering with duplicate data on). Other changes are not advertising activity.
  auto events = std::make_shared<Channel<DeviceSeen>>();
  const std::string prefix = adapter->path + "/dev_";
  BluezSubscription stream = adapter->client.subscribe([events, prefix](const BluezEvent& e) {
    if (e.kind == BluezEvent::Kind::Ended) {
      events->drop_sender();
      return false;
    }
    if (e.path.compare(0, prefix.size(), prefix) != 0) return true;
    bool device_iface = e.kind == BluezEvent::Kind::Added
                            ? std::find(e.interfaces.begin(), e.interfaces.end(), "org.bluez.Device1") != e.interfaces.end()
                            : e.kind == BluezEvent::Kind::Changed && e.interface == "org.bluez.Device1" && e.rssi;
    if (!device_iface) return true;
    auto address = address_of_device_path(e.path);
    if (address && !events->send(DeviceSeen{*address})) return false;
    return true;
  });

  if (auto started = start_le_discovery(*adapter); !started) return unexpected(ble_error_text(started.error()));
  // From here on every way out stops scanning: BlueZ would refuse this client's next start otherwise.
  auto finish = [&](MotorResult<std::vector<BleScanEntry>> outcome) {
    (void)adapter->client.stop_discovery(adapter->path);
    return outcome;
  };

  const Clock::time_point start = Clock::now();
  Clock::time_point last_activity = start;
  Clock::time_point next_tick = start;
  std::vector<BleAddress> seen;
  std::vector<BleScanEntry> previous;

  for (;;) {
    if (Clock::now() < next_tick) {
      DeviceSeen d;
      RecvStatus st = events->recv_until(d, next_tick);
      if (st == RecvStatus::Closed) return finish(previous);  // BlueZ went away: the stream ended
      if (st == RecvStatus::Ok) {
        last_activity = Clock::now();
        if (std::find(seen.begin(), seen.end(), d.address) == seen.end()) seen.push_back(d.address);
      }
      continue;
    }
    // Missed ticks come as a burst, like a periodic timer that catches up.
    next_tick += kBleSweepPeriod;

    // The sweep.
    auto objects = adapter->client.objects();
    if (!objects) return finish(unexpected(ble_error_text(objects.error())));
    std::vector<BleScanEntry> list;
    for (const auto& dev : objects->devices) {
      if (dev.adapter != adapter->path || !dev.address) continue;
      if (std::find(seen.begin(), seen.end(), *dev.address) == seen.end()) continue;
      if (!predicate(dev.name, dev.uuids)) continue;
      remember_peripheral(*dev.address, dev.path);
      list.push_back(BleScanEntry{address_text(*dev.address), dev.name ? clean_device_name(*dev.name) : kUnnamedMotorName,
                                  dev.rssi});
    }
    std::stable_sort(list.begin(), list.end(), [](const BleScanEntry& a, const BleScanEntry& b) {
      return a.rssi.value_or(-32768) > b.rssi.value_or(-32768);
    });
    bool news = std::any_of(list.begin(), list.end(), [&](const BleScanEntry& e) {
      return std::none_of(previous.begin(), previous.end(), [&](const BleScanEntry& p) { return p.id == e.id; });
    });
    if (!list.empty() && news) action(list);
    previous = std::move(list);

    // The end checks.
    const Clock::time_point now = Clock::now();
    if (now - start >= limit) return finish(previous);
    // Once the program ends every scan or search ends at its sweep, one that waited for ble_lock too.
    if (ble_stop_flag.load() || program_ending()) return finish(previous);
    if (now - last_activity >= kQuietBeforeRestart) {
      // Some adapters stop reporting after a while; a fresh start makes them report again.
      (void)adapter->client.stop_discovery(adapter->path);
      std::this_thread::sleep_for(kRestartPause);
      if (auto again = start_le_discovery(*adapter); !again) return finish(unexpected(ble_error_text(again.error())));
      last_activity = Clock::now();
    }
  }
}

bool same_id_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

}  // namespace

MotorResult<std::vector<BleScanEntry>> scan_ble_motors(const BlePredicate& predicate,
                                                       const BleSweepAction& on_new_devices,
                                                       std::chrono::milliseconds limit) {
  return scan_routine(predicate, on_new_devices, limit);
}

MotorResult<std::vector<BleScanEntry>> search_ble_devices(const BlePredicate& predicate,
                                                          const std::optional<std::string>& target,
                                                          std::chrono::milliseconds limit) {
  return scan_routine(
      predicate,
      [&target](const std::vector<BleScanEntry>& list) {
        if (!target || std::any_of(list.begin(), list.end(),
                                   [&](const BleScanEntry& e) { return same_id_ignoring_case(e.id, *target); }))
          ble_stop_flag.store(true);
      },
      limit);
}

std::string ble_search_failed_text(const MotorError& e) {
  return "Bluetooth で探せませんでした: " + e.display() + "\nPC の Bluetooth が ON になっているか確認してください。";
}

MotorResult<std::vector<BleScanEntry>> ble_scan_for_motors(const BleSweepAction& on_new_devices,
                                                           std::chrono::milliseconds limit) {
  auto held = take_ble_lock();
  ble_stop_flag.store(false);
  return scan_ble_motors(is_motor_advertisement, on_new_devices, limit);
}

}  // namespace varnel
