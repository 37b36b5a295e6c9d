#include "app/firmware/update_file.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pelmora {
namespace {

using varnel::MotorError;

const char* const kReadFailedPrefix = "ファイルを読み込めませんでした: ";

MotorError os_error(int err) { return MotorError::io(varnel::IoError{varnel::IoKind::Other, os_error_text(err)}); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's bytes, at most one more than an update package may hold: enough to refuse it.
varnel::MotorResult<std::vector<uint8_t>> read_file(const std::string& path) {
  // Opened without blocking, so that a pipe nobody writes to cannot hold the open.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return varnel::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return varnel::unexpected(os_error(errno));
  // Read in blocking mode: a pipe is read to its end while a writer holds it (without one it ends at
  // once), instead of failing because its next bytes are not there yet.
  if (int flags = ::fcntl(f.fd, F_GETFL); flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    return varnel::unexpected(os_error(errno));
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > varnel::kMaxUpdateFileBytes)
    return varnel::unexpected(varnel::not_update_file_error());

  const size_t cap = varnel::kMaxUpdateFileBytes + 1;
  std::vector<uint8_t> bytes;
  // The size is only a hint: the file may change while it is read.
  bytes.reserve(S_ISREG(st.st_mode) ? std::min<size_t>(static_cast<size_t>(st.st_size), cap) : 0);
  uint8_t chunk[64 * 1024];
  while (bytes.size() < cap) {
    ssize_t n = ::read(f.fd, chunk, std::min(sizeof chunk, cap - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return varnel::unexpected(os_error(errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

std::string failure_text(const MotorError& e) {
  if (e.kind == MotorError::Kind::Io) return kReadFailedPrefix + e.display();
  return e.display();
}

}  // namespace

std::string os_error_text(int err) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* text = c_locale ? ::strerror_l(err, c_locale) : "Unknown error";
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

varnel::Expected<varnel::DfuPackage, std::string> load_update_file(const std::string& path) {
  auto package = [&]() -> varnel::MotorResult<varnel::DfuPackage> {
    auto bytes = read_file(path);
    if (!bytes) return varnel::unexpected(std::move(bytes).error());
    return varnel::load_firmware_package(*bytes);
  }();  // the file's bytes are released here; the package holds copies of its two images
  if (!package) return varnel::unexpected(failure_text(package.error()));
  return std::move(*package);
}

}  // namespace pelmora
