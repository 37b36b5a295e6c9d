#pragma once
// Task sets: the step model, steps to frames, the commands on the motor's slots, the automatic
// start and digital inputs, CSV and script export.
// Its commands are rows of the command table (app/core/command_table.hpp says how to add one); their
// bodies and argument readers live in this folder.
#include "app/core/command_table.hpp"

namespace pelmora {

// Adds this module's rows to the table.
void register_taskset_commands(CommandTable& table);

}  // namespace pelmora
