// `news_page`: probes the project's news page so the page reloads its news frame only on change.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "kvx/service/reply.hpp"

namespace kvx::service {

// The built-in news page address: the project's web site + "/launcher/".
std::string news_page_url();

// GET `url` with a client of its own (no user agent, no compression, up to 10 redirects,
// kNewsTimeout overall): {url, digest} with `url` as given and the SHA-256 digest text of the
// final body, or null on any failure (transport, time-out, final status outside 2xx).
boost::json::value probe_news_page(const std::string& url);

// The command: probe_news_page of news_page_url(). Never fails.
Reply news_page();

}  // namespace kvx::service
