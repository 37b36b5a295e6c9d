/*
 * Implements the command bodies the page calls. Each body reads its arguments from the invocation,
 * takes the selected motor or a port from the registry in app.state, talks to the motor through
 * the varnel library and answers through inv.resolver with resolve or reject. Action lists are
 * parsed into Action records, turned into frames and sent in order; an enable on firmware with a
 * safety mode is followed by a status read. The two connect commands first drop any old connection
 * under the same id, then open the link and hand it to register_connection. Refusal texts go back
 * to the page as they are.
 */
#include "app/commands.hpp"

#include <bit>
#include <thread>

#include "app/app.hpp"
#include "app/args.hpp"
#include "app/ports.hpp"
#include "app/sequences.hpp"
#include "varnel-motor/ble.hpp"
#include "varnel-motor/ble_link.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/serial.hpp"

namespace pelmora {

using namespace varnel;
using namespace std::chrono_literals;

// The rejection text used when an enable was sent but the status read afterwards shows the motor
// neither enabled nor queue-paused.
const char* const kSafetyModeText =
    "モーターを有効にできません（安全モード）\n"
    "         内部のエラーで続けて 3 回自動的に再起動したため、モーターを動かせない状態になっています（LED はエラーの表示）。"
    "         電源を入れ直してください。繰り返す場合は、直前にしていた操作を控えて開発元に連絡してください。";

// Builds the message for an argument that fails to read. For example, key "id", cmd "connect" and
// message "missing" give: invalid args `id` for command `connect`: missing.
std::string invalid_args_text(const std::string& key, const std::string& cmd, const std::string& message) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + message;
}

