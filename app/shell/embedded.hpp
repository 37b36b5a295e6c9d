#pragma once
// The built page, compiled into the program.
#include <cstddef>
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

}  // namespace pelmora::shell
