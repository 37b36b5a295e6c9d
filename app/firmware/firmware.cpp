#include "app/firmware/firmware.hpp"

#include "app/firmware/commands.hpp"

namespace pelmora {

void register_firmware_commands(CommandTable& table) {
  table.add({"firmware_check", firmware_check_command, Answered::Task, Rejection::Text});
}

}  // namespace pelmora
