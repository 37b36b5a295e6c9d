/*
 * Holds either a value or an error, so motor code reports failures as values. Success converts
 * implicitly from T, and failure from an Unexpected built by unexpected(). Callers check has_value
 * or the bool conversion first, since value() and error() only assert which side is held. The void
 * form keeps a flag beside an error.
 */
#pragma once
// A small value-or-error type: the motor link reports every failure as a value, never by throwing.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnel {

template <class E>
struct Unexpected {
  E error;
};
// Decays the argument's type, so references and arrays become plain values in the Unexpected.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class U>
  Expected(Unexpected<U> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class Expected<void, E> {
 public:
  // A default-built result is a success.
  Expected() = default;
  template <class U>
  Expected(Unexpected<U> e) : err_(std::move(e.error)), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  E& error() & { assert(!ok_); return err_; }
  const E& error() const& { assert(!ok_); return err_; }
  E&& error() && { assert(!ok_); return std::move(err_); }

 private:
  // Default-built while the result succeeds, so E must be default-constructible.
  E err_{};
  bool ok_ = true;
};

}  // namespace varnel
