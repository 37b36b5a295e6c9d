/*
 * Groups the maintenance commands. register_maintenance_commands adds six rows, each run as a task
 * job on the selected motor and rejected with command-error records. answer_done turns a job's
 * void outcome into the answer.
 */
#include "app/maintenance/maintenance.hpp"

#include "app/maintenance/device_detail.hpp"
#include "app/maintenance/reboot.hpp"
#include "app/maintenance/reset.hpp"

namespace pelmora {

// Success resolves with JSON null; failure rejects with the serialized command-error record.
void answer_done(const Invocation& inv, const varnel::Expected<void, CommandError>& outcome) {
  if (!outcome) return inv.resolver.reject(serialize_command_error(outcome.error()));
  inv.resolver.resolve(nullptr);
}

// The order of these add calls is the order of the rows in the table.
void register_maintenance_commands(CommandTable& table) {
  table.add({"motor_reboot", motor_reboot_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"device_detail", device_detail_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"own_color_set", own_color_set_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"settings_reset", settings_reset_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"motor_model_set", motor_model_set_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"resume_after_reboot", resume_after_reboot_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
}

}  // namespace pelmora
