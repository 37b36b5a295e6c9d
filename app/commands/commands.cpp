/*
 * Fills the command table with this module's rows. Each row names the command and its body, says
 * whether it is answered inline or as a task job, and says how a refusal is shaped. Some rows also
 * add the motor the command acts on and a hook that runs at dispatch.
 */
#include "app/commands/commands.hpp"

#include "app/connection/connection.hpp"

namespace pelmora {

void register_core_commands(CommandTable& table) {
  // In the dispatch table's order within each name length.
  table.add({"motor", motor_command, Answered::TaskJob, Rejection::Text, Target::SelectedMotor});
  table.add({"connect", connect_command, Answered::TaskJob, Rejection::Text});
  table.add({"ble_scan", ble_scan_command, Answered::TaskJob, Rejection::Text});
  table.add({"open_help", open_help_command, Answered::Inline, Rejection::Text});
  // use_motor and disconnect bind their motor in this hook, in the order commands arrive, before
  // the body runs on the command pool.
  table.add({"use_motor", use_motor_command, Answered::TaskJob, Rejection::Text, Target::None, use_motor_dispatched});
  table.add({"list_ports", list_ports_command, Answered::Inline, Rejection::Text});
  table.add({"disconnect", disconnect_command, Answered::TaskJob, Rejection::Text, Target::None,
             disconnect_dispatched});
  table.add({"read_state", read_state_command, Answered::TaskJob, Rejection::Text, Target::SelectedMotor});
  table.add({"connect_ble", connect_ble_command, Answered::TaskJob, Rejection::Text});
  table.add({"select_motor", select_motor_command, Answered::Inline, Rejection::Text});
  table.add({"ble_scan_stop", ble_scan_stop_command, Answered::TaskJob, Rejection::Text});
  table.add({"set_interface", set_interface_command, Answered::TaskJob, Rejection::Text, Target::SelectedMotor});
  // This is the one row whose refusals come as CommandError.
  table.add({"save_settings", save_to_motor_command, Answered::TaskJob, Rejection::CommandError, Target::SelectedMotor});
}

}  // namespace pelmora
