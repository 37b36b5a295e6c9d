// Block programs: what a statement costs (one that sends nothing, a led statement on a link written by
// the runner itself as the USB port is, or by the link's I/O thread as Bluetooth LE is, and the
// interpreter alone as the reference), how fast a stop ends a run over a simulated motor, and what a
// run costs while it only waits.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/headless/line_writer.hpp"
#include "app/program/interpreter.hpp"
#include "bench/spread.hpp"
#include "sim/pty_motor.hpp"
#include "varnel-motor/serial.hpp"

using namespace pelmora;
using namespace std::chrono_literals;

namespace {

// A host that writes every event as pelmora-headless does: a line handed to its writer thread (the
// lines go to /dev/null). The hand-off of each progress event between threads is part of what a
// statement costs.
class LineShell final : public ShellPort {
 public:
  LineShell() : null_(std::fopen("/dev/null", "w")), out_(null_) {}
  ~LineShell() override {
    out_.finish();
    std::fclose(null_);
  }
  void emit(const std::string& name, const ojson& payload) override { out_.write(headless::event_line(name, payload)); }
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return kVersion; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }

 private:
  std::FILE* null_;
  headless::LineWriter out_;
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
  LineShell shell;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  varnel::Motor::Started link;
  RunContext ctx;
  NullRun() : link(varnel::Motor::start(std::make_unique<NullTransport>())) {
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

// 100,000 statements in virtual time, each with its "block" event written as pelmora-headless writes
// it. `body` is the repeated statement.
void run_statements(benchmark::State& state, const char* body, bool collecting = false) {
  NullRun run;
  const std::vector<Stmt> program = read_program(json::parse(R"([{"type":"repeat","id":"r","times":)" +
                                                             std::to_string(kStatements) + R"(,"body":[)" + body + "]}]"));
  for (auto _ : state) {
    if (collecting) {
      run.ctx.batch.emplace();
      run.ctx.batch->reserve(kStatements);
    }
    auto started = std::chrono::steady_clock::now();
    RunOutcome o = run_program_blocks(run.ctx, program, collecting);
    if (!std::holds_alternative<Completed>(o)) state.SkipWithError("the run did not complete");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / kStatements);
    run.ctx.batch.reset();
  }
}

constexpr const char* kLed = R"({"type":"led","id":"l","motor":"VM#54C","color":[1,2,3]})";

}  // namespace

// A statement that sends nothing: wait 0 s. Its cost is the interpreter's and its progress event's.
static void BM_StatementSendingNothing(benchmark::State& state) {
  run_statements(state, R"({"type":"wait","id":"w","secs":0})");
}
BENCHMARK(BM_StatementSendingNothing)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

// A led statement whose frame the runner writes itself, in its turn, to a link that sends nothing.
static void BM_InterpreterPerStatement(benchmark::State& state) { run_statements(state, kLed); }
BENCHMARK(BM_InterpreterPerStatement)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

// The reference: the same led statements collected as inside a together body, no frame written.
static void BM_InterpreterPerStatementCollected(benchmark::State& state) {
  run_statements(state, kLed, true);
}
BENCHMARK(BM_InterpreterPerStatementCollected)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1)
    ->Repetitions(5)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

// The link's part alone: one frame taking its turn in the link's order and written.
static void BM_LinkSendInItsTurn(benchmark::State& state) {
  NullRun run;
  const varnel::Bytes frame = varnel::encode_led_frame(1, 1, 2, 3);
  for (auto _ : state) benchmark::DoNotOptimize(varnel::transport_send(*run.link.motor, frame, varnel::FrameKind::plain()));
}
BENCHMARK(BM_LinkSendInItsTurn)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

