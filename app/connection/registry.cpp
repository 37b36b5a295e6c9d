#include "app/connection/registry.hpp"

#include <utility>

namespace pelmora {

Connection::~Connection() {
  // A connection that was never released (a test's App going away) still stops its pump.
  if (motor && pump) motor->stop_handing_events();
}

ConnectionHandle handle_from_connection(const Connection& c) {
  return ConnectionHandle{c.app,    c.id,           c.name,
                          c.motor,  c.quiet,        c.latest,
                          c.firmware_number, c.interface_changed, c.operator_interface,
                          c.transport_kind};
}

std::unique_ptr<Connection> AppState::insert(std::unique_ptr<Connection> connection, bool select) {
  std::lock_guard order(flags_mutex_);
  std::lock_guard lock(mutex_);
  const std::string id = connection->id;
  if (select) selected_ = id;
  auto& slot = connections_[id];
  std::swap(slot, connection);
  return connection;
}

std::unique_ptr<Connection> AppState::remove_connection(const std::string& id) {
  std::lock_guard order(flags_mutex_);
  std::lock_guard lock(mutex_);
  if (selected_ == id) selected_.reset();
  auto it = connections_.find(id);
  if (it == connections_.end()) return nullptr;
  auto c = std::move(it->second);
  connections_.erase(it);
  return c;
}

std::vector<std::unique_ptr<Connection>> AppState::take_all() {
  std::lock_guard order(flags_mutex_);
  std::lock_guard lock(mutex_);
  selected_.reset();
  std::vector<std::unique_ptr<Connection>> out;
  for (auto& [id, c] : connections_) out.push_back(std::move(c));
  connections_.clear();
  return out;
}

bool AppState::select_motor(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!connections_.count(id)) return false;
  selected_ = id;
  return true;
}

std::optional<std::string> AppState::selected_id() const {
  std::lock_guard lock(mutex_);
  return selected_;
}

std::optional<ConnectionHandle> AppState::selected_motor_handle() const {
  std::lock_guard lock(mutex_);
  if (!selected_) return std::nullopt;
  auto it = connections_.find(*selected_);
  if (it == connections_.end()) return std::nullopt;
  return handle_from_connection(*it->second);
}

std::optional<ConnectionHandle> AppState::find_by_name(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, c] : connections_)
    if (c->name == name) return handle_from_connection(*c);
  return std::nullopt;
}

std::vector<ConnectionInfo> AppState::list() const {
  std::lock_guard lock(mutex_);
  std::vector<ConnectionInfo> out;
  for (const auto& [id, c] : connections_) out.push_back({id, c->name, c->transport_kind, selected_ == id});
  return out;
}

std::vector<std::shared_ptr<varnel::Motor>> AppState::motors() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<varnel::Motor>> out;
  for (const auto& [id, c] : connections_) out.push_back(c->motor);
  return out;
}

std::vector<ConnectionHandle> AppState::handles() const {
  std::lock_guard lock(mutex_);
  std::vector<ConnectionHandle> out;
  for (const auto& [id, c] : connections_) out.push_back(handle_from_connection(*c));
  return out;
}

bool AppState::change_flags(const std::string& id, bool interface_changed, uint8_t operator_interface,
                            const std::function<void(const std::string& name)>& record) {
  std::lock_guard order(flags_mutex_);
  std::string name;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    Connection& c = *it->second;
    c.interface_changed = interface_changed;
    c.operator_interface = operator_interface;
    name = c.name;
  }
  record(name);
  return true;
}

bool AppState::rename(const std::string& id, const std::string& name,
                      const std::function<void(const ConnectionHandle& renamed, const std::string& old_name)>& record) {
  std::lock_guard order(flags_mutex_);
  std::string old_name;
  std::optional<ConnectionHandle> renamed;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second->name == name) return false;
    Connection& c = *it->second;
    old_name = std::exchange(c.name, name);
    renamed = handle_from_connection(c);
  }
  record(*renamed, old_name);
  return true;
}

}  // namespace pelmora
