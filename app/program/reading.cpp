#include "app/program/reading.hpp"

#include "varnel-motor/f32.hpp"

#include <cmath>
#include <limits>

namespace pelmora::program_reading {

const json& find_type_tag(const json& record, const char* what) {
  if (record.is_object()) {
    // The parsed object already holds each key once, with its last value, so wherever "type" stands
    // among the fields it is found here.
    auto tag = record.find("type");
    if (tag == record.end()) throw ArgError("missing field `type`");
    return *tag;
  }
  if (record.is_array()) {
    if (record.empty()) throw ArgError("missing field `type`");
    return record.front();
  }
  invalid_type(record, what);
}

size_t kind_of(const json& tag, std::span<const char* const> names, bool integer_tags) {
  if (tag.is_string()) {
    const auto& name = tag.get_ref<const std::string&>();
    for (size_t i = 0; i < names.size(); ++i)
      if (name == names[i]) return i;
    unknown_variant(name, names);
  }
  // A JSON integer that is not negative is held as unsigned; a negative one, a fraction or an
  // exponent is no index.
  if (integer_tags && tag.is_number_unsigned()) {
    auto index = tag.get<uint64_t>();
    if (index < names.size()) return static_cast<size_t>(index);
    throw ArgError("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
                   std::to_string(names.size()));
  }
  invalid_type(tag, "variant identifier");
}

void read_fields(const json& record, size_t first, const char* what, const std::vector<Field>& fields,
                 const std::function<void(size_t, const json&)>& read_field) {
  if (record.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = record.begin(); it != record.end(); ++it)
      for (size_t i = 0; i < fields.size(); ++i)
        if (it.key() == fields[i].name) {
          read_field(i, it.value());
          seen[i] = true;
        }
    for (size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && !fields[i].optional) throw ArgError(std::string("missing field `") + fields[i].name + "`");
    return;
  }
  // The array form: the caller has taken the tag from an array, or hands a branch's array whole.
  if (!record.is_array()) invalid_type(record, what);
  size_t count = record.size() - first;
  for (size_t i = 0; i < fields.size() && i < count; ++i) read_field(i, record[first + i]);
  if (count < fields.size())
    throw ArgError("invalid length " + std::to_string(count) + ", expected " + what + " with " +
                   std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
  if (count > fields.size())
    throw ArgError("invalid length " + std::to_string(count) + ", expected " + std::to_string(fields.size()) +
                   (fields.size() == 1 ? " element" : " elements") + " in sequence");
}

float f32(const json& v) {
  if (v.is_number_unsigned()) return static_cast<float>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<int64_t>());
  if (!v.is_number_float()) invalid_type(v, "f32");
  return varnel::f32_nearest(v.get<double>());
}

}  // namespace pelmora::program_reading
