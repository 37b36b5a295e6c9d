#pragma once
// The window's test hook, compiled only into pelmora-probe, the window the tests drive: with
// PELMORA_PROBE_SCRIPT set, that file's script runs in the page with the full bridge. It must never
// be part of the shipped pelmora, where any script named in the environment would get the bridge.
// The same build lists the ports named in PELMORA_PROBE_PORTS (view_hook.hpp).
#include <webkit2/webkit2.h>

namespace pelmora::shell {

// Runs the probe script in the page after each finished load, when the environment names one; the
// script finds the number of that load (1 for the first page, 2 once the view has shown it again) in
// window.pelmoraProbeLoad. The script reports through
// window.webkit.messageHandlers.pelmoraProbe.postMessage(value): each value is printed to standard
// output as one JSON line; {"screenshot": path} saves the view as PNG first; {"resize": [width,
// height]} resizes the window; {"inputWaits": true} prints {"probe": "inputWaits", "longestMs": the
// longest an input event has waited in the window since the last such question}. Two questions are
// answered instead, so that a script waits on a condition rather than for a while:
// {"navigationAsked": uri} is true once the window has been asked whether to go to uri (and so has
// decided), {"storageHolds": text, "under": folder} is true once a file below folder holds text (as
// UTF-8 or UTF-16, as the web view stores it). The page's console goes to standard output too, and so
// does every key press and release the display hands the window, as it comes: {"arrived": "press"
// or "release", "key": the key's name, "at": the wall clock in milliseconds}; with the input order on,
// each key it delivered once the delivery is over: {"delivered": "press" or "release", "key", "answer":
// what the input method answered ("took", "handedBack", or "none" when it gave no answer), "view": whether
// the view got the key, "waits": what it waits for ("call", "keydown", "keyup", "made" or "nothing"),
// "ibus": how IBus marked it ("took", "handedBack" or null), "at"}, and each time the window starts or
// stops showing that input waits:
// {"inputWaitShown": bool, "at"}; and each list of the page (a <select>) the engine is about to show:
// {"optionMenu": "shown", "at"}.
void attach_probe(WebKitWebView* view);

}  // namespace pelmora::shell
