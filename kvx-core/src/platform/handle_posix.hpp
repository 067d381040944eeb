// The POSIX platform files' view of an `OsHandle`: a file descriptor.
#pragma once

#include <utility>

#include "kvx/platform.hpp"

namespace kvx {

struct OsHandleAccess {
  static OsHandle adopt(int fd) {
    OsHandle handle;
    handle.value_ = fd;
    return handle;
  }
  static int fd(const OsHandle& handle) { return static_cast<int>(handle.value_); }
  // Leaves `handle` empty and hands its descriptor to the caller, who closes it.
  static int release(OsHandle& handle) {
    return static_cast<int>(std::exchange(handle.value_, OsHandle::kNone));
  }
};

inline int fd_of(const OsHandle& handle) {
  return OsHandleAccess::fd(handle);
}

}  // namespace kvx
