#include "app/connection/connection.hpp"

#include "app/app.hpp"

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

void register_connection_commands(CommandTable& table) {
  table.add({"connections", connections_command, Answered::Handler, Rejection::Text});
}

}  // namespace pelmora