namespace {

// Converts rpm to rad/s (2π/60): 60 rpm becomes about 6.283 rad/s.
constexpr float kRpmToRadPerSec = 0.10471976f;
// Converts degrees to radians (π/180): 90 deg becomes about 1.5708 rad.
constexpr float kDegToRad = 0.017453292f;

// Bit i goes out under names[i], so this order must match the bit order of reg::Interface and the
// field order in read_interface_dto. set_interface_command and read_state_command rely on bit 0
// being ble, bit 2 radio, bit 3 uart and bit 4 i2c.
ojson interface_json(const reg::Interface& f) {
  static const char* const names[] = {"ble", "linkage", "radio", "uart", "i2c", "digitalIo", "uart2", "button"};
  ojson j = ojson::object();
  for (int i = 0; i < 8; ++i) j[names[i]] = f.bits[i];
  return j;
}

// Field i of the list fills bits[i], in the same order as interface_json, so reading back a
// written object gives the same bits; every field is read as a boolean.
reg::Interface read_interface_dto(const json& v) {
  static const std::vector<Field> fields = {{"ble"}, {"linkage"}, {"radio"}, {"uart"},
                                            {"i2c"}, {"digitalIo"}, {"uart2"}, {"button"}};
  reg::Interface f{};
  read_record(v, "struct InterfaceDto", fields, [&](size_t i, const json& x) { f.bits[i] = read::boolean(x); });
  return f;
}

// --- direct actions ---

struct Action {
  // The order of the kinds is the index into kActionNames and kActionStructs, and read_action
  // tests the range RunRpm..PresetPosition to find the kinds that carry one number, so the enum
  // must not be reordered alone.
  enum Kind : uint8_t { Enable, Disable, Stop, Free, RunRpm, SpeedRpm, MoveTo, MoveBy, PresetPosition, Led };
  Kind kind = Enable;
  // Holds rpm for RunRpm and SpeedRpm and degrees for MoveTo, MoveBy and PresetPosition; the other
  // kinds leave it at 0.
  float value = 0;
  // An index into off, solid, flash and dim, from 0 to 3.
  uint8_t led_state = 0;
  // Empty when the page gave no rgb or gave null; action_frame then falls back to the device
  // name's colour.
  std::optional<std::array<uint8_t, 3>> rgb;
};

// The tag names, indexed by Action::Kind.
const char* const kActionNames[] = {"enable", "disable", "stop",   "free",           "runRpm",
                                    "speedRpm", "moveTo", "moveBy", "presetPosition", "led"};
// Record names used in error messages for the kinds with fields; the four kinds with no fields
// hold nullptr, and read_action never looks those up.
const char* const kActionStructs[] = {nullptr, nullptr, nullptr, nullptr, "struct variant Action::RunRpm",
                                      "struct variant Action::SpeedRpm", "struct variant Action::MoveTo",
                                      "struct variant Action::MoveBy", "struct variant Action::PresetPosition",
                                      "struct variant Action::Led"};

// Lists names for an error message in backticks, comma separated: {"a", "b"} gives `a`, `b`.
std::string one_of(std::initializer_list<const char*> names) {
  std::string s;
  for (const char* n : names) s += (s.empty() ? "`" : ", `") + std::string(n) + "`";
  return s;
}

// Reads one internally tagged action: the string field type picks the kind, then that kind's own
// fields are read from the same object.
Action read_action(const json& v) {
  if (!v.is_object()) invalid_type(v, "internally tagged enum Action");
  auto t = v.find("type");
  if (t == v.end()) throw ArgError("missing field `type`");
  if (!t->is_string()) invalid_type(*t, "variant identifier");
  const std::string type = t->get<std::string>();
  int kind = -1;
  for (int i = 0; i < 10; ++i)
    if (type == kActionNames[i]) kind = i;
  // A type that matches no name leaves kind at -1 and is refused with the full list of names.
  if (kind < 0)
    throw ArgError("unknown variant `" + type + "`, expected one of " +
                   one_of({"enable", "disable", "stop", "free", "runRpm", "speedRpm", "moveTo", "moveBy",
                           "presetPosition", "led"}));
  Action a;
  a.kind = static_cast<Action::Kind>(kind);
  // RunRpm, SpeedRpm, MoveTo, MoveBy and PresetPosition each carry one float: rpm for the first
  // two, deg for the rest.
  if (kind >= Action::RunRpm && kind <= Action::PresetPosition) {
    const char* field = (kind == Action::RunRpm || kind == Action::SpeedRpm) ? "rpm" : "deg";
    read_record(v, kActionStructs[kind], {{field}}, [&](size_t, const json& x) { a.value = read::f32(x); });
  } else if (kind == Action::Led) {
    // Field 0 is state and field 1 is rgb; the true flag marks rgb as optional.
    read_record(v, kActionStructs[kind], {{"state"}, {"rgb", true}}, [&](size_t i, const json& x) {
      if (i == 0) {
        if (!x.is_string()) invalid_type(x, "variant identifier");
        static const char* const states[] = {"off", "solid", "flash", "dim"};
        std::string s = x.get<std::string>();
        // A state name maps to its index; for example, flash gives 2.
        for (uint8_t k = 0; k < 4; ++k)
          if (s == states[k]) return void(a.led_state = k);
        throw ArgError("unknown variant `" + s + "`, expected one of " + one_of({"off", "solid", "flash", "dim"}));
      }
      // A null rgb counts as absent and leaves a.rgb empty.
      if (x.is_null()) return;
      if (!x.is_array()) invalid_type(x, "an array of length 3");
      // The array must hold exactly three entries, each read as a u8: [255, 128, 0] gives r=255,
      // g=128 and b=0.
      if (x.size() != 3) throw ArgError("invalid length " + std::to_string(x.size()) + ", expected an array of length 3");
      a.rgb = std::array<uint8_t, 3>{read::u8(x[0]), read::u8(x[1]), read::u8(x[2])};
    });
  }
  return a;
}

// The first element that fails throws, so the caller never gets a partial list.
std::vector<Action> read_actions(const json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<Action> out;
  for (const auto& e : v) out.push_back(read_action(e));
  return out;
}

// Builds the wire frame for one action. Numeric values are converted to the motor's units first,
// so runRpm 60 goes out as about 6.283 and moveTo 90 as about 1.5708.
Bytes action_frame(const Action& a, const std::string& device_name) {
  switch (a.kind) {
    case Action::Enable: return encode_bare(code::kEnable);
    case Action::Disable: return encode_bare(code::kDisable);
    case Action::Stop: return encode_command(command::StopMotor{});
    case Action::Free: return encode_command(command::FreeMotor{});
    case Action::RunRpm: return encode_f32_frame(0x62, a.value * kRpmToRadPerSec);
    case Action::SpeedRpm: return encode_command(command::SetSpeed{a.value * kRpmToRadPerSec});
    case Action::MoveTo: return encode_command(command::MoveToPos{a.value * kDegToRad});
    case Action::MoveBy: return encode_command(command::MoveByDist{a.value * kDegToRad});
    case Action::PresetPosition: return encode_command(command::PresetPosition{a.value * kDegToRad});
    case Action::Led: {
      // An explicit rgb wins; otherwise a colour is parsed from the device name; failing both, the
      // colour is white.
      auto rgb = a.rgb ? a.rgb : parse_name_color(device_name);
      if (!rgb) rgb = std::array<uint8_t, 3>{255, 255, 255};
      return encode_led_frame(a.led_state, (*rgb)[0], (*rgb)[1], (*rgb)[2], 0);
    }
  }
  // Reached only for a value outside the enum, and then gives an empty frame.
  return {};
}

// The enable check only means something on firmware that has a safety mode.
constexpr float kSafetyModeFirmware = 2.839f;

// Sends the frames in order and returns at the first send that fails, so later actions are not
// sent. The status check runs only when an enable was among the actions and the firmware has a
// safety mode.
Expected<void, std::string> motor_actions_task(const std::vector<Action>& actions, const std::string& device_name,
                                               const Motor& motor, float firmware_number) {
  bool has_enable = false;
  for (const auto& a : actions) has_enable |= a.kind == Action::Enable;
  for (const auto& a : actions) {
    if (auto sent = motor.send(action_frame(a, device_name)); !sent) return unexpected(sent.error().display());
  }
  // The negated >= also skips the check when firmware_number is NaN; 2.8 skips it and 2.839
  // checks.
  if (!has_enable || !(firmware_number >= kSafetyModeFirmware)) return {};
  std::this_thread::sleep_for(50ms);
  auto status = read_register(motor, registers::kStatus);
  if (!status) return unexpected(status.error().display());
  // A motor that is neither enabled nor queue-paused after the enable is answered with the
  // safety-mode text.
  if (!status->enabled && !status->queue_paused) return unexpected(std::string(kSafetyModeText));
  return {};
}

// The refusal text for an id that is not in the registry.
std::string not_connected(const std::string& id) { return id + " は接続されていません"; }

}  // namespace

