#include "app/settings/settings.hpp"

namespace pelmora {

// No rows yet.
void register_settings_commands(CommandTable&) {}

}  // namespace pelmora
