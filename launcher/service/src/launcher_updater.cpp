#include "kvx/service/launcher_updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <memory>

#include "kvx/build_config.hpp"
#include "kvx/error.hpp"
#include "kvx/fileio.hpp"
#include "kvx/http_status.hpp"
#include "kvx/service/launcher_version.hpp"
#include "kvx/service/process_start.hpp"

namespace kvx::service {
namespace {

constexpr std::size_t kMaxFeedSize = 1 << 20;  // a feed is a few hundred bytes
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 60;  // a transfer with no byte for this long fails

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct Transfer {
  std::function<bool(CURL*, std::string_view)> on_body;  // false stops the transfer
  CURL* easy = nullptr;
  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

bool success(long status) {
  return status >= 200 && status <= 299;
}

std::size_t write_body(char* data, std::size_t, std::size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!success(t->status())) return size;  // the body of a refusal is not the package
  return t->on_body(t->easy, std::string_view(data, size)) ? size : 0;
}

struct Answer {
  long status = 0;
  std::string error;  // transport failure; empty otherwise
};

// One GET with redirects (at most 10), proxies from the environment and the launcher's user agent.
Answer http_get(const std::string& url, std::function<bool(CURL*, std::string_view)> on_body) {
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return {0, "the HTTP client cannot be created"};
  Transfer transfer{std::move(on_body), easy.get()};
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string agent = std::string("dravencol-tesmavorin-launcher/") + build::kVersion;
  CURL* e = easy.get();
  bool set = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
             // The feed names the package: only web addresses, never local files.
             curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStallSeconds) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_body) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  if (!set) return {0, "the HTTP client cannot be set up"};
  CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    return {0, error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code)};
  }
  return {transfer.status(), {}};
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
  Answer answer = http_get(url, [&body](CURL*, std::string_view piece) {
    if (body.size() + piece.size() > kMaxFeedSize) return false;
    body.append(piece);
    return true;
  });
  if (!answer.error.empty())
    return R::failure("the update feed could not be read: " + answer.error);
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

UpdaterResult<std::string> LauncherUpdater::download(const PendingLauncherUpdate& update,
                                                     const ChunkCallback& on_chunk) const {
  using R = UpdaterResult<std::string>;
  std::string package;
  Answer answer = http_get(update.url, [&](CURL* easy, std::string_view piece) {
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    on_chunk(piece.size(), total);
    package.append(piece);
    return true;
  });
  if (!answer.error.empty()) {
    return R::failure("the launcher update could not be downloaded: " + answer.error);
  }
  if (!success(answer.status)) {
    return R::failure("Download request failed with status: " + status_text(answer.status));
  }
  if (auto failure = verify_minisign(key_, package, update.signature)) return R::failure(*failure);
  return package;
}

UpdaterResult<bool> LauncherUpdater::install(std::string_view package) const {
  using R = UpdaterResult<bool>;
  const std::filesystem::path& target = config_.program_file;
  if (target.empty()) return R::failure("the launcher's program file cannot be found");
  // Written beside the program so that the rename stays within one file system.
  const std::filesystem::path temp =
      target.parent_path() / ("." + target.filename().string() + ".kvx-update");
  mode_t mode = 0755;
  if (struct stat st; ::stat(target.c_str(), &st) == 0) mode = (st.st_mode & 07777) | S_IXUSR;

  auto fail = [&](const std::filesystem::path& where, int err) {
    ::unlink(temp.c_str());
    return R::failure(file_error_errno(where, err).message());
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return fail(temp, errno);
  for (std::size_t at = 0; at < package.size();) {
    ssize_t n = ::write(fd, package.data() + at, package.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(temp, err);
    }
    at += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(temp, err);
  }
  if (::close(fd) != 0) return fail(temp, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(target, errno);
  // The rename itself is made durable with the folder.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::filesystem::path running_program_file() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

std::optional<std::string> start_program_again(const std::filesystem::path& program_file) {
  Result<std::string> cmdline = read_whole("/proc/self/cmdline");
  if (!cmdline) return "the launcher could not restart: " + cmdline.error().message();
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline->size();) {
    std::size_t end = cmdline->find('\0', at);
    if (end == std::string::npos) end = cmdline->size();
    args.emplace_back(cmdline->substr(at, end - at));
    at = end + 1;
  }
  std::fflush(nullptr);
  if (Status started = start_session_process(program_file, args); !started) {
    return "the launcher could not restart: " + started.error().message();
  }
  return std::nullopt;
}

}  // namespace kvx::service
