// settings_read over the pseudo-terminal simulator, through the dispatcher and the pool: what the
// settings tab waits for when a motor connects (ten register round trips on current firmware).
#include <benchmark/benchmark.h>

#include <future>

#include "app/core/app.hpp"
#include "sim/pty_motor.hpp"

namespace {

class QuietShell final : public pelmora::ShellPort {
 public:
  void emit(const std::string&, const pelmora::ojson&) override {}
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return pelmora::kVersion; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
};

pelmora::ojson call(pelmora::App& app, const char* cmd, pelmora::json args) {
  auto p = std::make_shared<std::promise<pelmora::ojson>>();
  auto f = p->get_future();
  app.dispatch(pelmora::Invocation{cmd, std::move(args), pelmora::Resolver([p](bool ok, const pelmora::ojson& v) {
                                     p->set_value(ok ? v : pelmora::ojson{{"error", v}});
                                   })});
  return f.get();
}

}  // namespace

static void BM_SettingsReadCommand(benchmark::State& state) {
  varnel::sim::PtyMotor sim;
  QuietShell shell;
  pelmora::App app(shell);
  auto connected = call(app, "connect", {{"port", sim.path()}});
  if (connected.contains("error") || !(connected["firmwareNumber"].get<double>() >= 2.839)) {
    state.SkipWithError(connected.dump().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = call(app, "settings_read", pelmora::json::object());
    if (r.contains("error") || r["waitTimeoutMs"].is_null()) {
      state.SkipWithError(r.dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  app.on_exit_event();
}
BENCHMARK(BM_SettingsReadCommand)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
