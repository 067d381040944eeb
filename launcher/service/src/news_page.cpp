#include "kvx/service/news_page.hpp"

#include <curl/curl.h>

#include <boost/json/object.hpp>

#include <memory>

#include "kvx/build_config.hpp"
#include "kvx/digest.hpp"

namespace kvx::service {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

size_t hash_body(char* data, size_t size, size_t count, void* digest) {
  static_cast<Sha256*>(digest)->update(data, size * count);
  return size * count;
}

// curl_global_init is not thread-safe itself; a function-local static runs it exactly once.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

std::string news_page_url() {
  return std::string(kvx::build::kSite) + "/launcher/";
}

boost::json::value probe_news_page(const std::string& url) {
  if (!curl_ready()) return nullptr;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return nullptr;
  Sha256 digest;
  // libcurl's defaults send no User-Agent and no Accept-Encoding, so the body is hashed as sent;
  // proxies come from the environment as libcurl reads them.
  bool set = curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
             curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS,
                              static_cast<long>(kNewsTimeout.count())) == CURLE_OK &&
             curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, hash_body) == CURLE_OK &&
             curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &digest) == CURLE_OK;
  if (!set) return nullptr;
  if (curl_easy_perform(easy.get()) != CURLE_OK) return nullptr;
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return nullptr;

  boost::json::object page;  // keeps insertion order
  page["url"] = url;
  page["digest"] = digest.finish_hex();
  return page;
}

Reply news_page() {
  return Reply::value(probe_news_page(news_page_url()));
}

}  // namespace kvx::service
