#pragma once
// Readers for enumerations in the argument records: plain names ("solid") and internally tagged
// variants ({"type": "moveTo", "deg": 90}). Each list of variants is written once, as a table beside
// the record it builds; the readers give the command layer's messages for every way a value can be
// wrong. They only read: they never act on what they read.
//
// A tagged reader for a record `Shape`:
//
//   const TaggedReader<Shape> read_shape("Shape", {
//       {"dot", Shape{Shape::Dot}},                                      // no fields: other keys ignored
//       {"circle", Shape{Shape::Circle}, {{"r"}, {"label", true}},      // "label" is optional
//        [](Shape& s, size_t field, const json& v) { ... field 0 is "r", 1 is "label" ... }},
//   });
//   Shape s = read_shape(value);   // throws ArgError with the message
#include <cctype>
#include <span>
#include <string>
#include <vector>

#include "app/core/json.hpp"

namespace pelmora {

// Refuses a variant name that is none of `names`: "unknown variant `x`, expected one of `a`, `b`".
[[noreturn]] void unknown_variant(const std::string& given, std::span<const char* const> names);

namespace read {
// The position of the name `v` holds among `names` (an enumeration of unit variants).
size_t unit_variant(const json& v, std::span<const char* const> names);
// The same for an enumeration that a record carries as a field: the name as a string, or an object
// whose one key is the name and whose value is null ({"off": null}).
size_t unit_enum(const json& v, std::span<const char* const> names);
}  // namespace read

// The position of the "type" of `v` among `tags`; `enum_name` names the enumeration in messages.
size_t read_variant_tag(const json& v, const std::string& enum_name, std::span<const char* const> tags);

template <class T>
struct TaggedVariant {
  using FieldReader = void (*)(T& out, size_t field, const json& value);
  // A variant that carries no fields.
  TaggedVariant(const char* tag, T prototype) : tag(tag), prototype(std::move(prototype)) {}
  // A variant whose fields `read_field` reads, by their position in `fields`.
  TaggedVariant(const char* tag, T prototype, std::vector<Field> fields, FieldReader read_field)
      : tag(tag), prototype(std::move(prototype)), fields(std::move(fields)), read_field(read_field) {}

  const char* tag;           // the value of "type": the variant's name in lowerCamelCase
  T prototype;               // the value before any field is read
  std::vector<Field> fields;  // none: other keys of the object are ignored
  FieldReader read_field = nullptr;
};

template <class T>
class TaggedReader {
 public:
  TaggedReader(std::string enum_name, std::vector<TaggedVariant<T>> variants)
      : enum_name_(std::move(enum_name)), variants_(std::move(variants)) {
    for (const auto& v : variants_) tags_.push_back(v.tag);
  }

  T operator()(const json& v) const {
    const TaggedVariant<T>& variant = variants_[read_variant_tag(v, enum_name_, tags_)];
    T out = variant.prototype;
    if (!variant.fields.empty()) {
      std::string tag = variant.tag;
      tag[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag[0])));
      read_record(v, "struct variant " + enum_name_ + "::" + tag, variant.fields,
                  [&](size_t i, const json& x) { variant.read_field(out, i, x); });
    }
    return out;
  }

 private:
  std::string enum_name_;
  std::vector<TaggedVariant<T>> variants_;
  std::vector<const char*> tags_;
};

}  // namespace pelmora
