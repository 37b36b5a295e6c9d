#include "app/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include "varnel-motor/text.hpp"

namespace pelmora {

const char* const kNotUtf8Text = "stream did not contain valid UTF-8";
const char* const kNotRegularFileText = "not a regular file (a pipe, a device or a socket)";

namespace {

using varnel::unexpected;
namespace fs = std::filesystem;

auto failure(int err) { return unexpected(file_error_text(err)); }

// The system's own refusal of such a name: a NUL byte would silently cut the path short, so another
// file would be opened than the one named.
const char* const kNulInNameText = "file name contained an unexpected NUL byte";
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the error a delayed write may only show here.
  int close() {
    int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? 0 : errno;
  }
};

// Only these flags for a file the user named: never wait in open (a pipe without a partner would hold
// it), never make a terminal ours, never leak into a child.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The refusal of a path whose file is not a regular one; none for a regular file.
std::optional<std::string> refusal_of_kind(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return file_error_text(EISDIR);
  return std::string(kNotRegularFileText);
}

// Writes all of `data` at `at`; the bytes written, with `err` set (0 when all went).
size_t pwrite_all(int fd, std::string_view data, off_t at, int& err) {
  size_t done = 0;
  err = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Reads up to `count` bytes at `at`; false with errno set on a read error.
bool pread_all(int fd, std::string& out, size_t count, off_t at) {
  out.resize(count);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, out.data() + done, count - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

// Writes `content` into the existing file itself (created first when `create`), for a file known by
// several names, a link that names no file yet, and a folder that refuses new files. The previous
// content stays whole when the write fails:
//   1. the part beyond the previous end is written first: it is the only part that needs new space,
//      and until it is there not one previous byte has changed; a failure cuts the file back to its
//      previous length;
//   2. then the previous bytes are overwritten; their space is the file's already, so a full disk or
//      a size limit cannot stop this. Should it fail all the same (an I/O error, a file system that
//      writes every change to new space), the bytes overwritten so far are written back from a copy
//      taken before, and the file is cut back to its previous length;
//   3. only then is the file cut to its new length, when it is shorter than before.
varnel::Expected<void, std::string> write_in_place(const fs::path& path, std::string_view content, bool create) {
  Fd f(::open(path.c_str(), O_RDWR | kOpenFlags | (create ? O_CREAT : 0), 0666));
  if (f.fd < 0) return failure(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failure(errno);
  if (auto refused = refusal_of_kind(st.st_mode)) return unexpected(std::move(*refused));
  const size_t before = static_cast<size_t>(st.st_size);
  const size_t common = std::min(before, content.size());

  std::string previous;
  if (!pread_all(f.fd, previous, common, 0)) return failure(errno);
  int err = 0;
  if (content.size() > before) {
    pwrite_all(f.fd, content.substr(before), static_cast<off_t>(before), err);
    if (err != 0) {
      (void)::ftruncate(f.fd, static_cast<off_t>(before));
      return failure(err);
    }
  }
  auto put_back = [&](size_t overwritten) {
    int ignored = 0;
    pwrite_all(f.fd, std::string_view(previous).substr(0, overwritten), 0, ignored);
    (void)::ftruncate(f.fd, static_cast<off_t>(before));
    (void)::fsync(f.fd);
  };
  const size_t overwritten = pwrite_all(f.fd, content.substr(0, common), 0, err);
  if (err != 0) {
    put_back(std::min(overwritten, previous.size()));
    return failure(err);
  }
  if (content.size() < before && ::ftruncate(f.fd, static_cast<off_t>(content.size())) != 0) {
    err = errno;
    put_back(previous.size());
    return failure(err);
  }
  if (::fsync(f.fd) != 0) return failure(errno);
  if (int closed = f.close(); closed != 0) return failure(closed);
  return {};
}

// A temporary name is "." + the target's name + "." + a tag of this many upper-case hexadecimal
// digits + ".tmp".
constexpr size_t kTagDigits = 16;
constexpr std::string_view kTemporarySuffix = ".tmp";

// The start of the temporary names of the target's saves, up to the tag.
std::string temporary_prefix(const fs::path& target) {
  std::string base = target.filename().string();
  if (base.size() > 200) base = "pelmora";  // the whole name must stay within the system's limit
  return "." + base + ".";
}

// A name for the new file beside the target, hidden, and unlikely to meet another save's.
std::string temporary_name(const fs::path& target) {
  static std::atomic<uint64_t> counter{std::random_device{}()};
  const uint64_t n = counter.fetch_add(0x9E3779B97F4A7C15ull);
  std::string tag;
  for (size_t i = 0; i < kTagDigits / 2; ++i) tag += varnel::hex_byte(static_cast<uint8_t>(n >> (i * 8)));
  return temporary_prefix(target) + tag + std::string(kTemporarySuffix);
}

}  // namespace

bool is_temporary_name_of(const fs::path& target, std::string_view name) {
  const std::string prefix = temporary_prefix(target);
  if (name.size() != prefix.size() + kTagDigits + kTemporarySuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kTemporarySuffix))
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                     name.begin() + static_cast<std::ptrdiff_t>(prefix.size() + kTagDigits),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::string file_error_text(int err) {
  const char* text = ::strerrordesc_np(err);
  std::string message = text ? text : "Unknown error " + std::to_string(err);
  return message + " (os error " + std::to_string(err) + ")";
}

varnel::Expected<std::string, FileError> read_regular_file(const fs::path& path, uint64_t limit) {
  auto fault = [](int err) { return unexpected(FileError{err, file_error_text(err)}); };
  if (has_nul(path)) return unexpected(FileError{0, kNulInNameText});
  // Looked at before it is opened: opening a device may already act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fault(errno);
  if (S_ISDIR(st.st_mode)) return fault(EISDIR);
  if (!S_ISREG(st.st_mode)) return unexpected(FileError{0, kNotRegularFileText});
  Fd f(::open(path.c_str(), O_RDONLY | kOpenFlags));
  if (f.fd < 0) return fault(errno);
  // Looked at again: the name may have changed hands between the two looks.
  if (::fstat(f.fd, &st) != 0) return fault(errno);
  if (!S_ISREG(st.st_mode)) return unexpected(FileError{0, kNotRegularFileText});
  if (static_cast<uint64_t>(st.st_size) > limit) return fault(EFBIG);

  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));  // only a hint: the file may change while it is read
  char chunk[64 * 1024];
  for (;;) {
    const uint64_t room = limit - bytes.size();
    // One byte more than the room is asked for, so a file that grew past the limit is noticed.
    ssize_t n = ::read(f.fd, chunk, static_cast<size_t>(std::min<uint64_t>(sizeof chunk, room + 1)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fault(errno);
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > room) return fault(EFBIG);
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

varnel::Expected<std::string, std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_regular_file(path, kMaxDocumentBytes);
  if (!bytes) return unexpected(std::move(bytes.error().text));
  if (!varnel::is_valid_utf8(*bytes)) return unexpected(std::string(kNotUtf8Text));
  return std::move(*bytes);
}

varnel::Expected<void, std::string> write_file_replacing(const fs::path& path, std::string_view content) {
  if (has_nul(path)) return unexpected(std::string(kNulInNameText));
  struct stat st {}, link {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const bool is_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  if (exists) {
    if (auto refused = refusal_of_kind(st.st_mode)) return unexpected(std::move(*refused));
    // A file the user may not write stays refused, as writing it in place would be.
    if (::access(path.c_str(), W_OK) != 0) return failure(errno);
  }
  // A link to a file not there yet creates the file it names.
  if (is_link && !exists) return write_in_place(path, content, true);
  // Renaming a new file over one of several names would leave the others with the old content.
  if (exists && st.st_nlink > 1) return write_in_place(path, content, false);

  // A symbolic link stays a link: the file it points to gets the new content.
  fs::path target = path;
  std::error_code ec;
  if (is_link) {
    fs::path real = fs::canonical(path, ec);
    if (!ec) target = real;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / temporary_name(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno == EEXIST) continue;
    // The folder refuses new files: an existing file may still be written where it is.
    if (exists && (errno == EACCES || errno == EPERM)) return write_in_place(path, content, false);
    return failure(errno);
  }
  if (fd < 0) return failure(EEXIST);

  if (exists) {
    // The replacement keeps the previous file's permissions (and owner, where we may set it).
    (void)::fchmod(fd, st.st_mode & 07777);
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not permitted for another user's file: it becomes ours, as any newly saved file would.
    }
  }
  int err = 0;
  pwrite_all(fd, content, 0, err);
  bool ok = err == 0;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return failure(err);
  }
  return {};
}

}  // namespace pelmora
