// Mounts for one test: a small tmpfs (a disk of a known size that fills) and a read-only bind.
// Mounting needs root (or the mount capability); where it is refused, `mounted()` is false and
// the test skips.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace kvx::test {

class TmpfsMount {
 public:
  explicit TmpfsMount(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount was refused.
  std::string skip_reason() const {
    return "cannot mount a tmpfs for this test (needs root or CAP_SYS_ADMIN): " + why_;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Gives the mounted disk a new size; false when the system refuses.
  bool resize(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }
  // Bytes in use on the mounted disk.
  std::uint64_t used() const {
    struct statvfs st {};
    if (::statvfs(dir_.path().c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

// `source` bound read-only at a folder of its own: the same files, which nothing can change
// through this path. Where the system refuses, `mounted()` is false and the test skips.
class ReadOnlyBindMount {
 public:
  explicit ReadOnlyBindMount(const std::filesystem::path& source) {
    if (::mount(source.c_str(), dir_.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    if (::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
        0) {
      why_ = std::strerror(errno);
      ::umount2(dir_.path().c_str(), MNT_DETACH);
      return;
    }
    mounted_ = true;
  }
  ~ReadOnlyBindMount() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  ReadOnlyBindMount(const ReadOnlyBindMount&) = delete;
  ReadOnlyBindMount& operator=(const ReadOnlyBindMount&) = delete;

  bool mounted() const { return mounted_; }
  std::string skip_reason() const {
    return "cannot bind-mount a folder read-only for this test (needs root or CAP_SYS_ADMIN): " +
           why_;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace kvx::test
