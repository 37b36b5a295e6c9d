#include "app/connection/pending_interface.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "app/core/files.hpp"
#include "varnel-motor/text.hpp"

namespace pelmora {
namespace {

// Holds an advisory lock on the lock file beside the pending file for as long as it lives. Every
// Pelmora process sharing the data folder takes it around its read-change-write, so two windows
// never write from the same old content and lose each other's entries. Without a lock file (a folder
// that refuses new files) the update goes on unlocked, as it would write nothing anyway.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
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

void PendingInterfaces::update(const std::string& name, std::optional<uint8_t> byte) {
  if (name.find_first_of("\t\r\n") != std::string::npos) {
    // Such a line could not be read back; keep the file as it is.
    std::cerr << "pelmora: not recording the interface byte of a motor whose name holds a tab or line break\n";
    return;
  }
  auto p = path();
  if (!p) return;
  std::lock_guard lock(m_);
  // Only a new entry needs the folder; removing one from a folder that is not there changes nothing.
  std::error_code ec;
  if (byte) std::filesystem::create_directories(*dir_, ec);
  FolderLock across_processes(*dir_ / kLockFileName);
  PendingMap map = load_unlocked();
  if (byte) {
    auto it = map.find(name);
    if (it != map.end() && it->second == *byte) return;
    map[name] = *byte;
  } else if (map.erase(name) == 0) {
    return;
  }
  // A temporary file of its own per write, renamed over the old file.
  if (auto written = write_file_replacing(*p, format_pending_interfaces(map)); !written)
    std::cerr << "pelmora: could not write " << p->string() << ": " << written.error() << "\n";
}

}  // namespace pelmora
