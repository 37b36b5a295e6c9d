#include "app/connection.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/app.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/text.hpp"

namespace pelmora {

using namespace varnel;
using namespace std::chrono_literals;

namespace {

// Masks in the interface byte, in the record's bit order: 0x01 is bit 0, 0x02 bit 1, 0x08 bit 3
// and 0x40 bit 6.
constexpr uint8_t kBleBit = 0x01, kLinkageBit = 0x02, kUartBit = 0x08, kUart2Bit = 0x40;

ojson notice_json(const Notice& n) {
  ojson j = ojson::object();
  j["id"] = n.id;
  j["cmd"] = n.cmd;
  j["code"] = n.code;
  j["info"] = n.info;
  return j;
}

// Writes the reason to stderr and aborts the process; registration calls it when the pump thread
// cannot be created.
void spawn_failed(const char* what) {
  std::cerr << "fatal: " << what << "\n";
  std::abort();
}

}  // namespace

// Gives nullopt when the name carries no colour, and to_json writes that as null.
std::optional<std::string> color_text(const std::string& device_name) {
  auto rgb = parse_name_color(device_name);
  if (!rgb) return std::nullopt;
  return "#" + hex_byte((*rgb)[0]) + hex_byte((*rgb)[1]) + hex_byte((*rgb)[2]);
}

ojson to_json(const ConnectedMotor& m) {
  ojson j = ojson::object();
  j["id"] = m.id;
  j["port"] = m.port;
  j["name"] = m.name;
  j["firmware"] = m.firmware;
  j["firmwareNumber"] = json_f32(m.firmware_number);
  auto color = color_text(m.name);
  j["color"] = color ? ojson(*color) : ojson(nullptr);
  j["transport"] = transport_text(m.transport);
  j["bleDisabledForUsb"] = m.ble_disabled_for_usb;
  j["bleEnabledForBle"] = m.ble_enabled_for_ble;
  ojson notices = ojson::array();
  for (const auto& n : m.notices) notices.push_back(notice_json(n));
  j["notices"] = std::move(notices);
  return j;
}

ConnectionHandle handle_from_connection(const Connection& c) {
  return ConnectionHandle{c.app,    c.id,           c.name,
                          c.motor,  c.quiet,        c.latest,
                          c.firmware_number, c.interface_changed, c.operator_interface,
                          c.transport_kind};
}

// The selection is cleared when it names id, even if id has no connection. The caller owns what is
// returned, so the destructor's write-back and pump join run there, after the lock is released.
std::unique_ptr<Connection> remove_connection(AppState& state, const std::string& id) {
  std::lock_guard lock(state.mutex);
  if (state.selected == id) state.selected.reset();
  auto it = state.connection_map.find(id);
  if (it == state.connection_map.end()) return nullptr;
  auto c = std::move(it->second);
  state.connection_map.erase(it);
  return c;
}

bool select_motor(AppState& state, const std::string& id) {
  std::lock_guard lock(state.mutex);
  if (!state.connection_map.count(id)) return false;
  state.selected = id;
  return true;
}

std::optional<ConnectionHandle> selected_motor_handle(AppState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.selected) return std::nullopt;
  auto it = state.connection_map.find(*state.selected);
  if (it == state.connection_map.end()) return std::nullopt;
  return handle_from_connection(*it->second);
}

ojson connections_json(AppState& state) {
  std::optional<std::string> selected;
  {
    std::lock_guard lock(state.mutex);
    selected = state.selected;
  }
  struct Row {
    std::string id, name;
    uint8_t kind;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& [id, c] : state.connection_map) rows.push_back({id, c->name, c->transport_kind});
  }
  ojson out = ojson::array();
  for (const auto& r : rows) {
    ojson j = ojson::object();
    j["id"] = r.id;
    j["name"] = r.name;
    j["transport"] = transport_text(r.kind);
    j["selected"] = selected == r.id;
    out.push_back(std::move(j));
  }
  return out;
}

// Only when the app changed the interface does the operator's byte go back. The pending entry is
// cleared only if that send succeeded, so a failed write-back stays stored for the next
// registration of the same name. The pump checks the stop flag at least every 10 ms, which bounds
// the join.
Connection::~Connection() {
  if (interface_changed && motor) {
    Bytes frame = encode_interface_frame(operator_interface);
    if (motor->send(frame) && app) app->pending.update(name, std::nullopt);
  }
  pump_stop->store(true);
  if (pump.joinable()) pump.join();
}

