/*
 * Registers the three firmware commands in the command table; each is answered as a task or task
 * job and rejected with plain text.
 */
#include "app/firmware/firmware.hpp"

#include "app/firmware/commands.hpp"

namespace pelmora {

void register_firmware_commands(CommandTable& table) {
  table.add({"firmware_check", firmware_check_command, Answered::Task, Rejection::Text});
  table.add({"firmware_update", firmware_update_command, Answered::TaskJob, Rejection::Text});
  table.add({"firmware_update_cancel", firmware_update_cancel_command, Answered::TaskJob, Rejection::Text});
}

}  // namespace pelmora
