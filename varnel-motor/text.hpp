#pragma once
// Text helpers for bytes that come from a motor, a device or a file: the one UTF-8 decoder (and the
// lossy conversion and Unicode trimming built on it) and the one hexadecimal reader and writer.
// Nothing here allocates more than its result, and nothing here fails loudly: bad input gives
// U+FFFD or none, never an exception.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// ---------------------------------------------------------------------------------------------------------
// UTF-8

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step of decoding: the scalar value at the front of the input and the bytes it takes. An invalid
// sequence gives U+FFFD over its maximal subpart (one byte at least), so that a decoder that replaces each
// step's bytes follows Unicode's recommended practice: an overlong form, a surrogate, a value above
// U+10FFFF, a lone continuation byte and a sequence cut short each count as one replacement.
struct Utf8Step {
  char32_t scalar;
  size_t length;
  bool valid;
};
// `bytes` must not be empty.
Utf8Step decode_utf8(std::span<const uint8_t> bytes);
inline Utf8Step decode_utf8(std::string_view text) {
  return decode_utf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
// Removes Unicode white space (the White_Space property) at both ends; invalid bytes count as text.
std::string_view trim_unicode(std::string_view text);
// Removes trailing U+0000 characters.
std::string_view trim_trailing_nul(std::string_view text);
// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The pieces of valid UTF-8 text between runs of Unicode white space (none for blank text).
std::vector<std::string_view> split_white_space(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// Hexadecimal

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes written as pairs of hexadecimal digits of either case. With no separator ('\0') the pairs may
// be run together or set apart by spaces and tabs ("40 00 2E", "40002e"); with a separator, exactly one
// of it stands between two pairs ("0A:1B:2C"). None for anything else: a lone digit, a character that
// is neither digit nor separator, a separator inside a pair.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text, char separator = '\0');
// One byte as people write it in a file: an optional "+", then one or more hexadecimal digits of
// either case (leading zeros allowed), at most FF. None for anything else ("", "+", "-1", "0x1F").
std::optional<uint8_t> parse_hex_byte(std::string_view text);

// A byte as two upper-case hexadecimal digits ("05", "BE").
std::string hex_byte(uint8_t b);
// Bytes as upper-case pairs with one separator between them ("40 00 2E"; '\0': none).
std::string hex_string(std::span<const uint8_t> bytes, char separator = ' ');

}  // namespace varnel
