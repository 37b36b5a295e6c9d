#pragma once
// The units the motor speaks and the ones people read: frames and registers carry radians and rad/s,
// the page and the files speak degrees and rpm with four decimals. Every conversion between them is
// here, once; nothing above the link writes a factor of its own.
#include <cmath>

#include "varnel-motor/f32.hpp"

namespace varnel {

// The single-precision values nearest to pi/180 and pi/30 (bit patterns 0x3C8EFA35, 0x3DD67750).
inline constexpr float kRadiansPerDegree = 0.017453292f;
inline constexpr float kRadPerSecPerRpm = 0.10471976f;

// To the motor: one single-precision product each, so the bits are those the motor has always been
// sent (90 degrees is 3F C9 0F DB; a product in double gives ...DA).
inline float deg_to_rad(float deg) { return deg * kRadiansPerDegree; }
inline float rpm_to_rad_per_sec(float rpm) { return rpm * kRadPerSecPerRpm; }

// From the motor: widened, × 180 / π (× 60 / 2π) in double, narrowed.
inline float rad_to_deg(float rad) { return f32_nearest(static_cast<double>(rad) * 180.0 / 3.141592653589793); }
inline float rad_per_sec_to_rpm(float rad_per_sec) {
  return f32_nearest(static_cast<double>(rad_per_sec) * 60.0 / 6.283185307179586);
}

// Four decimals, as every decimal reaches the page: × 10000 in double, halves away from zero (std::round,
// not an integer cast), ÷ 10000, narrowed. The sign survives (a small negative value becomes -0.0);
// NaN, infinities and values beyond any integer type pass unharmed.
inline float round_to_4_decimals(float v) {
  return f32_nearest(std::round(static_cast<double>(v) * 10000.0) / 10000.0);
}
inline float rad_to_deg_rounded(float rad) { return round_to_4_decimals(rad_to_deg(rad)); }
inline float rad_per_sec_to_rpm_rounded(float rad_per_sec) { return round_to_4_decimals(rad_per_sec_to_rpm(rad_per_sec)); }

}  // namespace varnel
