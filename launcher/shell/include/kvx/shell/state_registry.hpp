// StateRegistry: the application's shared state, one object per type.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace kvx::shell {

class StateRegistry {
 public:
  // Registers `state` under T. The first registration of a type is kept: a later one is dropped
  // and false returned.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // The state registered under T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kvx::shell