Expected<ConnectedMotor, std::string> register_connection(App& app, Motor::Started started, const std::string& id,
                                                          const std::string& port, uint8_t transport_kind,
                                                          bool select) {
  const Motor& motor = *started.motor;

  // The name is read up to twice; a motor that answers neither read is reported as absent or busy.
  auto name = read_device_name(motor);
  if (!name) name = read_device_name(motor);
  if (!name)
    return unexpected(port +
                      ": 応答がありません。VarnelMotor でないか、ビジー状態です。\nビジー状態の場合、本体の停止ボタン（■）を押すと接続できる場合があります。");

  std::string firmware;
  float firmware_number = 0;
  if (auto info = read_register(motor, registers::kDeviceInfo)) {
    firmware = info->version;
    firmware_number = info->firmware;
  }

  // An operator byte stored under this device name by an earlier connection is used in place of
  // the register read below.
  std::optional<uint8_t> stored;
  {
    PendingMap map = app.pending.load();
    if (auto it = map.find(*name); it != map.end()) stored = it->second;
  }

  auto current = read_register(motor, registers::kInterface);
  if (!current) current = read_register(motor, registers::kInterface);

  bool interface_changed = false;
  uint8_t operator_interface = 0;
  if (!current) {
    // Nothing to decide on: the stored obligation, if any, stays as it is.
    interface_changed = stored.has_value();
    operator_interface = stored.value_or(0);
  } else {
    // Example on a USB link with nothing stored and the register at 0x09: op is 0x09 and op_ble is
    // true. The UART bit is set, so wanted_ble is false, the interface counts as changed, 0x09 is
    // kept as the operator's byte and 0x08 is written. On a Bluetooth link with 0x08, 0x09 is
    // written. A register with linkage or uart2 set is rewritten without them even when the
    // Bluetooth bit stays; nothing is stored then.
    const uint8_t keep = static_cast<uint8_t>(~(kLinkageBit | kUart2Bit));
    const uint8_t op = static_cast<uint8_t>((stored ? *stored : current->byte()) & keep);
    const bool op_ble = op & kBleBit;
    const bool wanted_ble = transport_kind == kBle ? true : ((op & kUartBit) ? false : op_ble);
    interface_changed = wanted_ble != op_ble;
    if (interface_changed) operator_interface = op;
    const uint8_t new_byte = static_cast<uint8_t>((op & ~kBleBit) | (wanted_ble ? kBleBit : 0));
    if (new_byte != current->byte()) {
      // The pending entry is written before the frame, so the operator's byte is already stored
      // when the switch goes out.
      app.pending.update(*name, interface_changed ? std::optional<uint8_t>(operator_interface) : std::nullopt);
      Bytes frame = encode_interface_frame(new_byte);
      if (auto sent = motor.send(frame); !sent) return unexpected(sent.error().display());
    }
  }

  // A failed send ends the registration before any Connection is made, so the map and the
  // selection stay as they were.
  if (auto sent = motor.send(encode_bare(code::kMeasureStart)); !sent) return unexpected(sent.error().display());

  // Error reports the motor sent while the link was being set up become notices. A link that was
  // lost meanwhile fails the registration: it would otherwise "succeed" and never be reported.
  std::vector<Notice> notices;
  MotorEvent ev;
  // Drains, without waiting, the events queued so far; the pump takes this same receiver later and
  // does not see them. Only failed acks with cmd 0xFF become notices, and a Closed event fails the
  // registration.
  while (started.events.try_recv(ev) == RecvStatus::Ok) {
    if (auto* closed = std::get_if<event::Closed>(&ev)) return unexpected(closed->reason);
    if (auto* ack = std::get_if<event::Ack>(&ev); ack && ack->cmd == 0xFF && !ack->status.is_success())
      notices.push_back(Notice{ack->id, 0xFF, ack->status.to_wire(), ack->info});
  }

  ConnectedMotor result;
  result.id = id;
  result.port = port;
  result.name = *name;
  result.firmware = firmware;
  result.firmware_number = firmware_number;
  result.transport = transport_kind;
  result.ble_disabled_for_usb = transport_kind == kUsb && interface_changed;
  result.ble_enabled_for_ble = transport_kind == kBle && interface_changed;
  result.notices = std::move(notices);

  auto conn = std::make_unique<Connection>();
  conn->app = &app;
  conn->id = id;
  conn->name = *name;
  conn->motor = started.motor;
  conn->firmware_number = firmware_number;
  conn->interface_changed = interface_changed;
  conn->operator_interface = operator_interface;
  conn->transport_kind = transport_kind;
  // From here the pump owns the receiver and shares the stop flag, the quiet flag and the latest
  // sample with the Connection.
  try {
    conn->pump = std::thread(run_event_pump, std::move(started.events), &app, id, app.state.started, conn->pump_stop,
                             conn->quiet, conn->latest);
  } catch (const std::system_error&) {
    spawn_failed("spawn pump thread");
  }

  // Written again with the final decision: this clears a stored byte when no switch was needed,
  // and keeps it when the register could not be read.
  app.pending.update(*name, interface_changed ? std::optional<uint8_t>(operator_interface) : std::nullopt);

  std::unique_ptr<Connection> replaced;
  {
    std::lock_guard lock(app.state.mutex);
    if (select) app.state.selected = id;
    auto& slot = app.state.connection_map[id];
    replaced = std::move(slot);
    slot = std::move(conn);
  }
  // A connection replaced under the same id is destroyed after the lock is released, so its
  // write-back and pump join do not hold state.mutex.
  replaced.reset();
  return result;
}

