#pragma once
// Reading an update file: the whole file into memory, handed to the update package reader, every
// failure turned into the text the user reads. Shared by the file check and the update itself.
//
// It reads only regular files (app/core/files.hpp: a pipe, a device or a socket is refused without
// waiting), never holds more of a file than an update package may be, and never writes.
#include <string>

#include "varnel-motor/dfu_package.hpp"

namespace pelmora {

// The package in the file at `path`, or the text of why it cannot be used.
varnel::Expected<varnel::DfuPackage, std::string> load_update_file(const std::string& path);

}  // namespace pelmora
