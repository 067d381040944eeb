#include "kvx/service/launcher_updater.hpp"

#include <boost/json.hpp>

#include <memory>

#include "kvx/build_config.hpp"
#include "kvx/error.hpp"
#include "kvx/fileio.hpp"
#include "kvx/http_client.hpp"
#include "kvx/http_status.hpp"
#include "kvx/service/launcher_version.hpp"
#include "kvx/transfer_limits.hpp"

namespace kvx::service {
namespace {

constexpr std::chrono::seconds kConnectLimit{30};

bool success(long status) {
  return status >= 200 && status <= 299;
}

// One GET with the launcher's user agent and a connect limit of its own, over the shared client.
HttpClient::Outcome http_get(HttpClient::Request request) {
  HttpClient::Settings settings;
  settings.user_agent = std::string("dravencol-tesmavorin-launcher/") + build::kVersion;
  settings.connect_limit = kConnectLimit;
  return HttpClient::create(std::move(settings))->get(request);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::string status_text(long status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

const boost::json::string* string_field(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

}  // namespace

UpdaterResult<LauncherUpdater> LauncherUpdater::create(UpdaterConfig config) {
  using R = UpdaterResult<LauncherUpdater>;
  if (config.endpoints.empty()) return R::failure("the updater has no update feed address");
  if (!parse_launcher_version(config.current_version)) {
    return R::failure("the launcher's version \"" + config.current_version + "\" is not a version");
  }
  auto key = parse_minisign_key(config.pubkey);
  if (auto* text = std::get_if<std::string>(&key)) return R::failure(*text);
  return LauncherUpdater(std::move(config), std::get<MinisignKey>(key));
}

UpdaterResult<std::optional<PendingLauncherUpdate>> LauncherUpdater::check() const {
  // Every address is tried in turn; the last failure is the answer when none can be read.
  auto outcome = UpdaterResult<std::optional<PendingLauncherUpdate>>::failure({});
  for (const std::string& url : config_.endpoints) {
    outcome = read_feed(url);
    if (outcome.ok()) break;
  }
  return outcome;
}

UpdaterResult<std::optional<PendingLauncherUpdate>> LauncherUpdater::read_feed(
    const std::string& url) const {
  using R = UpdaterResult<std::optional<PendingLauncherUpdate>>;
  std::string body;
  HttpClient::Request request;
  request.url = url;
  request.max_body_bytes = kUpdateFeedMaxBytes;
  request.on_body = [&body](std::string_view piece) {
    body.append(piece);
    return true;
  };
  const HttpClient::Outcome answer = http_get(std::move(request));
  if (!answer.error.empty())
    return R::failure("the update feed could not be read: " + answer.error);
  if (answer.too_large) {
    return R::failure("the update feed could not be read: " + too_large_text(kUpdateFeedMaxBytes));
  }
  if (!success(answer.status)) {
    return R::failure("the update feed answered with status: " + status_text(answer.status));
  }
  boost::system::error_code ec;
  boost::json::value feed = boost::json::parse(body, ec);
  const std::string bad = "the update feed is not a valid feed";
  if (ec || !feed.is_object()) return R::failure(bad);
  const boost::json::object& o = feed.get_object();
  const auto *version = string_field(o, "version"), *package = string_field(o, "url"),
             *signature = string_field(o, "signature");
  const boost::json::value* notes = o.if_contains("notes");
  if (!version || !package || !signature || (notes && !notes->is_string() && !notes->is_null())) {
    return R::failure(bad);
  }
  auto offered = parse_launcher_version(*version);
  if (!offered)
    return R::failure("the update feed's version \"" + std::string(*version) +
                      "\" is not a version");
  if (compare_versions(*offered, *parse_launcher_version(config_.current_version)) <= 0) {
    return std::optional<PendingLauncherUpdate>();
  }
  PendingLauncherUpdate update{std::string(*version), std::nullopt, std::string(*package),
                               std::string(*signature)};
  if (notes && notes->is_string()) update.notes.emplace(notes->get_string());
  return std::optional(std::move(update));
}

UpdaterResult<std::filesystem::path> LauncherUpdater::download(
    const PendingLauncherUpdate& update, const ChunkCallback& on_chunk) const {
  using R = UpdaterResult<std::filesystem::path>;
  const std::filesystem::path& target = config_.program_file;
  if (target.empty()) return R::failure("the launcher's program file cannot be found");
  // Beside the program, so that the rename over it stays within one file system.
  const std::filesystem::path package = update_temporary(target);
  auto fail = [&package](std::string text) {
    remove_quietly(package);
    return R::failure(std::move(text));
  };
  auto out = create_temporary(package);
  if (!out) return fail(out.error().message());

  std::optional<CoreError> write_error;
  std::optional<std::uint64_t> total;
  HttpClient::Request request;
  request.url = update.url;
  request.max_body_bytes = config_.max_package_bytes;
  request.on_length = [&total](std::optional<std::uint64_t> length) { total = length; };
  request.on_body = [&](std::string_view piece) {
    on_chunk(piece.size(), total);
    if (Status written = out->write_all(piece.data(), piece.size()); !written) {
      write_error = std::move(written).error();
      return false;
    }
    return true;
  };
  const HttpClient::Outcome answer = http_get(std::move(request));
  if (write_error) return fail(write_error->message());
  if (!answer.error.empty()) {
    return fail("the launcher update could not be downloaded: " + answer.error);
  }
  if (answer.too_large) {
    return fail("the launcher update could not be downloaded: " +
                too_large_text(config_.max_package_bytes));
  }
  if (!success(answer.status)) {
    return fail("Download request failed with status: " + status_text(answer.status));
  }
  if (Status closed = out->close(); !closed) return fail(closed.error().message());
  if (auto failure = verify_minisign_file(key_, package, update.signature)) return fail(*failure);
  return package;
}

UpdaterResult<bool> LauncherUpdater::install(const std::filesystem::path& package) const {
  using R = UpdaterResult<bool>;
  const std::filesystem::path& target = config_.program_file;
  if (target.empty()) return R::failure("the launcher's program file cannot be found");
  // The program keeps its own permission bits, and its owner may run it.
  unsigned mode = 0755;
  if (auto meta = file_metadata(target)) mode = meta->mode | 0100;
  if (Status placed = place_durably(package, target, mode); !placed) {
    return R::failure(placed.error().message());
  }
  return true;
}

std::filesystem::path update_temporary(const std::filesystem::path& program_file) {
  return temporary_for(program_file);
}

void remove_update_leftover(const std::filesystem::path& program_file) {
  if (!program_file.empty()) (void)clear_name(update_temporary(program_file));
}

std::string restart_program(const std::filesystem::path& program_file) {
  Result<std::vector<std::string>> args = own_arguments();
  if (!args) return "the launcher could not restart: " + args.error().message();
  if (args->empty()) args->push_back(program_file.string());
  return "the launcher could not restart: " + replace_process(program_file, std::move(*args));
}

}  // namespace kvx::service
