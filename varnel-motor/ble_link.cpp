/*
 * Opens a Bluetooth LE session with a motor through BlueZ and makes it a frame transport.
 * ble_link_session and open_ble_motor first claim the device id in a process-wide set. They then
 * find the peripheral, scanning if it is unknown, connect with up to two timed attempts, discover
 * its GATT characteristics, subscribe a notification pump and a disconnect watcher on the "zt-ble"
 * loop, and start notifications. The pump and watcher feed one NotificationQueue that BleTransport
 * drains in receive, while writes go straight to the command characteristic as WriteValue
 * requests. Destroying BleTransport disconnects the device, drops both subscriptions and closes
 * the queue.
 */
#include "varnel-motor/ble_link.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "varnel-motor/ending.hpp"

namespace varnel {

// ---------------------------------------------------------------------------------------------------------
// Re-framing

std::optional<Frame> reframe_notification(const Uuid& characteristic, std::span<const uint8_t> value) {
  const size_t n = value.size();
  // Command and reply notifications carry a type byte, a payload and a little-endian CRC-16 over
  // all but the last two bytes. For 5 bytes, the type is value[0], the payload value[1..2], and
  // the checked CRC is value[3] | value[4] << 8.
  if (characteristic == motor_uuid::kCommand || characteristic == motor_uuid::kReply) {
    // A payload longer than a frame holds cannot be what the motor sent; framed, its length would wrap.
    if (n < 3 || n - 3 > kMaxFramePayload) return std::nullopt;
    const auto sent = static_cast<uint16_t>(value[n - 2] | (value[n - 1] << 8));
    if (crc16_kermit(value.first(n - 2)) != sent) return std::nullopt;
    return incoming_frame(value[0], value.subspan(1, n - 3));
  }
  // Measurement and inertial notifications have no type byte or checksum; their length alone picks
  // the frame type, and any other length is dropped.
  if (characteristic == motor_uuid::kMeasurement) {
    if (n == 12) return incoming_frame(frame_type::kMeasurement, value);
    if (n == 16) return incoming_frame(frame_type::kMeasurementLong, value);
    return std::nullopt;
  }
  if (characteristic == motor_uuid::kInertial && n == 14) return incoming_frame(frame_type::kImu, value);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// The notification queue

IoResult receive_notifications(NotificationQueue& queue, std::vector<Frame>& out, int wake_fd,
                               std::chrono::milliseconds wait) {
  // Waits once and then takes queued items without waiting again, until try_recv reports Timeout
  // or Closed.
  queue.wait_readable(wake_fd, wait);
  for (;;) {
    Notification item;
    switch (queue.try_recv(item)) {
      case RecvStatus::Timeout: return {};
      case RecvStatus::Closed:
        if (out.empty()) return unexpected(IoError{IoKind::Other, kBleDisconnectedText});
        return {};  // the frames taken first are handed over; the end is reported by the next call
      case RecvStatus::Ok:
        // An error item ends the call at once; frames already appended to out stay in it.
        if (auto* e = std::get_if<IoError>(&item)) return unexpected(std::move(*e));
        out.push_back(std::move(std::get<Frame>(item)));
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The devices our links hold

namespace {

// The device ids of every live claim in this process; released is notified whenever one is freed.
struct DevicesHeld {
  std::mutex m;
  std::condition_variable released;
  std::set<std::string> ids;
};

DevicesHeld& devices_held() {
  static DevicesHeld* held = new DevicesHeld();  // outlives the links that threads still close at exit
  return *held;
}

MotorError in_use(const std::string& id) { return MotorError::message(id + kBleInUseSuffix); }

}  // namespace

std::optional<BleDeviceClaim> BleDeviceClaim::take(const std::string& id, std::chrono::milliseconds wait) {
  DevicesHeld& held = devices_held();
  std::unique_lock lock(held.m);
  // The predicate form rechecks after spurious wakeups. Testing and inserting under one lock means
  // two takers of the same id cannot both succeed; after wait without release, nullopt.
  if (!held.released.wait_for(lock, wait, [&] { return held.ids.count(id) == 0; })) return std::nullopt;
  held.ids.insert(id);
  return BleDeviceClaim(id);
}

BleDeviceClaim::~BleDeviceClaim() {
  // A moved-from claim has no id and releases nothing; notify_all wakes every waiter, each of
  // which rechecks its own id.
  if (!id_) return;
  DevicesHeld& held = devices_held();
  {
    std::lock_guard lock(held.m);
    held.ids.erase(*id_);
  }
  held.released.notify_all();
}

// ---------------------------------------------------------------------------------------------------------
// The transport

BleTransport::BleTransport(std::shared_ptr<NotificationQueue> events, std::string name, BluezClient client,
                           std::string device, std::string command, std::vector<BluezSubscription> tasks,
                           BleLinkLimits limits, BleDeviceClaim claim)
    : events_(std::move(events)),
      name_(std::move(name)),
      client_(std::move(client)),
      device_(std::move(device)),
      command_(std::move(command)),
      tasks_(std::move(tasks)),
      limits_(limits),
      claim_(std::move(claim)) {}

BleTransport::~BleTransport() {
  (void)client_.disconnect(device_, limits_.disconnect_limit);
  tasks_.clear();
  events_->close_receiver();
}

// Uses the fixed kReceiveWait, where receive below uses the caller's poll_ms.
IoResult BleTransport::recv_frames(std::vector<Frame>& out, int wake_fd) {
  return receive_notifications(*events_, out, wake_fd, kReceiveWait);
}

IoResult BleTransport::receive(std::vector<Frame>& out, int wake_fd, InputWait wait) {
  return receive_notifications(*events_, out, wake_fd, std::chrono::milliseconds(wait.poll_ms));
}

IoResult BleTransport::write(std::span<const uint8_t> bytes) {
  // Frames longer than kBleMaxFrame are refused before any D-Bus call. A BlueZ timeout maps to
  // TimedOut, the error named by kBluezInProgress to Busy, and anything else to Other with BlueZ's
  // text.
  if (bytes.size() > kBleMaxFrame) return unexpected(IoError{IoKind::Refused, kBleFrameTooLongText});
  auto r = client_.write_value(command_, bytes, GattWrite::Request, limits_.write_limit);
  if (r) return {};
  if (r.error().timed_out) return unexpected(IoError{IoKind::TimedOut, kBleWriteTimeoutText});
  if (r.error().name == kBluezInProgress) return unexpected(IoError{IoKind::Busy, kBleEarlierWriteText});
  return unexpected(IoError{IoKind::Other, std::move(r).error().text});
}

// ---------------------------------------------------------------------------------------------------------
// The pump and the watcher: listeners on the "zt-ble" loop that feed the link's queue.

namespace {

BluezSubscription spawn_notification_pump(const BluezClient& client, std::map<std::string, Uuid> characteristics,
                                          std::shared_ptr<NotificationQueue> queue) {
  auto sender = std::make_shared<NotificationSender>(std::move(queue));
  // Maps characteristic paths to UUIDs so that each Value change is re-framed by the
  // characteristic it came from. Ended queues an error and unsubscribes; otherwise the listener
  // stays until send returns false.
  return client.subscribe([sender, characteristics = std::move(characteristics)](const BluezEvent& e) {
    if (e.kind == BluezEvent::Kind::Ended) {
      sender->send(IoError{IoKind::Other, kBleNotificationsStoppedText});
      return false;
    }
    if (e.kind != BluezEvent::Kind::Changed || e.interface != kGattCharacteristic1 || !e.value) return true;
    auto it = characteristics.find(e.path);
    if (it == characteristics.end()) return true;
    std::optional<Frame> frame = reframe_notification(it->second, *e.value);
    if (!frame) return true;  // malformed or foreign notifications are dropped without a trace
    return sender->send(std::move(*frame));
  });
}

BluezSubscription spawn_disconnect_watcher(const BluezClient& client, std::string device,
                                           std::shared_ptr<NotificationQueue> queue) {
  auto sender = std::make_shared<NotificationSender>(std::move(queue));
  // Unsubscribes on Ended without sending anything, because the pump queues the error for that
  // case.
  return client.subscribe([sender, device = std::move(device)](const BluezEvent& e) {
    if (e.kind == BluezEvent::Kind::Ended) return false;
    if (e.path != device) return true;
    // The device is gone when its Device1 Connected turns false or its Device1 interface is
    // removed; e.connected == false holds only for a present false, not for nullopt.
    bool gone = (e.kind == BluezEvent::Kind::Changed && e.interface == kDevice1 && e.connected == false) ||
                (e.kind == BluezEvent::Kind::Removed &&
                 std::find(e.interfaces.begin(), e.interfaces.end(), kDevice1) != e.interfaces.end());
    if (!gone) return true;
    sender->send(IoError{IoKind::Other, kBleDisconnectedText});
    return false;
  });
}

// ---------------------------------------------------------------------------------------------------------
// The session

using Characteristics = std::vector<BluezCharacteristic>;

// Returns the first match, which is the lowest path, since objects() sorts characteristics by path
// and characteristics_of keeps that order.
const BluezCharacteristic* characteristic_in(const Characteristics& set, const Uuid& uuid) {
  for (const auto& c : set)
    if (c.uuid == uuid) return &c;
  return nullptr;
}

MotorResult<BluezCharacteristic> find_characteristic(const Characteristics& set, const Uuid& uuid) {
  if (const auto* c = characteristic_in(set, uuid)) return *c;
  return unexpected(MotorError::message("VarnelMotor の Bluetooth 特性 " + uuid.text() + " がありません"));
}

enum class Attempt { Connected, TimedOut, Failed };

// One connect attempt: Device1.Connect, then ServicesResolved, both within `limit` from the start.
Attempt connect_once(const BluezClient& client, const std::string& device, std::chrono::milliseconds limit,
                     BluezError& error, bool& connected) {
  // Connect is given the whole limit, and the ServicesResolved wait only what remains of it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Subscribed before the call, so that a ServicesResolved change right after it is not missed.
  auto resolved_changes = std::make_shared<Channel<bool>>();
  // Forwards each ServicesResolved value of this device. On Ended the sender is dropped, so
  // recv_until stops returning Ok and the attempt counts as timed out.
  BluezSubscription watch = client.subscribe([resolved_changes, device](const BluezEvent& e) {
    if (e.kind == BluezEvent::Kind::Ended) {
      resolved_changes->drop_sender();
      return false;
    }
    if (e.kind == BluezEvent::Kind::Changed && e.path == device && e.interface == kDevice1 && e.services_resolved)
      return resolved_changes->send(*e.services_resolved);
    return true;
  });
  if (auto r = client.connect(device, limit); !r) {
    // Only a BlueZ timeout is worth a retry; any other Connect failure ends connecting.
    if (r.error().timed_out) return Attempt::TimedOut;
    error = std::move(r).error();
    return Attempt::Failed;
  }
  // Set as soon as Connect succeeds, even if a later step fails, so that open_session knows to
  // disconnect.
  connected = true;
  // Read after subscribing: resolution before the subscription shows in this property, resolution
  // after it arrives on the channel.
  auto resolved = client.services_resolved(device);
  if (!resolved) {
    error = std::move(resolved).error();
    return Attempt::Failed;
  }
  bool done = *resolved;
  // A change to false keeps waiting; only true, the deadline or Ended ends the loop.
  while (!done) {
    bool v = false;
    if (resolved_changes->recv_until(v, deadline) != RecvStatus::Ok) return Attempt::TimedOut;
    done = v;
  }
  return Attempt::Connected;
}

// Connects (two attempts with their own limits) and discovers (up to three passes) until the required
// characteristic is known; returns the device's characteristics, possibly without it after pass three.
MotorResult<Characteristics> connect_with_timeout(const BluezClient& client, const std::string& device,
                                                  const Uuid& required, const BleLinkLimits& limits, bool& connected) {
  bool up = false;
  // For example, a timeout under connect_first is followed by a disconnect and one more attempt
  // under connect_second; a Failed attempt returns at once with no second try.
  for (auto limit : {limits.connect_first, limits.connect_second}) {
    BluezError error;
    Attempt a = connect_once(client, device, limit, error, connected);
    if (a == Attempt::Connected) {
      up = true;
      break;
    }
    if (a == Attempt::Failed) return unexpected(ble_error_text(error));
    (void)client.disconnect(device, limits.disconnect_limit);  // abandons a connect BlueZ is still making
    if (program_ending()) break;  // the program ends: no second attempt
  }
  if (!up) return unexpected(MotorError::message(kBleConnectTimeoutText));

  Characteristics set;
  // Services may appear after the connection does, so every pass after the first waits
  // discovery_wait; a failure to read the objects ends the whole call.
  for (int pass = 1; pass <= limits.discovery_passes; ++pass) {
    if (pass > 1) std::this_thread::sleep_for(limits.discovery_wait);
    auto objects = client.objects();
    if (!objects) return unexpected(ble_error_text(objects.error()));
    set = objects->characteristics_of(device);
    if (characteristic_in(set, required)) break;
  }
  return set;
}

MotorResult<std::unique_ptr<BleTransport>> open_session(const BleAdapter& adapter, const std::string& id,
                                                        const BleLinkLimits& limits, BleDeviceClaim claim) {
  const BluezClient& client = adapter.client;
  auto found = find_peripheral(adapter, id);
  if (!found) return unexpected(std::move(found).error());
  // An error from find_peripheral returns at once; an empty result means the peripheral is not
  // known yet, so an LE scan runs until it appears, the tries run out or the program ends.
  if (!*found) {
    if (auto f = client.set_le_discovery_filter(adapter.path); !f) return unexpected(ble_error_text(f.error()));
    if (auto s = client.start_discovery(adapter.path); !s) return unexpected(ble_error_text(s.error()));
    for (int i = 0; i < limits.find_tries && !*found && !program_ending(); ++i) {
      std::this_thread::sleep_for(limits.find_wait);
      found = find_peripheral(adapter, id);
      if (!found) {
        // Stopped here too: BlueZ refuses this client's next start while its discovery is still on.
        (void)client.stop_discovery(adapter.path);
        return unexpected(std::move(found).error());
      }
    }
    (void)client.stop_discovery(adapter.path);
    // Discovery is already stopped by this point, whether or not the peripheral was found.
    if (!*found) return unexpected(MotorError::message(id + kBleNotFoundSuffix));
  }
  const BlePeripheral peripheral = **found;
  remember_peripheral(peripheral.address, peripheral.path);

  // A motor stays connected to us (and stops advertising) until told otherwise, so from the first
  // successful connect on every failure disconnects it before it is reported.
  bool connected = false;
  auto fail = [&](MotorError e) -> MotorResult<std::unique_ptr<BleTransport>> {
    if (connected) (void)client.disconnect(peripheral.path, limits.disconnect_limit);
    return unexpected(std::move(e));
  };

  auto set = connect_with_timeout(client, peripheral.path, motor_uuid::kCommand, limits, connected);
  if (!set) return fail(std::move(set).error());
  // The command characteristic may still be missing after every pass; one full reconnect after
  // reconnect_wait is tried before find_characteristic reports what is still absent.
  if (!characteristic_in(*set, motor_uuid::kCommand)) {
    (void)client.disconnect(peripheral.path, limits.disconnect_limit);
    std::this_thread::sleep_for(limits.reconnect_wait);
    set = connect_with_timeout(client, peripheral.path, motor_uuid::kCommand, limits, connected);
    if (!set) return fail(std::move(set).error());
  }
  // Command, reply and measurement are required; inertial is optional.
  auto command = find_characteristic(*set, motor_uuid::kCommand);
  if (!command) return fail(std::move(command).error());
  auto reply = find_characteristic(*set, motor_uuid::kReply);
  if (!reply) return fail(std::move(reply).error());
  auto measurement = find_characteristic(*set, motor_uuid::kMeasurement);
  if (!measurement) return fail(std::move(measurement).error());

  // The notification stream is subscribed before any StartNotify, so no notification is lost.
  auto queue = std::make_shared<NotificationQueue>(0);  // the pump and the watcher hold its only shares
  // Only characteristics with a parsed UUID can be re-framed, so the others are left out of the
  // map.
  std::map<std::string, Uuid> by_path;
  for (const auto& c : *set)
    if (c.uuid) by_path.emplace(c.path, *c.uuid);
  std::vector<BluezSubscription> tasks;
  tasks.push_back(spawn_notification_pump(client, std::move(by_path), queue));
  tasks.push_back(spawn_disconnect_watcher(client, peripheral.path, queue));

  // A failed StartNotify on a required characteristic disconnects and fails; tasks is destroyed on
  // that return, which unsubscribes the pump and the watcher.
  for (const auto* c : {&*reply, &*measurement})
    if (auto r = client.start_notify(c->path); !r) return fail(ble_error_text(r.error()));
  // The inertial stream is best effort: its StartNotify result is ignored.
  if (const auto* inertial = characteristic_in(*set, motor_uuid::kInertial)) (void)client.start_notify(inertial->path);

  std::string name = id;
  // The name falls back to the id when objects() fails or the device has no Name.
  if (auto objects = client.objects())
    if (const auto* d = objects->device(peripheral.path); d && d->name) name = clean_device_name(*d->name);

  return std::make_unique<BleTransport>(std::move(queue), std::move(name), client, peripheral.path, command->path,
                                        std::move(tasks), limits, std::move(claim));
}

// The session on a device already claimed; a failure lets go of the claim once it has disconnected.
MotorResult<std::unique_ptr<BleTransport>> claimed_session(const std::string& id, const BleLinkLimits& limits,
                                                           BleDeviceClaim claim) {
  auto adapter = ble_adapter();
  if (!adapter) return unexpected(std::move(adapter).error());
  return open_session(*adapter, id, limits, std::move(claim));
}

}  // namespace

MotorResult<std::unique_ptr<BleTransport>> ble_link_session(const std::string& id, const BleLinkLimits& limits) {
  // Claims the id before touching BlueZ, so two sessions for one id in this process never connect
  // at the same time; the transport holds the claim, and a failed open releases it when claim_ is
  // destroyed.
  auto claim = BleDeviceClaim::take(id, limits.release_wait);
  if (!claim) return unexpected(in_use(id));
  return claimed_session(id, limits, std::move(*claim));
}

MotorResult<Motor::Started> open_ble_motor(const std::string& id, const BleLinkLimits& limits) {
  auto claim = BleDeviceClaim::take(id, limits.release_wait);
  if (!claim) return unexpected(in_use(id));
  // Checked after the claim, which may itself have waited up to release_wait.
  if (program_ending()) return unexpected(MotorError::message(kBleEndingText));
  ble_stop_pulse();
  // The lock from take_ble_lock is held only while the session opens and is released when the
  // lambda returns, before the receiver starts.
  MotorResult<std::unique_ptr<BleTransport>> transport = [&] {
    auto held = take_ble_lock();
    return claimed_session(id, limits, std::move(*claim));
  }();
  if (!transport) return unexpected(std::move(transport).error());
  return start_motor_receiver(std::move(*transport));
}

}  // namespace varnel
