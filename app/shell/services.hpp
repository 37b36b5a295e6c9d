#pragma once
// The argument records of the window's own services ("shell.open_file", "shell.save_file",
// "shell.message"), read with the command layer's checked readers: a record of another shape is
// answered with an argument error, so nothing the page sends can end the window. Reading only: the
// dialogs themselves are the window's (app/shell/main.cpp), and nothing here includes GTK.
#include <string>
#include <vector>

#include "app/core/invocation.hpp"

namespace pelmora::shell {

// shell.open_file and shell.save_file: {title, filterName, extensions: [text], defaultName}.
struct FileDialogRequest {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot; the first one completes a saved name
  std::string default_name;             // save only
};

// shell.message: {title, message, kind: "info" | "warning" | "error", buttons: [text]}.
struct MessageRequest {
  std::string title;
  std::string message;
  std::string kind = "info";
  std::vector<std::string> buttons;  // none: one "OK" button
};

// Each key may be left out (an empty text or list, the "info" kind); a key that is given must hold
// the right type (null included, which is no text). Throw InvalidArgs with the command layer's text.
FileDialogRequest read_file_dialog_request(const Invocation& inv);
MessageRequest read_message_request(const Invocation& inv);

}  // namespace pelmora::shell
