// A fresh temporary folder, removed with everything in it when the helper goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kvx::test {

class TempDir {
 public:
  TempDir();  // under $TMPDIR or /tmp
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative ('/'-separated).
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  // Writes `content` to path() / relative, creating missing parent folders; returns the path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;
  // The whole file path() / relative ("" when it cannot be read).
  std::string read(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// Helpers on any path.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

}  // namespace kvx::test
