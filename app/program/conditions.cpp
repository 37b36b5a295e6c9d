#include "app/program/conditions.hpp"

#include <optional>

#include "app/program/reading.hpp"

namespace pelmora {

using namespace program_reading;

namespace {

constexpr const char* kCondTags[] = {"compare", "and", "or", "not", "bool"};
constexpr const char* kQuantityNames[] = {"pos", "vel", "trq"};
constexpr const char* kCompareOpNames[] = {">", "<"};

// A unit enumeration inside a program: its name as a string, or an object whose one key is the name
// and whose value is null or an empty object.
size_t read_unit_enum(const json& v, std::span<const char* const> names) {
  if (v.is_object()) {
    if (v.size() != 1) throw ArgError("invalid value: map, expected map with a single key");
    auto only = v.begin();
    // The name is looked at before its value, as in the string form.
    size_t index = kind_of(json(only.key()), names, false);
    const json& unit = only.value();
    if (!unit.is_null() && !(unit.is_object() && unit.empty())) invalid_type(unit, "unit");
    return index;
  }
  if (!v.is_string()) invalid_type(v, "string or map");
  return kind_of(v, names, false);
}

}  // namespace

Cond deserialize_cond(const json& v) {
  const json& tag = find_type_tag(v, "internally tagged enum Cond");
  size_t kind = kind_of(tag, kCondTags, true);
  const size_t first = v.is_array() ? 1 : 0;
  switch (kind) {
    case 0: {
      Cond::Compare c{};
      read_fields(v, first, "struct variant Cond::Compare", {{"motor"}, {"quantity"}, {"op"}, {"value"}},
                  [&](size_t i, const json& x) {
                    if (i == 0) c.motor = read::string(x);
                    if (i == 1) c.quantity = static_cast<Quantity>(read_unit_enum(x, kQuantityNames));
                    if (i == 2) c.op = static_cast<CompareOp>(read_unit_enum(x, kCompareOpNames));
                    if (i == 3) c.value = f32(x);
                  });
      return Cond{c};
    }
    case 1:
    case 2: {
      // The operands are read into optionals first: a box always holds a condition.
      std::optional<Cond> a, b;
      read_fields(v, first, kind == 1 ? "struct variant Cond::And" : "struct variant Cond::Or", {{"a"}, {"b"}},
                  [&](size_t i, const json& x) { (i == 0 ? a : b) = deserialize_cond(x); });
      if (kind == 1) return Cond{Cond::And{std::move(*a), std::move(*b)}};
      return Cond{Cond::Or{std::move(*a), std::move(*b)}};
    }
    case 3: {
      std::optional<Cond> a;
      read_fields(v, first, "struct variant Cond::Not", {{"a"}},
                  [&](size_t, const json& x) { a = deserialize_cond(x); });
      return Cond{Cond::Not{std::move(*a)}};
    }
    default: {
      Cond::Bool c{};
      read_fields(v, first, "struct variant Cond::Bool", {{"value"}},
                  [&](size_t, const json& x) { c.value = read::boolean(x); });
      return Cond{c};
    }
  }
}

}  // namespace pelmora
