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
// On the caller's thread as firmware_update is dispatched: lowers the cancel flag.
void firmware_update_dispatched(App& app, const Invocation& inv);
// {} -> null once a running search has ended (a running update is not shortened).
void firmware_update_cancel_command(App& app, const Invocation& inv);

}  // namespace pelmora
