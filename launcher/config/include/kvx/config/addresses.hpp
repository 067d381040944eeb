// The fixed web addresses of the launcher, all derived from the build settings.
#pragma once

#include <string>
#include <string_view>

namespace kvx::config {

// "<scheme>://<authority>" of an absolute address: everything before its path, query or fragment.
std::string origin_of(std::string_view url);

// The project's web site as an origin: the only source of the news frame.
std::string site_origin();
// The privacy page, "<site>/privacy/"; the page's PRIVACY_URL.
std::string privacy_url();
// The community invitation; the page's DISCORD_URL.
std::string community_url();
// The launcher's update feed on the built-in content host. KVX_CDN does not move it.
std::string update_feed_url();

}  // namespace kvx::config
