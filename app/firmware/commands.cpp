#include "app/firmware/commands.hpp"

#include "app/core/args.hpp"
#include "app/firmware/update_file.hpp"

namespace pelmora {

void firmware_check_command(App&, const Invocation& inv) {
  std::string path = arg(inv, "path", read::string);
  auto package = load_update_file(path);
  if (!package) return inv.resolver.reject(package.error());
  ojson result = ojson::object();
  result["size"] = static_cast<uint64_t>(package->firmware.size());
  inv.resolver.resolve(result);
}

}  // namespace pelmora
