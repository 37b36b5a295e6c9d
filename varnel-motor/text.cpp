/*
 * Decodes UTF-8 one scalar at a time and builds lossy conversion, validation, trimming and
 * splitting on that single step, beside reading and writing bytes as hexadecimal. Each text walk
 * advances by the step's length, which is at least one byte even for invalid input, so every loop
 * ends.
 */
#include "varnel-motor/text.hpp"

namespace varnel {
namespace {

// U+FFFD encoded as UTF-8, appended once for each invalid step in place of its bytes.
constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Step decode_utf8(std::span<const uint8_t> bytes) {
  const uint8_t b0 = bytes[0];
  if (b0 < 0x80) return {b0, 1, true};
  // The lead byte fixes the length and the range of the second byte (which rules out overlong forms,
  // surrogates and values above U+10FFFF); later bytes are plain continuation bytes.
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t value;
  // Leads C0 and C1 could only begin overlong two-byte forms, and F5 to FF values above U+10FFFF,
  // so they fall through to a one-byte replacement.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    value = b0 & 0x0F;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  size_t i = 1;
  // Stops at the first byte out of range or at the end of input; for E2 82 41, i stops at 2, so
  // the replacement covers two bytes and 41 is decoded next as 'A'.
  for (; i < need && i < bytes.size(); ++i) {
    const uint8_t lo_i = i == 1 ? lo : 0x80, hi_i = i == 1 ? hi : 0xBF;
    if (bytes[i] < lo_i || bytes[i] > hi_i) break;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  if (i == need) return {value, need, true};
  return {kReplacementCharacter, i, false};
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Step s = decode_utf8(bytes);
    // A valid step copies its own input bytes rather than re-encoding the scalar.
    if (s.valid)
      out.append(reinterpret_cast<const char*>(bytes.data()), s.length);
    else
      out += kReplacementUtf8;
    bytes = bytes.subspan(s.length);
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    Utf8Step s = decode_utf8(text.substr(start));
    if (!s.valid || !is_white_space(s.scalar)) break;
    start += s.length;
  }
  size_t end = text.size();
  while (end > start) {
    // The last character begins at most three continuation bytes before the end; it only counts when
    // it is one valid sequence that ends exactly there.
    size_t k = end - 1;
    while (k > start && end - k < 4 && is_continuation(static_cast<uint8_t>(text[k]))) --k;
    // For text ending in E3 80 80 (U+3000), k steps back over the two continuation bytes to the E3
    // lead, the decode takes three bytes ending exactly at end, and end moves back by three.
    Utf8Step s = decode_utf8(text.substr(k, end - k));
    if (!s.valid || k + s.length != end || !is_white_space(s.scalar)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string_view trim_trailing_nul(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    Utf8Step s = decode_utf8(bytes);
    if (!s.valid) return false;
    bytes.remove_prefix(s.length);
  }
  return true;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    Utf8Step s = decode_utf8(text.substr(i));
    // Invalid bytes never count as space, so they stay inside the piece around them.
    const bool space = s.valid && is_white_space(s.scalar);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += s.length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::optional<std::vector<uint8_t>> parse_hex(std::string_view text, char separator) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Blanks are skipped only without a separator; with one, a leading space fails as a non-digit.
  if (separator == '\0')
    while (i < text.size() && blank(text[i])) ++i;
  while (i < text.size()) {
    if (!out.empty() && separator != '\0') {
      if (text[i] != separator) return std::nullopt;
      ++i;
    }
    // Catches a lone last digit or a trailing separator: with ':', "0A:" moves i to 3, and 4 >= 3
    // gives none.
    if (i + 1 >= text.size()) return std::nullopt;
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
    if (separator == '\0')
      while (i < text.size() && blank(text[i])) ++i;
  }
  return out;
}

std::optional<uint8_t> parse_hex_byte(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
    // Checked after each digit, so long input cannot overflow: "00FF" passes, "100" fails on its
    // third digit at 256.
    if (value > 0xFF) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

std::string hex_byte(uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // The high nibble picks the first digit, the low nibble the second.
  return {kDigits[b >> 4], kDigits[b & 0x0F]};
}

std::string hex_string(std::span<const uint8_t> bytes, char separator) {
  std::string s;
  s.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes only between pairs, never before the first.
    if (i && separator != '\0') s += separator;
    s += hex_byte(bytes[i]);
  }
  return s;
}

}  // namespace varnel
