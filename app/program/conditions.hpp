#pragma once
// The conditions a block program asks about its motors, as plain owning values, and their reader.
// Reading checks forms and JSON types only: motor names and value ranges are the run's business,
// and nothing here talks to a motor.
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "app/core/json.hpp"

namespace pelmora {

// One owned value on the heap, copied deeply: the operand of a condition lives in a node of its own
// while the condition stays a value that can be copied and compared. A moved-from box is empty and
// may only be assigned or destroyed.
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

// Which value of a motor's latest sample a comparison reads.
enum class Quantity { Pos, Vel, Trq };
// The only two comparisons there are: no equality, no greater-or-equal.
enum class CompareOp { Greater, Less };

// The kinds hold no default member values: a nested type with them is not default-constructible
// until its enclosing type is complete, which the variant needs; a default Cond or Stmt is the first
// kind with its fields zeroed.
struct Cond {
  struct Compare {
    std::string motor;
    Quantity quantity;
    CompareOp op;
    float value;
    bool operator==(const Compare&) const = default;
  };
  struct And {
    Box<Cond> a, b;
    bool operator==(const And&) const = default;
  };
  struct Or {
    Box<Cond> a, b;
    bool operator==(const Or&) const = default;
  };
  struct Not {
    Box<Cond> a;
    bool operator==(const Not&) const = default;
  };
  struct Bool {
    bool value;
    bool operator==(const Bool&) const = default;
  };
  // In declaration order: the index of a kind is its integer tag.
  std::variant<Compare, And, Or, Not, Bool> kind;
  bool operator==(const Cond&) const = default;
};

// Reads one condition in object or array form; a reading error is an ArgError whose text names the
// key, value or expectation at fault. Recurses once per level of and, or and not with no bound of its
// own: the front door's nesting limit bounds it.
Cond deserialize_cond(const json& v);

}  // namespace pelmora
