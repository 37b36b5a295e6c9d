// Round trips over the pseudo-terminal simulator: what a user waits for on every poll.
#include <benchmark/benchmark.h>

#include <future>

#include "app/core/app.hpp"
#include "sim/pty_motor.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/serial.hpp"

using namespace varnel;

static void BM_RegisterReadRoundTrip(benchmark::State& state) {
  sim::PtyMotor sim;
  auto transport = open_serial_transport(sim.path());
  if (!transport) {
    state.SkipWithError(transport.error().display().c_str());
    return;
  }
  auto started = start_motor_receiver(std::move(*transport));
  for (auto _ : state) {
    auto r = read_register(*started.motor, registers::kStatus);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RegisterReadRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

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

// The command the page polls every second: three register reads through the dispatcher and pool.
static void BM_ReadStateCommand(benchmark::State& state) {
  sim::PtyMotor sim;
  QuietShell shell;
  pelmora::App app(shell);
  auto connected = call(app, "connect", {{"port", sim.path()}});
  if (connected.contains("error")) {
    state.SkipWithError(connected.dump().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = call(app, "read_state", pelmora::json::object());
    if (r.contains("error")) {
      state.SkipWithError(r.dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  app.on_exit_event();
}
BENCHMARK(BM_ReadStateCommand)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
