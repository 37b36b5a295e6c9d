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

// Tells the log that the pending-interface file did not take a change of a connection's obligation:
// while a byte is not recorded a crash loses the operator's setting; while a line stays, the motor's
// next connect takes it as the operator's byte. A data folder that cannot be written is told once,
// with what it costs and what to do, until the file has been written again.
void warn_unrecorded(App& app, const std::string& id, const std::string& name, std::optional<uint8_t> byte,
                     const PendingFailure& failure) {
  ojson j = ojson::object();
  j["motor"] = id;
  j["level"] = "warn";
  if (failure.folder) {
    if (!app.pending.first_folder_failure()) return;
    // What failed on the first line, what it costs and what to do on the second: the page shows them as
    // a toast's title and detail.
    j["text"] = failure.text +
                "\n接続のために切り替えたモーターの Bluetooth 設定を記録できないため、Pelmora が途中で終了すると、次の接続で元の設定に戻せません。フォルダーの権限と空き容量を確かめ、書き込めるようにしてください。";
  } else {
    j["text"] = byte ? name + " の元のインターフェース設定 " + hex_byte(*byte) + " を " + PendingInterfaces::kFileName +
                           " に記録できませんでした（" + failure.text + "）"
                     : name + " の元のインターフェース設定を " + PendingInterfaces::kFileName + " から消せませんでした（" +
                           failure.text + "）";
  }
  app.shell.emit("zt://log", j);
}

// Brings the pending-interface file in step with a connection's restore obligation: records the
// operator's byte while the connection keeps the motor's interface changed, removes the line
// otherwise. A change the file did not take goes to the log.
void record_obligation(App& app, const std::string& id, const std::string& name, bool interface_changed,
                       uint8_t operator_interface) {
  const auto byte = interface_changed ? std::optional<uint8_t>(operator_interface) : std::nullopt;
  if (auto updated = app.pending.update(name, byte); !updated) warn_unrecorded(app, id, name, byte, updated.error());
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
  // Once the exit has begun, nobody would stop or release what is opened here.
  if (app.state.closed()) return unexpected(std::string(App::kExitedText));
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

  bool interface_changed = false;
  uint8_t operator_interface = 0;
  if (!current) {
    // Nothing to decide on: the stored obligation, if any, stays as it is.
    interface_changed = stored.has_value();
    operator_interface = stored.value_or(0);
  } else {
    // The operator's setting: the byte the pending-interface file holds for this motor (a connection
    // ended without putting it back), else the register as read.
    const uint8_t op = operator_interface_byte(stored, current->byte());
    const bool op_ble = op & Bits::kBle;
    const bool wanted_ble = transport_kind == kBle ? true : ((op & Bits::kUart) ? false : op_ble);
    interface_changed = wanted_ble != op_ble;
    if (interface_changed) operator_interface = op;
    const uint8_t new_byte = static_cast<uint8_t>((op & ~Bits::kBle) | (wanted_ble ? Bits::kBle : 0));
    if (new_byte != current->byte()) {
      // From here on the motor runs with the connection's byte: past this point a connect that meets the
      // exit puts the operator's byte back itself (below).
      if (app.state.closed()) return unexpected(std::string(App::kExitedText));
      record_obligation(app, id, *name, interface_changed, operator_interface);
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
  conn->pump = std::make_shared<EventPump>(&app, id, app.state.started, conn->quiet, conn->latest);
  motor.hand_events_to(std::move(started.events), conn->pump);

  record_obligation(app, id, *name, interface_changed, operator_interface);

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

void set_connection_flags(App& app, const ConnectionHandle& handle, bool interface_changed,
                          uint8_t operator_interface) {
  app.state.change_flags(handle, interface_changed, operator_interface, [&](const std::string& name) {
    record_obligation(app, handle.id, name, interface_changed, operator_interface);
  });
}

void rename_connection(App& app, const ConnectionHandle& handle, const std::string& name) {
  app.state.rename(handle, name, [&](const ConnectionHandle& renamed, const std::string& old_name) {
    // Only a line this connection keeps is its own to move: without an obligation, a line of the old
    // name is another motor's that bears it. Moved in one rewrite, so a crash finds it under one name.
    if (!renamed.interface_changed) return;
    if (auto moved = app.pending.update({{old_name, std::nullopt}, {name, renamed.operator_interface}}); !moved)
      warn_unrecorded(app, renamed.id, name, renamed.operator_interface, moved.error());
  });
}

void restore_operator_interface(App& app, Connection& c) {
  if (!c.interface_changed || !c.motor) return;
  // The last interface byte of the link: a command still running (a save, the device details) would
  // otherwise write the connection's own byte back over it.
  if (c.motor->send_last_of_its_kind(encode_interface_frame(c.operator_interface), FrameKind::interface()))
    record_obligation(app, c.id, c.name, false, 0);
}

void stop_event_pump(Connection& c) {
  if (c.motor && c.pump) c.motor->stop_handing_events();
  c.pump.reset();
}

void release_connection(App& app, std::unique_ptr<Connection> connection) {
  if (!connection) return;
  restore_operator_interface(app, *connection);
  stop_event_pump(*connection);
}

void stop_and_release_connection(App& app, std::unique_ptr<Connection> connection) {
  if (!connection) return;
  // As the stop of the last command there can be: a command still at work on the replaced connection,
  // given before the reconnect or after it, would otherwise move the motor after this stop, over a link
  // that no exit stops any more. Its other frames still go (a write empties the slot it left half written).
  (void)stop_motor(*connection->motor, std::numeric_limits<CommandOrder>::max());
  pass_on_cut_recording(app, connection->id, *connection->motor);
  release_connection(app, std::move(connection));
}

void pass_on_cut_recording(App& app, const std::string& id, const Motor& link) {
  const auto slot = link.take_unfinished_slot();
  if (!slot) return;
  app.state.note_unfinished_slot(id, *slot);
}

}  // namespace pelmora
