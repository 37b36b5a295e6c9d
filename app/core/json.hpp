#pragma once
// JSON helpers shared by the command bodies: numbers as the motor holds them, and argument readers
// whose messages name what was wrong the way the command layer reports it.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmora {

using json = nlohmann::json;                  // parsed arguments (keys held once, in sorted order)
using ojson = nlohmann::ordered_json;         // everything written: key order is part of each record

// The shortest decimal that reads back as the same f32, held as that double so it is written as
// 2.85 rather than 2.8499999046325684; non-finite values become null.
ojson json_f32(float v);


// A value that could not be read; `what()` is the reader's message.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a JSON value is described in reader messages: string "x", integer `5`, floating point `inf`,
// map, ...
std::string describe(const json& v);
[[noreturn]] void invalid_type(const json& v, const std::string& expected);

namespace read {
std::string string(const json& v);
bool boolean(const json& v);
// Any JSON number as the nearest f32 (beyond the range: an infinity).
float f32(const json& v);
}  // namespace read

// What an f32 field of a record takes: any number (beyond the range an infinity), or, where the
// number goes into a motor frame (where an infinity would be an endless speed or position), only what
// fits a finite f32.
enum class F32Rule { Any, Finite };

namespace read {
// One f32 field of a record by `rule`; a refusal of a value that is not finite names the field
// ("..., expected a finite f32 in field `rpm`"), since a record has several numbers.
float f32_field(const json& v, F32Rule rule, const char* field);
template <class Int>
Int integer(const json& v, const char* type_name) {
  if (!v.is_number_integer()) invalid_type(v, type_name);
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
      throw ArgError("invalid value: integer `" + std::to_string(u) + "`, expected " + type_name);
    return static_cast<Int>(u);
  }
  auto s = v.get<int64_t>();
  if (s < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
      (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<Int>::max())))
    throw ArgError("invalid value: integer `" + std::to_string(s) + "`, expected " + type_name);
  return static_cast<Int>(s);
}
inline uint8_t u8(const json& v) { return integer<uint8_t>(v, "u8"); }
}  // namespace read

// Reads a record given as an object (declared keys, others ignored) or as an array of its fields in
// declaration order. `on_field(i, value)` is called per present field, in key order for an object, so
// the first unreadable value in key order is the one reported; then the first missing required
// field, in declaration order. An array's elements are read in order before its length is judged:
// too few give "invalid length N, expected <what> with K elements", too many "invalid length N,
// expected fewer elements in array".
struct Field {
  const char* name;
  bool optional = false;
};
void read_record(const json& v, const std::string& what, const std::vector<Field>& fields,
                 const std::function<void(size_t, const json&)>& on_field);

// The JSON reader of command arguments refuses arrays and objects nested this deep, the argument
// record itself counting as level 1 (so 127 levels are read). Readers of nested records, block
// programs above all, recurse once per level and rely on this bound instead of a counter of their own.
inline constexpr size_t kArgumentNestingLimit = 128;
// The refusal of an argument record nested kArgumentNestingLimit deep, or none. The hosts call it on
// the parsed record before anything copies or reads it (both recurse on depth); it walks without
// recursion and stops at the first array or object that is too deep.
std::optional<std::string> argument_nesting_refusal(const std::string& cmd, const json& args);

}  // namespace pelmora
