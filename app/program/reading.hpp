#pragma once
// The one rule set by which statements, branches and conditions of a block program are read from
// JSON: the tag, the object form and the array form, and the field readers that only programs use.
// Errors are ArgErrors in the wording the other argument readers use; nothing here recurses.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/core/json.hpp"
#include "app/core/variants.hpp"

namespace pelmora::program_reading {

// The tag of a tagged record: the value of "type" in the object form (wherever the key stands), or
// the first element of the array form. Missing field `type` when there is none; a value that is
// neither object nor array is refused as an invalid type, expected `what` ("internally tagged enum
// Stmt").
const json& find_type_tag(const json& record, const char* what);

// The index of the kind a tag selects: a name of `names` (exact bytes), or, with `integer_tags`, a
// non-negative integer written without fraction or exponent below names.size(). Anything else is
// refused naming what was given.
size_t kind_of(const json& tag, std::span<const char* const> names, bool integer_tags);

// Reads the fields of one record, `read_field(i, value)` reading field i of `fields` (declaration
// order). Object form: each key that names a field is read at once, in key order; other keys are
// skipped whatever their value; then the first required field not seen, in declaration order, is
// missing. Array form: the elements from `first` on are the fields in order; the present ones are
// read, then too few or too many is an invalid length giving the count from `first` on. Any other
// value is refused as an invalid type. `what` is the record's name in those texts ("struct variant
// Stmt::Repeat", "struct Branch").
void read_fields(const json& record, size_t first, const char* what, const std::vector<Field>& fields,
                 const std::function<void(size_t, const json&)>& read_field);

// A 32-bit float from any JSON number: integers to the nearest single-precision value, other numbers
// rounded to single precision, beyond the range an infinity of the same sign (never an undefined
// narrowing cast). Anything else is refused, expected "f32".
float f32(const json& v);

}  // namespace pelmora::program_reading
