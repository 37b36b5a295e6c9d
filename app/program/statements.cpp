/*
 * Turns the JSON argument "program" into a tree of Stmt values. read_program enters read_list with
 * integer tags refused. read_list hands each element to deserialize_stmt, which takes the tag with
 * find_type_tag, picks the kind with kind_of, and reads that kind's fields through read_fields,
 * where field 0 is always the block id. Bodies of repeat, forever, repeatUntil, if branches and
 * together call back into read_list with `nested` set, and the same F32Rule travels down to every
 * level. The first error thrown anywhere leaves the whole read, so nothing partial comes back.
 */
#include "app/program/statements.hpp"

#include "app/program/reading.hpp"

namespace pelmora {

using namespace program_reading;

// Out of line: the lists of statements inside are only comparable once Stmt is complete.
bool Branch::operator==(const Branch&) const = default;
bool Stmt::Repeat::operator==(const Repeat&) const = default;
bool Stmt::Forever::operator==(const Forever&) const = default;
bool Stmt::RepeatUntil::operator==(const RepeatUntil&) const = default;
bool Stmt::If::operator==(const If&) const = default;
bool Stmt::Together::operator==(const Together&) const = default;
bool Stmt::operator==(const Stmt&) const = default;

namespace {

// In declaration order, the order the unknown-kind error lists them in.
constexpr const char* kStmtTags[] = {"move",      "run",         "stop",        "free",      "led",
                                     "setOrigin", "wait",        "waitArrival", "waitUntil", "repeat",
                                     "forever",   "repeatUntil", "if",          "together"};

// Declared ahead because deserialize_branch_list and deserialize_stmt call it before its
// definition, and it calls deserialize_stmt back: the recursion through the tree runs through this
// pair.
std::vector<Stmt> read_list(const json& v, bool nested, F32Rule numbers);

// Null gives no colour; otherwise exactly three elements, each read as u8. For example, [255, 0,
// 0] gives {255, 0, 0}, while [1, 2] is refused as invalid length 2.
std::optional<std::array<uint8_t, 3>> read_color(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) invalid_type(v, "an array of length 3");
  if (v.size() != 3) throw ArgError("invalid length " + std::to_string(v.size()) + ", expected an array of length 3");
  return std::array<uint8_t, 3>{read::u8(v[0]), read::u8(v[1]), read::u8(v[2])};
}

// A branch has no tag, so its array form starts at element 0 ([cond, body]). Both fields are
// required, and the body is a nested list that accepts integer tags.
std::vector<Branch> deserialize_branch_list(const json& v, F32Rule numbers) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<Branch> out;
  for (const json& element : v) {
    Branch b;
    read_fields(element, 0, "struct Branch", {{"cond"}, {"body"}}, [&](size_t i, const json& x) {
      if (i == 0) b.cond = deserialize_cond(x);
      if (i == 1) b.body = read_list(x, true, numbers);
    });
    out.push_back(std::move(b));
  }
  return out;
}

