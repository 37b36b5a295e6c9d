#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "varnel-motor/ble.hpp"
#include "varnel-motor/ble_link.hpp"

namespace pelmora {

using namespace varnel;

void ble_scan_command(App& app, const Invocation& inv) {
  auto found = ble_scan_for_motors([&app](const std::vector<BleScanEntry>& entries) {
    app.shell.emit("zt://ble-scan", ojson::parse(ble_scan_json(entries)));
  });
  if (!found) return inv.resolver.reject(ble_search_failed_text(found.error()));
  inv.resolver.resolve(ojson::parse(ble_scan_json(*found)));
}

void ble_scan_stop_command(App&, const Invocation& inv) {
  ble_stop_pulse();
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
