/*
 * Handles a page's request for a new window: http and https addresses go to the system opener and
 * anything else is dropped.
 */
#include <glib.h>

#include <string_view>

#include "kvx/service/shell_entry.hpp"
#include "kvx/shell/opener.hpp"

namespace kvx::service {

void on_new_window(const shell::NewWindowRequest& request) {
  // GLib's scheme reader: RFC 3986 syntax, lower-cased.
  const char* scheme = g_uri_peek_scheme(request.url.c_str());
  // An address with no scheme GLib can read is dropped.
  if (!scheme) return;
  std::string_view s(scheme);
  if (s == "https" || s == "http") (void)shell::open_url(request.url);
}

}  // namespace kvx::service