// --- answered at once ---

void list_ports_command(App& app, const Invocation& inv) {
  // If the serial ports cannot be listed, the whole command is rejected. The extra ports from
  // options are added after the real ones, each marked as a likely motor.
  auto records = list_serial_ports();
  if (!records) return inv.resolver.reject(records.error());
  ojson out = ojson::array();
  for (const auto& r : *records) out.push_back(to_json(port_info(r)));
  for (const auto& extra : app.options.extra_ports)
    out.push_back(to_json(PortInfo{extra, true, "Simulated motor", true}));
  inv.resolver.resolve(out);
}

void open_help_command(App& app, const Invocation& inv) {
  const std::string& url = app.options.help_url;
  // open_url gives an error text only on failure; the rejection still carries the URL so the user
  // can open it by hand.
  if (auto err = app.shell.open_url(url))
    return inv.resolver.reject("ブラウザーを開けませんでした（" + *err + "）。" + url + " を開いてください");
  inv.resolver.resolve(nullptr);
}

void select_motor_command(App& app, const Invocation& inv) {
  std::string id = arg(inv, "id", read::string);
  // select_motor returns false for an id that is not connected, and that case is refused with the
  // id.
  if (!select_motor(app.state, id)) return inv.resolver.reject(not_connected(id));
  inv.resolver.resolve(nullptr);
}

void connections_command(App& app, const Invocation& inv) { inv.resolver.resolve(connections_json(app.state)); }

void program_stop_command(App& app, const Invocation& inv) {
  // all stays empty when the page leaves it out, and is passed to program_stop as it is.
  std::optional<bool> all = optional_arg(inv, "all", read::boolean);
  program_stop(all, app.program, app.state);
  inv.resolver.resolve(nullptr);
}

// --- run on the pool ---

