#include "varnel-motor/dfu_link.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;

MotorError address_error(const std::string& address) {
  return MotorError::dfu("Bluetooth アドレス " + address + " が正しくありません");
}

// Any other platform failure while opening: the system's description, trailing white space removed.
MotorError gatt_failure(std::string description) {
  while (!description.empty() && std::isspace(static_cast<unsigned char>(description.back()))) description.pop_back();
  return MotorError::dfu("Bluetooth の通信に失敗しました（" + description + "）");
}
MotorError gatt_failure(const BluezError& e) { return gatt_failure(e.text.empty() ? e.name : e.text); }

// The device of our adapter with this address, as BlueZ lists it now.
std::optional<BluezDevice> device_with(const BluezObjects& objects, const std::string& adapter, const BleAddress& address) {
  for (const auto& d : objects.devices)
    if (d.adapter == adapter && d.address == address) return d;
  return std::nullopt;
}

// One opening: the steps between taking ble_lock and handing out the link.
class Opening {
 public:
  Opening(BleAdapter adapter, BleAddress address, const DfuLinkLimits& limits)
      : adapter_(std::move(adapter)), client_(adapter_.client), address_(address), limits_(limits),
        deadline_(Clock::now() + limits.lookup) {}

  MotorResult<std::unique_ptr<DfuLink>> run() {
    auto objects = client_.objects();
    if (!objects) return unexpected(gatt_failure(objects.error()));
    auto device = device_with(*objects, adapter_.path, address_);
    // Only a device BlueZ knew before this opening can come with services from BlueZ's cache.
    const bool known_before = device.has_value();
    const bool paired = device && device->paired;
    bool removed = false;

    for (;;) {
      if (!device) {
        auto found = discover();
        if (!found) return unexpected(std::move(found).error());
        if (!*found) return unexpected(MotorError::dfu(kDfuLinkTimeoutText));
        device = std::move(*found);
      }
      path_ = device->path;
      if (!connect_and_resolve()) {
        if (Clock::now() > deadline_) return fail(MotorError::dfu(kDfuLinkTimeoutText));
        std::this_thread::sleep_for(limits_.lookup_pause);
        // BlueZ may have dropped the device meanwhile: then it has to be found again.
        auto now = client_.objects();
        if (!now) return fail(gatt_failure(now.error()));
        device = device_with(*now, adapter_.path, address_);
        continue;
      }

      objects = client_.objects();
      if (!objects) return fail(gatt_failure(objects.error()));
      const BluezGattService* service = nullptr;
      for (const auto& s : objects->services)
        if (s.device == path_ && s.uuid == dfu_uuid::kService) {
          service = &s;
          break;
        }
      if (service) return subscribe(*objects, *service);
      if (!known_before || paired || removed) return fail(MotorError::dfu(kNotDfuDeviceText));
      // Perhaps BlueZ's cache of the normal firmware's services: forget the device, find it afresh.
      removed = true;
      disconnect();
      if (auto r = client_.remove_device(adapter_.path, path_); !r) return fail(MotorError::dfu(kNotDfuDeviceText));
      device.reset();
    }
  }

 private:
  // Connect, then wait for the services to resolve; false for a failed or unresolved connection
  // (which is left disconnected again).
  bool connect_and_resolve() {
    auto resolved = std::make_shared<Channel<bool>>();
    // Subscribed before the call, so that a ServicesResolved change right after it is not missed.
    BluezSubscription watch = client_.subscribe([resolved, device = path_](const BluezEvent& e) {
      if (e.kind == BluezEvent::Kind::Ended) {
        resolved->drop_sender();
        return false;
      }
      if (e.kind == BluezEvent::Kind::Changed && e.path == device && e.interface == kDevice1 && e.services_resolved)
        return resolved->send(*e.services_resolved);
      return true;
    });
    if (auto r = client_.connect(path_, limits_.connect_call); !r) {
      // A connect that ran out of time may still be under way in BlueZ: abandon it.
      if (r.error().timed_out) (void)client_.disconnect(path_, limits_.close_limit);
      return false;
    }
    connected_ = true;
    auto now = client_.services_resolved(path_);
    bool done = now && *now;
    const auto until = Clock::now() + limits_.resolve_wait;
    while (!done) {
      bool v = false;
      if (resolved->recv_until(v, until) != RecvStatus::Ok) break;
      done = v;
    }
    if (!done) disconnect();
    return done;
  }

  // Discovers until the device shows up or the lookup limit passes; none when it did not.
  MotorResult<std::optional<BluezDevice>> discover() {
    if (auto f = client_.set_le_discovery_filter(adapter_.path); !f) return unexpected(gatt_failure(f.error()));
    if (auto s = client_.start_discovery(adapter_.path); !s) return unexpected(gatt_failure(s.error()));
    std::optional<BluezDevice> found;
    for (;;) {
      auto objects = client_.objects();
      if (!objects) {
        (void)client_.stop_discovery(adapter_.path);
        return unexpected(gatt_failure(objects.error()));
      }
      found = device_with(*objects, adapter_.path, address_);
      if (found || Clock::now() > deadline_) break;
      std::this_thread::sleep_for(limits_.find_wait);
    }
    (void)client_.stop_discovery(adapter_.path);
    return found;
  }

