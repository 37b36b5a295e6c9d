#pragma once
// The commands of the module connection: the list of open connections, and the save to flash that two
// other modules name as a command of their own. The registry, registration,
// event pump, pending-interface file and save/reboot sequences of this folder have headers of their
// own; command bodies of other modules include those.
#include "app/core/command_table.hpp"

namespace pelmora {

// Adds this module's rows to the table.
void register_connection_commands(CommandTable& table);

// Answered at once on the caller's thread: one consistent copy of the registry, never a wait.
void connections_command(App& app, const Invocation& inv);

// The one body of save_settings (the manual screen's row, module commands) and settings_save (the
// settings tab's, module settings): the selected motor's registers saved to its flash, the operator's
// interface byte kept there while the connection runs the motor with its own.
void save_to_motor_command(App& app, const Invocation& inv);

}  // namespace pelmora
