#pragma once
// Reboots of the selected motor: on the user's request (motor_reboot) and after the motor rebooted by
// itself (resume_after_reboot). Both put the connection's own interface setting back over USB through
// the shared reboot sequences; over Bluetooth LE the reboot ends the link and there is nothing to put
// back. Bodies of command rows; the blocking jobs do all motor traffic.
#include "app/connection/registry.hpp"
#include "app/core/command_error.hpp"
#include "app/core/invocation.hpp"
#include "varnel-motor/expected.hpp"

namespace pelmora {

class App;

varnel::Expected<void, CommandError> motor_reboot_blocking(const ConnectionHandle& handle);
varnel::Expected<void, CommandError> resume_after_reboot_blocking(const ConnectionHandle& handle);

void motor_reboot_command(App& app, const Invocation& inv);
void resume_after_reboot_command(App& app, const Invocation& inv);

}  // namespace pelmora
