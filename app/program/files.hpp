#pragma once
// Block-program files: whole UTF-8 texts read and written byte for byte at a path the caller chooses.
// The commands never look into the text, never add or translate anything, and a failed write never
// costs the previous file.
#include <string>

#include "app/core/invocation.hpp"

namespace pelmora {

class App;

// {"path"} -> the file's whole text; rejects with "ファイルを開けませんでした（…）".
void program_file_read_command(App& app, const Invocation& inv);
// {"path", "text"} -> null; rejects with "ファイルに保存できませんでした（…）".
void program_file_write_command(App& app, const Invocation& inv);

}  // namespace pelmora
