/*
 * Puts the settings module's eight commands into the command table. Every row runs as a task job
 * on the selected motor and rejects with a command error.
 */
#include "app/settings/settings.hpp"

#include "app/connection/connection.hpp"
#include "app/settings/radio.hpp"
#include "app/settings/safety.hpp"
#include "app/settings/settings_commands.hpp"

namespace pelmora {

void register_settings_commands(CommandTable& table) {
  // In the dispatch table's order within each name length.
  table.add({"radio_set", radio_set_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"radio_read", radio_read_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"safety_set", safety_set_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"safety_read", safety_read_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"settings_read", settings_read_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  // The command name and the function differ here: settings_save is answered by
  // save_to_motor_command.
  table.add({"settings_save", save_to_motor_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"settings_apply", settings_apply_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
  table.add({"position_offset_save", position_offset_save_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
}

}  // namespace pelmora
