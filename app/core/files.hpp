#pragma once
// Reading and saving the user's files (task-set CSV files, scripts, program files, update packages)
// and describing what went wrong. Every file command goes through these two: a read never waits on a
// pipe or reads a device without end, and a save never leaves a half-written file in place of the
// user's previous one, never waits on a pipe and never writes into a device.
#include <cstdint>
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
// The description of a path that names a pipe, a device or a socket: a pipe would hold the command
// until somebody writes to it (or reads from it), a device may never end and may act on what it gets.
extern const char* const kNotRegularFileText;

// The largest document the file commands read: far beyond any task set or program a person makes,
// and small enough that holding it (and what is read from it) cannot exhaust the machine.
inline constexpr uint64_t kMaxDocumentBytes = uint64_t{64} << 20;

// Why a file could not be read: the system's error number (0 for a refusal of our own: a NUL byte in
// the name, no regular file) and the description the user reads.
struct FileError {
  int os_error = 0;
  std::string text;
};

// The whole content of the regular file at `path`. Opened without blocking and only once the path is
// known to name a regular file; a file of more than `limit` bytes is "File too large (os error 27)".
varnel::Expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, uint64_t limit);

// A document as text (at most kMaxDocumentBytes); the error is its description (file_error_text,
// kNotRegularFileText or kNotUtf8Text).
varnel::Expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// Gives the regular file `path` exactly `content`, creating it when missing. The bytes go to a new
// file in the same folder that is then renamed over the target, so a failure midway (a full disk, a
// size limit) leaves the previous file as it was. A file that is known by several names (hard links),
// and a file in a folder that refuses new files, is written in place instead, in an order that keeps
// its previous content whole when the write fails (see write_in_place in files.cpp). A pipe, a
// device or a socket is refused without being opened. The error is its description.
varnel::Expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view content);

// Whether `name` is one that write_file_replacing gives the new file it writes beside `target`. Such
// a file outlives its save only when the saving process was killed midway.
bool is_temporary_name_of(const std::filesystem::path& target, std::string_view name);

}  // namespace pelmora
