#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::util {

// Why an operation failed: the text the caller shows.
struct Error {
  std::string message;
};

// The value of an operation that can fail, or the reason it failed, for the
// steps a caller must not skip checking (start-up, reading files). Test it
// with ok(): there is deliberately no conversion to bool, so `if (result)`
// cannot be read either way round.
//
// (std::expected has this shape, but clang 14 cannot compile libstdc++ 12's
// <expected>, and the clang builds compile these functions too.)
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }

  // REQUIRES: ok().
  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).message;
  }

 private:
  std::variant<T, Error> state_;
};

// Success with nothing to return, or the reason for failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }

  // REQUIRES: !ok().
  const std::string& error() const {
    assert(!ok());
    return error_;
  }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace quorvel::util
