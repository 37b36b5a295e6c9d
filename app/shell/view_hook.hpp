#pragma once
// What a build of the window adds to its view once the view is made. The window's code is compiled
// once for both builds; each links its own hook: the shipped pelmora one that does nothing
// (no_view_hook.cpp), pelmora-probe, the window the tests drive, the probe (probe.cpp).
typedef struct _WebKitWebView WebKitWebView;

namespace pelmora {
struct AppOptions;
}

namespace pelmora::shell {

void attach_view_hook(WebKitWebView* view);

// Whether the window hands the view its input in one order (input_order.hpp): always in the shipped
// window; in pelmora-probe unless PELMORA_PROBE_INPUT_ORDER is "off", so that the benchmarks can measure
// what the order costs beside the engine's own path.
bool input_order_wanted();

// What a build adds to the back end's options before the back end is made: nothing in the shipped
// window; in pelmora-probe, the serial ports the environment names, listed as the headless driver's
// --extra-port lists them (pseudo-terminals of simulated motors, which the system does not list).
void adjust_app_options(AppOptions& options);

}  // namespace pelmora::shell
