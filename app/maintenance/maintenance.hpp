#pragma once
// Maintenance: device details, reboots, LED colour, resets and the motor-part model.
// Its commands are rows of the command table (app/core/command_table.hpp says how to add one); their
// bodies and argument readers live in this folder.
#include "app/core/command_error.hpp"
#include "app/core/command_table.hpp"
#include "varnel-motor/expected.hpp"

namespace pelmora {

// Adds this module's rows to the table.
void register_maintenance_commands(CommandTable& table);

// The answer every body of this module gives with a job's outcome: null or its error record.
void answer_done(const Invocation& inv, const varnel::Expected<void, CommandError>& outcome);

}  // namespace pelmora
