// Windows with their web view, built from a window record.
#include <climits>

#include "app_core.hpp"
#include "kvx/shell/page_api.hpp"

namespace kvx::shell {
namespace {

std::string page_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  return std::string(kLocalOrigin) + (url.starts_with('/') ? url.substr(1) : url);
}

void deny_new_window(WindowHost* host, const char* uri) {
  if (host->on_new_window) host->on_new_window({uri ? uri : "", host->record.label});
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  deny_new_window(static_cast<WindowHost*>(data),
                  webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open: WebKit asks for the new view; returning none denies it.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  deny_new_window(static_cast<WindowHost*>(data),
                  webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document: hold events until its API says it is ready.
  if (event == WEBKIT_LOAD_STARTED) static_cast<WindowHost*>(data)->ready = false;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  host->core->hub->emit(kFocusEvent, boost::json::value(event->in != 0), host->record.label);
  return FALSE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  gtk_widget_destroy(GTK_WIDGET(static_cast<WindowHost*>(data)->window));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(host->view), host);
  g_signal_handlers_disconnect_by_data(host->view, host);
  g_signal_handlers_disconnect_by_data(host->window, host);
  host->core->window_destroyed(host);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  host->core->on_page_call(*host, message, reply);
  return TRUE;
}

void set_icon(GtkWindow* window, const WindowIcon& icon) {
  GdkPixbuf* pixbuf = nullptr;
  if (!icon.png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, icon.png.data(), icon.png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
  } else if (icon.width > 0 && icon.height > 0 &&
             icon.rgba.size() == static_cast<size_t>(icon.width) * icon.height * 4) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                       icon.width * 4);
    g_bytes_unref(bytes);
  }
  if (pixbuf) {
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
}

void apply_geometry(GtkWindow* window, const WindowConfig& r) {
  gtk_window_set_default_size(window, r.width, r.height);
  GdkGeometry hints{};
  int mask = 0;
  if (r.min_width || r.min_height) {
    hints.min_width = r.min_width.value_or(0);
    hints.min_height = r.min_height.value_or(0);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (r.max_width || r.max_height) {
    hints.max_width = r.max_width.value_or(SHRT_MAX);
    hints.max_height = r.max_height.value_or(SHRT_MAX);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(mask));
  if (r.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  } else if (r.x && r.y) {
    gtk_window_move(window, *r.x, *r.y);
  }
}

}  // namespace

Result<void, Failure> AppCore::create_window(const WindowConfig& record, NewWindowHook hook) {
  if (find_window(record.label)) {
    return Failure{"a window labelled " + record.label + " already exists"};
  }
  auto owned = std::make_unique<WindowHost>();
  WindowHost* host = owned.get();
  host->core = this;
  host->record = record;
  host->on_new_window = std::move(hook);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!page_api.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(page_api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  const std::string bridge(kBridgeName);
  g_signal_connect(content, ("script-message-with-reply-received::" + bridge).c_str(),
                   G_CALLBACK(on_script_message), host);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge.c_str(),
                                                                         nullptr);

  host->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(host->view);
  webkit_settings_set_enable_developer_extras(settings, record.devtools);
  if (record.user_agent) webkit_settings_set_user_agent(settings, record.user_agent->c_str());

  host->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = host->window;
  gtk_window_set_title(window, record.title.c_str());
  apply_geometry(window, record);
  gtk_window_set_resizable(window, record.resizable);
  gtk_window_set_decorated(window, record.decorations);
  gtk_window_set_deletable(window, record.closable);
  gtk_window_set_keep_above(window, record.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, record.skip_taskbar);
  gtk_window_set_accept_focus(window, record.focusable);
  gtk_window_set_focus_on_map(window, record.focus);
  if (context.default_window_icon) set_icon(window, *context.default_window_icon);
  if (record.maximized) gtk_window_maximize(window);
  if (record.fullscreen) gtk_window_fullscreen(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(host->view));

  g_signal_connect(host->view, "decide-policy", G_CALLBACK(on_decide_policy), host);
  g_signal_connect(host->view, "create", G_CALLBACK(on_create), host);
  g_signal_connect(host->view, "load-changed", G_CALLBACK(on_load_changed), host);
  g_signal_connect(host->view, "close", G_CALLBACK(on_view_close), host);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), host);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), host);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), host);

  windows.push_back(std::move(owned));
  webkit_web_view_load_uri(host->view, page_url(record.url).c_str());
  gtk_widget_show(GTK_WIDGET(host->view));
  if (record.visible) gtk_widget_show(GTK_WIDGET(window));
  return {};
}

}  // namespace kvx::shell
