#pragma once
// The fuzz targets' check: a property that does not hold stops the run at once, so libFuzzer (and the
// corpus replay) report the input. Never throws: a target's own exceptions must not hide a failure.
#include <cstdlib>

namespace fuzzing {

inline void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace fuzzing
