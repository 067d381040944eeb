#include "kvx/service/news_page.hpp"

#include <boost/json/object.hpp>

#include "kvx/build_config.hpp"
#include "kvx/digest.hpp"
#include "kvx/http_client.hpp"
#include "kvx/transfer_limits.hpp"

namespace kvx::service {

std::string news_page_url() {
  return std::string(kvx::build::kSite) + "/launcher/";
}

boost::json::value probe_news_page(const std::string& url) {
  // A client of its own: no User-Agent and no Accept-Encoding, so the body is hashed as sent.
  std::shared_ptr<const HttpClient> client = HttpClient::create({});
  Sha256 digest;
  HttpClient::Request request;
  request.url = url;
  request.overall_limit = kNewsTimeout;
  request.on_body = [&digest](std::string_view piece) {
    digest.update(piece.data(), piece.size());
    return true;
  };
  if (!client->get(request).completed()) return nullptr;

  boost::json::object page;  // keeps insertion order
  page["url"] = url;
  page["digest"] = digest.finish_hex();
  return page;
}

Reply news_page() {
  return Reply::value(probe_news_page(news_page_url()));
}

}  // namespace kvx::service
