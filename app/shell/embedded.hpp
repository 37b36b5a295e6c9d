#pragma once
// The built page, compiled into the program.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelmora::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index.js", ...
  std::string_view data;
};

// The file served under `path`, or none.
const EmbeddedFile* find_embedded(std::string_view path);
// The content type of a served file, by its extension.
const char* mime_type(std::string_view path);

// The path a save dialog answers: a file name typed without an extension gets the filter's.
std::string with_filter_extension(const std::string& path, const std::string& extension);

}  // namespace pelmora::shell
