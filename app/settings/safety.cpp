/*
 * Reads and sets the reboot-on-Bluetooth-loss bit of the safety register and gives it to the page
 * as a one-field JSON record. The set reads, writes, reads back and saves, in that order, and a
 * failure at any step ends it with an error under the set label.
 */
#include "app/settings/safety.hpp"

#include "app/app.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/connection/sequences.hpp"
#include "app/core/args.hpp"
#include "app/settings/settings_commands.hpp"
#include "varnel-motor/requests.hpp"

namespace pelmora {

using namespace varnel;

namespace {

varnel::Expected<bool, CommandError> fail(const MotorError& e) {
  return unexpected(command_error_from_motor_error(kSafetySetLabel, e));
}

void reject_safety(const Invocation& inv, const CommandError& e) { inv.resolver.reject(serialize_command_error(e)); }

}  // namespace

ojson serialize_safety_settings(const SafetyDto& s) {
  ojson j = ojson::object();
  j["resetOnBleDisconnect"] = s.reset_on_ble_disconnect;
  return j;
}

SafetyDto read_safety_dto(const json& v) {
  SafetyDto s;
  read_record(v, "struct SafetyDto", {{"resetOnBleDisconnect"}},
              [&](size_t, const json& x) { s.reset_on_ble_disconnect = read::boolean(x); });
  return s;
}

varnel::Expected<bool, CommandError> safety_read_blocking(const Motor& motor) {
  auto byte = read_register_byte(motor, registers::kSafety);
  if (!byte) return unexpected(command_error_from_motor_error(kSafetyReadLabel, byte.error()));
  return (*byte & kRebootOnBluetoothLoss) != 0;
}

varnel::Expected<bool, CommandError> safety_set_blocking(const ConnectionHandle& handle, bool reset_on_ble_disconnect) {
  const Motor& motor = *handle.motor;
  auto old = read_register_byte(motor, registers::kSafety);
  if (!old) return fail(old.error());
  // Only that one bit changes. For example, with kRebootOnBluetoothLoss as bit 0, an old byte 0xA1
  // gives 0xA0 for false and 0xA1 for true.
  const uint8_t written =
      static_cast<uint8_t>((*old & ~kRebootOnBluetoothLoss) | (reset_on_ble_disconnect ? kRebootOnBluetoothLoss : 0));
  const uint8_t value[] = {written};
  // Sent, read back and saved even when the bit already holds the value: the page's word is the
  // motor's state after the call.
  if (auto sent = motor.send(encode_register_write(registers::kSafety.number, value), FrameKind::plain()); !sent) return fail(sent.error());
  auto read_back = read_register_byte(motor, registers::kSafety);
  if (!read_back) return fail(read_back.error());
  // The whole byte is compared, so this also fails when any of the motor's other bits differ from
  // what was sent.
  if (*read_back != written) return unexpected(CommandError::plain("設定が反映されませんでした"));
  // Reached only after the read-back matched, so the save never follows a byte the motor did not
  // take.
  if (auto saved = save_to_motor(handle, kSafetySetLabel); !saved)
    return unexpected(saved.error());
  // The requested value matches the motor's state here, since the read-back byte equals the
  // written one.
  return reset_on_ble_disconnect;
}

void safety_read_command(App&, const Invocation& inv) {
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  auto value = safety_read_blocking(*handle->motor);
  if (!value) return reject_safety(inv, value.error());
  inv.resolver.resolve(serialize_safety_settings({*value}));
}

void safety_set_command(App&, const Invocation& inv) {
  const SafetyDto requested = arg(inv, "safety", read_safety_dto);
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  auto value = safety_set_blocking(*handle, requested.reset_on_ble_disconnect);
  if (!value) return reject_safety(inv, value.error());
  inv.resolver.resolve(serialize_safety_settings({*value}));
}

}  // namespace pelmora
