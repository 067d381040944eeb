// The single-operation flag: at most one of the state-changing commands runs at a time.
#pragma once

#include <atomic>
#include <optional>

namespace kvx::service {

inline constexpr const char* kBusyText = "Another operation is already running.";

// Holds the flag for its lifetime, so every way out of a command releases it (returns, errors,
// exceptions unwinding the command's task).
class BusyGuard {
 public:
  // Takes the flag by one atomic exchange; empty when another operation holds it.
  static std::optional<BusyGuard> take(std::atomic<bool>& flag) {
    if (flag.exchange(true)) return std::nullopt;
    return BusyGuard(flag);
  }

  BusyGuard(BusyGuard&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  BusyGuard& operator=(BusyGuard&&) = delete;
  ~BusyGuard() {
    if (flag_) flag_->store(false);
  }

 private:
  explicit BusyGuard(std::atomic<bool>& flag) : flag_(&flag) {}

  std::atomic<bool>* flag_;
};

}  // namespace kvx::service
