// The slot directory of a motor whose 50 slots are all used, over the pseudo-terminal simulator and
// through the dispatcher: one bitmap request and 50 slot requests, what the task editor waits for
// each time it loads or reloads the slot list.
#include <benchmark/benchmark.h>

#include <future>

#include "app/core/app.hpp"
#include "sim/pty_motor.hpp"

using namespace varnel;

namespace {

class SilentShell final : public pelmora::ShellPort {
 public:
  void emit(const std::string&, const pelmora::ojson&) override {}
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return pelmora::kVersion; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
};

// The command's answer, or {"error": rejection}.
pelmora::ojson answer_of(pelmora::App& app, const char* cmd, pelmora::json args) {
  auto p = std::make_shared<std::promise<pelmora::ojson>>();
  auto f = p->get_future();
  app.dispatch(pelmora::Invocation{cmd, std::move(args), pelmora::Resolver([p](bool ok, const pelmora::ojson& v) {
                                     p->set_value(ok ? v : pelmora::ojson{{"error", v}});
                                   })});
  return f.get();
}

}  // namespace

static void BM_TasksetListAllSlotsUsed(benchmark::State& state) {
  sim::PtyMotor sim;
  for (uint16_t i = 0; i < sim::TasksetStorage::kSlots; ++i) {
    Bytes stop{0x6D, 0x00, 0x01};
    append_crc(stop);
    sim.brain().taskset_storage().set_slot(i, Bytes{'s', static_cast<uint8_t>('0' + i % 10)}, {stop});
  }
  SilentShell shell;
  pelmora::App app(shell);
  auto connected = answer_of(app, "connect", {{"port", sim.path()}});
  if (connected.contains("error")) {
    state.SkipWithError(connected.dump().c_str());
    return;
  }
  for (auto _ : state) {
    auto list = answer_of(app, "taskset_list", pelmora::json::object());
    if (list.contains("error") || list.size() != 50 || list[49]["size"] != 5) {
      state.SkipWithError(list.dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  app.on_exit_event();
}
BENCHMARK(BM_TasksetListAllSlotsUsed)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
