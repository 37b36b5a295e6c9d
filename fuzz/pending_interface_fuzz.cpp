// Fuzz target: the pending-interface file, which outlives the process and is read back at every
// connect. Any text reads without a crash into a map of device names to bytes; what the writer makes
// of that map reads back to the same map, one line per name.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/connection/pending_interface.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const pelmora::PendingMap map = pelmora::parse_pending_interfaces(text);
  const std::string written = pelmora::format_pending_interfaces(map);
  if (pelmora::parse_pending_interfaces(written) != map) std::abort();
  if (static_cast<size_t>(std::count(written.begin(), written.end(), '\n')) != map.size()) std::abort();
  // A value is a whole line's rest, so any text the reader takes as one gives at most one byte.
  if (auto value = pelmora::parse_pending_value(text); value && pelmora::parse_pending_value(std::string(text) + "0"))
    if (*value > 0x0F) std::abort();
  return 0;
}
