#include "app/maintenance/reboot.hpp"

#include "app/app.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/connection/sequences.hpp"
#include "app/maintenance/maintenance.hpp"
#include "varnel-motor/requests.hpp"

namespace pelmora {

using namespace varnel;

namespace {

const std::string kRebootLabel = "再起動";
// The label reads as the system words it, so its error ends "…戻できませんでした".
const std::string kResumeLabel = "自動の再起動のあと、接続中の設定を戻";

// The operator's interface flags, the ones the motor's flash holds: the connection's record of them
// while it runs the motor with its own byte, else what the motor runs with now.
Expected<reg::Interface, CommandError> operator_flags(const ConnectionHandle& handle, const std::string& label) {
  auto current = read_register(*handle.motor, registers::kInterface);
  if (!current) return unexpected(command_error_from_motor_error(label, current.error()));
  if (handle.interface_changed) return reg::Interface::from_byte(handle.operator_interface);
  return *current;
}

}  // namespace

Expected<void, CommandError> motor_reboot_blocking(const ConnectionHandle& handle) {
  auto flags = operator_flags(handle, kRebootLabel);
  if (!flags) return unexpected(flags.error());
  return reboot_and_resume_session(handle, *flags, kRebootLabel);
}

Expected<void, CommandError> resume_after_reboot_blocking(const ConnectionHandle& handle) {
  auto flags = operator_flags(handle, kResumeLabel);
  if (!flags) return unexpected(flags.error());
  return restore_session_after_reboot(handle, *flags, kResumeLabel);
}

void motor_reboot_command(App&, const Invocation& inv) {
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  answer_done(inv, motor_reboot_blocking(*handle));
}

void resume_after_reboot_command(App&, const Invocation& inv) {
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  // Over Bluetooth LE the reboot ended the link: nothing of the connection is left to put back.
  if (handle->transport_kind == kBle) return inv.resolver.resolve(nullptr);
  answer_done(inv, resume_after_reboot_blocking(*handle));
}

}  // namespace pelmora
