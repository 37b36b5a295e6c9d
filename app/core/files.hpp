#pragma once
// Reading and saving the user's files (task-set CSV files, scripts, program files) and describing
// what went wrong. A save never leaves a half-written file in place of the user's previous one.
#include <filesystem>
#include <string>
#include <string_view>

#include "varnel-motor/expected.hpp"

namespace pelmora {

// The description of an operating-system error as the system reports file errors: the English
// message and the number, "No such file or directory (os error 2)". Locale-independent: the window's
// toolkit calls setlocale, and these texts go into messages the page shows.
std::string file_error_text(int err);

// The description of a file whose bytes are not UTF-8 text.
extern const char* const kNotUtf8Text;

// The whole file as text; the error is its description (file_error_text, or kNotUtf8Text).
varnel::Expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// Gives the file `path` exactly `content`, creating it when missing. The bytes go to a new file in
// the same folder that is then renamed over the target, so a failure midway (a full disk, a size
// limit) leaves the previous file as it was. When the folder refuses new files but the target may
// be written, and for targets that are no regular file (a device, a pipe), the target is written in
// place. The error is its description (file_error_text).
varnel::Expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view content);

}  // namespace pelmora
