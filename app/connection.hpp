#pragma once
// The registry of open motor connections, their registration and release, and the event pump that
// turns each motor's events into page events.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/json.hpp"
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

struct Notice {
  uint16_t id;
  uint8_t cmd;
  uint32_t code;
  uint32_t info;
};

struct ConnectedMotor {
  std::string id, port, name, firmware;
  float firmware_number = 0;
  std::optional<std::array<uint8_t, 3>> color;
  uint8_t transport = kUsb;
  bool ble_disabled_for_usb = false, ble_enabled_for_ble = false;
  std::vector<Notice> notices;
};
ojson to_json(const ConnectedMotor& m);
std::optional<std::string> color_text(const std::string& device_name);

// One open motor. Destroying it is the drop: the operator's interface byte goes back to the motor
// when this connection changed it, then the event pump is stopped and joined.
struct Connection {
  App* app = nullptr;
  std::string id, name;
  std::shared_ptr<varnel::Motor> motor;
  std::shared_ptr<std::atomic<bool>> quiet = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LatestSample> latest = std::make_shared<LatestSample>();
  std::shared_ptr<std::atomic<bool>> pump_stop = std::make_shared<std::atomic<bool>>(false);
  std::thread pump;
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

class AppState {
 public:
  AppState() : started(std::chrono::steady_clock::now()) {}
  std::mutex mutex;
  std::optional<std::string> selected;
  std::map<std::string, std::unique_ptr<Connection>> connection_map;  // byte order of the ids
  const std::chrono::steady_clock::time_point started;
};

ConnectionHandle handle_from_connection(const Connection& c);
// Takes the entry out (clearing the selection when it named the id); the caller drops it unlocked.
std::unique_ptr<Connection> remove_connection(AppState& state, const std::string& id);
bool select_motor(AppState& state, const std::string& id);
std::optional<ConnectionHandle> selected_motor_handle(AppState& state);
ojson connections_json(AppState& state);

// Reads the motor's identity, arranges its interface for this connection, starts its measurement
// stream and its event pump, and registers it. An error text on failure (nothing is registered).
varnel::Expected<ConnectedMotor, std::string> register_connection(App& app, varnel::Motor::Started started,
                                                                    const std::string& id, const std::string& port,
                                                                    uint8_t transport_kind, bool select);

// Changes the registered connection's restore obligation and keeps the pending file in step.
void set_connection_flags(App& app, const ConnectionHandle& handle, bool interface_changed,
                          uint8_t operator_interface);

// The body of a connection's event pump.
void run_event_pump(varnel::EventReceiver events, App* app, std::string id,
                    std::chrono::steady_clock::time_point started, std::shared_ptr<std::atomic<bool>> pump_stop,
                    std::shared_ptr<std::atomic<bool>> quiet, std::shared_ptr<LatestSample> latest);

}  // namespace pelmora
