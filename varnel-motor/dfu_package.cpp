#include "varnel-motor/dfu_package.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace varnel {
namespace {

using json = nlohmann::json;

// Arrays and objects deeper than this make the manifest invalid.
constexpr int kMaxManifestNesting = 127;

// The deepest nesting of arrays and objects outside strings. Exact for every valid document; for an
// invalid one the parser refuses it anyway.
int nesting_depth(std::span<const uint8_t> text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (uint8_t c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

// One JSON document with nothing but space, tab, line feed and carriage return around it. The
// parser would skip a byte-order mark by itself, and takes a NUL byte for the end of its input, so
// that whatever follows one would go unread: both are refused here (a NUL is no part of any JSON
// text; inside a string it is written \u0000).
std::optional<json> parse_manifest(std::span<const uint8_t> text) {
  static constexpr std::array<uint8_t, 3> kBom{0xEF, 0xBB, 0xBF};
  if (text.size() >= kBom.size() && std::equal(kBom.begin(), kBom.end(), text.begin())) return std::nullopt;
  if (std::find(text.begin(), text.end(), uint8_t{0}) != text.end()) return std::nullopt;
  if (nesting_depth(text) > kMaxManifestNesting) return std::nullopt;
  const char* first = reinterpret_cast<const char*>(text.data());
  json doc = json::parse(first, first + text.size(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// The value of `key` in `object`; null when `object` is no object or lacks the key. Of a key given
// twice the parser keeps the later value.
const json& member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

MotorError entry_io_error(const char* text) { return MotorError::io(IoError{IoKind::Other, text}); }

}  // namespace

MotorError not_update_file_error() { return MotorError::dfu(kNotUpdateFileText); }

MotorResult<std::vector<uint8_t>> read_zip_entry(const ZipArchive& archive, std::string_view name) {
  const ZipEntry* entry = archive.find(name);
  if (!entry) return unexpected(not_update_file_error());
  auto content = archive.read(*entry, kMaxUpdateEntryBytes);
  if (content) return std::move(*content);
  switch (content.error()) {
    case ZipReadFault::Checksum: return unexpected(entry_io_error("Invalid checksum"));
    case ZipReadFault::CorruptDeflate: return unexpected(entry_io_error("corrupt deflate stream"));
    case ZipReadFault::IncompleteDeflate: return unexpected(entry_io_error("incomplete deflate stream"));
    case ZipReadFault::OutOfMemory: return unexpected(entry_io_error("memory allocation failed"));
    case ZipReadFault::Unopenable:
    case ZipReadFault::TooLarge: break;
  }
  return unexpected(not_update_file_error());
}

MotorResult<DfuPackage> load_firmware_package(std::span<const uint8_t> file) {
  if (file.size() > kMaxUpdateFileBytes) return unexpected(not_update_file_error());
  auto archive = ZipArchive::open(file);
  if (!archive) return unexpected(not_update_file_error());

  std::optional<json> manifest;
  {
    auto text = read_zip_entry(*archive, "manifest.json");
    if (!text) return unexpected(std::move(text).error());
    manifest = parse_manifest(*text);
  }  // the manifest's bytes go as soon as they are parsed
  if (!manifest) return unexpected(not_update_file_error());

  // Refused before any image is read: Pelmora writes only the application.
  const json& m = member(*manifest, "manifest");
  for (const char* part : {"softdevice", "bootloader", "softdevice_bootloader"})
    if (!member(m, part).is_null()) return unexpected(MotorError::dfu(kBootloaderRefusalText));

  const json& application = member(m, "application");
  const json& dat = member(application, "dat_file");
  const json& bin = member(application, "bin_file");
  if (!dat.is_string() || !bin.is_string()) return unexpected(not_update_file_error());

  auto init_packet = read_zip_entry(*archive, dat.get_ref<const std::string&>());
  if (!init_packet) return unexpected(std::move(init_packet).error());
  auto firmware = read_zip_entry(*archive, bin.get_ref<const std::string&>());
  if (!firmware) return unexpected(std::move(firmware).error());
  // Tested after both reads, so a damaged image is reported even beside an empty init packet.
  if (init_packet->empty() || firmware->empty()) return unexpected(not_update_file_error());
  return DfuPackage{std::move(*init_packet), std::move(*firmware)};
}

}  // namespace varnel
