#pragma once
// The bodies of the firmware commands. Each answers its invocation itself, and rejects with a plain
// text, never with a command-error record.
#include "app/core/invocation.hpp"

namespace pelmora {

class App;

// {"path"} -> {"size": length of the package's firmware image}.
void firmware_check_command(App& app, const Invocation& inv);

}  // namespace pelmora
