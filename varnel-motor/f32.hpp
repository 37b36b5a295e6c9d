#pragma once
// The one conversion from double to the f32 the motor holds. A plain cast of a double beyond the
// largest f32 is undefined behaviour, and such doubles reach us from the page's numbers and from
// unit conversions of what a motor reports: every such conversion goes through here.
#include <limits>

namespace varnel {

// The f32 nearest to `d`, rounded as the hardware rounds: up to half a unit beyond the largest f32
// gives the largest f32, from there on the infinity of that sign. NaN stays NaN.
constexpr float f32_nearest(double d) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  constexpr double kRoundsToInfinity = 0x1.ffffffp+127;  // the largest f32 plus half a unit
  if (d >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
  if (d <= -kRoundsToInfinity) return -std::numeric_limits<float>::infinity();
  if (d > kLargest) return std::numeric_limits<float>::max();
  if (d < -kLargest) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

}  // namespace varnel
