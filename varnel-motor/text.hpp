#pragma once
// Text helpers for bytes that come from a motor: lossy UTF-8 decoding and Unicode trimming.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varnel {

// Bytes as UTF-8, every invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
// Removes Unicode white space (the White_Space property) at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// A byte as two upper-case hexadecimal digits ("05", "BE").
std::string hex_byte(uint8_t b);
// Removes trailing U+0000 characters.
std::string_view trim_trailing_nul(std::string_view text);

}  // namespace varnel
