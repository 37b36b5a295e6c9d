#pragma once
// The one table of the page's commands, and how the dispatcher starts each of them. Nothing here
// knows a command by name: every module adds its own rows, and the dispatcher only walks them.
//
// Adding a command: write its body in the module's folder and add one row in that module's
// register function (e.g. `register_taskset_commands` in app/taskset/taskset.cpp):
//
//   void taskset_list_command(App& app, const Invocation& inv);        // the body
//   table.add({"taskset_list", taskset_list_command, Answered::TaskJob, Rejection::CommandError});
//
// - name: the command name the page sends, 5 to 22 bytes, compared byte for byte.
// - body: reads its arguments with `arg`/`optional_arg` (app/core/args.hpp), takes what it needs
//   from the App (a selected motor: `app.state.selected_motor_handle()`, rejecting with its own text
//   when there is none), and answers `inv.resolver` exactly once, with a result or its rejection.
// - answered: where the body runs.
//     Inline   the dispatcher's own short commands, on the caller's thread, before dispatch returns;
//     Handler  a synchronous handler of another module, likewise on the caller's thread;
//     Task     on the command pool; the body does its (file) work within itself;
//     TaskJob  on the command pool; the body's motor, Bluetooth or file work is one blocking job.
//   The caller's thread is the window's: only bodies that never wait on a motor, a lock held across
//   I/O or a disk may be Inline or Handler.
// - rejection: the shape of the body's failures that the body did not answer itself, i.e. of the
//   catch-all: Text (a plain string) or CommandError (the {"message","code"} record). Argument
//   errors (`InvalidArgs`) are always answered with the command layer's text.
//
// Dispatch order: by name length, then in the order rows were added. The App registers the modules
// in the order commands, connection, taskset, settings, maintenance, firmware, program; within a
// module, add rows in the order of the dispatch table, so the comparisons stay as the table gives
// them. A body that throws is still answered (see `run_command_body`); it never escapes into the
// host.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/core/invocation.hpp"

namespace pelmora {

class App;

using CommandBody = void (*)(App&, const Invocation&);

enum class Answered : uint8_t { Inline, Handler, Task, TaskJob };
enum class Rejection : uint8_t { Text, CommandError };

struct CommandRow {
  std::string_view name;  // points at a string literal: rows live as long as the program
  CommandBody body;
  Answered answered;
  Rejection rejection;
};

class CommandTable {
 public:
  static constexpr size_t kShortestName = 5, kLongestName = 22;

  // Adds a row after the rows of the same name length. A name outside 5..22 bytes or a name that is
  // already in the table is a programming error: the program stops with a message.
  void add(const CommandRow& row);
  // The row of exactly this name; none for any other name. Costs one index by length and a few
  // comparisons of names of that length.
  const CommandRow* find(std::string_view name) const;
  // Every row, in the order the dispatcher compares them.
  std::vector<CommandRow> rows() const;

 private:
  std::array<std::vector<CommandRow>, kLongestName + 1> by_length_;
};

// The single catch-all of the command layer: runs the row's body and answers whatever escapes it,
// argument errors with their text and anything else as an abnormal end in the row's rejection shape.
void run_command_body(App& app, const CommandRow& row, const Invocation& inv);

}  // namespace pelmora
