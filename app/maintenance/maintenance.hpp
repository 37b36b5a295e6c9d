#pragma once
// Maintenance: device details, reboots, LED colour, resets and the motor-part model.
// Its commands are rows of the command table (app/core/command_table.hpp says how to add one); their
// bodies and argument readers live in this folder.
#include "app/core/command_table.hpp"

namespace pelmora {

// Adds this module's rows to the table.
void register_maintenance_commands(CommandTable& table);

}  // namespace pelmora
