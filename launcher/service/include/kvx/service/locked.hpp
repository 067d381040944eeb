// A value that is reached only under its own mutual-exclusion lock.
#pragma once

#include <mutex>
#include <utility>

namespace kvx::service {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  // Calls `f` with the value while holding the lock; keep `f` short and free of waits.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

  T copy() {
    std::lock_guard lock(mu_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  std::mutex mu_;
  T value_{};
};

}  // namespace kvx::service
