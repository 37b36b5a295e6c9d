#pragma once
// The back end as one object: the registry, the program-run state, the pending-interface file, the
// command pool, and the host it talks to.
#include <string>
#include <vector>

#include "app/connection.hpp"
#include "app/invocation.hpp"
#include "app/pending_interface.hpp"
#include "app/pool.hpp"
#include "app/program.hpp"
#include "app/shell_port.hpp"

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

  // Handles a command from the page; false for a name that is no command.
  bool dispatch(Invocation inv);

  using CommandBody = void (*)(App&, const Invocation&);
  enum class Reply { Text, CommandError };
  // Runs a command body on the pool. A body that ends abnormally still answers: with a text, or
  // with a command-error record for the commands that reject with those.
  void start_task(const Invocation& inv, CommandBody body, Reply shape = Reply::Text);
  // The exit sequence: stops every motor and closes every connection.
  void on_exit_event();

  ShellPort& shell;
  AppOptions options;
  AppState state;
  ProgramState program;
  PendingInterfaces pending;
  Pool pool;
};

}  // namespace pelmora
