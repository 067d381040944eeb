#include "source/http_client.hpp"

#include <cstdio>
#include <cstdlib>

namespace kvx {
namespace {

[[noreturn]] void http_client_fault() {
  std::fputs("http client\n", stderr);
  std::abort();
}

// curl_global_init is not thread-safe itself; a function-local static runs it exactly once.
void init_curl_once() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) http_client_fault();
}

struct Transfer {
  CURL* easy = nullptr;
  const HttpClient::Request* request = nullptr;
  bool status_checked = false;
  bool refused = false;  // a non-2xx answer: its body is not read
  bool stopped = false;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer->status_checked) {
    transfer->status_checked = true;
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->refused = status < 200 || status > 299;
  }
  if (transfer->refused) return 0;  // ends the transfer; get() reports the status
  if (transfer->request->on_body && !transfer->request->on_body(std::string_view(data, length))) {
    transfer->stopped = true;
    return 0;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->request->should_stop()) {
    transfer->stopped = true;
    return 1;
  }
  return 0;
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

std::shared_ptr<const HttpClient> HttpClient::create() {
  init_curl_once();
  std::shared_ptr<HttpClient> client(new HttpClient());
  client->share_ = curl_share_init();
  if (client->share_ == nullptr) http_client_fault();
  bool ok =
      curl_share_setopt(client->share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock) == CURLSHE_OK &&
      curl_share_setopt(client->share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock) == CURLSHE_OK &&
      curl_share_setopt(client->share_, CURLSHOPT_USERDATA, client.get()) == CURLSHE_OK;
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    ok = ok && curl_share_setopt(client->share_, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) http_client_fault();
  return client;
}

HttpClient::~HttpClient() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void HttpClient::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<HttpClient*>(self)->locks_[data].lock();
}

void HttpClient::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<HttpClient*>(self)->locks_[data].unlock();
}

HttpClient::Outcome HttpClient::get(const Request& request) const {
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) http_client_fault();
  Transfer transfer{easy.get(), &request};
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kContentUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for DNS: we run on many threads
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (request.stall_seconds > 0) {
    // libcurl's low-speed limit: under 1 byte/s for the whole period ends the transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);
  }
  if (request.should_stop) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(h);
  Outcome outcome;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
  if (transfer.stopped) {
    outcome.stopped = true;
  } else if (transfer.refused) {
    // The write error was ours: the answer's status is the outcome.
  } else if (code != CURLE_OK) {
    outcome.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  }
  return outcome;
}

}  // namespace kvx
