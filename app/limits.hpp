#pragma once
// The waits and limits the back end works within, as numbers: what a test that bounds the back end's
// answers and its end counts with (tests/headless/link_bounds.py reads them from `pelmora-headless
// --limits`), so that the bounds follow the code instead of copies of its numbers.
#include "app/core/json.hpp"

namespace pelmora {

// {"name": seconds, ...}; a pair by transport where the two differ ({"usb": s, "ble": s}).
ojson limits_json();

}  // namespace pelmora
