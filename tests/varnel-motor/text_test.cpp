// Text helpers that file readers and writers lean on: hex byte lists, strict UTF-8, white space.
#include <gtest/gtest.h>

#include "varnel-motor/text.hpp"

using namespace varnel;

TEST(Text, HexBytesText) {
  const uint8_t some[] = {0x58, 0x00, 0x01, 0xAB};
  EXPECT_EQ(hex_bytes_text(some), "58 00 01 AB");
  EXPECT_EQ(hex_bytes_text({}), "");
}

TEST(Text, StrictUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII", "abc", true},
      {"Japanese", "回転", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"Shift_JIS bytes", "\x82\xA0", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut at the end", "a\xE3\x81", false},
      {"lone continuation", "\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(Text, SplitAtUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("58 00\t01"), (V{"58", "00", "01"}));
  EXPECT_EQ(split_white_space("\xE3\x80\x80" "58\xE3\x80\x80" "00 "), (V{"58", "00"}));  // U+3000
  EXPECT_EQ(split_white_space("  "), V{});
  EXPECT_EQ(split_white_space(""), V{});
}
