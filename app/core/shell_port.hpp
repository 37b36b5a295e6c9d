#pragma once
// What the back end needs of its host (the window, the headless driver, or a test). The back end
// reaches its host only through this: it never includes anything of a window toolkit.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.hpp"
#include "app/core/version.hpp"

namespace pelmora {

// A connection's measurement batches: by far the most of the events, and the one event a host may
// drop for a reader that has fallen far behind (pelmora-headless does, app/headless/line_writer.hpp).
inline constexpr char kMeasureEvent[] = "zt://measure";

class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // Pushes an event to the page. Callable from any thread; never blocks the caller.
  virtual void emit(const std::string& name, const ojson& payload) = 0;
  // The application's data folder; none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> data_dir() const = 0;
  // The program's version (`kVersion` for both real hosts).
  virtual std::string version() const = 0;
  // Opens a web address in the user's browser; an error text when that cannot be started.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;
};

// The default data folder: $XDG_DATA_HOME/pelmora, else ~/.local/share/pelmora.
std::optional<std::filesystem::path> default_data_dir();
// Starts the desktop's URL opener (xdg-open) without a shell and without waiting for it.
std::optional<std::string> open_url_with_desktop(const std::string& url);
// The signals on which a host ends as its user would end it, running the exit sequence: an interrupt,
// termination and a hang-up (the terminal it was started from has closed). A hang-up that was ignored
// when the program started is left out: whoever started it so (nohup) wants it to outlive its terminal.
std::vector<int> ending_signals();

}  // namespace pelmora
