#include "app/firmware/update_file.hpp"

#include <cerrno>
#include <span>

#include "app/core/files.hpp"

namespace pelmora {
namespace {

using varnel::MotorError;

const char* const kReadFailedPrefix = "ファイルを読み込めませんでした: ";

// The file's bytes; a file larger than an update package may be is refused as no update file.
varnel::MotorResult<std::string> read_file(const std::string& path) {
  auto bytes = read_regular_file(path, varnel::kMaxUpdateFileBytes);
  if (bytes) return std::move(*bytes);
  if (bytes.error().os_error == EFBIG) return varnel::unexpected(varnel::not_update_file_error());
  return varnel::unexpected(MotorError::io(varnel::IoError{varnel::IoKind::Other, std::move(bytes.error().text)}));
}

std::string failure_text(const MotorError& e) {
  if (e.kind == MotorError::Kind::Io) return kReadFailedPrefix + e.display();
  return e.display();
}

}  // namespace

varnel::Expected<varnel::DfuPackage, std::string> load_update_file(const std::string& path) {
  auto package = [&]() -> varnel::MotorResult<varnel::DfuPackage> {
    auto bytes = read_file(path);
    if (!bytes) return varnel::unexpected(std::move(bytes).error());
    return varnel::load_firmware_package(
        std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  }();  // the file's bytes are released here; the package holds copies of its two images
  if (!package) return varnel::unexpected(failure_text(package.error()));
  return std::move(*package);
}

}  // namespace pelmora
