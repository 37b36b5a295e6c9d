#include "app/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "varnel-motor/text.hpp"

namespace pelmora {
namespace {

using varnel::unexpected;
namespace fs = std::filesystem;

auto failure(int err) { return unexpected(file_error_text(err)); }

// Writes all of `content`; false with errno set when the system refuses part of it.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

varnel::Expected<void, std::string> write_in_place(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure(errno);
  if (!write_all(fd, content)) {
    int err = errno;
    ::close(fd);
    return failure(err);
  }
  if (::close(fd) != 0) return failure(errno);
  return {};
}

// A name for the new file beside the target, hidden, and unlikely to meet another save's.
std::string temporary_name(const fs::path& target) {
  static std::atomic<uint64_t> counter{std::random_device{}()};
  const uint64_t n = counter.fetch_add(0x9E3779B97F4A7C15ull);
  std::string tag;
  for (int i = 0; i < 8; ++i) tag += varnel::hex_byte(static_cast<uint8_t>(n >> (i * 8)));
  std::string base = target.filename().string();
  if (base.size() > 200) base = "pelmora";  // the whole name must stay within the system's limit
  return "." + base + "." + tag + ".tmp";
}

}  // namespace

const char* const kNotUtf8Text = "stream did not contain valid UTF-8";

namespace {

// The system's own refusal of such a name: a NUL byte would silently cut the path short, so another
// file would be opened than the one named.
const char* const kNulInNameText = "file name contained an unexpected NUL byte";
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

std::string file_error_text(int err) {
  const char* text = ::strerrordesc_np(err);
  std::string message = text ? text : "Unknown error " + std::to_string(err);
  return message + " (os error " + std::to_string(err) + ")";
}

varnel::Expected<std::string, std::string> read_utf8_file(const fs::path& path) {
  if (has_nul(path)) return unexpected(std::string(kNulInNameText));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failure(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!varnel::is_valid_utf8(text)) return unexpected(std::string(kNotUtf8Text));
  return text;
}

varnel::Expected<void, std::string> write_file_replacing(const fs::path& path, std::string_view content) {
  if (has_nul(path)) return unexpected(std::string(kNulInNameText));
  struct stat st {}, link {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const bool is_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  // A device or pipe cannot be replaced, and a dangling link creates the file it names.
  if ((exists && !S_ISREG(st.st_mode)) || (is_link && !exists)) return write_in_place(path, content);
  // A file the user may not write stays refused, as writing it in place would be.
  if (exists && ::access(path.c_str(), W_OK) != 0) return failure(errno);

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
    if (errno == EACCES || errno == EPERM) return write_in_place(path, content);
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
  bool ok = write_all(fd, content) && ::fsync(fd) == 0;
  int err = errno;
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
