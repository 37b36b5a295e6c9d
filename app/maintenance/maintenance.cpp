#include "app/maintenance/maintenance.hpp"

namespace pelmora {

// No rows yet.
void register_maintenance_commands(CommandTable&) {}

}  // namespace pelmora