// Does nothing, the pending store included, when the handle's connection has already left the map.
void set_connection_flags(App& app, const ConnectionHandle& handle, bool interface_changed,
                          uint8_t operator_interface) {
  std::lock_guard lock(app.state.mutex);
  auto it = app.state.connection_map.find(handle.id);
  if (it == app.state.connection_map.end()) return;
  Connection& c = *it->second;
  c.interface_changed = interface_changed;
  c.operator_interface = operator_interface;
  app.pending.update(c.name, interface_changed ? std::optional<uint8_t>(operator_interface) : std::nullopt);
}

namespace {

float radians_to_degrees(float r) { return static_cast<float>(static_cast<double>(r) * 180.0 / M_PI); }

// Fixed notation with two decimals, so 89.996 gives "90.00"; the largest float has 39 integer
// digits, so 64 chars hold any finite value.
std::string two_decimals(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

}  // namespace

// Each round waits at most 10 ms, so the stop flag and the 50 ms flush are checked even on a
// silent link. The pump returns when the channel closes or after reporting a Closed event.
void run_event_pump(EventReceiver events, App* app, std::string id, std::chrono::steady_clock::time_point started,
                    std::shared_ptr<std::atomic<bool>> pump_stop, std::shared_ptr<std::atomic<bool>> quiet,
                    std::shared_ptr<LatestSample> latest) {
  name_this_thread("zt-pump " + id);
  using clock = std::chrono::steady_clock;
  std::vector<Sample> batch;
  batch.reserve(64);
  auto last_flush = clock::now();
  auto emit = [&](const char* name, ojson payload) { app->shell.emit(name, payload); };
  auto base = [&] {
    ojson j = ojson::object();
    j["motor"] = id;
    return j;
  };
  MotorEvent ev;
  while (!pump_stop->load()) {
    RecvStatus st = events.recv_until(ev, clock::now() + 10ms);
    if (st == RecvStatus::Closed) return;
    if (st == RecvStatus::Ok) {
      if (auto* m = std::get_if<event::Measurement>(&ev)) {
        auto now = clock::now();
        // t counts the seconds since app.state.started, clamped to 0.
        double t = now < started ? 0.0 : std::chrono::duration<double>(now - started).count();
        // Position goes from radians to degrees and velocity from rad/s to rpm (times 60/(2π), so
        // 2π rad/s is 60 rpm); torque passes through unchanged.
        Sample s{t, radians_to_degrees(m->position),
                 static_cast<float>(static_cast<double>(m->velocity) * 60.0 / (2.0 * M_PI)), m->torque};
        {
          std::lock_guard l(latest->m);
          latest->value = s;
        }
        batch.push_back(s);
      } else if (auto* ack = std::get_if<event::Ack>(&ev)) {
        if (ack->status.is_success()) {
          // With a nonzero id, every successful ack except cmd 0x90 and 0x91 becomes a step. With
          // id 0, only cmd 0x81 and 0x82 do. When quiet is set, none do.
          bool wanted = ack->id != 0 ? (ack->cmd != 0x90 && ack->cmd != 0x91) : (ack->cmd == 0x81 || ack->cmd == 0x82);
          if (wanted && !quiet->load()) {
            ojson j = base();
            j["id"] = ack->id;
            j["cmd"] = ack->cmd;
            j["info"] = ack->info;
            emit("zt://step", std::move(j));
          }
        } else if (!quiet->load() || ack->cmd == 0xFF) {
          ojson j = base();
          j["id"] = ack->id;
          j["cmd"] = ack->cmd;
          j["code"] = ack->status.to_wire();
          j["info"] = ack->info;
          emit("zt://ack-error", std::move(j));
        }
      } else if (auto* arrival = std::get_if<event::Arrival>(&ev)) {
        ojson j = base();
        j["level"] = "info";
        // The arrival value carries a float's bits, in radians, and is shown in degrees with two
        // decimals.
        j["text"] = "目標位置に到着: " + two_decimals(radians_to_degrees(std::bit_cast<float>(arrival->value))) + " deg";
        emit("zt://log", std::move(j));
      } else if (auto* closed = std::get_if<event::Closed>(&ev)) {
        ojson j = base();
        j["reason"] = closed->reason;
        emit("zt://disconnected", std::move(j));
        return;
      }
    }
    // Samples go out at most every 50 ms, so a 1 kHz stream leaves about 50 samples per event.
    if (!batch.empty() && clock::now() - last_flush >= 50ms) {
      ojson j = base();
      ojson samples = ojson::array();
      for (const auto& s : batch) {
        ojson o = ojson::object();
        o["t"] = s.t;
        o["pos"] = json_f32(s.pos);
        o["vel"] = json_f32(s.vel);
        o["trq"] = json_f32(s.trq);
        samples.push_back(std::move(o));
      }
      j["samples"] = std::move(samples);
      emit("zt://measure", std::move(j));
      batch.clear();
      last_flush = clock::now();
    }
  }
}

}  // namespace pelmora
