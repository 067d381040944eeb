/*
 * Derives the launcher's web addresses from build constants, cutting the site and the content base
 * down to their origins where a path would be wrong.
 */
#include "kvx/config/addresses.hpp"

#include "kvx/build_config.hpp"

namespace kvx::config {

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, authority_end));
}

std::string site_origin() {
  return origin_of(build::kSite);
}

std::string privacy_url() {
  // Trailing slashes are trimmed so exactly one separates the site from "privacy/".
  std::string_view site = build::kSite;
  while (site.ends_with('/')) site.remove_suffix(1);
  return std::string(site) + "/privacy/";
}

std::string community_url() {
  return build::kCommunityUrl;
}

std::string update_feed_url() {
  return origin_of(build::kContentBase) + "/launcher/latest.json";
}

}  // namespace kvx::config
