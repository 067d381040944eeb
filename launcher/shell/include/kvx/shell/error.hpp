// ShellError and Expected<T>: how the shell and its hooks report failure.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace kvx::shell {

// A failure of the shell or of a hook, with the text shown to the user.
struct ShellError {
  std::string message;
};

// A value or a ShellError (C++20 has no std::expected).
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(ShellError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const ShellError& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, ShellError> v_;
};

}  // namespace kvx::shell