namespace {

// Notes when each program state was last emitted, and writes every event as pelmora-headless does
// (to /dev/null).
class StateWatch final : public ShellPort {
 public:
  StateWatch() : null_(std::fopen("/dev/null", "w")), out_(null_) {}
  ~StateWatch() override {
    out_.finish();
    std::fclose(null_);
  }
  void emit(const std::string& name, const ojson& payload) override {
    out_.write(headless::event_line(name, payload));
    if (name != "zt://program") return;
    const auto now = std::chrono::steady_clock::now();
    std::string key =
        payload["state"].get<std::string>() + "/" + (payload["block"].is_null() ? "" : payload["block"].get<std::string>());
    bool awaited;
    {
      std::lock_guard l(m_);
      awaited = key == awaited_;
      seen_[std::move(key)] = now;
    }
    // Only the awaited key wakes the benchmark's thread: a wake-up per event would be a hand-off
    // between threads per statement that the back end does not make.
    if (awaited) cv_.notify_all();
  }
  // The time of the next emission of `key` ("stopped/", "block/w"), waiting for it.
  std::optional<std::chrono::steady_clock::time_point> wait(const std::string& key, std::chrono::seconds limit = 5s) {
    std::unique_lock l(m_);
    awaited_ = key;
    const bool seen = cv_.wait_for(l, limit, [&] { return seen_.count(key) > 0; });
    awaited_.clear();
    if (!seen) return std::nullopt;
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
  std::string awaited_;
  std::FILE* null_;
  headless::LineWriter out_;
};

ojson call(App& app, const char* cmd, json args) {
  auto p = std::make_shared<std::promise<ojson>>();
  auto f = p->get_future();
  app.dispatch(Invocation{cmd, std::move(args),
                          Resolver([p](bool ok, const ojson& v) { p->set_value(ok ? v : ojson{{"error", v}}); })});
  return f.get();
}

}  // namespace

// A program of 10,000 statements run whole through the back end, as program_run runs it from the
// page: over a pty simulator, in real time, every event written as pelmora-headless writes it; from
// program_run to the "done" event, per statement. `statement` is one statement's JSON with "%d" for its
// number (its id).
void run_whole_program(benchmark::State& state, const char* statement) {
  constexpr int kCount = 10000;
  varnel::sim::PtyMotor sim;
  sim.brain().set_register(0x46, {'V', 'M', '#', '5', '4', 'C'});
  StateWatch shell;
  App app(shell);
  if (auto r = call(app, "connect", {{"port", sim.path()}}); r.contains("error")) {
    state.SkipWithError(r.dump().c_str());
    return;
  }
  json program = json::array();
  for (int i = 0; i < kCount; ++i) {
    char text[200];
    std::snprintf(text, sizeof text, statement, i);
    program.push_back(json::parse(text));
  }
  for (auto _ : state) {
    auto asked = std::chrono::steady_clock::now();
    if (auto r = call(app, "program_run", {{"program", program}}); !r.is_null()) {
      state.SkipWithError(r.dump().c_str());
      break;
    }
    auto done = shell.wait("done/", 120s);
    if (!done) {
      state.SkipWithError("no done event");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*done - asked).count() / kCount);
  }
  app.on_exit_event();
}

static void BM_WholeProgramLedStatementsOverPty(benchmark::State& state) {
  run_whole_program(state, R"({"type":"led","id":"l%d","motor":"VM#54C","color":[1,2,3]})");
}
BENCHMARK(BM_WholeProgramLedStatementsOverPty)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

// The reference of the led statements: the same led frame sent to the same simulator, by the same
// call the statement makes, with no interpreter and no event around it.
static void BM_LedFrameSendOverPty(benchmark::State& state) {
  varnel::sim::PtyMotor sim;
  auto transport = varnel::open_serial_transport(sim.path());
  if (!transport) {
    state.SkipWithError(transport.error().display().c_str());
    return;
  }
  varnel::Motor::Started link = varnel::Motor::start(std::move(*transport));
  const varnel::Bytes frame = varnel::encode_led_frame(1, 1, 2, 3);
  for (auto _ : state)
    if (!varnel::transport_send(*link.motor, frame, varnel::FrameKind::plain())) {
      state.SkipWithError("the frame was not sent");
      break;
    }
}
BENCHMARK(BM_LedFrameSendOverPty)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

static void BM_WholeProgramStatementsSendingNothing(benchmark::State& state) {
  run_whole_program(state, R"({"type":"wait","id":"w%d","secs":0})");
}
BENCHMARK(BM_WholeProgramStatementsSendingNothing)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

// From program_run to its answer for a program of 100,000 statements, each naming a motor of its own
// that is not connected: the names are read, collected and looked up before anything runs, so this is
// what a long program costs before the page hears back (and the pool, not the page's thread, pays it).
static void BM_ProgramRunAnswerDistinctNames(benchmark::State& state) {
  StateWatch shell;
  App app(shell);
  json program = json::array();
  for (uint32_t i = 0; i < kStatements; ++i)
    program.push_back({{"type", "led"}, {"id", "l" + std::to_string(i)}, {"motor", "VM#" + std::to_string(i)}});
  for (auto _ : state) {
    json args = {{"program", program}};  // the copy is the request's reading, not the command's work
    auto asked = std::chrono::steady_clock::now();
    const ojson r = call(app, "program_run", std::move(args));
    auto answered = std::chrono::steady_clock::now();
    if (!r.contains("error")) {
      state.SkipWithError(("no refusal of unconnected names: " + r.dump()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(answered - asked).count());
  }
  app.on_exit_event();
}
BENCHMARK(BM_ProgramRunAnswerDistinctNames)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)
    ->Repetitions(5)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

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
    ->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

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
    ->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);