void connect_command(App& app, const Invocation& inv) {
  std::string port = arg(inv, "port", read::string);
  bool select = optional_arg(inv, "select", read::boolean).value_or(true);

  // An old connection on the same port goes first, so its link releases the port.
  remove_connection(app.state, port).reset();
  // The port is opened only after the old connection is gone; a failure rejects with the port and
  // the error.
  auto transport = open_serial_transport(port);
  if (!transport) return inv.resolver.reject(port + " を開けません: " + transport.error().display());
  Motor::Started started = start_motor_receiver(std::move(*transport));
  std::this_thread::sleep_for(300ms);
  // For USB, the port serves as both the connection id and the port. A refusal from
  // register_connection is passed on as it is.
  auto result = register_connection(app, std::move(started), port, port, kUsb, select);
  if (!result) return inv.resolver.reject(result.error());
  inv.resolver.resolve(to_json(*result));
}

void use_motor_command(App& app, const Invocation& inv) {
  std::string id = arg(inv, "id", read::string);
  // The motor is selected first and its handle read back afterwards; a missing handle is refused
  // the same way as an unknown id.
  if (!select_motor(app.state, id)) return inv.resolver.reject(not_connected(id));
  auto handle = selected_motor_handle(app.state);
  if (!handle) return inv.resolver.reject(not_connected(id));
  ConnectedMotor m;
  m.id = id;
  // A Bluetooth id has the prefix ble:, which is stripped for the port, so ble:AB gives AB; any
  // other id is used as its own port.
  m.port = id.rfind("ble:", 0) == 0 ? id.substr(4) : id;
  m.name = handle->name;
  // If the device-info read fails, the command still answers, and the firmware fields keep their
  // defaults.
  if (auto info = read_register(*handle->motor, registers::kDeviceInfo)) {
    m.firmware = info->version;
    m.firmware_number = info->firmware;
  }
  m.transport = handle->transport_kind;
  inv.resolver.resolve(to_json(m));
}

void disconnect_command(App& app, const Invocation& inv) {
  std::optional<std::string> id = optional_arg(inv, "motor", read::string);
  // Without a motor argument, the selected motor is disconnected. If neither is set, nothing is
  // removed and the command still resolves.
  if (!id) {
    std::lock_guard lock(app.state.mutex);
    id = app.state.selected;
  }
  if (id) {
    // A measurement stop is sent first and its result ignored, then the connection is dropped; an
    // id that is not registered is not an error.
    if (auto conn = remove_connection(app.state, *id)) {
      (void)conn->motor->send(encode_bare(code::kMeasureStop));
      conn.reset();
    }
  }
  inv.resolver.resolve(nullptr);
}

void read_state_command(App& app, const Invocation& inv) {
  auto handle = selected_motor_handle(app.state);
  if (!handle) return inv.resolver.reject("未接続です");
  const Motor& motor = *handle->motor;
  // Only the status read is required. The interface and origin-offset reads may fail, and each
  // then gives null in the answer.
  auto status = read_register(motor, registers::kStatus);
  if (!status) return inv.resolver.reject(status.error().display());
  auto itf = read_register(motor, registers::kInterface);
  std::optional<reg::Interface> op;
  // When set_interface_command wrote something other than the request, the requested byte is
  // reported as the operator's interface; otherwise the motor's own interface is.
  if (handle->interface_changed)
    op = reg::Interface::from_byte(handle->operator_interface);
  else if (itf)
    op = *itf;
  auto offset = read_register_value(motor, registers::kOriginOffset);

  ojson j = ojson::object();
  j["enabled"] = status->enabled;
  j["queuePaused"] = status->queue_paused;
  j["measurementEnabled"] = status->measurement_enabled;
  j["controlMode"] = status->control_mode;
  j["flashState"] = status->flash_state;
  // The offset register holds a float's bits in radians, converted to degrees through double:
  // 1.5708 becomes about 90.
  j["offsetDeg"] = offset ? json_f32(static_cast<float>(static_cast<double>(std::bit_cast<float>(*offset)) * 180.0 / M_PI))
                          : ojson(nullptr);
  j["interface"] = itf ? interface_json(*itf) : ojson(nullptr);
  j["operatorInterface"] = op ? interface_json(*op) : ojson(nullptr);
  // Radio counts as usable when the operator interface has radio (bit 2) on and ble (bit 0) off.
  j["radioUsable"] = op && op->bits[2] && !op->bits[0];
  inv.resolver.resolve(j);
}

