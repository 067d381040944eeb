/*
 * Creates a private folder with mkdtemp, deletes it recursively in the destructor, and reads and
 * writes whole files in binary mode, relative to it or at any path.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kvx::test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the XXXXXX in place, so pattern
  // becomes the folder's path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kvx-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing. Anything left behind is ignored.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  std::filesystem::path target = path_ / relative;
  write_file(target, content);
  return target;
}

std::string TempDir::read(std::string_view relative) const {
  return read_file(path_ / relative);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A file that could not be opened also fails this check, so the error is thrown here.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A missing or unreadable file gives an empty string rather than an error.
  out << in.rdbuf();
  return out.str();
}

}  // namespace kvx::test
