/*
 * Opens a URL either with a given command line, turned into a URI-capable GAppInfo and launched on
 * a one-element list, or with the default handler for the URI. A GLib error message becomes the
 * Failure, with a generic text when none was set.
 */
#include "kvx/shell/opener.hpp"

#include <gio/gio.h>

namespace kvx::shell {

Result<void, Failure> open_url(const std::string& url, const std::optional<std::string>& with) {
  GError* error = nullptr;
  gboolean ok = FALSE;
  if (with) {
    GAppInfo* app = g_app_info_create_from_commandline(with->c_str(), nullptr,
                                                       G_APP_INFO_CREATE_SUPPORTS_URIS, &error);
    if (app) {
      GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
      ok = g_app_info_launch_uris(app, &uris, nullptr, &error);
      g_object_unref(app);
    }
  } else {
    // Unlike gtk_show_uri_on_window, this reports a missing handler.
    ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  }
  if (ok) return {};
  Failure failure{error ? error->message : "failed to open " + url};
  if (error) g_error_free(error);
  return failure;
}

}  // namespace kvx::shell
