/*
 * Answers two commands: a list of the open connections, each with its id, name, transport text and
 * whether it is selected, and a blocking save of the selected motor's registers to its flash,
 * which resolves null or rejects with the serialized error.
 */
#include "app/connection/connection.hpp"

#include "app/app.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/connection/sequences.hpp"

namespace pelmora {

void connections_command(App& app, const Invocation& inv) {
  ojson out = ojson::array();
  for (const auto& c : app.state.list()) {
    ojson j = ojson::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["transport"] = transport_text(c.transport_kind);
    j["selected"] = c.selected;
    out.push_back(std::move(j));
  }
  inv.resolver.resolve(out);
}

void save_to_motor_command(App&, const Invocation& inv) {
  // When no handle comes back, this body returns without answering anything more.
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  auto saved = save_to_motor_blocking(*handle);
  if (!saved) return inv.resolver.reject(serialize_command_error(saved.error()));
  inv.resolver.resolve(nullptr);
}

void register_connection_commands(CommandTable& table) {
  table.add({"connections", connections_command, Answered::Handler, Rejection::Text});
}

}  // namespace pelmora
