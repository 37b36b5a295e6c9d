#pragma once
// The bodies of the firmware commands. Each answers its invocation itself, and rejects with a plain
// text, never with a command-error record.
#include "app/core/invocation.hpp"

namespace pelmora {

class App;

// {"path"} -> {"size": length of the package's firmware image}.
void firmware_check_command(App& app, const Invocation& inv);
// {"path"} -> null once the package is in the motor found in update mode; else the one text.
void firmware_update_command(App& app, const Invocation& inv);
// {} -> null once the search of an update sent before it has ended (a running transfer is not
// shortened; an update sent after it is not touched).
void firmware_update_cancel_command(App& app, const Invocation& inv);

}  // namespace pelmora
