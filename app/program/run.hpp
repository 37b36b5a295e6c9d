#pragma once
// Starting and stopping block programs: program_run binds a program's motor names to open
// connections and starts the run on its own thread; the runner enables the motors, hands the
// statements to the interpreter, stops the motors after a stop or a failure and emits the final
// "zt://program" event. Nothing here sends a frame on the caller's thread.
#include <vector>

#include "app/core/invocation.hpp"
#include "app/program/program.hpp"
#include "app/program/context.hpp"
#include "app/program/statements.hpp"

namespace pelmora {

class App;

// On the command pool, after every program_run dispatched before it has registered its run or been
// refused: null once the runner has started, else a text.
void program_run_command(App& app, const Invocation& inv);

// The body of the runner thread "zt-program". Runs the program on the context, clears `current`
// of the program state, then emits "done", "stopped" or "error". Whatever escapes the interpreter
// still stops the run's motors and ends the run with "error".
void program_runner_thread(ProgramState& state, RunContext ctx, std::vector<Stmt> program);

}  // namespace pelmora
