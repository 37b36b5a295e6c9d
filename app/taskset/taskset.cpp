/*
 * Registers the task-set module's twelve commands in the command table. Each row pairs a name with
 * its body, is answered as a task job, and is rejected with a command error.
 */
#include "app/taskset/taskset.hpp"

#include "app/taskset/automation.hpp"
#include "app/taskset/commands.hpp"
#include "app/taskset/slots.hpp"

namespace pelmora {

void register_taskset_commands(CommandTable& table) {
  // The slot commands, the automation pair and enable_digital_input, nine rows in all, are marked
  // Target::SelectedMotor. Their bodies each take the App and the Invocation.
  table.add({"taskset_list", taskset_list_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"taskset_read", taskset_read_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"taskset_play", taskset_play_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"taskset_test", taskset_test_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"taskset_write", taskset_write_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"taskset_erase", taskset_erase_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"automation_set", automation_set_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"automation_read", automation_read_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  // The CSV import, CSV export and Python export rows name no Target, unlike the nine motor rows.
  table.add({"taskset_import_csv", taskset_import_csv_command, Answered::TaskJob, Rejection::CommandError});
  table.add({"taskset_export_csv", taskset_export_csv_command, Answered::TaskJob, Rejection::CommandError});
  table.add({"enable_digital_input", enable_digital_input_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"taskset_export_python", taskset_export_python_command, Answered::TaskJob, Rejection::CommandError});
}

}  // namespace pelmora