  MotorResult<std::unique_ptr<DfuLink>> subscribe(const BluezObjects& objects, const BluezGattService& service) {
    // The service's characteristics in object-path order, which is BlueZ's attribute order.
    const BluezCharacteristic* control = nullptr;
    const BluezCharacteristic* packet = nullptr;
    for (const auto& c : objects.characteristics) {
      if (c.service != service.path) continue;
      if (!control && c.uuid == dfu_uuid::kControlPoint) control = &c;
      if (!packet && c.uuid == dfu_uuid::kPacket) packet = &c;
    }
    if (!control || !packet) return fail(MotorError::dfu(kNotDfuDeviceText));

    // The listener first, then StartNotify, so that no notification is missed. It only queues: the
    // "zt-ble" thread never waits for the updating thread. A device that disconnects or goes, and a
    // bus that ends, close the queue behind what it holds.
    auto queue = std::make_shared<Channel<Bytes>>();
    BluezSubscription listener =
        client_.subscribe([queue, device = path_, control = control->path](const BluezEvent& e) {
          bool gone = e.kind == BluezEvent::Kind::Ended ||
                      (e.kind == BluezEvent::Kind::Removed && (e.path == device || e.path == control)) ||
                      (e.kind == BluezEvent::Kind::Changed && e.path == device && e.interface == kDevice1 &&
                       e.connected == false);
          if (gone) {
            queue->drop_sender();
            return false;
          }
          if (e.kind == BluezEvent::Kind::Changed && e.path == control && e.interface == kGattCharacteristic1 && e.value)
            return queue->send(*e.value);
          return true;
        });
    if (auto r = client_.start_notify(control->path); !r) {
      listener.reset();
      return fail(MotorError::dfu("更新モードのモーターの通知を受け取れません（状態 " +
                                  std::to_string(notify_refusal_status(r.error())) + "）"));
    }
    BluezWriteStream packets =
        client_.write_stream(packet->path, GattWrite::Command, limits_.packets_in_flight, limits_.write_limit);
    return std::unique_ptr<DfuLink>(std::make_unique<GattDfuLink>(client_, path_, control->path, std::move(packets),
                                                                  std::move(queue), std::move(listener), limits_));
  }

  void disconnect() {
    if (!connected_) return;
    (void)client_.disconnect(path_, limits_.close_limit);
    connected_ = false;
  }

  // Whatever the opening obtained goes with a failure.
  MotorResult<std::unique_ptr<DfuLink>> fail(MotorError e) {
    disconnect();
    return unexpected(std::move(e));
  }

  BleAdapter adapter_;
  const BluezClient& client_;
  BleAddress address_;
  const DfuLinkLimits& limits_;
  Clock::time_point deadline_;
  std::string path_;  // the device's object path
  bool connected_ = false;
};

}  // namespace

std::optional<BleAddress> parse_dfu_address(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ':') digits += c;
  std::string_view rest = digits;
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : rest) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // A Bluetooth address has 48 bits; anything larger names no device.
    if (value >> 44) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  BleAddress a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(value >> (8 * (a.size() - 1 - i)));
  return a;
}

int notify_refusal_status(const BluezError& e) {
  if (e.name == "org.bluez.Error.NotPermitted" || e.name == "org.bluez.Error.NotAuthorized") return 3;
  if (e.name == "org.bluez.Error.NotSupported") return 2;
  return 1;
}

GattDfuLink::GattDfuLink(BluezClient client, std::string device, std::string control, BluezWriteStream packets,
                         std::shared_ptr<Channel<Bytes>> notifications, BluezSubscription listener,
                         DfuLinkLimits limits)
    : client_(std::move(client)),
      device_(std::move(device)),
      control_(std::move(control)),
      packets_(std::move(packets)),
      notifications_(std::move(notifications)),
      listener_(std::move(listener)),
      limits_(limits) {}

GattDfuLink::~GattDfuLink() {
  (void)packets_.flush();
  listener_.reset();
  (void)client_.stop_notify(control_, limits_.close_limit);
  (void)client_.disconnect(device_, limits_.close_limit);
  notifications_->close_receiver();
}

MotorResult<void> GattDfuLink::write_control(std::span<const uint8_t> bytes) {
  // The packets written before must have gone: a lost one means the link went.
  if (!packets_.flush()) return unexpected(MotorError::closed());
  if (!client_.write_value(control_, bytes, GattWrite::Request, limits_.write_limit)) return unexpected(MotorError::closed());
  return {};
}

MotorResult<void> GattDfuLink::write_packet(std::span<const uint8_t> bytes) {
  if (!packets_.write(bytes)) return unexpected(MotorError::closed());
  return {};
}

MotorResult<std::optional<std::vector<uint8_t>>> GattDfuLink::wait_notification(DfuClock::duration timeout) {
  if (!packets_.flush()) return unexpected(MotorError::closed());
  Bytes value;
  switch (notifications_->recv_for(value, timeout)) {
    case RecvStatus::Ok: return std::optional<std::vector<uint8_t>>(std::move(value));
    case RecvStatus::Closed: return unexpected(MotorError::closed());
    case RecvStatus::Timeout: break;
  }
  auto connected = client_.connected(device_);
  if (!connected && connected.error().name == "org.freedesktop.DBus.Error.UnknownObject")
    return unexpected(MotorError::closed());
  if (connected && !*connected) return unexpected(MotorError::closed());
  return std::optional<std::vector<uint8_t>>();
}

MotorResult<std::unique_ptr<DfuLink>> open_dfu_link(const std::string& address, const DfuLinkLimits& limits) {
  ble_stop_pulse();
  auto held = take_ble_lock();
  auto parsed = parse_dfu_address(address);
  if (!parsed) return unexpected(address_error(address));
  auto adapter = ble_adapter();
  if (!adapter) return unexpected(gatt_failure(adapter.error().display()));
  return Opening(std::move(*adapter), *parsed, limits).run();
}

MotorResult<DfuTarget> connect_dfu_target(const std::string& address, const DfuLinkLimits& limits) {
  auto link = open_dfu_link(address, limits);
  if (!link) return unexpected(std::move(link).error());
  return DfuTarget(address, std::move(*link));
}

}  // namespace varnel
