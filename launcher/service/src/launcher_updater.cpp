/*
 * Checks a JSON update feed for a launcher version newer than the running one, downloads the
 * package it names next to the program file, verifies the package's minisign signature and puts it
 * in place of the program. create checks the configuration once: there must be at least one feed
 * address, the current version must parse and the public key must parse, so later calls may rely
 * on them. check asks read_feed at each address until one answers. download streams the package
 * into a temporary file beside the program and clears that file on any failure, and install then
 * puts the verified file over the program. remove_update_leftover clears the same temporary name,
 * and start_program_again relaunches the program with the process's own arguments.
 */
#include "kvx/service/launcher_updater.hpp"

#include <boost/json.hpp>

#include <memory>

#include "kvx/build_config.hpp"
#include "kvx/error.hpp"
#include "kvx/fileio.hpp"
#include "kvx/http_client.hpp"
#include "kvx/http_status.hpp"
#include "kvx/platform.hpp"
#include "kvx/semantic_version.hpp"
#include "kvx/transfer_limits.hpp"

namespace kvx::service {
namespace {

// Any 2xx status counts as success, bounds included: 204 succeeds, while 304 and 199 fail.
bool success(long status) {
  return status >= 200 && status <= 299;
}

// One GET with the launcher's user agent and a connect limit of its own, on a client built for
// this request.
HttpClient::Outcome http_get(HttpClient::Request request) {
  HttpClient::Settings settings;
  settings.user_agent = std::string("dravencol-tesmavorin-launcher/") + build::kVersion;
  settings.connect_limit = kUpdaterConnectLimit;
  return HttpClient::create(std::move(settings))->get(request);
}

// For example, 404 becomes "404 " followed by the reason phrase that reason_phrase gives for 404.
std::string status_text(long status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

// Null both when the key is absent and when its value is not a string, so callers treat the two
// cases alike as a bad feed.
const boost::json::string* string_field(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

}  // namespace

// Because the current version is checked here, read_feed can dereference
// parse_launcher_version(current_version) without checking it again.
Result<LauncherUpdater, Failure> LauncherUpdater::create(UpdaterConfig config) {
  if (config.endpoints.empty()) return Failure{"the updater has no update feed address"};
  if (!parse_launcher_version(config.current_version)) {
    return Failure{"the launcher's version \"" + config.current_version + "\" is not a version"};
  }
  Result<MinisignKey, Failure> key = parse_minisign_key(config.pubkey);
  KVX_TRY(key);
  return LauncherUpdater(std::move(config), *key);
}

Result<std::optional<PendingLauncherUpdate>, Failure> LauncherUpdater::check() const {
  // Every address is tried in turn; the last failure is the answer when none can be read.
  Result<std::optional<PendingLauncherUpdate>, Failure> outcome = Failure{};
  for (const std::string& url : config_.endpoints) {
    outcome = read_feed(url);
    // An ok result includes "no update" (an empty optional), and that also stops the loop; only
    // failures move on to the next address.
    if (outcome.ok()) break;
  }
  return outcome;
}

Result<std::optional<PendingLauncherUpdate>, Failure> LauncherUpdater::read_feed(
    const std::string& url) const {
  std::string body;
  HttpClient::Request request;
  request.url = url;
  request.max_body_bytes = kUpdateFeedMaxBytes;
  // Each piece is appended and true lets the transfer go on; a body over kUpdateFeedMaxBytes is
  // reported through answer.too_large.
  request.on_body = [&body](std::string_view piece) {
    body.append(piece);
    return true;
  };
  const HttpClient::Outcome answer = http_get(std::move(request));
  // Checks run in this order: transport error, then oversize body, then HTTP status. The first one
  // that applies gives the message.
  if (!answer.error.empty()) return Failure{"the update feed could not be read: " + answer.error};
  if (answer.too_large) {
    return Failure{"the update feed could not be read: " + too_large_text(kUpdateFeedMaxBytes)};
  }
  if (!success(answer.status)) {
    return Failure{"the update feed answered with status: " + status_text(answer.status)};
  }
  boost::system::error_code ec;
  boost::json::value feed = boost::json::parse(body, ec);
  const std::string bad = "the update feed is not a valid feed";
  // A parse error and a top level that is not an object give the same message.
  if (ec || !feed.is_object()) return Failure{bad};
  const boost::json::object& o = feed.get_object();
  const auto *version = string_field(o, "version"), *package = string_field(o, "url"),
             *signature = string_field(o, "signature");
  const boost::json::value* notes = o.if_contains("notes");
  // version, url and signature must be strings, and notes may be absent, null or a string. Any
  // other notes type, such as a number, rejects the whole feed.
  if (!version || !package || !signature || (notes && !notes->is_string() && !notes->is_null())) {
    return Failure{bad};
  }
  auto offered = parse_launcher_version(*version);
  if (!offered)
    return Failure{"the update feed's version \"" + std::string(*version) + "\" is not a version"};
  // Only a strictly newer version is offered. With current 1.4.0 and feed 1.4.0 the comparison
  // gives 0, and the result is ok with no update.
  if (compare_versions(*offered, *parse_launcher_version(config_.current_version)) <= 0) {
    return std::optional<PendingLauncherUpdate>();
  }
  // notes starts empty and is filled only from a string, so absent notes and null notes both leave
  // it empty.
  PendingLauncherUpdate update{std::string(*version), std::nullopt, std::string(*package),
                               std::string(*signature)};
  if (notes && notes->is_string()) update.notes.emplace(notes->get_string());
  return std::optional(std::move(update));
}

Result<std::filesystem::path, Failure> LauncherUpdater::download(
    const PendingLauncherUpdate& update, const ChunkCallback& on_chunk) const {
  const std::filesystem::path& target = config_.program_file;
  if (target.empty()) return Failure{"the launcher's program file cannot be found"};
  // Beside the program, so that the rename over it stays within one file system.
  const std::filesystem::path package = temporary_for(target);
  // Every failure after this point goes through fail, which clears the temporary file so that no
  // partial package is left beside the program.
  auto fail = [&package](std::string text) {
    clear_name_quietly(package);
    return Failure{std::move(text)};
  };
  auto out = create_temporary(package);
  if (!out) return fail(out.error().message());

  // on_body can only return false to stop the transfer, so the write's own error is kept here. It
  // is checked first after the transfer, so it wins over the client's report of the abort.
  std::optional<CoreError> write_error;
  std::optional<std::uint64_t> total;
  HttpClient::Request request;
  request.url = update.url;
  request.max_body_bytes = config_.max_package_bytes;
  // total stays empty when the server sends no length, and on_chunk then receives an unknown
  // total.
  request.on_length = [&total](std::optional<std::uint64_t> length) { total = length; };
  request.on_body = [&](std::string_view piece) {
    // Progress is reported before the write, so a piece whose write fails has already been
    // counted.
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
  // The file is closed before verification because verify_minisign_file opens the package again by
  // its path.
  if (Status closed = out->close(); !closed) return fail(closed.error().message());
  if (Result<void, Failure> verified = verify_minisign_file(key_, package, update.signature);
      !verified) {
    return fail(std::move(verified).error().message);
  }
  // The verified temporary path goes back to the caller, which passes it to install.
  return package;
}

Result<void, Failure> LauncherUpdater::install(const std::filesystem::path& package) const {
  const std::filesystem::path& target = config_.program_file;
  if (target.empty()) return Failure{"the launcher's program file cannot be found"};
  // The program keeps its own permission bits, and its owner may run it.
  unsigned mode = 0755;
  // Without metadata the new program gets 0755; otherwise its current mode plus the owner's
  // execute bit, so 0644 becomes 0744.
  if (auto meta = file_metadata(target)) mode = meta->mode | 0100;
  if (Status placed = place_durably(package, target, mode); !placed) {
    return Failure{placed.error().message()};
  }
  return {};
}

void remove_update_leftover(const std::filesystem::path& program_file) {
  // Uses the same temporary_for name as download, so a package left by an interrupted run is
  // cleared. An empty path does nothing.
  if (!program_file.empty()) clear_name_quietly(temporary_for(program_file));
}

Result<void, Failure> start_program_again(const std::filesystem::path& program_file) {
  Result<std::vector<std::string>> args = own_arguments();
  if (!args) return Failure{"the launcher could not restart: " + args.error().message()};
  // Flushes every C stdio stream so that text buffered by this process is written before the new
  // process starts.
  std::fflush(nullptr);
  if (Status started = start_session_process(program_file, *args); !started) {
    return Failure{"the launcher could not restart: " + started.error().message()};
  }
  return {};
}

}  // namespace kvx::service
