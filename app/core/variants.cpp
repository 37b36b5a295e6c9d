/*
 * Turns a JSON value into the position of a variant name in a table, throwing ArgError otherwise:
 * find_name matches plain strings, unit_enum also takes a one-key object with a null value, and
 * read_variant_tag matches an object's "type".
 */
#include "app/core/variants.hpp"

namespace pelmora {

namespace {

size_t find_name(const json& v, std::span<const char* const> names) {
  if (!v.is_string()) invalid_type(v, "variant identifier");
  const std::string& name = v.get_ref<const std::string&>();
  for (size_t i = 0; i < names.size(); ++i)
    if (name == names[i]) return i;
  // unknown_variant is declared noreturn, so a name not in the list never returns.
  unknown_variant(name, names);
}

}  // namespace

void unknown_variant(const std::string& given, std::span<const char* const> names) {
  std::string list;
  for (const char* n : names) list += (list.empty() ? "`" : ", `") + std::string(n) + "`";
  throw ArgError("unknown variant `" + given + "`, expected one of " + list);
}

size_t read::unit_variant(const json& v, std::span<const char* const> names) { return find_name(v, names); }

size_t read::unit_enum(const json& v, std::span<const char* const> names) {
  if (v.is_string()) return find_name(v, names);
  if (!v.is_object()) invalid_type(v, "string or map");
  if (v.size() != 1) throw ArgError("invalid value: map, expected map with a single key");
  // The key becomes a json string so find_name reads it like a plain name: {"off": null} with
  // names {"on", "off"} gives 1.
  const size_t index = find_name(json(v.begin().key()), names);
  if (!v.begin().value().is_null()) invalid_type(v.begin().value(), "unit");
  return index;
}

size_t read_variant_tag(const json& v, const std::string& enum_name, std::span<const char* const> tags) {
  if (!v.is_object()) invalid_type(v, "internally tagged enum " + enum_name);
  auto t = v.find("type");
  if (t == v.end()) throw ArgError("missing field `type`");
  return find_name(*t, tags);
}

}  // namespace pelmora
