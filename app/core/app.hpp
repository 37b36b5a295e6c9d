#pragma once
// The back end as one object: the command table, the registry, the program-run state, the
// pending-interface file, the command pool, and the host it talks to. It is built once by its host
// (the window, the headless driver or a test), which hands it every command and calls its exit
// sequence once at the end.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/connection/pending_interface.hpp"
#include "app/connection/registry.hpp"
#include "app/core/command_table.hpp"
#include "app/core/invocation.hpp"
#include "app/core/pool.hpp"
#include "app/core/shell_port.hpp"
#include "app/program/program.hpp"

namespace pelmora {

struct AppOptions {
  std::vector<std::string> extra_ports;  // listed as USB ports that are likely motors
  std::string help_url = "https://www.varnelmotor.com/pelmora/usage";
};

class App {
 public:
  App(ShellPort& shell, AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Handles a command from the page; false for a name that is no command (nothing runs then). Gives
  // the invocation its place in the order of commands.
  bool dispatch(Invocation inv);
  // Starts a row's body as the row says: on this thread or on the pool. Used by dispatch.
  void run(const CommandRow& row, Invocation inv);
  // The exit sequence: stops every motor and closes every connection.
  void on_exit_event();

  ShellPort& shell;
  AppOptions options;
  AppState state;
  ProgramState program;
  PendingInterfaces pending;
  Pool pool;
  CommandTable commands;

 private:
  std::atomic<uint64_t> dispatched_{0};
};

}  // namespace pelmora
