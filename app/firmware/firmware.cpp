#include "app/firmware/firmware.hpp"

namespace pelmora {

// No rows yet.
void register_firmware_commands(CommandTable&) {}

}  // namespace pelmora
