// The modules the back end is made of: the App's constructor, the one place that names each of them.
// This order, with each module's rows in table order, is the dispatch table's order.
#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/connection/connection.hpp"
#include "app/firmware/firmware.hpp"
#include "app/firmware/update.hpp"
#include "app/maintenance/maintenance.hpp"
#include "app/program/program.hpp"
#include "app/settings/settings.hpp"
#include "app/taskset/taskset.hpp"
#include "varnel-motor/ending.hpp"

namespace pelmora {

App::App(ShellPort& shell_port, AppOptions opts)
    : shell(shell_port), options(std::move(opts)), pending(shell_port.data_dir()) {
  // What saves of the pending-interface file killed midway left in the data folder goes at start.
  pending.remove_leftovers();
  register_core_commands(commands);
  register_connection_commands(commands);
  register_taskset_commands(commands);
  register_settings_commands(commands);
  register_maintenance_commands(commands);
  register_firmware_commands(commands);
  register_program(*this);
  // Open for business, also after an earlier back end of this process ended (tests build several).
  varnel::set_program_ending(false);
  forget_firmware_cancels();
}

// The program module's state is complete here, where the App that owns it is made and destroyed.
App::~App() { varnel::set_program_ending(false); }

}  // namespace pelmora