void motor_command(App& app, const Invocation& inv) {
  // The actions are parsed before the motor is looked up, so malformed arguments are refused even
  // when nothing is connected.
  std::vector<Action> actions = arg(inv, "actions", read_actions);
  auto handle = selected_motor_handle(app.state);
  if (!handle) return inv.resolver.reject("未接続です");
  auto done = motor_actions_task(actions, handle->name, *handle->motor, handle->firmware_number);
  if (!done) return inv.resolver.reject(done.error());
  inv.resolver.resolve(nullptr);
}

void set_interface_command(App& app, const Invocation& inv) {
  reg::Interface requested = arg(inv, "interface", read_interface_dto);
  requested.bits[1] = requested.bits[6] = false;  // linkage and uart2 are never switched on here
  // At least one of ble, uart or i2c must be on. The test uses the request, before the adjustments
  // below.
  if (!requested.bits[0] && !requested.bits[3] && !requested.bits[4])
    return inv.resolver.reject("Bluetooth・USB(UART)・I2C のうち少なくとも 1 つは ON にする必要があります");
  auto handle = selected_motor_handle(app.state);
  if (!handle) return inv.resolver.reject("未接続です");
  reg::Interface to_write = requested;
  // Over Bluetooth, ble is forced on; over another link with uart on, ble is forced off. For
  // example, a USB request with ble and uart on writes uart only.
  if (handle->transport_kind == kBle)
    to_write.bits[0] = true;  // the link in use stays up
  else if (to_write.bits[3])
    to_write.bits[0] = false;  // with Bluetooth on the motor would send its measurements there
  // changed and the requested byte go to set_connection_flags, where read_state_command and
  // save_settings_command later find them as interface_changed and operator_interface; when
  // nothing changed, 0 is passed.
  const bool changed = !(to_write == requested);
  set_connection_flags(app, *handle, changed, changed ? requested.byte() : 0);
  // The flags are set before the write, so they stay recorded even if this send fails.
  if (auto sent = handle->motor->send(encode_interface_frame(to_write.byte())); !sent)
    return inv.resolver.reject(sent.error().display());
  inv.resolver.resolve(nullptr);
}

void save_settings_command(App& app, const Invocation& inv) {
  auto handle = selected_motor_handle(app.state);
  // Unlike most commands here, this one rejects with a serialized CommandError rather than plain
  // text.
  if (!handle) return inv.resolver.reject(serialize_command_error(CommandError::plain("モーターが接続されていません")));
  // Passes the connection's interface flags to the save along with the motor.
  auto saved = save_to_motor_blocking(*handle->motor, handle->interface_changed, handle->operator_interface);
  if (!saved) return inv.resolver.reject(serialize_command_error(saved.error()));
  inv.resolver.resolve(nullptr);
}

void ble_scan_command(App& app, const Invocation& inv) {
  auto found = ble_scan_for_motors([&app](const std::vector<BleScanEntry>& entries) {
    app.shell.emit("zt://ble-scan", ojson::parse(ble_scan_json(entries)));
  });
  if (!found)
    return inv.resolver.reject("Bluetooth で探せませんでした: " + found.error().display() +
                               "\nPC の Bluetooth が ON になっているか確認してください。");
  inv.resolver.resolve(ojson::parse(ble_scan_json(*found)));
}

void ble_scan_stop_command(App&, const Invocation& inv) {
  ble_stop_pulse();
  inv.resolver.resolve(nullptr);
}

void connect_ble_command(App& app, const Invocation& inv) {
  std::string id = arg(inv, "id", read::string);
  bool select = optional_arg(inv, "select", read::boolean).value_or(true);
  // Bluetooth connections are keyed ble:<id>, so an old connection with the same id is removed
  // first, as connect_command does for ports.
  const std::string connection_id = "ble:" + id;
  remove_connection(app.state, connection_id).reset();
  // Ends a running scan, then opens the link holding the Bluetooth lock.
  auto started = open_ble_motor(id);
  if (!started)
    return inv.resolver.reject("Bluetooth で接続できませんでした: " + started.error().display() +
                               "\nモーターの電源が入っていて、ほかのアプリ（スマホなど）が Bluetooth で接続していないか確認してください。");
  // Registered with the prefixed id as the connection id and the bare id as the port.
  auto result = register_connection(app, std::move(*started), connection_id, id, kBle, select);
  if (!result) return inv.resolver.reject(result.error());
  inv.resolver.resolve(to_json(*result));
}

}  // namespace pelmora
