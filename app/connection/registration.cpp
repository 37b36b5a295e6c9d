#include "app/connection/registration.hpp"

#include <limits>

#include "app/app.hpp"
#include "app/connection/event_pump.hpp"
#include "app/connection/interface_byte.hpp"
#include "app/connection/sequences.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/text.hpp"

namespace pelmora {

using namespace varnel;
using namespace std::chrono_literals;

namespace {

using Bits = reg::Interface;  // the interface byte's flags

ojson notice_json(const Notice& n) {
  ojson j = ojson::object();
  j["id"] = n.id;
  j["cmd"] = n.cmd;
  j["code"] = n.code;
  j["info"] = n.info;
  return j;
}

}  // namespace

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

Expected<ConnectedMotor, std::string> register_connection(App& app, Motor::Started started, const std::string& id,
                                                          const std::string& port, uint8_t transport_kind,
                                                          bool select) {
  const Motor& motor = *started.motor;
  // Once the exit has begun, nobody would stop or release what is opened here; before, the link is made
  // the exit's to close, whoever holds it then.
  if (!app.state.own_link(started.motor)) return unexpected(std::string(App::kExitedText));
  // A link to this motor went down while it recorded a task set: it would store everything this link
  // sends as part of that set. Its recording is ended before anything else, and the user told, as of a
  // slot a cut write could not empty.
  if (const auto cut = app.state.take_unfinished_slot(id)) {
    if (cut->recording) (void)motor.send(encode_bare(code::kRecordEnd), FrameKind::record_end());
    ojson j = ojson::object();
    j["motor"] = id;
    j["level"] = "warn";
    j["text"] = "前回の接続がタスクセットの書き込み中に切れたため、本体の " + std::to_string(cut->slot) +
                " 番は途中までしか書き込まれていないかもしれません。もう一度書き込んでください。";
    app.shell.emit("zt://log", j);
  }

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

  std::optional<uint8_t> stored;
  {
    PendingMap map = app.pending.load();
    if (auto it = map.find(*name); it != map.end()) stored = it->second;
  }

  auto current = read_register(motor, registers::kInterface);
  if (!current) current = read_register(motor, registers::kInterface);

  auto record = std::make_shared<OperatorInterface>(&app, id, *name, OperatorInterface::State{});
  OperatorInterface::State chosen;
  if (!current) {
    // Nothing to decide on: the stored obligation, if any, stays as it is.
    chosen.interface_changed = stored.has_value();
    chosen.operator_interface = stored.value_or(0);
  } else {
    // The operator's setting: the byte the pending-interface file holds for this motor (a connection
    // ended without putting it back), else the register as read.
    const uint8_t op = operator_interface_byte(stored, current->byte());
    const bool op_ble = op & Bits::kBle;
    const bool wanted_ble = transport_kind == kBle ? true : ((op & Bits::kUart) ? false : op_ble);
    chosen.interface_changed = wanted_ble != op_ble;
    if (chosen.interface_changed) chosen.operator_interface = op;
    const uint8_t new_byte = static_cast<uint8_t>((op & ~Bits::kBle) | (wanted_ble ? Bits::kBle : 0));
    chosen.running = new_byte;
    if (new_byte != current->byte()) {
      // From here on the motor runs with the connection's byte: past this point a connect that meets the
      // exit puts the operator's byte back itself (below).
      if (app.state.closed()) return unexpected(std::string(App::kExitedText));
      OperatorInterface::Turn(*record).set(chosen);
      if (auto sent = motor.send(encode_interface_frame(new_byte), FrameKind::interface()); !sent) return unexpected(sent.error().display());
    }
  }

  if (auto sent = motor.send(encode_bare(code::kMeasureStart), FrameKind::plain()); !sent) return unexpected(sent.error().display());

  // Error reports the motor sent while the link was being set up become notices. A link that was
  // lost meanwhile fails the registration: it would otherwise "succeed" and never be reported.
  std::vector<Notice> notices;
  MotorEvent ev;
  while (started.events.try_recv(ev) == RecvStatus::Ok) {
    if (auto* closed = std::get_if<event::Closed>(&ev)) return unexpected(closed->reason);
    if (auto* ack = std::get_if<event::Ack>(&ev); ack && ack->cmd == code::kNotice && !ack->status.is_success())
      notices.push_back(Notice{ack->id, code::kNotice, ack->status.to_wire(), ack->info});
  }

  ConnectedMotor result;
  result.id = id;
  result.port = port;
  result.name = *name;
  result.firmware = firmware;
  result.firmware_number = firmware_number;
  result.transport = transport_kind;
  result.ble_disabled_for_usb = transport_kind == kUsb && chosen.interface_changed;
  result.ble_enabled_for_ble = transport_kind == kBle && chosen.interface_changed;
  result.notices = std::move(notices);

  auto conn = std::make_unique<Connection>();
  conn->app = &app;
  conn->id = id;
  conn->name = *name;
  conn->motor = started.motor;
  conn->firmware_number = firmware_number;
  conn->interface = record;
  conn->transport_kind = transport_kind;
  conn->pump = std::make_shared<EventPump>(&app, id, app.state.started, conn->quiet, conn->latest);
  motor.hand_events_to(std::move(started.events), conn->pump);

  OperatorInterface::Turn(*record).set(chosen);

  AppState::Inserted inserted = app.state.insert(std::move(conn), select);
  stop_and_release_connection(app, std::move(inserted.replaced));
  if (inserted.refused) {
    // The exit has begun and has taken the connections it stops and releases: this one it does not know
    // of, so it is stopped and released here, and its link closed before the program ends.
    const std::shared_ptr<Motor> link = inserted.refused->motor;
    stop_and_release_connection(app, std::move(inserted.refused));
    link->close();
    return unexpected(std::string(App::kExitedText));
  }
  return result;
}

void set_connection_flags(const ConnectionHandle& handle, bool interface_changed, uint8_t operator_interface) {
  OperatorInterface::Turn turn(*handle.interface);
  OperatorInterface::State next = turn.state();
  next.interface_changed = interface_changed;
  next.operator_interface = interface_changed ? operator_interface : 0;
  turn.set(next);
}

void rename_connection(App& app, const ConnectionHandle& handle, const std::string& name) {
  OperatorInterface::Turn(*handle.interface).rename(name);
  app.state.rename(handle, name);
}

void restore_operator_interface(Connection& c) {
  OperatorInterface::Turn turn(*c.interface);
  if (turn.released()) return;
  const OperatorInterface::State& s = turn.state();
  // A motor that restarts hears nothing: the resume writes the operator's byte back once it is back.
  if (s.restarting) return turn.release(false);
  // As the record stands now, and the last interface byte of the link: a command still running (a save,
  // the device details) would otherwise write the connection's own byte back over it.
  const bool wrote_back = s.interface_changed && c.motor &&
                          c.motor->send_last_of_its_kind(encode_interface_frame(s.operator_interface), FrameKind::interface());
  turn.release(wrote_back);
}

void stop_event_pump(Connection& c) {
  if (c.motor && c.pump) c.motor->stop_handing_events();
  c.pump.reset();
}

void release_connection(std::unique_ptr<Connection> connection) {
  if (!connection) return;
  restore_operator_interface(*connection);
  stop_event_pump(*connection);
}

void stop_and_release_connection(App& app, std::unique_ptr<Connection> connection) {
  if (!connection) return;
  // As the stop of the last command there can be: a command still at work on the replaced connection,
  // given before the reconnect or after it, would otherwise move the motor after this stop, over a link
  // that no exit stops any more. Its other frames still go (a write empties the slot it left half written).
  (void)stop_motor(*connection->motor, std::numeric_limits<CommandOrder>::max());
  pass_on_cut_recording(app, connection->id, *connection->motor);
  release_connection(std::move(connection));
}

void pass_on_cut_recording(App& app, const std::string& id, const Motor& link) {
  const auto slot = link.take_unfinished_slot();
  if (!slot) return;
  app.state.note_unfinished_slot(id, *slot);
}

}  // namespace pelmora
