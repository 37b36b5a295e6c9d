/*
 * Turns the motor's interface register into the page's eight-key record and back, and answers
 * read_state from three register reads on the selected motor. Only the status read is required: a
 * failed interface or offset read gives null in its place.
 */
#include "app/commands/motor_state.hpp"

#include <bit>

#include "app/app.hpp"
#include "app/connection/selected_motor.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/units.hpp"

namespace pelmora {

using namespace varnel;

namespace {
// Index i names bit i of the interface byte, and both the JSON keys and the accepted record fields
// come from this one list.
const char* const kInterfaceNames[] = {"ble", "linkage", "radio", "uart", "i2c", "digitalIo", "uart2", "button"};
}  // namespace

ojson interface_json(const reg::Interface& f) {
  ojson j = ojson::object();
  for (int i = 0; i < 8; ++i) j[kInterfaceNames[i]] = f.bits[i];
  return j;
}

reg::Interface read_interface_dto(const json& v) {
  // Built once, on the first call.
  static const std::vector<Field> fields = [] {
    std::vector<Field> f;
    for (const char* name : kInterfaceNames) f.push_back({name});
    return f;
  }();
  reg::Interface f{};
  read_record(v, "struct InterfaceDto", fields, [&](size_t i, const json& x) { f.bits[i] = read::boolean(x); });
  return f;
}

void read_state_command(App&, const Invocation& inv) {
  auto handle = selected_motor_or_refuse(inv, Rejection::Text);
  if (!handle) return;
  const Motor& motor = *handle->motor;
  auto status = read_register(motor, registers::kStatus);
  if (!status) return inv.resolver.reject(status.error().display());
  auto itf = read_register(motor, registers::kInterface);
  std::optional<reg::Interface> op;
  // The operator's choice is the byte the connection recorded when the app switched the interface;
  // otherwise it is the register as read.
  if (const OperatorInterface::State chosen = handle->interface->now(); chosen.interface_changed)
    op = reg::Interface::from_byte(chosen.operator_interface);
  else if (itf)
    op = *itf;
  auto offset = read_register_value(motor, registers::kOriginOffset);

  ojson j = ojson::object();
  j["enabled"] = status->enabled;
  j["queuePaused"] = status->queue_paused;
  j["measurementEnabled"] = status->measurement_enabled;
  j["controlMode"] = status->control_mode;
  j["flashState"] = status->flash_state;
  j["offsetDeg"] = offset ? json_f32(rad_to_deg(std::bit_cast<float>(*offset))) : ojson(nullptr);
  j["interface"] = itf ? interface_json(*itf) : ojson(nullptr);
  j["operatorInterface"] = op ? interface_json(*op) : ojson(nullptr);
  // True only when the operator's choice has radio on and Bluetooth off.
  j["radioUsable"] = op && op->bits[2] && !op->bits[0];
  inv.resolver.resolve(j);
}

}  // namespace pelmora
