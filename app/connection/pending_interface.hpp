#pragma once
// "pending-interface.txt": per device name, the operator's interface byte while a connection keeps
// the motor's interface different from it. On disk, so a crash or a lost link does not lose it. Each
// change is written and synced before it returns: never call it holding the registry lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pelmora {

using PendingMap = std::map<std::string, uint8_t>;

// One line's value: a hexadecimal u8 with an optional leading '+', white space around it allowed.
std::optional<uint8_t> parse_pending_value(std::string_view text);
PendingMap parse_pending_interfaces(std::string_view text);
std::string format_pending_interfaces(const PendingMap& map);

class PendingInterfaces {
 public:
  static constexpr const char* kFileName = "pending-interface.txt";
  // Beside it: the lock that every process using the folder holds around a read-change-write.
  static constexpr const char* kLockFileName = "pending-interface.txt.lock";
  explicit PendingInterfaces(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  PendingMap load() const;
  // Records `byte` for the name, or removes the name when none. Writes only when the content changes,
  // holding the folder's lock file (flock) so that processes sharing the folder keep every entry.
  void update(const std::string& name, std::optional<uint8_t> byte);
  std::optional<std::filesystem::path> path() const;

 private:
  PendingMap load_unlocked() const;
  std::optional<std::filesystem::path> dir_;
  // Registrations and drops of different motors overlap: one lock around each read-change-write
  // within the process, and the lock file across processes.
  mutable std::mutex m_;
};

}  // namespace pelmora
