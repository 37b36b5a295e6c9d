// Task-set CSV files of 100,000 rows holding every kind of step, saved and opened as the page asks
// for it: the request line of JSON text read (for a save, the 100,000 steps come in it), the command
// run with its file access, and the reply line written (for an open, the 100,000 steps go out in it).
// The references, in the same run: reading the save's request line as JSON and nothing else, and
// writing the open's reply as JSON text and nothing else.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "app/taskset/commands.hpp"
#include "app/taskset/steps_json.hpp"
#include "bench/app_bench.hpp"
#include "bench/spread.hpp"

using namespace varnel;

namespace {

constexpr size_t kRows = 100'000;

std::vector<Step> every_kind_of_step(size_t rows) {
  const std::vector<Step> kinds{
      step::Memo{"メモ, with a comma"},
      step::Speed{12.5f},
      step::Run{true, Led{1, 255, 0, 0}},
      step::Move{true, 12.3457f, true, std::nullopt},
      step::Stop{StopKind::Hold, Led{2, 0, 0, 255}},
      step::SetLed{{1, 0, 200, 255}},
      step::Acc{0.1235f},
      step::Dec{2.5f},
      step::MaxTorque{0.3f},
      step::PresetPosition{-90},
      step::Wait{500},
      step::WaitInput{0, 1, 500, 255, 0},
      step::Output{0, 4, 255, 0, 300},
      step::RadioTx{7, 1000, true},
      step::RadioRx{7, 0},
      step::PlayMotion{1, 2, 3},
      step::Raw{{0x6B, 0x00, 0x10, 0x00, 0x00}},
  };
  std::vector<Step> out;
  out.reserve(rows);
  for (size_t i = 0; i < rows; ++i) out.push_back(kinds[i % kinds.size()]);
  return out;
}

std::string bench_path(const char* name) {
  return (std::filesystem::temp_directory_path() / ("pelmora-bench-" + std::to_string(::getpid()) + "-" + name)).string();
}

std::string export_line(const std::string& path) {
  pelmora::json args = pelmora::json::object();
  args["path"] = path;
  args["steps"] = pelmora::json::parse(pelmora::steps_to_json(every_kind_of_step(kRows)).dump());
  args["settingsRows"] = pelmora::json::array({"無線,1,2"});
  return pelmora::bench::request_line("taskset_export_csv", args);
}

}  // namespace

static void BM_TasksetCsvExportCommand100k(benchmark::State& state) {
  const std::string path = bench_path("export.csv");
  const std::string line = export_line(path);
  pelmora::bench::QuietShell shell;
  pelmora::App app(shell);
  for (auto _ : state) {
    std::string reply = pelmora::bench::serve(app, line);
    if (reply != R"({"id":1,"ok":null})") {
      state.SkipWithError(reply.substr(0, 300).c_str());
      break;
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_TasksetCsvExportCommand100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

// The export's reference: its request line read as JSON, nothing done with it.
static void BM_TasksetCsvExportRequestJsonOnly(benchmark::State& state) {
  const std::string line = export_line(bench_path("unused.csv"));
  for (auto _ : state) benchmark::DoNotOptimize(pelmora::json::parse(line));
}
BENCHMARK(BM_TasksetCsvExportRequestJsonOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

static void BM_TasksetCsvImportCommand100k(benchmark::State& state) {
  const std::string path = bench_path("import.csv");
  if (!pelmora::taskset_export_csv_task(path, every_kind_of_step(kRows), {"無線,1,2"})) {
    state.SkipWithError("could not write the file to read");
    return;
  }
  const std::string line = pelmora::bench::request_line("taskset_import_csv", {{"path", path}});
  pelmora::bench::QuietShell shell;
  pelmora::App app(shell);
  for (auto _ : state) {
    std::string reply = pelmora::bench::serve(app, line);
    if (reply.rfind(R"({"id":1,"ok":{)", 0) != 0 || reply.size() < kRows * 10) {
      state.SkipWithError(reply.substr(0, 300).c_str());
      break;
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_TasksetCsvImportCommand100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);

// The import's reference: its reply written as JSON text from the record, nothing else.
static void BM_TasksetCsvImportReplyJsonOnly(benchmark::State& state) {
  const std::string path = bench_path("import-ref.csv");
  if (!pelmora::taskset_export_csv_task(path, every_kind_of_step(kRows), {"無線,1,2"})) {
    state.SkipWithError("could not write the file to read");
    return;
  }
  auto read = pelmora::taskset_import_csv_task(path);
  std::filesystem::remove(path);
  if (!read) {
    state.SkipWithError("the file did not read back");
    return;
  }
  const pelmora::ojson reply = pelmora::csv_import_json(*read);
  for (auto _ : state) benchmark::DoNotOptimize(reply.dump());
}
BENCHMARK(BM_TasksetCsvImportReplyJsonOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);
