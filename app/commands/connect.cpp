#include <thread>

#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/connection/registration.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/core/args.hpp"
#include "varnel-motor/ble_link.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/serial.hpp"

namespace pelmora {

using namespace varnel;
using namespace std::chrono_literals;

void connect_command(App& app, const Invocation& inv) {
  std::string port = arg(inv, "port", read::string);
  bool select = optional_arg(inv, "select", read::boolean).value_or(true);

  auto at_work = app.state.begin_connect();
  if (!at_work) return inv.resolver.reject(App::kExitedText);
  // An old connection on the same port goes first, stopped, so its link releases the port; the port is
  // free once no command of this process uses that link any more.
  stop_and_release_connection(app, app.state.remove_connection(port));
  wait_for_serial_port_release(port, kPortReleaseWait);
  auto transport = open_serial_transport(port);
  if (!transport) return inv.resolver.reject(port + " を開けません: " + transport.error().display());
  Motor::Started started = start_motor_receiver(std::move(*transport));
  std::this_thread::sleep_for(kSettleAfterOpen);
  auto result = register_connection(app, std::move(started), port, port, kUsb, select);
  if (!result) return inv.resolver.reject(result.error());
  inv.resolver.resolve(to_json(*result));
}

void connect_ble_command(App& app, const Invocation& inv) {
  std::string id = arg(inv, "id", read::string);
  bool select = optional_arg(inv, "select", read::boolean).value_or(true);
  const std::string connection_id = "ble:" + id;
  auto at_work = app.state.begin_connect();
  if (!at_work) return inv.resolver.reject(App::kExitedText);
  stop_and_release_connection(app, app.state.remove_connection(connection_id));
  // Waits for the device to be free of our links, ends a running scan, then opens the link holding
  // the Bluetooth lock.
  BleLinkLimits limits;
  limits.release_wait = kPortReleaseWait;
  auto started = open_ble_motor(id, limits);
  if (!started)
    return inv.resolver.reject("Bluetooth で接続できませんでした: " + started.error().display() +
                               "\nモーターの電源が入っていて、ほかのアプリ（スマホなど）が Bluetooth で接続していないか確認してください。");
  auto result = register_connection(app, std::move(*started), connection_id, id, kBle, select);
  if (!result) return inv.resolver.reject(result.error());
  inv.resolver.resolve(to_json(*result));
}

void use_motor_dispatched(App& app, Invocation& inv) {
  // The switch happens here, in the order the commands come: a command given before it still acts on
  // the motor selected then, one given after it on this one. A bad id is left to the body to answer.
  auto id = inv.args.find("id");
  if (id == inv.args.end() || !id->is_string()) return;
  inv.motor = std::make_shared<const BoundMotor>(BoundMotor{app.state.select(id->get<std::string>()), std::nullopt});
}

void use_motor_command(App&, const Invocation& inv) {
  std::string id = arg(inv, "id", read::string);
  if (!inv.motor || !inv.motor->handle) return inv.resolver.reject(not_connected_text(id));
  const ConnectionHandle& handle = *inv.motor->handle;
  ConnectedMotor m;
  m.id = id;
  m.port = id.rfind("ble:", 0) == 0 ? id.substr(4) : id;
  m.name = handle.name;
  if (auto info = read_register(*handle.motor, registers::kDeviceInfo)) {
    m.firmware = info->version;
    m.firmware_number = info->firmware;
  }
  m.transport = handle.transport_kind;
  inv.resolver.resolve(to_json(m));
}

void disconnect_dispatched(App& app, Invocation& inv) {
  // The connection to close is the one open when the command was given: a connect given after it may
  // have opened a new one under the same id by the time this runs, and that one stays.
  auto motor = inv.args.find("motor");
  std::optional<std::string> id;
  if (motor != inv.args.end() && motor->is_string())
    id = motor->get<std::string>();
  else if (motor == inv.args.end() || motor->is_null())
    id = app.state.selected_id();
  if (!id) return;
  if (auto open = app.state.handle_of(*id))
    inv.motor = std::make_shared<const BoundMotor>(BoundMotor{std::nullopt, ConnectionRef{open->id, open->motor}});
}

void disconnect_command(App& app, const Invocation& inv) {
  (void)optional_arg(inv, "motor", read::string);  // a bad argument is refused before anything else
  if (inv.motor && inv.motor->closing) {
    if (auto conn = app.state.remove_connection(*inv.motor->closing)) {
      // A set being recorded would store the frames below instead of carrying them out: the recording is
      // ended first (the write then empties its slot), and then the interface goes back as the operator
      // set it.
      (void)end_recording(*conn->motor, RecordingEnd::Disconnect);
      (void)conn->motor->send(encode_bare(code::kMeasureStop), FrameKind::plain());
      pass_on_cut_recording(app, conn->id, *conn->motor);
      release_connection(std::move(conn));
    }
  }
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
