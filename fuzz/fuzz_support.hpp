// Helpers shared by the fuzz targets: a scratch folder for readers that take a file, the lowest
// free descriptor (to see a descriptor leak) and a check that aborts with a message.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kvx::fuzz {

// base64 of a minisign public-key file made for the fuzz seeds (key id 3355D4E09A4D5A26), as
// the updater's settings hold one.
inline constexpr const char* kMinisignKeySetting =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzM1NUQ0RTA5QTRENUEyNgpSV1FtV2syYTROUl"
    "ZNeHc0WWZCU3V0SGVwM0pxeDJpeFFXWHBNOHI0eG13WnZjS3hTUitkMzBrUAo=";

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// A folder of this process, removed when it exits; in memory where the system offers it.
inline const std::filesystem::path& scratch_dir() {
  // Never destroyed, so that the exit handler can still use it.
  static const std::filesystem::path* dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string name = base + "/kvx-fuzz-XXXXXX";
    require(::mkdtemp(name.data()) != nullptr, "mkdtemp");
    return new std::filesystem::path(name);
  }();
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ec;
                                        std::filesystem::remove_all(*dir, ec);
                                      }) == 0;
  (void)removed_at_exit;
  return *dir;
}

inline void write_input(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(static_cast<bool>(out.flush()), "writing the input file");
}

inline std::string read_back(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A descriptor that a reader leaks takes this number, so the next call sees a higher one.
inline int lowest_free_fd() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  require(fd >= 0, "open /dev/null");
  ::close(fd);
  return fd;
}

}  // namespace kvx::fuzz
