#include "kvx/source.hpp"

#include <cerrno>
#include <future>
#include <system_error>

#include "kvx/fileio.hpp"
#include "kvx/http_client.hpp"
#include "kvx/http_status.hpp"
#include "kvx/platform.hpp"
#include "kvx/transfer_limits.hpp"

namespace kvx {
namespace {

Result<std::string> get_http(const ContentSource::Http& http, std::string_view path,
                             std::uint64_t max_bytes) {
  std::string body;
  bool announced_too_large = false;
  HttpClient::Request request;
  request.url = http.base + "/" + std::string(path);
  request.max_body_bytes = max_bytes;
  // One allocation, so the body is never copied as it grows and a refused body holds at most its
  // bound: the announced length, else the bound itself, whose pages cost nothing until written.
  request.on_length = [&](std::optional<std::uint64_t> length) {
    announced_too_large = length && *length > max_bytes;
    if (!announced_too_large) body.reserve(length.value_or(max_bytes));
  };
  request.on_body = [&](std::string_view piece) {
    if (announced_too_large) return false;  // refused before any of it is kept
    body.append(piece);
    return true;
  };
  const HttpClient::Outcome outcome = http.client->get(request);
  if (!outcome.error.empty()) return CoreError::fetch(std::string(path) + ": " + outcome.error);
  if (outcome.too_large || announced_too_large)
    return CoreError::fetch(std::string(path) + ": " + too_large_text(max_bytes));
  if (outcome.status == 404) return CoreError::not_found(std::string(path));
  if (!outcome.completed()) {
    return CoreError::fetch(std::string(path) + ": " + http_status_text(outcome.status));
  }
  return body;
}

Result<std::string> read_local(const std::filesystem::path& full, std::string_view path,
                               std::uint64_t max_bytes) {
  Result<std::string> bytes = read_whole(full, max_bytes);
  if (bytes.ok()) return bytes;
  // The error carries only text; whether the file or a folder on the way is missing is asked
  // again here, so that a missing file is NotFound and every other failure keeps its OS text.
  std::error_code ec;
  const auto status = std::filesystem::status(full, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return CoreError::not_found(std::string(path));
  }
  // read_whole fails with File errors only.
  return CoreError::fetch(display_path(full) + ": " + bytes.error().os_error());
}

Result<std::string> get_local(const ContentSource::Local& local, std::string_view path,
                              std::uint64_t max_bytes) {
  const std::filesystem::path full = join_manifest_path(local.root, path);
  try {
    // The read blocks on the disk: it runs on a thread of its own while the caller waits.
    return std::async(std::launch::async, read_local, full, path, max_bytes).get();
  } catch (...) {
    return CoreError::fetch(display_path(full) + ": background task failed");
  }
}

}  // namespace

ContentSource ContentSource::from_base(std::string_view base) {
  if (base.starts_with("https://") || base.starts_with("http://")) {
    while (base.ends_with('/')) base.remove_suffix(1);
    HttpClient::Settings settings;
    settings.user_agent = kContentUserAgent;
    settings.http1_only = true;
    settings.connect_limit = kReleaseConnectLimit;
    return ContentSource(Http{HttpClient::create(std::move(settings)), std::string(base)});
  }
  constexpr std::string_view kFileScheme = "file://";
  while (base.starts_with(kFileScheme)) base.remove_prefix(kFileScheme.size());
  return ContentSource(Local{std::filesystem::path(base)});
}

Result<std::string> ContentSource::get(std::string_view path, std::uint64_t max_bytes) const {
  if (const Http* source = http()) return get_http(*source, path, max_bytes);
  return get_local(*local(), path, max_bytes);
}

}  // namespace kvx
