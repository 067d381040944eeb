/*
 * Runs each HTTP GET on a fresh libcurl easy handle. All requests of one client share connections,
 * DNS and TLS sessions through one share handle, guarded by a mutex per lock kind. At the first
 * body bytes, on_write checks the status and reports the announced length; it then enforces the
 * byte bound and forwards pieces to on_body. Meanwhile on_progress polls should_stop and a
 * StallWatch. get() turns the flags these callbacks leave in Transfer into the Outcome: a stall
 * first, then a stop, an oversized body, a refused status, and lastly libcurl's own error.
 */
#include "kvx/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "kvx/transfer_limits.hpp"

namespace kvx {
namespace {

using Clock = std::chrono::steady_clock;

// The process-wide stall window in milliseconds; each get() reads it once at the start, so a
// change affects only later transfers.
std::atomic<std::chrono::milliseconds::rep> g_stall_window{kStallWindow.count()};

// The handling for a setup failure the client cannot recover from: writes a fixed line and aborts.
[[noreturn]] void http_client_fault() {
  std::fputs("http client\n", stderr);
  std::abort();
}

// curl_global_init is not thread-safe itself; a function-local static runs it exactly once.
void init_curl_once() {
  // A failed initialization is remembered, so every later call aborts as well.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) http_client_fault();
}

std::string duration_text(std::chrono::milliseconds window) {
  // Whole seconds print as seconds: 30000 gives "30 seconds", 1500 gives "1500 milliseconds".
  if (window.count() % 1000 == 0) return std::to_string(window.count() / 1000) + " seconds";
  return std::to_string(window.count()) + " milliseconds";
}

// Counts what arrives and fails once a whole window has passed with fewer than kStallMinBytes.
// Samples are kept about a sixteenth of a window apart; the check uses the newest sample at
// least one window old, so it never fails early and is late by at most that sixteenth.
class StallWatch {
 public:
  explicit StallWatch(std::chrono::milliseconds window)
      : window_(window), step_(std::max(window / 16, std::chrono::milliseconds(1))) {
    // The starting sample of zero bytes lets a transfer where nothing ever arrives stall one
    // window after it began.
    samples_.push_back({Clock::now(), 0});
  }

  void received(std::size_t n) { bytes_ += n; }

  bool stalled() {
    const Clock::time_point now = Clock::now();
    // A new sample is taken only after a full step since the last one, which keeps the deque
    // short.
    if (now - samples_.back().at >= step_) samples_.push_back({now, bytes_});
    while (samples_.size() >= 2 && samples_[1].at <= now - window_) samples_.pop_front();
    const Sample& old = samples_.front();
    // Never stalls before the front is a window old. With a 30 s window, a front taken 31 s ago at
    // 10000 bytes and 10500 now, the transfer stalls when 500 < kStallMinBytes.
    return old.at <= now - window_ && bytes_ - old.bytes < kStallMinBytes;
  }

  std::string text() const {
    return "Operation too slow. Less than " + std::to_string(kStallMinBytes) +
           " bytes received in " + duration_text(window_);
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;
  };
  std::chrono::milliseconds window_;
  std::chrono::milliseconds step_;
  std::deque<Sample> samples_;
  std::uint64_t bytes_ = 0;
};

// Per-call state that on_write and on_progress reach through their user pointer; it lives on
// get()'s stack for the whole perform.
struct Transfer {
  CURL* easy = nullptr;
  const HttpClient::Request* request = nullptr;
  StallWatch stall;
  std::uint64_t body_bytes = 0;
  bool status_checked = false;
  bool refused = false;  // a non-2xx answer: its body is not read
  bool stopped = false;
  bool too_large = false;
  bool stalled = false;
};

// The libcurl write callback: any return other than `length` aborts the transfer with a write
// error, so each early 0 below also records why.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer->stall.received(length);
  const HttpClient::Request& request = *transfer->request;
  if (!transfer->status_checked) {
    transfer->status_checked = true;
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    // Any status outside 200..299 refuses the body, so for example a 404 never reaches on_body or
    // on_length.
    transfer->refused = status < 200 || status > 299;
    if (!transfer->refused && request.on_length) {
      curl_off_t announced = -1;
      curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      // libcurl gives -1 when no length was announced, which on_length receives as nullopt.
      request.on_length(announced >= 0 ? std::optional(static_cast<std::uint64_t>(announced))
                                       : std::nullopt);
    }
  }
  if (transfer->refused) return 0;  // ends the transfer; get() reports the status
  // Subtracting avoids overflow, since body_bytes never exceeds the bound. With a bound of 100 and
  // 90 bytes kept, a 20-byte piece is refused whole.
  if (length > request.max_body_bytes - transfer->body_bytes) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body_bytes += length;
  if (request.on_body && !request.on_body(std::string_view(data, length))) {
    transfer->stopped = true;
    return 0;
  }
  return length;
}

// The progress callback: a nonzero return makes libcurl abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->request->should_stop && transfer->request->should_stop()) {
    transfer->stopped = true;
    return 1;
  }
  if (transfer->stall.stalled()) {
    transfer->stalled = true;
    return 1;
  }
  return 0;
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

