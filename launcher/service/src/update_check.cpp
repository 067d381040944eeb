/*
 * Fetches the channel's release and verifies it, plans an install against it and answers the page
 * with a JSON summary. Verification is a chain. The channel pointer names the manifest. The
 * manifest's bytes must match the pointer's SHA-256, and its detached signature must verify with
 * the release key. The parsed manifest must then agree with the pointer on channel and version and
 * have a launch entry for this platform. check_update holds the busy flag; it stores a planned
 * release in state for later commands and clears the stored release when nothing is published.
 * release_hint reads only the pointer.
 */
#include "kvx/service/update_check.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kvx/digest.hpp"
#include "kvx/format.hpp"
#include "kvx/service/busy_flag.hpp"
#include "kvx/service/content_base.hpp"
#include "kvx/signature.hpp"
#include "kvx/state_folder.hpp"
#include "kvx/transfer_limits.hpp"

namespace kvx::service {
namespace {

boost::json::value installed_version(const ReleaseClient& client) {
  std::optional<Manifest> installed = load_installed_manifest(client.install_dir);
  // Without an installed manifest the page receives null instead of a version.
  if (!installed) return nullptr;
  return boost::json::string(installed->version);
}

boost::json::object update_check_answer(bool published, std::string_view version,
                                        boost::json::value installed, bool up_to_date,
                                        std::uint64_t download_bytes, std::uint64_t files_to_write,
                                        std::uint64_t files_to_remove) {
  boost::json::object answer;  // keeps insertion order: the page reads the keys in this order
  answer["published"] = published;
  answer["version"] = version;
  answer["installed_version"] = std::move(installed);
  answer["up_to_date"] = up_to_date;
  answer["download_bytes"] = download_bytes;
  answer["files_to_write"] = files_to_write;
  answer["files_to_remove"] = files_to_remove;
  return answer;
}

}  // namespace

Result<VerifiedRelease> fetch_verified_release(const ReleaseClient& client,
                                               std::string_view channel) {
  Result<ChannelPointer> pointer = fetch_channel_pointer(client, channel);
  KVX_TRY(pointer);
  Result<std::string> manifest_bytes =
      client.content_source.get(pointer->manifest, kManifestMaxBytes);
  KVX_TRY(manifest_bytes);
  // The hash is checked before the signature is fetched, so a manifest that does not match its
  // pointer never reaches signature verification.
  if (sha256_hex(*manifest_bytes) != pointer->manifest_sha256) {
    return CoreError::integrity("manifest does not match the channel pointer's hash");
  }
  Result<std::string> signature =
      client.content_source.get(signature_path(pointer->manifest), kSignatureMaxBytes);
  KVX_TRY(signature);
  // The raw bytes are verified before parsing, so parse_manifest only ever sees signed bytes.
  KVX_TRY(verify_manifest_signature(client.release_key, *manifest_bytes, *signature));
  Result<Manifest> manifest = parse_manifest(*manifest_bytes);
  KVX_TRY(manifest);
  // A pointer that says 2.1 while the signed manifest says 2.0 fails here, even though both are
  // validly signed.
  if (manifest->channel != channel || manifest->version != pointer->version) {
    return CoreError::integrity("manifest channel/version disagree with the pointer");
  }
  if (!launch_entry(*manifest)) {
    return CoreError::bad_data("release " + manifest->version + " isn't built for " +
                               std::string(kPlatformKey));
  }
  // The raw manifest bytes are kept next to the parsed manifest.
  return VerifiedRelease{std::move(*pointer), std::move(*manifest), std::move(*manifest_bytes)};
}

Reply check_update(LauncherState& state, bool repair) {
  std::optional<BusyGuard> busy = BusyGuard::take(state.busy);
  if (!busy) return Reply::error(kBusyText);

  const ReleaseClient client = release_client(state);
  Result<VerifiedRelease> release = fetch_verified_release(client, kChannel);
  if (!release) {
    // Only NoRelease becomes an answer. Any other failure returns an error and leaves the stored
    // release as it was.
    if (release.error().kind() != CoreError::Kind::NoRelease) {
      return Reply::error(release.error().message());
    }
    state.release.set(std::nullopt);
    // The unpublished answer: published false, an empty version, up_to_date false and every count
    // zero.
    return Reply::value(update_check_answer(false, "", installed_version(client), false, 0, 0, 0));
  }

  // The command's own thread may block: the plan runs on it, against the release itself.
  Result<Plan> planned = verify_and_plan(client, *release, repair);
  if (!planned) return Reply::error(planned.error().message());
  const Plan& plan = *planned;

  boost::json::object answer = update_check_answer(
      true, release->manifest.version, installed_version(client), plan.up_to_date,
      plan.download_bytes, plan.needed.size(), plan.stale.size());
  // The release is stored only after planning succeeds, so a failed plan leaves the previously
  // stored release in place.
  state.release.set(std::move(*release));
  return Reply::value(std::move(answer));
}

Reply release_hint(LauncherState& state) {
  Result<ChannelPointer> pointer = fetch_channel_pointer(release_client(state), kChannel);
  if (pointer) return Reply::value(boost::json::string(pointer->manifest_sha256));
  // Nothing published gives a null value, not an error.
  if (pointer.error().kind() == CoreError::Kind::NoRelease) return Reply::value(nullptr);
  return Reply::error(pointer.error().message());
}

}  // namespace kvx::service
