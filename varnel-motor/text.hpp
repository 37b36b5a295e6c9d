#pragma once
// Text helpers for bytes that come from a motor: lossy UTF-8 decoding and Unicode trimming.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// Bytes as UTF-8, every invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
// Removes Unicode white space (the White_Space property) at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// A byte as two upper-case hexadecimal digits ("05", "BE").
std::string hex_byte(uint8_t b);
// Removes trailing U+0000 characters.
std::string_view trim_trailing_nul(std::string_view text);
// Bytes as two-digit upper-case hexadecimal numbers joined by single blanks ("58 00 01"); "" for none.
std::string hex_bytes_text(std::span<const uint8_t> bytes);
// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The pieces of valid UTF-8 text between runs of Unicode white space (none for blank text).
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace varnel
