// Port listing, help and selection: the module's commands answered at once on the caller's thread.
#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/ports.hpp"
#include "app/core/args.hpp"

namespace pelmora {

std::string not_connected_text(const std::string& id) { return id + " は接続されていません"; }

// System ports come first, in the system's order, then each configured extra port, shown as a USB
// port likely to be a motor.
void list_ports_command(App& app, const Invocation& inv) {
  auto records = list_serial_ports();
  if (!records) return inv.resolver.reject(records.error());
  ojson out = ojson::array();
  for (const auto& r : *records) out.push_back(to_json(port_info(r)));
  for (const auto& extra : app.options.extra_ports)
    out.push_back(to_json(PortInfo{extra, true, "Simulated motor", true}));
  inv.resolver.resolve(out);
}

void open_help_command(App& app, const Invocation& inv) {
  const std::string& url = app.options.help_url;
  // A returned text is the error; the refusal repeats the URL so the operator can open it by hand.
  if (auto err = app.shell.open_url(url))
    return inv.resolver.reject("ブラウザーを開けませんでした（" + *err + "）。" + url + " を開いてください");
  inv.resolver.resolve(nullptr);
}

void select_motor_command(App& app, const Invocation& inv) {
  std::string id = arg(inv, "id", read::string);
  // An id with no open connection is refused with not_connected_text.
  if (!app.state.select(id)) return inv.resolver.reject(not_connected_text(id));
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
