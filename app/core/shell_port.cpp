#include "app/core/shell_port.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace pelmora {

std::optional<std::filesystem::path> default_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::filesystem::path(x) / "pelmora";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/share/pelmora";
  return std::nullopt;
}

std::optional<std::string> open_url_with_desktop(const std::string& url) {
  // The address is one argument of xdg-open: no shell ever sees it.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid;
  int err = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (err != 0) return std::string(std::strerror(err));
  // Reap it in the background so it does not linger as a zombie; the result is not awaited.
  std::thread([pid] {
    int status;
    waitpid(pid, &status, 0);
  }).detach();
  return std::nullopt;
}

std::vector<int> ending_signals() {
  std::vector<int> out{SIGINT, SIGTERM};
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) out.push_back(SIGHUP);
  return out;
}

}  // namespace pelmora