// One mutex per curl_lock_data kind, indexed by the kind libcurl passes. It is a heap object so
// the address given as share userdata stays fixed.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // The access kind is ignored: shared and exclusive requests both take the mutex exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
};

void set_stall_window(std::chrono::milliseconds window) {
  g_stall_window.store(window.count());
}

std::chrono::milliseconds stall_window() {
  return std::chrono::milliseconds(g_stall_window.load());
}

std::string too_large_text(std::uint64_t max_bytes) {
  return "response larger than " + std::to_string(max_bytes) + " bytes";
}

HttpClient::HttpClient(Settings settings)
    : settings_(std::move(settings)), shared_(std::make_unique<Shared>()) {}

// libcurl is initialized globally before any handle exists. The share carries only connections,
// DNS and SSL sessions, and any option that fails aborts the process.
std::shared_ptr<const HttpClient> HttpClient::create(Settings settings) {
  init_curl_once();
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(settings)));
  Shared* shared = client->shared_.get();
  shared->share = curl_share_init();
  if (shared->share == nullptr) http_client_fault();
  // The && chain stops at the first failing option.
  bool ok = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
            curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
            curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared) == CURLSHE_OK;
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    ok = ok && curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) http_client_fault();
  return client;
}

HttpClient::~HttpClient() {
  if (shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

HttpClient::Outcome HttpClient::get(const Request& request) const {
  // EasyFree releases the handle on every return path.
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) http_client_fault();
  Transfer transfer{easy.get(), &request, StallWatch(stall_window())};
  // libcurl writes its failure text here during perform; it is zeroed so an empty buffer can be
  // told apart.
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* h = easy.get();
  bool set = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SHARE, shared_->share) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             // No SIGALRM for name resolution: transfers run on many threads.
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
             // The stall rule and should_stop are checked here, about once a second when idle.
             curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!settings_.user_agent.empty()) {
    set = set && curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str()) == CURLE_OK;
  }
  if (settings_.http1_only) {
    set = set && curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                                  static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
  }
  if (settings_.connect_limit.count() > 0) {
    // CURLOPT_CONNECTTIMEOUT reads its value as whole seconds.
    set = set && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                                  static_cast<long>(settings_.connect_limit.count())) == CURLE_OK;
  }
  if (request.overall_limit.count() > 0) {
    // CURLOPT_TIMEOUT_MS reads milliseconds; a limit of 0 sets no overall time-out.
    set = set && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                                  static_cast<long>(request.overall_limit.count())) == CURLE_OK;
  }
  if (request.receive_buffer_bytes > 0) {
    set = set && curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.receive_buffer_bytes) == CURLE_OK;
  }
  if (!set) http_client_fault();

  // Blocks until the transfer ends; the callbacks run on this thread.
  const CURLcode code = curl_easy_perform(h);
  Outcome outcome;
  // Read even after a failure; 0 when no answer arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
  // Our own aborts also make perform fail, so the flags are checked before `code`; otherwise a
  // stall or stop would show as a generic callback error.
  if (transfer.stalled) {
    outcome.error = transfer.stall.text();
  } else if (transfer.stopped) {
    outcome.stopped = true;
  } else if (transfer.too_large) {
    outcome.too_large = true;
  } else if (transfer.refused) {
    // The write error was ours: the answer's status is the outcome.
  } else if (code != CURLE_OK) {
    // The error buffer holds libcurl's more specific text when it filled it; otherwise the generic
    // text for the code is used.
    outcome.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  }
  return outcome;
}

}  // namespace kvx
