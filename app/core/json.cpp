/*
 * Checks and converts command arguments. json_f32 gives an f32 as the double of its shortest text.
 * describe and invalid_type build the ArgError messages that the read:: readers throw on a wrong
 * type or range. read_record feeds each field of an array or object to a callback, then judges
 * length or missing fields. argument_nesting_refusal bounds the depth of a whole record before any
 * of these readers recurse into it.
 */
#include "app/core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/core/text.hpp"
#include "varnel-motor/f32.hpp"

namespace pelmora {

ojson json_f32(float v) {
  // An infinity or NaN has no JSON form, so it is written as null.
  if (!std::isfinite(v)) return nullptr;
  // The f32 goes through its shortest text and back into a double, so dump writes 2.85 and not the
  // float's exact value 2.8499999046325684.
  const std::string text = f32_text(v, F32Style::Json);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    // A double read from JSON is normally finite, so the infinity branch only sees a number beyond
    // a double's range, such as 1e400.
    case json::value_t::number_float: {
      // JSON writes no infinity; the request reader holds a number beyond a double's range as one.
      const double d = v.get<double>();
      if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
      return "floating point `" + json(d).dump() + "`";
    }
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

void invalid_type(const json& v, const std::string& expected) {
  throw ArgError("invalid type: " + describe(v) + ", expected " + expected);
}

namespace read {
std::string string(const json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}
bool boolean(const json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}
float f32(const json& v) {
  if (!v.is_number()) invalid_type(v, "f32");
  // Any number, narrowed to the nearest f32: one beyond the range becomes an infinity, which the
  // command that takes it refuses in its own words where an infinity makes no sense.
  return varnel::f32_nearest(v.get<double>());
}
float f32_field(const json& v, F32Rule rule, const char* field) {
  const float f = f32(v);
  // Under F32Rule::Finite, 1e40 passes read::f32 as +inf and is refused here with the field's
  // name.
  if (rule == F32Rule::Finite && !std::isfinite(f))
    throw ArgError("invalid value: " + describe(v) + ", expected a finite f32 in field `" + field + "`");
  return f;
}
}  // namespace read

void read_record(const json& v, const std::string& what, const std::vector<Field>& fields,
                 const std::function<void(size_t, const json&)>& on_field) {
  if (v.is_array()) {
    const size_t n = fields.size();
    // Elements are read before the length is judged, so a bad element is reported first. With 2
    // fields and [1,"x",3], both fields are read, then "invalid length 3, expected fewer elements
    // in array" is thrown.
    for (size_t i = 0; i < std::min(n, v.size()); ++i) on_field(i, v[i]);
    if (v.size() < n)
      throw ArgError("invalid length " + std::to_string(v.size()) + ", expected " + what + " with " +
                     std::to_string(n) + (n == 1 ? " element" : " elements"));
    if (v.size() > n) throw ArgError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return;
  }
  if (!v.is_object()) invalid_type(v, what);
  // Keys come in the json's sorted order, so the first unreadable value is the first by key; keys
  // matching no field are skipped.
  for (auto it = v.begin(); it != v.end(); ++it)
    for (size_t i = 0; i < fields.size(); ++i)
      if (it.key() == fields[i].name) on_field(i, it.value());
  for (const auto& f : fields)
    if (!f.optional && !v.contains(f.name)) throw ArgError(std::string("missing field `") + f.name + "`");
}

std::optional<std::string> argument_nesting_refusal(const std::string& cmd, const json& args) {
  // Each entry is a value and its level; the pending ones are kept here instead of on the call stack.
  std::vector<std::pair<const json*, size_t>> pending{{&args, 1}};
  while (!pending.empty()) {
    auto [v, level] = pending.back();
    pending.pop_back();
    // Scalars never count toward the depth, so a string at level 200 of a shallow record is fine.
    if (!v->is_array() && !v->is_object()) continue;
    // With the limit 128, the record is level 1 and 127 nested levels are accepted; an array or
    // object at level 128 is refused.
    if (level >= kArgumentNestingLimit)
      return "invalid args for command `" + cmd + "`: arrays and objects nested " +
             std::to_string(kArgumentNestingLimit) + " levels deep (at most " +
             std::to_string(kArgumentNestingLimit - 1) + " are read)";
    for (const auto& child : *v) pending.emplace_back(&child, level + 1);
  }
  return std::nullopt;
}

}  // namespace pelmora
