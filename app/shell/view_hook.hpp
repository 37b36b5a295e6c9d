#pragma once
// What a build of the window adds to its view once the view is made. The window's code is compiled
// once for both builds; each links its own hook: the shipped pelmora one that does nothing
// (no_view_hook.cpp), pelmora-probe, the window the tests drive, the probe (probe.cpp).
typedef struct _WebKitWebView WebKitWebView;

namespace pelmora::shell {

void attach_view_hook(WebKitWebView* view);

}  // namespace pelmora::shell
