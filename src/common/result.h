// Expected failures are values: a Result holds either a value or an error (by default a text).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

template <class E = std::string>
struct Failure {
  E error;
};

// fail("text") builds the failing side of any Result<T, std::string>.
inline Failure<std::string> fail(std::string text) { return {std::move(text)}; }
template <class E>
Failure<E> fail_with(E error) { return {std::move(error)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, E> state_;
};

// Success without a value, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> failure) : error_(std::move(failure.error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

  bool operator==(const Result&) const = default;

 private:
  E error_{};
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace common
