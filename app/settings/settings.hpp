#pragma once
// Motor settings: reading, trying, applying and saving them, radio and safety settings.
// Its commands are rows of the command table (app/core/command_table.hpp says how to add one); their
// bodies and argument readers live in this folder.
#include "app/core/command_table.hpp"

namespace pelmora {

// Adds this module's rows to the table.
void register_settings_commands(CommandTable& table);

}  // namespace pelmora
