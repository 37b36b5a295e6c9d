// The units the motor speaks and the ones people read: the bits of what goes out, and the rounding of
// what comes back.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "varnel-motor/units.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_units_test {

using namespace varnel;

// Reinterprets the bits as a float, the reverse of the bit_cast checks below.
float from_bits(uint32_t u) { return std::bit_cast<float>(u); }

struct RoundingCase {
  const char* what;
  float in;
  float (*convert)(float);
  float out;
};

TEST(Units, GoOutAsOneSinglePrecisionProduct) {
  // Pins the exact bits, so a conversion computed any other way shows up as a one-bit difference.
  EXPECT_EQ(std::bit_cast<uint32_t>(deg_to_rad(90)), 0x3FC90FDBu);  // a double product gives ...DA
  // The bit patterns of these float literals, pinned directly.
  EXPECT_EQ(std::bit_cast<uint32_t>(0.017453292f), 0x3C8EFA35u);
  EXPECT_EQ(std::bit_cast<uint32_t>(0.10471976f), 0x3DD67750u);
}

// Values convert out and back, rounded to four decimals: 12.34567 degrees returns as 12.3457, and
// 0.00005 degrees as 0. Values too large to round, and infinity, pass unchanged, and NaN stays
// NaN.
TEST(Units, ComeBackRoundedToFourDecimals) {
  const RoundingCase cases[] = {
      {"90 degrees", deg_to_rad(90), rad_to_deg_rounded, 90.0f},
      {"12.34567 degrees", deg_to_rad(12.34567f), rad_to_deg_rounded, 12.3457f},
      {"0.00005 degrees", deg_to_rad(0.00005f), rad_to_deg_rounded, 0.0f},
      {"-45 degrees", deg_to_rad(-45), rad_to_deg_rounded, -45.0f},
      {"10 rpm", rpm_to_rad_per_sec(10), rad_per_sec_to_rpm_rounded, 10.0f},
      {"acceleration 0.12345", 0.12345f, round_to_4_decimals, 0.1235f},
      {"torque 0.3", 0.3f, round_to_4_decimals, 0.3f},
      {"huge values pass", 3e38f, round_to_4_decimals, 3e38f},
      {"infinity passes", std::numeric_limits<float>::infinity(), round_to_4_decimals,
       std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.convert(c.in), c.out) << c.what;
  EXPECT_TRUE(std::isnan(round_to_4_decimals(std::nanf(""))));
  EXPECT_TRUE(std::isnan(rad_to_deg_rounded(std::nanf(""))));
}

// Rounding works on the float's actual value, not its decimal text: 1.23455f is 1.2345499..., so
// it rounds down. Halves round away from zero with the sign kept.
TEST(Units, SettingsRoundToFourDecimalsAndAnglesConvertBothWays) {
  struct Case {
    float in;
    float out;
    const char* why;
  };
  const Case rounding[] = {
      {0.12345678f, 0.1235f, "rounded to four decimals"},
      {1.23455f, 1.2345f, "the product is formed from the f32 1.2345499..., not from its text"},
      {0.00005f, 0.0f, "the f32 is 4.9999998e-5: rounds down"},
      {0.00015f, 0.0002f, "1.50000005e-4: rounds up"},
      {-0.12345f, -0.1235f, "-0.12345000356: halves away from zero, sign kept"},
      {5.0f, 5.0f, "whole numbers stay"},
      {100.00049f, 100.0005f, "large values"},
  };
  for (const auto& c : rounding) EXPECT_EQ(round_to_4_decimals(c.in), c.out) << c.why;

  // -0.00004 rounds to zero but keeps its sign, so the result is -0.0; it compares equal to 0.0,
  // and signbit tells the two apart.
  const float tiny_negative = round_to_4_decimals(-0.00004f);
  EXPECT_EQ(tiny_negative, 0.0f);
  EXPECT_TRUE(std::signbit(tiny_negative)) << "a small negative value rounds to -0.0";
  EXPECT_TRUE(std::isnan(round_to_4_decimals(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(round_to_4_decimals(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
  // The largest float passes through unchanged.
  EXPECT_EQ(round_to_4_decimals(std::numeric_limits<float>::max()), std::numeric_limits<float>::max());

  EXPECT_EQ(rad_to_deg_rounded(0.017453292f), 1.0f);
  // These are the bits deg_to_rad(0.5) gives, as the next line checks, so this is the same round
  // trip taken from the bits.
  EXPECT_EQ(rad_to_deg_rounded(from_bits(0x3C0EFA35)), 0.5f);
  EXPECT_EQ(std::bit_cast<uint32_t>(deg_to_rad(0.5f)), 0x3C0EFA35u);
  // A negative zero stays negative through the conversion.
  EXPECT_EQ(std::bit_cast<uint32_t>(deg_to_rad(-0.0f)), 0x80000000u);
}

}  // namespace varnel_motor_units_test
