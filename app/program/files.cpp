#include "app/program/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "app/core/args.hpp"
#include "varnel-motor/text.hpp"

namespace pelmora {

const char* const kInvalidUtf8Text = "stream did not contain valid UTF-8";

std::string file_error_text(int error_number) {
  // strerrordesc_np is the English description whatever the locale; strerror would follow it.
  const char* text = ::strerrordesc_np(error_number);
  return std::string(text ? text : "Unknown error") + " (os error " + std::to_string(error_number) + ")";
}

namespace {

const char* const kReadFailed = "ファイルを開けませんでした（";
const char* const kWriteFailed = "ファイルに保存できませんでした（";

// A failure is the description of what went wrong; none is success.
using Failure = std::optional<std::string>;

Failure os_failure() { return file_error_text(errno); }

// The system's own refusal of such a path: a NUL byte would silently cut it short, so another file
// would be opened than the one named.
Failure check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::string("file name contained an unexpected NUL byte");
  return std::nullopt;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failure of the close itself is seen.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool valid_utf8(const std::string& bytes) {
  return varnel::utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) == bytes;
}

Failure read_whole_text(const std::string& path, std::string& text) {
  if (auto bad = check_path(path)) return bad;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return os_failure();
  struct stat st {};
  size_t chunk = 64 * 1024;
  // The file's length is only a first estimate: it may grow while it is read.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) chunk = static_cast<size_t>(st.st_size) + 1;
  for (;;) {
    size_t have = text.size();
    text.resize(have + chunk);
    ssize_t n = ::read(fd.get(), text.data() + have, chunk);
    if (n < 0) {
      text.resize(have);
      if (errno == EINTR) continue;
      return os_failure();
    }
    text.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
    chunk = 64 * 1024;
  }
  if (!valid_utf8(text)) return std::string(kInvalidUtf8Text);
  return std::nullopt;
}

Failure write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure();
    if (n == 0) return std::string("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Create or cut to zero, then write: the way for what cannot be replaced by a rename (a device, a
// pipe, a file in a folder that takes no new file). A folder fails here with "Is a directory".
Failure write_in_place(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) return os_failure();
  if (auto failed = write_all(fd.get(), text)) return failed;
  if (!fd.close()) return os_failure();
  return std::nullopt;
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Replaces the file's content so that a failure at any point leaves the previous file as it was: the
// text goes to a new file in the same folder, which is renamed over the target only when complete.
Failure replace_file(const std::string& path, std::string_view text) {
  if (auto bad = check_path(path)) return bad;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(path, text);
  std::string target = path;
  if (exists) {
    // A file the user may not write stays refused, as an open for writing would refuse it.
    Fd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (probe.get() < 0) return os_failure();
    // Through a symbolic link the file it points to is replaced, not the link.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return os_failure();
    target = resolved;
  }

  static std::atomic<unsigned> counter{0};
  const std::string folder = folder_of(target);
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = folder + "/.pelmora-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    // A folder that takes no new file may still hold a file the user may write.
    if (exists && (errno == EACCES || errno == EPERM)) return write_in_place(path, text);
    return os_failure();
  }
  Fd fd(raw);
  auto give_up = [&](Failure failure) {
    ::unlink(temp.c_str());
    return failure;
  };
  if (exists) {
    // The replacement keeps the old file's access rights (and its owner, where that is allowed).
    (void)::fchown(fd.get(), st.st_uid, st.st_gid);
    (void)::fchmod(fd.get(), st.st_mode & 07777);
  }
  if (auto failed = write_all(fd.get(), text)) return give_up(failed);
  // On the disk before the rename, so that a crash leaves the old file or the new, never an empty one.
  if (::fsync(fd.get()) != 0) return give_up(os_failure());
  if (!fd.close()) return give_up(os_failure());
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(os_failure());
  return std::nullopt;
}

}  // namespace

void program_file_read_command(App&, const Invocation& inv) {
  std::string path = arg(inv, "path", read::string);
  std::string text;
  if (auto failed = read_whole_text(path, text)) return inv.resolver.reject(kReadFailed + *failed + "）");
  inv.resolver.resolve(text);
}

void program_file_write_command(App&, const Invocation& inv) {
  // Both arguments are read before the file is touched: a missing text leaves the file as it was.
  std::string path = arg(inv, "path", read::string);
  std::string text = arg(inv, "text", read::string);
  if (auto failed = replace_file(path, text)) return inv.resolver.reject(kWriteFailed + *failed + "）");
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
