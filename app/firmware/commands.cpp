#include "app/firmware/commands.hpp"

#include "app/app.hpp"
#include "app/core/args.hpp"
#include "app/firmware/update.hpp"
#include "app/firmware/update_file.hpp"
#include "varnel-motor/ble.hpp"

namespace pelmora {

void firmware_check_command(App&, const Invocation& inv) {
  std::string path = arg(inv, "path", read::string);
  auto package = load_update_file(path);
  if (!package) return inv.resolver.reject(package.error());
  ojson result = ojson::object();
  result["size"] = static_cast<uint64_t>(package->firmware.size());
  inv.resolver.resolve(result);
}

void firmware_update_dispatched(App&, const Invocation&) {
  // From here on a cancel is meant for this update, even one that comes before its job has started
  // on the pool or while its file is read.
  firmware_cancel_requested.store(false);
}

void firmware_update_command(App& app, const Invocation& inv) {
  std::string path = arg(inv, "path", read::string);
  auto done = firmware_update_task(path, app.shell);
  if (!done) return inv.resolver.reject(done.error());
  inv.resolver.resolve(nullptr);
}

void firmware_update_cancel_command(App&, const Invocation& inv) {
  firmware_cancel_requested.store(true);
  // Answers once a running search has ended and let the Bluetooth lock go.
  varnel::ble_stop_pulse();
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
