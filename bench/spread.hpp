#pragma once
// The spread of a benchmark's repetitions beside the mean and median that the library reports: its
// lowest and highest, so that a figure reads as min / median / max like the live path's table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace pelmora::bench {

inline void with_spread(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

}  // namespace pelmora::bench
