// Task-set CSV files of 100,000 rows holding every kind of step: what the user waits for when saving
// or opening a large set (file access included; the import also builds and writes the JSON reply).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "app/taskset/commands.hpp"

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

}  // namespace

static void BM_TasksetCsvExport100k(benchmark::State& state) {
  const auto steps = every_kind_of_step(kRows);
  const std::string path = bench_path("export.csv");
  for (auto _ : state) {
    auto r = pelmora::taskset_export_csv_task(path, steps, {"無線,1,2"});
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_TasksetCsvExport100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

static void BM_TasksetCsvImport100k(benchmark::State& state) {
  const std::string path = bench_path("import.csv");
  if (!pelmora::taskset_export_csv_task(path, every_kind_of_step(kRows), {"無線,1,2"})) {
    state.SkipWithError("could not write the file to read");
    return;
  }
  for (auto _ : state) {
    auto r = pelmora::taskset_import_csv_task(path);
    if (!r || r->steps.size() != kRows) {
      state.SkipWithError("the file did not read back whole");
      break;
    }
    benchmark::DoNotOptimize(pelmora::csv_import_json(*r).dump());
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_TasksetCsvImport100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
