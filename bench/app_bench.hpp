#pragma once
// What the benchmarks of whole commands share: a host that drops every event, and a call that
// dispatches a command as the page does and waits for its answer.
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/core/version.hpp"

namespace pelmora::bench {

class QuietShell final : public ShellPort {
 public:
  void emit(const std::string&, const ojson&) override {}
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return kVersion; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
};

// The command's answer, or {"error": rejection}.
inline ojson call(App& app, const char* cmd, json args) {
  auto p = std::make_shared<std::promise<ojson>>();
  auto f = p->get_future();
  app.dispatch(Invocation{cmd, std::move(args),
                          Resolver([p](bool ok, const ojson& v) { p->set_value(ok ? v : ojson{{"error", v}}); })});
  return f.get();
}

}  // namespace pelmora::bench
