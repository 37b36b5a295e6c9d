// Numbers in text: the shortest digits that read back as the same f32, laid out without an exponent.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "app/core/json.hpp"
#include "app/core/text.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace core_text_test {

using namespace pelmora;

TEST(F32Text, ShortestDigitsLaidOutPlain) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float v;
    const char* json;
    const char* file;
  };
  const Case cases[] = {
      {10.0f, "10.0", "10"},
      {0.5f, "0.5", "0.5"},
      {0.3f, "0.3", "0.3"},
      {2.85f, "2.85", "2.85"},
      {-0.1f, "-0.1", "-0.1"},
      {0.0f, "0.0", "0"},
      {-0.0f, "-0.0", "-0"},
      {1e-7f, "0.0000001", "0.0000001"},          // to_chars alone gives 1e-07
      {123456789.0f, "123456790.0", "123456790"},  // to_chars's fixed form gives 123456792
      {1.5707964f, "1.5707964", "1.5707964"},
      {12.3457f, "12.3457", "12.3457"},
      {1e16f, "10000000000000000.0", "10000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001",
       "0.000000000000000000000000000000000000000000001"},
      {std::nanf(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_text(c.v, F32Style::Json), c.json) << c.file;
    EXPECT_EQ(f32_text(c.v, F32Style::File), c.file) << c.file;
  }
}

TEST(F32Text, EveryFiniteTextReadsBackAsTheSameValue) {
  // A spread of bit patterns across every exponent, both signs.
  for (uint32_t bits = 0; bits < 0x7F800000u; bits += 0x00012345u) {
    for (uint32_t sign : {0u, 0x80000000u}) {
      float v = std::bit_cast<float>(bits | sign);
      std::string text = f32_text(v, F32Style::File);
      ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
      float back = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
      ASSERT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(v)) << text;
    }
  }
}

TEST(F32Text, JsonWritesTheSameShortestValue) {
  EXPECT_EQ(json_f32(0.3f).dump(), "0.3");  // not 0.30000001192092896
  EXPECT_EQ(json_f32(123456789.0f).dump(), "123456790.0");
  EXPECT_EQ(json_f32(-0.0f).dump(), "-0.0");
  EXPECT_TRUE(json_f32(std::numeric_limits<float>::infinity()).is_null());
}

}  // namespace core_text_test
