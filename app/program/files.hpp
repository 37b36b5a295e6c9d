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

// How a failed file operation is described to the user, the same for every file the back end reads
// or writes: the system's English text for the error number and " (os error N)", for example "No such
// file or directory (os error 2)". Taken from a source that ignores the locale (the window's toolkit
// sets it), so the text does not change with the user's language.
// TODO(merge): the task-set files have the same function; keep one.
std::string file_error_text(int error_number);
// The description of a file whose bytes are not valid UTF-8.
extern const char* const kInvalidUtf8Text;

}  // namespace pelmora
