/*
 * Keeps the open connections in a map by id under one mutex, together with the selection, the
 * notes of cut task-set writes, every link opened and a count of connects at work. Each public
 * member holds mutex_ only for a lookup, a move or a copy, and any connection it takes out goes
 * back to the caller to stop and release outside the lock. Once varnel::program_ending() holds,
 * insert refuses, begin_connect gives none, and close empties the map under the same lock.
 */
#include "app/connection/registry.hpp"

#include <utility>

#include "varnel-motor/ending.hpp"

namespace pelmora {

// It sends nothing to the motor, so the operator's interface byte goes back only through
// release_connection.
Connection::~Connection() {
  // A connection that was never released (a test's App going away) still stops its pump.
  if (motor && pump) motor->stop_handing_events();
}

ConnectionHandle handle_from_connection(const Connection& c) {
  // The handle shares the motor, samples and record, so they stay alive after the connection is
  // taken out.
  return ConnectionHandle{c.app,    c.id,     c.name,      c.motor,         c.quiet,
                          c.latest, c.firmware_number, c.interface, c.transport_kind};
}

AppState::Inserted AppState::insert(std::unique_ptr<Connection> connection, bool select) {
  std::lock_guard lock(mutex_);
  Inserted out;
  // Checked under the same lock that close() takes, so a racing connect is either taken out by
  // close or handed back here, never both or neither.
  if (varnel::program_ending()) {
    out.refused = std::move(connection);
    return out;
  }
  const std::string id = connection->id;
  if (select) selected_ = id;
  // operator[] creates an empty slot for a new id, so after the swap `connection` holds the old
  // entry, or null when the id was new.
  auto& slot = connections_[id];
  std::swap(slot, connection);
  out.replaced = std::move(connection);
  return out;
}

std::unique_ptr<Connection> AppState::remove_connection(const std::string& id) {
  std::lock_guard lock(mutex_);
  return take_out(id);
}

std::unique_ptr<Connection> AppState::take_out(const std::string& id) {
  // The selection is cleared even when no entry has the id.
  if (selected_ == id) selected_.reset();
  auto it = connections_.find(id);
  if (it == connections_.end()) return nullptr;
  auto c = std::move(it->second);
  connections_.erase(it);
  return c;
}

Connection* AppState::registered(const std::string& id, const varnel::Motor* motor) const {
  auto it = connections_.find(id);
  // One link belongs to one connection for its whole life: the motor tells the connection.
  if (it == connections_.end() || !motor || it->second->motor.get() != motor) return nullptr;
  return it->second.get();
}

std::unique_ptr<Connection> AppState::remove_connection(const ConnectionRef& ref) {
  // Held while compared, so that a motor that is gone cannot be taken for a new one at its address.
  const std::shared_ptr<varnel::Motor> motor = ref.motor.lock();
  std::lock_guard lock(mutex_);
  if (!registered(ref.id, motor.get())) return nullptr;
  return take_out(ref.id);
}

std::vector<std::unique_ptr<Connection>> AppState::close() {
  std::lock_guard lock(mutex_);
  selected_.reset();
  std::vector<std::unique_ptr<Connection>> out;
  // The map yields the entries in ascending id order.
  for (auto& [id, c] : connections_) out.push_back(std::move(c));
  connections_.clear();
  return out;
}

AppState::ConnectAtWork::~ConnectAtWork() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex_);
    // Decremented under the lock and notified after it. wait_for_connects rereads the count under
    // the lock, so no end is missed.
    --state_->connects_at_work_;
  }
  state_->connects_ended_.notify_all();
}

std::optional<AppState::ConnectAtWork> AppState::begin_connect() {
  std::lock_guard lock(mutex_);
  if (varnel::program_ending()) return std::nullopt;
  ++connects_at_work_;
  // The count rises in the same hold that checked program_ending. The moved-from temporary has a
  // null state_, so each begun connect decrements exactly once.
  return ConnectAtWork(*this);
}

void AppState::note_unfinished_slot(const std::string& id, varnel::Motor::UnfinishedSlot slot) {
  std::lock_guard lock(mutex_);
  // A second cut before the next connection takes the note replaces it, so only the latest slot is
  // told.
  unfinished_slots_.insert_or_assign(id, slot);
}

std::optional<varnel::Motor::UnfinishedSlot> AppState::take_unfinished_slot(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = unfinished_slots_.find(id);
  if (it == unfinished_slots_.end()) return std::nullopt;
  const varnel::Motor::UnfinishedSlot slot = it->second;
  unfinished_slots_.erase(it);
  return slot;
}

bool AppState::closed() const {
  std::lock_guard lock(mutex_);
  return varnel::program_ending();
}

bool AppState::wait_for_connects(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // At the deadline wait_until returns the predicate itself: false while any connect is still at
  // work.
  return connects_ended_.wait_until(lock, deadline, [&] { return connects_at_work_ == 0; });
}

std::optional<ConnectionHandle> AppState::select(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  selected_ = id;
  return handle_from_connection(*it->second);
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

std::optional<ConnectionHandle> AppState::handle_of(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  return handle_from_connection(*it->second);
}

std::optional<ConnectionHandle> AppState::find_by_name(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // The map is walked in id byte order, so when names are duplicated the lowest id wins.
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

bool AppState::rename(const ConnectionHandle& handle, const std::string& name) {
  std::lock_guard lock(mutex_);
  Connection* found = registered(handle.id, handle.motor.get());
  if (!found || found->name == name) return false;
  found->name = name;
  return true;
}

bool AppState::own_link(const std::shared_ptr<varnel::Motor>& motor) {
  std::lock_guard lock(mutex_);
  if (varnel::program_ending()) return false;
  // Expired entries are dropped on each call so the list does not grow with closed links. Weak
  // pointers keep the registry from holding a link open.
  std::erase_if(links_, [](const std::weak_ptr<varnel::Motor>& l) { return l.expired(); });
  links_.push_back(motor);
  return true;
}

std::vector<std::shared_ptr<varnel::Motor>> AppState::take_links() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<varnel::Motor>> out;
  for (const auto& l : links_)
    if (auto held = l.lock()) out.push_back(std::move(held));
  // Cleared after the copies, so a later call returns only links that own_link added since.
  links_.clear();
  return out;
}

}  // namespace pelmora
