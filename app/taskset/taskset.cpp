#include "app/taskset/taskset.hpp"

namespace pelmora {

// No rows yet.
void register_taskset_commands(CommandTable&) {}

}  // namespace pelmora
