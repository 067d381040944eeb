// The launcher's self-updater: reads the update feed, downloads an update package with a progress
// callback, checks its minisign signature and installs it. On Linux the package is the new program
// file: streamed into a file beside the running one, checked there, made executable and renamed
// over it; the caller restarts.
//
// The feed is a JSON object {"version", "notes" (string or null, optional), "url" (the package),
// "signature" (the text of the package's .minisig file)}; fields it does not name are ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvx/result.hpp"
#include "kvx/service/minisign.hpp"
#include "kvx/transfer_limits.hpp"

namespace kvx::service {

// The updater's handle of one available update; a copy is independent of its original.
struct PendingLauncherUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // the package
  std::string signature;  // the package's .minisig text
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // feed addresses, tried in order
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string current_version;         // the launcher's own version
  std::filesystem::path program_file;  // the program file an install replaces
  std::uint64_t max_package_bytes = kLauncherPackageMaxBytes;  // a longer package fails
};

class LauncherUpdater {
 public:
  // Called for every chunk of the package as it arrives, before it is added: its length and the
  // size the response announced (nothing without a usable Content-Length).
  using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

  // Fails when the settings hold no feed address, the public key cannot be read or the
  // launcher's own version is not a version.
  static Result<LauncherUpdater, Failure> create(UpdaterConfig config);

  // The update the feed offers when its version is newer than the launcher's, else nothing.
  Result<std::optional<PendingLauncherUpdate>, Failure> check() const;

  // Streams the package into a file beside the program file and checks its signature there;
  // answers that file once both succeeded. A failure removes it.
  Result<std::filesystem::path, Failure> download(const PendingLauncherUpdate& update,
                                                  const ChunkCallback& on_chunk) const;

  // Renames the downloaded `package` file over the program file, keeping it executable; the
  // caller then restarts the program. A failure removes the package file.
  Result<void, Failure> install(const std::filesystem::path& package) const;

 private:
  Result<std::optional<PendingLauncherUpdate>, Failure> read_feed(const std::string& url) const;

  LauncherUpdater(UpdaterConfig config, MinisignKey key) : config_(std::move(config)), key_(key) {}
  UpdaterConfig config_;
  MinisignKey key_;
};

// Removes a temporary that an interrupted install left beside `program_file`.
void remove_update_leftover(const std::filesystem::path& program_file);

// Starts `program_file` as a new process with this process's arguments, which then has to end
// (its window closed) to complete the restart.
Result<void, Failure> start_program_again(const std::filesystem::path& program_file);

}  // namespace kvx::service
