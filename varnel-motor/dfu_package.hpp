#pragma once
// The update package: a zip whose "manifest.json" names the init packet and the firmware image of
// the motor's application. Turns the bytes of such a file into the two images, refuses packages that
// carry a bootloader or a SoftDevice, and reports every other defect with one fixed text.
//
// A pure function of the bytes it is given: no state, no lock, no file or device. It never reads an
// image before the manifest has been checked, and never holds more than the size limits below.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "varnel-motor/error.hpp"
#include "varnel-motor/zip_archive.hpp"

namespace varnel {

struct DfuPackage {
  std::vector<uint8_t> init_packet;  // the command object; never empty
  std::vector<uint8_t> firmware;     // the data objects; never empty
};

// A file larger than this is no update package; its bytes are never all held. Far above any motor
// image, yet small enough that a file picked by mistake cannot exhaust memory.
inline constexpr size_t kMaxUpdateFileBytes = size_t{64} << 20;
// No entry is inflated beyond this: a small archive that inflates to gigabytes is refused.
inline constexpr size_t kMaxUpdateEntryBytes = size_t{16} << 20;

inline constexpr const char* kNotUpdateFileText = "VarnelMotor のファームウェア更新ファイル（.zip）ではありません";
inline constexpr const char* kBootloaderRefusalText =
    "この更新ファイルにはブートローダーまたは SoftDevice が入っています。Pelmora で書き込めるのはモーターのファー"
    "ムウェアだけです";

// The one value for every way in which the bytes are not an update package.
MotorError not_update_file_error();

// Reads the package from the whole content of an update file. The result owns copies of its images.
MotorResult<DfuPackage> load_firmware_package(std::span<const uint8_t> file);

// The whole content of the entry named exactly `name`: the not-an-update-file error when it is
// missing or cannot be opened, an I/O error when its content is damaged.
MotorResult<std::vector<uint8_t>> read_zip_entry(const ZipArchive& archive, std::string_view name);

}  // namespace varnel
