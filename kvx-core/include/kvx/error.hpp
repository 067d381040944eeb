// CoreError: the one error type of the release and install core, the default error of Result.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kvx/result.hpp"

namespace kvx {

class CoreError {
 public:
  // In display order; the numbering is part of the interface.
  enum class Kind { Fetch = 0, NotFound = 1, NoRelease = 2, Integrity = 3, BadData = 4, File = 5 };

  static CoreError fetch(std::string text) { return {Kind::Fetch, std::move(text), {}}; }
  static CoreError not_found(std::string path) { return {Kind::NotFound, std::move(path), {}}; }
  static CoreError no_release(std::string channel) {
    return {Kind::NoRelease, std::move(channel), {}};
  }
  static CoreError integrity(std::string text) { return {Kind::Integrity, std::move(text), {}}; }
  static CoreError bad_data(std::string text) { return {Kind::BadData, std::move(text), {}}; }
  // `path` is the display form of the path, `os_error` the error's own text.
  static CoreError file(std::string path, std::string os_error) {
    return {Kind::File, std::move(path), std::move(os_error)};
  }

  Kind kind() const { return kind_; }
  // The payload: the text, the server path, the channel name or (File) the path.
  const std::string& text() const { return text_; }
  // File only: the operating-system error text.
  const std::string& os_error() const { return os_error_; }

  // The display text shown to the user.
  std::string message() const;

 private:
  CoreError(Kind kind, std::string text, std::string os_error)
      : kind_(kind), text_(std::move(text)), os_error_(std::move(os_error)) {}

  Kind kind_;
  std::string text_;
  std::string os_error_;
};

// Whether `bytes` are well-formed UTF-8 (no overlong form, surrogate or stray byte).
bool is_utf8(std::string_view bytes);

// A path's display form: its bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

using Status = Result<void>;

}  // namespace kvx
