#pragma once
// The one table of the page's commands, and how the dispatcher starts each of them. Nothing here
// knows a command by name: every module adds its own rows, and the dispatcher only walks them.
//
// Adding a command touches only its module's folder, app/<module>/ (commands, connection, taskset,
// settings, maintenance, firmware, program): one body, and one row in the module's register
// function, which the App (app/modules.cpp) already calls (e.g. `register_taskset_commands` in
// app/taskset/taskset.cpp):
//
//   void taskset_erase_command(App& app, const Invocation& inv) {
//     uint8_t index = arg(inv, "index", read::u8);                // 1. every argument first
//     auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
//     if (!handle) return;                                        // 2. the motor it was given for
//     auto done = erase_slot(*handle->motor, index);              // 3. the work
//     if (!done) return inv.resolver.reject(serialize_command_error(
//                    command_error_from_motor_error(kEraseLabel, done.error())));  // its fixed label
//     inv.resolver.resolve(nullptr);                              // 4. exactly one answer
//   }
//   table.add({"taskset_erase", taskset_erase_command, Answered::TaskJob, Rejection::CommandError,
//              Target::SelectedMotor});
//
// New source files go into the folder's CMakeLists.txt (the module's own library, pelmora-<module>),
// their tests into tests/app/<module>/ and its CMakeLists.txt. This file knows no module: `App` is
// only named here, and defined by the composition root (app/app.hpp).
//
// A row:
// - name: the command name the page sends, 5 to 22 bytes, compared byte for byte (case matters).
// - body: `void (App&, const Invocation&)`. It reads its arguments with `arg`/`optional_arg`
//   (app/core/args.hpp) and the readers of app/core/json.hpp and app/core/variants.hpp (a record with
//   a "type" is read by a `TaggedReader` table written beside the command); a missing or unreadable
//   argument throws and is answered with the command layer's text before anything else runs. It
//   takes a motor only as a `ConnectionHandle` copy (app/connection/registry.hpp), never holding the
//   registry lock, and answers `inv.resolver` exactly once (later answers are ignored).
// - answered: where the body runs.
//     Inline   the dispatcher's own short commands, on the caller's thread, before dispatch returns;
//     Handler  a synchronous handler of another module, likewise on the caller's thread;
//     Task     on the command pool; the body does its (file) work within itself;
//     TaskJob  on the command pool; the body's motor, Bluetooth or file work is one blocking job.
//   The caller's thread is the window's: only bodies that never wait on a motor, a disk or a lock
//   held across either may be Inline or Handler. The pool grows on demand, so a long body (a scan,
//   an update) does not hold up short ones.
// - rejection: the command's failure shape, Text (a plain string) or CommandError (the
//   {"message","code"} record of app/core/command_error.hpp). The body rejects in that shape itself;
//   the row tells the catch-all which shape to use when the body ends abnormally (throws).
// - target: Target::SelectedMotor for a command that works on the selected motor. The dispatcher takes
//   that motor's connection when it takes the command, in the order the commands come, and hands it
//   to the body in Invocation::motor (selected_motor_or_refuse reads it): a switch to another motor
//   given right after the command never changes the motor it acts on, however late its body runs.
// - dispatched (optional): runs on the caller's thread when the command is dispatched, before a Task
//   or TaskJob body is queued, for state that must change in the order the commands came (a
//   program_run takes its place in the line of starts there, so a program_stop sent right after it is
//   never lost to the order in which pool threads start; use_motor switches the selection there, so
//   that the commands after it act on the new motor). It must be short and never wait; an argument it
//   needs it reads without answering, leaving a bad one to the body. A body that only needs to know
//   what came before it reads Invocation::sequence.
//
// Dispatch order: by name length, then in the order rows were added. The App registers the modules
// in the order commands, connection, taskset, settings, maintenance, firmware, program; within a
// module, add rows in the order of the dispatch table, so the comparisons stay as the table gives
// them. Whatever a body lets escape is answered by `run_command_body`; nothing reaches the host.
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
enum class Target : uint8_t { None, SelectedMotor };

struct CommandRow {
  std::string_view name;  // points at a string literal: rows live as long as the program
  CommandBody body;
  Answered answered;
  Rejection rejection;
  Target target = Target::None;
  void (*dispatched)(App&, Invocation&) = nullptr;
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
