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

}  // namespace

Expected<void, CommandError> motor_reboot_blocking(const ConnectionHandle& handle) {
  auto setting = flash_interface_setting(handle, kRebootLabel);
  if (!setting) return unexpected(setting.error());
  return reboot_and_resume_session(handle, *setting, kRebootLabel);
}

Expected<void, CommandError> resume_after_reboot_blocking(const ConnectionHandle& handle) {
  auto setting = flash_interface_setting(handle, kResumeLabel);
  if (!setting) return unexpected(setting.error());
  return restore_session_after_reboot(handle, *setting, kResumeLabel);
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
