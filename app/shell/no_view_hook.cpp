// The shipped window's view hook: nothing. Above all no probe: a script named in the environment
// must never get the bridge of the window a user runs.
#include "app/shell/view_hook.hpp"

namespace pelmora::shell {

void attach_view_hook(WebKitWebView*) {}

void adjust_app_options(AppOptions&) {}

bool input_order_wanted() { return true; }

}  // namespace pelmora::shell
