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

void firmware_update_command(App& app, const Invocation& inv) {
  std::string path = arg(inv, "path", read::string);
  auto done = firmware_update_task(path, app.shell, inv.sequence);
  if (done) return inv.resolver.resolve(nullptr);
  if (!done.error().cancelled) return inv.resolver.reject(done.error().text);
  // The page tells the user's cancel from a failure by this field, not by the text.
  ojson cancelled = ojson::object();
  cancelled["message"] = done.error().text;
  cancelled["code"] = nullptr;
  cancelled["cancelled"] = true;
  inv.resolver.reject(cancelled);
}

void firmware_update_cancel_command(App&, const Invocation& inv) {
  // Meant for the updates sent before it, whenever the pool gets to either; it answers once the
  // search of such an update has ended and let the Bluetooth lock go, at once when none is searching.
  if (cancel_updates_before(inv.sequence)) varnel::finish_ble_stop_pulse();
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
