#pragma once
// The registry of open motor connections and of the selected one (`AppState`). It owns the
// connections behind its own lock and offers only short lookups and updates: it never holds that
// lock across motor traffic, a disk write, a thread join or a sleep, so the commands answered on the
// window's thread (connections, select_motor) never wait on a motor or a disk. Command bodies work on
// `ConnectionHandle` copies; what a connection does when it is released is in registration.hpp.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "varnel-motor/motor.hpp"

namespace pelmora {

class App;

struct Sample {
  double t;  // seconds since AppState::started
  float pos, vel, trq;  // degrees, rpm, torque as reported
};

struct LatestSample {
  std::mutex m;
  std::optional<Sample> value;
  std::optional<Sample> get() {
    std::lock_guard l(m);
    return value;
  }
};

enum TransportKind : uint8_t { kUsb = 0, kBle = 1 };
inline const char* transport_text(uint8_t kind) { return kind == kBle ? "ble" : "usb"; }

// One open motor, owned by the registry while it is registered. Releasing it (release_connection,
// registration.hpp) writes the operator's interface byte back and stops the event pump; the
// destructor only stops a pump that was never stopped and never talks to the motor.
struct Connection {
  App* app = nullptr;
  // `name`: the device name the motor reports; while registered only AppState::rename changes it.
  std::string id, name;
  std::shared_ptr<varnel::Motor> motor;
  std::shared_ptr<std::atomic<bool>> quiet = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LatestSample> latest = std::make_shared<LatestSample>();
  // Takes the motor's events on its I/O thread until stop_event_pump (registration.hpp).
  std::shared_ptr<varnel::EventSink> pump;
  // Changed only by AppState::change_flags while registered.
  float firmware_number = 0;
  bool interface_changed = false;
  uint8_t operator_interface = 0;
  uint8_t transport_kind = kUsb;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
};

// What command bodies work on: a copy taken under the registry lock; it keeps the link open.
struct ConnectionHandle {
  App* app = nullptr;
  std::string id, name;
  std::shared_ptr<varnel::Motor> motor;
  std::shared_ptr<std::atomic<bool>> quiet;
  std::shared_ptr<LatestSample> latest;
  float firmware_number = 0;
  bool interface_changed = false;
  uint8_t operator_interface = 0;
  uint8_t transport_kind = kUsb;
};

// One entry of the `connections` result.
struct ConnectionInfo {
  std::string id, name;
  uint8_t transport_kind = kUsb;
  bool selected = false;
};

ConnectionHandle handle_from_connection(const Connection& c);

class AppState {
 public:
  AppState() : started(std::chrono::steady_clock::now()) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The time origin of every sample time; read without the lock.
  const std::chrono::steady_clock::time_point started;

  // Registers the connection under its id, selecting it when asked. An entry of the same id is
  // replaced and returned, for the caller to release after the lock is gone.
  std::unique_ptr<Connection> insert(std::unique_ptr<Connection> connection, bool select);
  // Takes the entry out (clearing the selection when it named the id); the caller releases it.
  std::unique_ptr<Connection> remove_connection(const std::string& id);
  // Takes every entry out in ascending id order and clears the selection: the exit sequence.
  std::vector<std::unique_ptr<Connection>> take_all();

  // Selects an open connection; false (and the selection unchanged) for an id that is not open.
  bool select_motor(const std::string& id);
  std::optional<std::string> selected_id() const;
  std::optional<ConnectionHandle> selected_motor_handle() const;
  // The first connection in id byte order whose motor reported exactly this device name.
  std::optional<ConnectionHandle> find_by_name(const std::string& name) const;
  // Every entry in id order with the selection, read under one hold of the lock.
  std::vector<ConnectionInfo> list() const;
  // Further references to every open motor, for stopping them all.
  std::vector<std::shared_ptr<varnel::Motor>> motors() const;
  // A handle of every open connection in id order, for work on all of them that names each.
  std::vector<ConnectionHandle> handles() const;

  // Changes the restore obligation of the registered connection `id`, then calls `record` with its
  // device name outside the registry lock (it rewrites the pending-interface file). Changes and their
  // records happen one at a time and before any removal, so the file always ends as the last change
  // left it. False when `id` is not registered (nothing is recorded).
  bool change_flags(const std::string& id, bool interface_changed, uint8_t operator_interface,
                    const std::function<void(const std::string& name)>& record);
  // Gives the registered connection `id` the device name its motor reports now, then calls `record`
  // with a handle of the renamed connection and the name it had, outside the registry lock (it moves
  // the pending-interface line), ordered with the flag changes and before any removal as they are.
  // False when `id` is not registered or already bears the name (nothing is recorded).
  bool rename(const std::string& id, const std::string& name,
              const std::function<void(const ConnectionHandle& renamed, const std::string& old_name)>& record);

 private:
  // Guards `selected_` and `connections_`; held only for lookups, updates and copies.
  mutable std::mutex mutex_;
  // Orders each flag change or rename and the file write that records it before any removal or
  // replacement, whose release clears the record. Taken before `mutex_`; never by the lookups.
  std::mutex flags_mutex_;
  std::optional<std::string> selected_;
  std::map<std::string, std::unique_ptr<Connection>> connections_;  // byte order of the ids
};

}  // namespace pelmora
