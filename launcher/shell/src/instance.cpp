// One running launcher per player: the GTK application, unique by the application identifier on
// the session bus, as the desktop starts its applications.
#include <cstdio>

#include "app_core.hpp"

namespace kvx::shell {
namespace {

// A second start has asked this instance to come forward.
void on_activate(GApplication*, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  if (WindowHost* main = core->find_window("main")) gtk_window_present(main->window);
}

}  // namespace

bool AppCore::claim_instance() {
  const std::string& id = context.identity.identifier;
  // An identifier GLib cannot carry (a site label starting with a digit) leaves the program as
  // it was before: one process per start.
  if (!g_application_id_is_valid(id.c_str())) return true;
  application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), this);
  GError* error = nullptr;
  // Without a session bus GLib registers the application as a non-unique one.
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    std::fprintf(stderr, "the launcher runs without its single-instance check: %s\n",
                 error->message);
    g_error_free(error);
    return true;
  }
  if (!g_application_get_is_remote(G_APPLICATION(application))) return true;
  g_application_activate(G_APPLICATION(application));
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  return false;
}

void AppCore::release_instance() {
  if (!application) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application));
  if (!bus || g_application_get_is_remote(G_APPLICATION(application))) return;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", context.identity.identifier.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

}  // namespace kvx::shell
