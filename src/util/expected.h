#pragma once

// A value or an error. With the standard library's std::expected where the
// compiler can build it (GCC); the clang of the fuzzing build cannot compile
// that header, so it gets this small stand-in with the same members.

#include <version>

#if defined(__cpp_lib_expected)

#include <expected>

namespace quorvel::util {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace quorvel::util

#else

#include <stdexcept>
#include <utility>
#include <variant>

namespace quorvel::util {

template <class E>
class Unexpected {
 public:
  template <class Err>
  explicit Unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class T, class E>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class Err>
  Expected(Unexpected<Err> e) : v_(std::in_place_index<1>, std::move(e).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return Checked(); }
  const T& value() const& { return const_cast<Expected*>(this)->Checked(); }
  T&& value() && { return std::move(Checked()); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
  }

 private:
  T& Checked() {
    if (!has_value()) throw std::logic_error("Expected holds an error");
    return std::get<0>(v_);
  }
  std::variant<T, E> v_;
};

}  // namespace quorvel::util

#endif
