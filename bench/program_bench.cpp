// Block programs: the interpreter's own cost per statement, how fast a stop ends a run over a
// simulated motor, and what a run costs while it only waits.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <condition_variable>
#include <ctime>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/program/interpreter.hpp"
#include "sim/pty_motor.hpp"

using namespace pelmora;
using namespace std::chrono_literals;

namespace {

class QuietShell final : public ShellPort {
 public:
  void emit(const std::string&, const ojson&) override {}
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return kVersion; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
};

// A link that takes every frame and never sends anything.
class NullTransport final : public varnel::Transport {
 public:
  varnel::IoResult recv_frames(std::vector<varnel::Frame>&, int wake_fd) override {
    pollfd p{wake_fd, POLLIN, 0};
    ::poll(&p, 1, 10);
    return {};
  }
  varnel::IoResult write(std::span<const uint8_t>) override { return {}; }
  std::string name() const override { return "null"; }
  std::span<const uint8_t> last_bytes() const override { return {}; }
};

// A context with one motor "VM#54C" on a null link, its sample always fresh, and virtual time.
struct NullRun {
  QuietShell shell;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  varnel::Motor::Started link = varnel::Motor::start(std::make_unique<NullTransport>());
  RunContext ctx;
  NullRun() {
    ConnectionHandle h;
    h.name = "VM#54C";
    h.motor = link.motor;
    h.latest = std::make_shared<LatestSample>();
    h.latest->value = Sample{1e12, 0, 0, 0};  // ahead of any clock: always fresh
    ctx.motors.emplace("VM#54C", h);
    ctx.shell = &shell;
    ctx.base_time = now;
    ctx.control = std::make_shared<RunControl>();
    ctx.clock = RunClock{[this] { return now; }, [this](std::chrono::nanoseconds d) { now += d; }};
  }
};

constexpr uint32_t kStatements = 100000;

}  // namespace

// A repeat of 100,000 led statements in virtual time: per statement its "block" event, its frame
// and the hand-over of that frame to the link's I/O thread and back.
static void BM_InterpreterPerStatement(benchmark::State& state) {
  NullRun run;
  const std::vector<Stmt> program =
      read_program(json::parse(R"([{"type":"repeat","id":"r","times":)" + std::to_string(kStatements) +
                               R"(,"body":[{"type":"led","id":"l","motor":"VM#54C","color":[1,2,3]}]}])"));
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    RunOutcome o = run_program_blocks(run.ctx, program, false);
    if (!std::holds_alternative<Completed>(o)) state.SkipWithError("the run did not complete");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / kStatements);
  }
}
BENCHMARK(BM_InterpreterPerStatement)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same without the motor link: the frames are collected as inside a together body.
static void BM_InterpreterPerStatementCollected(benchmark::State& state) {
  NullRun run;
  const std::vector<Stmt> program =
      read_program(json::parse(R"([{"type":"repeat","id":"r","times":)" + std::to_string(kStatements) +
                               R"(,"body":[{"type":"led","id":"l","motor":"VM#54C","color":[1,2,3]}]}])"));
  for (auto _ : state) {
    run.ctx.batch.emplace();
    run.ctx.batch->reserve(kStatements);
    auto started = std::chrono::steady_clock::now();
    RunOutcome o = run_program_blocks(run.ctx, program, true);
    if (!std::holds_alternative<Completed>(o)) state.SkipWithError("the run did not complete");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / kStatements);
    run.ctx.batch.reset();
  }
}
BENCHMARK(BM_InterpreterPerStatementCollected)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1)
    ->Repetitions(5)->ReportAggregatesOnly(true);

// The part of the above that is the motor link's: one frame handed to the I/O thread and back.
static void BM_LinkSendAlone(benchmark::State& state) {
  NullRun run;
  const varnel::Bytes frame = varnel::encode_led_frame(1, 1, 2, 3);
  for (auto _ : state) benchmark::DoNotOptimize(varnel::transport_send(*run.link.motor, frame));
}
BENCHMARK(BM_LinkSendAlone)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

namespace {

// Notes when each program state was last emitted.
class StateWatch final : public ShellPort {
 public:
  void emit(const std::string& name, const ojson& payload) override {
    if (name != "zt://program") return;
    std::lock_guard l(m_);
    seen_[payload["state"].get<std::string>() + "/" + (payload["block"].is_null() ? "" : payload["block"].get<std::string>())] =
        std::chrono::steady_clock::now();
    cv_.notify_all();
  }
  // The time of the next emission of `key` ("stopped/", "block/w"), waiting for it.
  std::optional<std::chrono::steady_clock::time_point> wait(const std::string& key) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, 5s, [&] { return seen_.count(key) > 0; })) return std::nullopt;
    auto t = seen_[key];
    seen_.erase(key);
    return t;
  }
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return kVersion; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

ojson call(App& app, const char* cmd, json args) {
  auto p = std::make_shared<std::promise<ojson>>();
  auto f = p->get_future();
  app.dispatch(Invocation{cmd, std::move(args),
                          Resolver([p](bool ok, const ojson& v) { p->set_value(ok ? v : ojson{{"error", v}}); })});
  return f.get();
}

}  // namespace

// From program_stop to the "stopped" event of a run that waits, over a pty simulator: the stop
// frame the runner sends to the motor lies in between.
static void BM_StopToStopped(benchmark::State& state) {
  varnel::sim::PtyMotor sim;
  sim.brain().set_register(0x46, {'V', 'M', '#', '5', '4', 'C'});
  StateWatch shell;
  App app(shell);
  if (auto r = call(app, "connect", {{"port", sim.path()}}); r.contains("error")) {
    state.SkipWithError(r.dump().c_str());
    return;
  }
  const json program =
      json::parse(R"([{"type":"led","id":"l","motor":"VM#54C"},{"type":"wait","id":"w","secs":10}])");
  int phase = 0;
  for (auto _ : state) {
    if (auto r = call(app, "program_run", {{"program", program}}); !r.is_null()) {
      state.SkipWithError(r.dump().c_str());
      break;
    }
    if (!shell.wait("block/w")) {
      state.SkipWithError("the run did not start");
      break;
    }
    // At a different point of the runner's 20 ms pause slice each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(phase));
    phase = (phase + 7) % 20;
    auto asked = std::chrono::steady_clock::now();
    call(app, "program_stop", json::object());
    auto stopped = shell.wait("stopped/");
    if (!stopped) {
      state.SkipWithError("no stopped event");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*stopped - asked).count());
  }
  app.on_exit_event();
}
BENCHMARK(BM_StopToStopped)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30)->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The runner's own processor time over a 10 s waitUntil whose condition stays false (a compare on a
// fresh sample every 20 ms), in real time; reported as the percentage of one core.
static void BM_WaitingRunCpu(benchmark::State& state) {
  for (auto _ : state) {
    NullRun run;
    run.ctx.clock = RunClock::real();
    const std::vector<Stmt> program = read_program(json::parse(
        R"([{"type":"waitUntil","id":"w","cond":{"type":"compare","motor":"VM#54C","quantity":"pos","op":">","value":1000}}])"));
    double cpu_seconds = 0;
    auto wall_started = std::chrono::steady_clock::now();
    std::thread runner([&] {
      timespec a{}, b{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      run_program_blocks(run.ctx, program, false);
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      cpu_seconds = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
    });
    std::this_thread::sleep_for(10s);
    run.ctx.control->stop = true;
    runner.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_started).count();
    state.counters["cpu_percent"] = 100.0 * cpu_seconds / wall;
    state.SetIterationTime(wall);
  }
}
BENCHMARK(BM_WaitingRunCpu)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true);