// One statement. `nested` admits the integer form of the tag, which only lists inside statements
// accept.
Stmt deserialize_stmt(const json& v, bool nested, F32Rule numbers) {
  const json& tag = find_type_tag(v, "internally tagged enum Stmt");
  const size_t kind = kind_of(tag, kStmtTags, nested);
  // In the array form element 0 is the tag, so the fields start at 1; for example, ["wait", "b1",
  // 2] gives id "b1" and secs 2. The object form matches keys by name and does not use `first`.
  const size_t first = v.is_array() ? 1 : 0;
  Stmt s;
  // A number that goes into a motor frame (the angle and speed of a move, the speed of a run).
  auto motor_number = [numbers](const json& x, const char* field) {
    // Under Finite the field name goes into read::f32_field's error text; under any other rule
    // plain f32 takes any number.
    return numbers == F32Rule::Finite ? read::f32_field(x, numbers, field) : f32(x);
  };
  // Field 0 of every kind is the block id; the kind's own fields follow it.
  auto read = [&](const char* what, const std::vector<Field>& fields, auto&& read_own) {
    // Indexes run over the whole field list, id included, so each kind's own reader sees the same
    // index as its list; for example, Move's "rpm" is 4.
    read_fields(v, first, what, fields, [&](size_t i, const json& x) {
      if (i == 0)
        s.id = read::string(x);
      else
        read_own(i, x);
    });
  };
  // kind_of returns only indexes below the 14 tags, so the default case is always "together"
  // (index 13).
  switch (kind) {
    case 0: {
      Stmt::Move m{};
      read("struct variant Stmt::Move", {{"id"}, {"motor"}, {"deg"}, {"relative"}, {"rpm"}, {"wait"}},
           [&](size_t i, const json& x) {
             if (i == 1) m.motor = read::string(x);
             if (i == 2) m.deg = motor_number(x, "deg");
             if (i == 3) m.relative = read::boolean(x);
             if (i == 4) m.rpm = motor_number(x, "rpm");
             if (i == 5) m.wait = read::boolean(x);
           });
      s.kind = std::move(m);
      break;
    }
    case 1: {
      Stmt::Run r{};
      read("struct variant Stmt::Run", {{"id"}, {"motor"}, {"rpm"}}, [&](size_t i, const json& x) {
        if (i == 1) r.motor = read::string(x);
        if (i == 2) r.rpm = motor_number(x, "rpm");
      });
      s.kind = std::move(r);
      break;
    }
    case 2: {
      Stmt::Stop m{};
      // The only own field is index 1, so the reader needs no index test.
      read("struct variant Stmt::Stop", {{"id"}, {"motor"}}, [&](size_t, const json& x) { m.motor = read::string(x); });
      s.kind = std::move(m);
      break;
    }
    case 3: {
      Stmt::Free m{};
      read("struct variant Stmt::Free", {{"id"}, {"motor"}}, [&](size_t, const json& x) { m.motor = read::string(x); });
      s.kind = std::move(m);
      break;
    }
    case 4: {
      Stmt::Led l{};
      // The true marks color as optional: a missing key in the object form leaves the nullopt of
      // l{}. The array form still needs the element, and null there also gives nullopt.
      read("struct variant Stmt::Led", {{"id"}, {"motor"}, {"color", true}}, [&](size_t i, const json& x) {
        if (i == 1) l.motor = read::string(x);
        if (i == 2) l.color = read_color(x);
      });
      s.kind = std::move(l);
      break;
    }
    case 5: {
      Stmt::SetOrigin m{};
      read("struct variant Stmt::SetOrigin", {{"id"}, {"motor"}},
           [&](size_t, const json& x) { m.motor = read::string(x); });
      s.kind = std::move(m);
      break;
    }
    case 6: {
      Stmt::Wait w{};
      // Seconds are read with plain f32 whatever `numbers` says; only the numbers that go to a
      // motor follow the rule.
      read("struct variant Stmt::Wait", {{"id"}, {"secs"}}, [&](size_t, const json& x) { w.secs = f32(x); });
      s.kind = w;
      break;
    }
    case 7: {
      Stmt::WaitArrival m{};
      read("struct variant Stmt::WaitArrival", {{"id"}, {"motor"}},
           [&](size_t, const json& x) { m.motor = read::string(x); });
      s.kind = std::move(m);
      break;
    }
    case 8: {
      Stmt::WaitUntil w{};
      read("struct variant Stmt::WaitUntil", {{"id"}, {"cond"}},
           [&](size_t, const json& x) { w.cond = deserialize_cond(x); });
      s.kind = std::move(w);
      break;
    }
    case 9: {
      Stmt::Repeat r{};
      read("struct variant Stmt::Repeat", {{"id"}, {"times"}, {"body"}}, [&](size_t i, const json& x) {
        if (i == 1) r.times = read::integer<uint32_t>(x, "u32");
        if (i == 2) r.body = read_list(x, true, numbers);
      });
      s.kind = std::move(r);
      break;
    }
    case 10: {
      Stmt::Forever f{};
      read("struct variant Stmt::Forever", {{"id"}, {"body"}},
           [&](size_t, const json& x) { f.body = read_list(x, true, numbers); });
      s.kind = std::move(f);
      break;
    }
    case 11: {
      Stmt::RepeatUntil r{};
      read("struct variant Stmt::RepeatUntil", {{"id"}, {"cond"}, {"body"}}, [&](size_t i, const json& x) {
        if (i == 1) r.cond = deserialize_cond(x);
        if (i == 2) r.body = read_list(x, true, numbers);
      });
      s.kind = std::move(r);
      break;
    }
    case 12: {
      Stmt::If f{};
      read("struct variant Stmt::If", {{"id"}, {"branches"}, {"otherwise"}}, [&](size_t i, const json& x) {
        if (i == 1) f.branches = deserialize_branch_list(x, numbers);
        // "otherwise" is required in both forms; an empty list stands for no else part.
        if (i == 2) f.otherwise = read_list(x, true, numbers);
      });
      s.kind = std::move(f);
      break;
    }
    default: {
      Stmt::Together t{};
      read("struct variant Stmt::Together", {{"id"}, {"body"}},
           [&](size_t, const json& x) { t.body = read_list(x, true, numbers); });
      s.kind = std::move(t);
      break;
    }
  }
  return s;
}

std::vector<Stmt> read_list(const json& v, bool nested, F32Rule numbers) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<Stmt> out;
  // The first bad element throws out of the loop, and `out` is dropped with it.
  for (const json& element : v) out.push_back(deserialize_stmt(element, nested, numbers));
  return out;
}

}  // namespace

// With nested false, a top-level statement must name its kind as a string; integer tags are
// accepted only inside bodies.
std::vector<Stmt> read_program(const json& v, F32Rule numbers) { return read_list(v, false, numbers); }

}  // namespace pelmora
