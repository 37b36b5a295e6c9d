#pragma once
// "pending-interface.txt": per device name, the operator's interface byte while a connection keeps
// the motor's interface different from it. On disk, so a crash or a lost link does not lose it. Each
// change is written and synced before it returns: never call it holding the registry lock. The file
// is only ever rewritten holding its lock file, and never waits for that lock without end: a change
// that cannot have it in time is not made, and its caller reports it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varnel-motor/expected.hpp"

namespace pelmora {

using PendingMap = std::map<std::string, uint8_t>;

// One change of the file: the byte recorded for the name, or the name's line removed when none.
struct PendingChange {
  std::string name;
  std::optional<uint8_t> byte;
};

// Why a change was not made. A data folder that cannot be written fails every change alike until it
// can: its text names the folder and the system's reason, and `folder` tells it from a refusal of
// this change alone (a name the file cannot hold, the lock kept by another process).
struct PendingFailure {
  std::string text;
  bool folder = false;
};

// One line's value: a hexadecimal u8 with an optional leading '+', white space around it allowed.
std::optional<uint8_t> parse_pending_value(std::string_view text);
PendingMap parse_pending_interfaces(std::string_view text);
std::string format_pending_interfaces(const PendingMap& map);

class PendingInterfaces {
 public:
  static constexpr const char* kFileName = "pending-interface.txt";
  // Beside it: the lock that every process using the folder holds around a read-change-write.
  static constexpr const char* kLockFileName = "pending-interface.txt.lock";
  // The longest a change waits for another process to let go of the lock file. A Pelmora holds it for
  // one read and one synced write of a few short lines; one that holds it longer has stopped (Ctrl+Z,
  // a debugger), and a disconnect, a connect or the exit must not wait for it.
  static constexpr std::chrono::seconds kLockWait{5};

  explicit PendingInterfaces(std::optional<std::filesystem::path> dir,
                             std::chrono::milliseconds lock_wait = kLockWait)
      : dir_(std::move(dir)), lock_wait_(lock_wait) {}

  // Read without the lock file, so a connect never waits for another process: a rewrite replaces the
  // file whole, so a read sees one version or the other.
  PendingMap load() const;
  // Records `byte` for the name, or removes the name when none. Writes only when the content changes,
  // holding the folder's lock file (flock) so that processes sharing the folder keep every entry. When
  // the lock cannot be had within the bound, nothing is written, so an entry another process wrote is
  // never lost. The error says why the change was not made (lock, file system, a name the file cannot
  // hold); no data folder is no error (there is nothing to keep).
  varnel::Expected<void, PendingFailure> update(const std::string& name, std::optional<uint8_t> byte);
  // Several changes, in order, as one rewrite: a reader sees all of them or none, so a line that
  // moves to another name is under one of the two at every moment. Refused whole when one name
  // cannot be written.
  varnel::Expected<void, PendingFailure> update(const std::vector<PendingChange>& changes);
  // True for the first folder failure since the file was last written (or since the start), false
  // for the ones after it: the user hears once that the folder cannot be written, not at every
  // connect and disconnect while that lasts.
  bool first_folder_failure();
  std::optional<std::filesystem::path> path() const;
  // Removes the temporary files that saves killed midway (kill -9, a power cut) left in the folder,
  // and no other file: only regular files of exactly the name a save gives its own. Holding the lock
  // file, which every save holds while its temporary file exists, so a save of another process under
  // way is never touched; while another process holds the lock nothing is removed, and the start does
  // not wait for it (a later start removes them). Called once, at start.
  void remove_leftovers();

 private:
  PendingMap load_unlocked() const;
  std::optional<std::filesystem::path> dir_;
  const std::chrono::milliseconds lock_wait_;
  // Registrations and drops of different motors overlap: one lock around each read-change-write
  // within the process, and the lock file across processes.
  mutable std::mutex m_;
  // Set when a wait for the lock file ran out, until the lock is had again (guarded by m_): the
  // holder has stopped, and the changes after it (the other releases of an exit, a connect's second
  // change) try the lock once instead of each waiting the bound again.
  bool held_elsewhere_ = false;
  // A folder failure has been told since the file was last written (guarded by m_).
  bool folder_failure_told_ = false;
};

}  // namespace pelmora
