#pragma once
// Reading an update file: the whole file into memory, handed to the update package reader, every
// failure turned into the text the user reads. Shared by the file check and the update itself.
//
// It never holds more of a file than an update package may be, never writes, and waits on a pipe
// only while a writer holds it open (a pipe without a writer ends at once, as an empty file).
#include <string>

#include "varnel-motor/dfu_package.hpp"

namespace pelmora {

// The package in the file at `path`, or the text of why it cannot be used.
varnel::Expected<varnel::DfuPackage, std::string> load_update_file(const std::string& path);

// An operating-system error as "No such file or directory (os error 2)", in English whatever the
// process's locale.
std::string os_error_text(int err);

}  // namespace pelmora
