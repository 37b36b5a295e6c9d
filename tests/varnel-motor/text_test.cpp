// The one UTF-8 decoder and the one hexadecimal reader: every text from a motor, a device name or a
// control line goes through them, so their edge cases are the ones that reach the user.
#include <gtest/gtest.h>

#include "varnel-motor/text.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_text_test {

using namespace varnel;

// Invalid forms are rejected outright: overlong forms, surrogates, values above U+10FFFF,
// sequences cut at the end and lone continuation bytes; the empty string counts as valid.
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

// Any Unicode white space separates fields, including the three-byte U+3000. Runs of it produce no
// empty fields, so text of only spaces, or of nothing, gives no fields at all.
TEST(Text, SplitAtUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("58 00\t01"), (V{"58", "00", "01"}));
  EXPECT_EQ(split_white_space("\xE3\x80\x80" "58\xE3\x80\x80" "00 "), (V{"58", "00"}));  // U+3000
  EXPECT_EQ(split_white_space("  "), V{});
  EXPECT_EQ(split_white_space(""), V{});
}

// decode_utf8 reads one scalar from the front. On a fault it gives U+FFFD and the length of the
// maximal subpart: C0 can never start a sequence, so its length is 1, while the cut-short F0 9F 98
// takes 3 and leaves the A to be read next.
TEST(Utf8Decoder, StepsOverValidAndInvalidSequences) {
  struct Case {
    const char* what;
    std::string_view bytes;
    char32_t scalar;
    size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII", "A", U'A', 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true},
      {"three bytes", "\xE3\x81\x82" "A", 0x3042, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"the last scalar value", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"NUL", std::string_view("\0", 1), 0, 1, true},
      {"overlong two-byte form", "\xC0\x80", kReplacementCharacter, 1, false},
      {"overlong three-byte form", "\xE0\x80\x80", kReplacementCharacter, 1, false},
      {"surrogate", "\xED\xA0\x80", kReplacementCharacter, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacementCharacter, 1, false},
      {"no lead byte after F4", "\xF5\x80\x80\x80", kReplacementCharacter, 1, false},
      {"lone continuation byte", "\x80" "A", kReplacementCharacter, 1, false},
      {"cut short by the end", "\xE3\x81", kReplacementCharacter, 2, false},
      {"cut short by a new character", "\xF0\x9F\x98" "A", kReplacementCharacter, 3, false},
  };
  for (const auto& c : cases) {
    Utf8Step s = decode_utf8(c.bytes);
    EXPECT_EQ(s.scalar, c.scalar) << c.what;
    EXPECT_EQ(s.length, c.length) << c.what;
    EXPECT_EQ(s.valid, c.valid) << c.what;
  }
}

// Each maximal subpart becomes one EF BF BD. C0 80 yields two, since each byte is a subpart of its
// own, while the cut-short four-byte lead yields one.
TEST(Utf8Decoder, LossyTextReplacesEachMaximalSubpartOnce) {
  auto lossy = [](std::string_view s) {
    return utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(lossy("\xF0\x9F\x98" "A"), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy("a\xE3\x81\x82z"), "a\xE3\x81\x82z");
  EXPECT_EQ(lossy(""), "");
}

// Only well-formed white-space sequences are trimmed: invalid or cut-short bytes count as text and
// stay at the ends.
TEST(Utf8Decoder, TrimsUnicodeWhiteSpaceButNotBrokenBytes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"\xE3\x80\x80 a b\t\xC2\xA0", "a b"},     // ideographic space, no-break space
      {" \xE2\x80\xA8x\xE2\x80\x89", "x"},        // line separator, thin space
      {"   ", ""},
      {"", ""},
      {"a \x80", "a \x80"},                      // an invalid byte is text, not space
      {"a \xE3\x80", "a \xE3\x80"},              // an ideographic space cut short is not a space
      {"\xE3\x81\x82 ", "\xE3\x81\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
  // Every trailing NUL goes, not just one.
  EXPECT_EQ(trim_trailing_nul(std::string_view("ab\0\0", 4)), "ab");
}

// With separator '\0', white space is free and optional between pairs but may not split a pair.
// With any other separator, exactly one must stand between each pair, with none at the ends and no
// spaces. Any fault gives nullopt, and empty text gives no bytes.
TEST(HexText, ReadsBytePairsAndNothingElse) {
  struct Case {
    const char* text;
    char separator;
    std::optional<std::vector<uint8_t>> bytes;
  };
  using B = std::vector<uint8_t>;
  const Case cases[] = {
      {"40 00 2E", '\0', B{0x40, 0x00, 0x2E}},
      {"40002e", '\0', B{0x40, 0x00, 0x2E}},
      {" \t40  0a\t", '\0', B{0x40, 0x0A}},
      {"", '\0', B{}},
      {"4", '\0', std::nullopt},
      {"400", '\0', std::nullopt},
      {"4 0", '\0', std::nullopt},
      {"4G", '\0', std::nullopt},
      {"40:00", '\0', std::nullopt},
      {"0A:1b:2C", ':', B{0x0A, 0x1B, 0x2C}},
      {"0A_1B", '_', B{0x0A, 0x1B}},
      {"0A:1B:", ':', std::nullopt},
      {"0A::1B", ':', std::nullopt},
      {"0A1B", ':', std::nullopt},
      {"0A 1B", ':', std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex(c.text, c.separator), c.bytes) << '"' << c.text << '"';
}

TEST(HexText, WritesUpperCasePairs) {
  const uint8_t bytes[] = {0x40, 0x0A, 0xBE};
  EXPECT_EQ(hex_string(bytes), "40 0A BE");
  EXPECT_EQ(hex_string(bytes, ':'), "40:0A:BE");
  EXPECT_EQ(hex_string(bytes, '\0'), "400ABE");
  EXPECT_EQ(hex_string({}), "");
  EXPECT_EQ(hex_byte(0x05), "05");
  // The default text output parses back to the same bytes.
  EXPECT_EQ(parse_hex(hex_string(bytes)), std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
  for (char c : std::string_view("0123456789abcdefABCDEF")) EXPECT_GE(hex_digit(c), 0) << c;
  // -1 marks any character that is not a hex digit, in either case.
  for (char c : std::string_view("gG :-x")) EXPECT_EQ(hex_digit(c), -1) << c;
}

}  // namespace varnel_motor_text_test
