#include "app/connection/pending_interface.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/files.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/text.hpp"

namespace pelmora {
namespace {

// What a thread that waits in flock() and the change that waits for it share.
struct LockWait {
  enum class State { Waiting, Held, Failed, Abandoned };
  std::mutex m;
  std::condition_variable cv;
  State state = State::Waiting;
  int error = 0;
};

// Holds an advisory lock on the lock file beside the pending file for as long as it lives. Every
// Pelmora process sharing the data folder takes it around its read-change-write, so two windows
// never write from the same old content and lose each other's entries. flock() itself cannot wait
// with a bound: when the lock is held elsewhere, a thread of its own waits in it, and hands the lock
// over when it comes in time, or lets it go at once when it comes later.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
      fd_ = fd;
      return;
    }
    if (errno != EWOULDBLOCK || wait <= std::chrono::milliseconds::zero()) {
      error_ = errno == EWOULDBLOCK ? 0 : errno;
      ::close(fd);
      return;
    }
    auto shared = std::make_shared<LockWait>();
    try {
      std::thread([shared, fd] {
        varnel::name_this_thread("zt-pending-lock");
        int rc;
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        const int err = rc == 0 ? 0 : errno;
        std::lock_guard l(shared->m);
        if (shared->state == LockWait::State::Abandoned) {
          ::close(fd);  // too late: let the lock go at once
          return;
        }
        shared->state = rc == 0 ? LockWait::State::Held : LockWait::State::Failed;
        shared->error = err;
        shared->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      error_ = e.code().value();
      ::close(fd);
      return;
    }
    std::unique_lock l(shared->m);
    if (!shared->cv.wait_for(l, wait, [&] { return shared->state != LockWait::State::Waiting; })) {
      shared->state = LockWait::State::Abandoned;  // the waiting thread closes the file
      return;
    }
    if (shared->state == LockWait::State::Held) {
      fd_ = fd;
    } else {
      error_ = shared->error;
      ::close(fd);
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Why it is not held: the system's error, or 0 for a lock another process kept past the bound.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

std::optional<uint8_t> parse_pending_value(std::string_view text) {
  return varnel::parse_hex_byte(varnel::trim_unicode(text));
}

PendingMap parse_pending_interfaces(std::string_view text) {
  PendingMap map;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (auto v = parse_pending_value(line.substr(tab + 1))) map[std::string(line.substr(0, tab))] = *v;
  }
  return map;
}

std::string format_pending_interfaces(const PendingMap& map) {
  std::string out;
  for (const auto& [name, byte] : map) {
    out += name;
    out += '\t';
    out += varnel::hex_byte(byte);
    out += '\n';
  }
  return out;
}

std::optional<std::filesystem::path> PendingInterfaces::path() const {
  if (!dir_) return std::nullopt;
  return *dir_ / kFileName;
}

PendingMap PendingInterfaces::load() const {
  std::lock_guard lock(m_);
  return load_unlocked();
}

PendingMap PendingInterfaces::load_unlocked() const {
  auto p = path();
  if (!p) return {};
  // Through the file commands' reader: a pipe or a device put in the file's place is no file, and
  // never holds a connect.
  auto text = read_utf8_file(*p);
  if (!text) return {};
  return parse_pending_interfaces(*text);
}

void PendingInterfaces::remove_leftovers() {
  auto p = path();
  if (!p) return;
  auto leftovers = [&] {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      // A link or a folder of such a name is no file a save made.
      if (it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
      if (is_temporary_name_of(*p, it->path().filename().string())) found.push_back(it->path());
    }
    return found;
  };
  std::lock_guard lock(m_);
  // Nearly always nothing to remove: then not even the lock file is made.
  if (leftovers().empty()) return;
  FolderLock across_processes(*dir_ / kLockFileName, std::chrono::milliseconds::zero());
  if (!across_processes.held()) return;
  for (const auto& leftover : leftovers()) {
    std::error_code ignored;
    std::filesystem::remove(leftover, ignored);
  }
}

varnel::Expected<void, PendingFailure> PendingInterfaces::update(const std::string& name, std::optional<uint8_t> byte) {
  return update(std::vector<PendingChange>{{name, byte}});
}

bool PendingInterfaces::first_folder_failure() {
  std::lock_guard lock(m_);
  return !std::exchange(folder_failure_told_, true);
}

varnel::Expected<void, PendingFailure> PendingInterfaces::update(const std::vector<PendingChange>& changes) {
  // Such a line could not be read back; keep the file as it is.
  for (const auto& c : changes)
    if (c.name.find_first_of("\t\r\n") != std::string::npos)
      return varnel::unexpected(PendingFailure{std::string("名前にタブか改行が含まれているため ") + kFileName + " に書けません"});
  auto p = path();
  if (!p) return {};
  // Records each byte or removes each name; false when that changes nothing.
  auto change = [&](PendingMap& map) {
    const PendingMap before = map;
    for (const auto& [name, byte] : changes) {
      if (byte)
        map.insert_or_assign(name, *byte);
      else
        map.erase(name);
    }
    return map != before;
  };
  std::lock_guard lock(m_);
  // Most changes change nothing (the byte is recorded already, the name is gone already), which the
  // file as it is now tells without the lock file: they never wait for another process.
  if (PendingMap now = load_unlocked(); !change(now)) return {};
  std::error_code ec;
  std::filesystem::create_directories(*dir_, ec);
  FolderLock across_processes(*dir_ / kLockFileName, held_elsewhere_ ? std::chrono::milliseconds::zero() : lock_wait_);
  // The folder's own failure, with the system's reason once.
  auto unwritable = [&](const std::string& reason) {
    return varnel::unexpected(PendingFailure{"データフォルダー「" + dir_->string() + "」に書き込めません（" + reason + "）", true});
  };
  if (!across_processes.held()) {
    // Without the lock the file stays as it is: a rewrite now could drop what the holder writes.
    if (across_processes.error() != 0) return unwritable(file_error_text(across_processes.error()));
    held_elsewhere_ = true;
    return varnel::unexpected(PendingFailure{std::string("ほかのプログラムが ") + kLockFileName + " を使ったままです"});
  }
  held_elsewhere_ = false;
  PendingMap map = load_unlocked();
  if (!change(map)) return {};
  // A temporary file of its own per write, renamed over the old file.
  if (auto written = write_file_replacing(*p, format_pending_interfaces(map)); !written) return unwritable(written.error());
  folder_failure_told_ = false;
  return {};
}

}  // namespace pelmora
