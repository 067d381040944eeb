// Windows with their web view, built from a window record.
#include <algorithm>
#include <climits>
#include <cmath>

#include "app_core.hpp"
#include "kvx/shell/page_api.hpp"

namespace kvx::shell {
namespace {

// A URL with "://" passes unchanged; any other is taken as a path under kLocalOrigin with one
// leading slash dropped, so "/index.html" and "index.html" both give kLocalOrigin followed by
// "index.html".
std::string page_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  return std::string(kLocalOrigin) + (url.starts_with('/') ? url.substr(1) : url);
}

// Reports the refused target and this window's label to the hook given to create_window; a null
// URI is reported as an empty string, and with no hook nothing is reported. The refusal itself is
// left to the callers.
void deny_new_window(WindowHost* host, const char* uri) {
  if (host->on_new_window) host->on_new_window({uri ? uri : "", host->record.label});
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // Only new-window actions are handled here; returning FALSE leaves navigation and response
  // decisions to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  deny_new_window(static_cast<WindowHost*>(data),
                  webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // The request is ignored and TRUE ends the decision, so no window opens from this path.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open: WebKit asks for the new view; returning none denies it.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // The same report as on_decide_policy, so the hook sees window.open requests as well as
  // new-window navigations.
  deny_new_window(static_cast<WindowHost*>(data),
                  webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

// The page API goes into the top frame of our own pages only, with a fresh secret per load, so
// that neither a frame nor a remote page holds it.
void install_page_api(WindowHost* host) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(host->view);
  // Clearing first keeps one script per load; without it each load would add another copy carrying
  // an older secret.
  webkit_user_content_manager_remove_all_scripts(content);
  host->secret = new_page_secret();
  const std::vector<std::string>& groups = host->core->context.page_api_scripts;
  // With no API groups configured the page gets no script, though the secret is still renewed.
  if (groups.empty()) return;
  const std::string source = page_api_script(groups, host->secret);
  // The trailing "*" admits every URL under kLocalOrigin; pages outside that pattern get no
  // script.
  const std::string own_pages = std::string(kLocalOrigin) + "*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager keeps its own reference once the script is added, so the local one is
  // released.
  webkit_user_script_unref(script);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document: a new secret, and events held until its API says it is ready.
  if (event != WEBKIT_LOAD_STARTED) return;
  auto* host = static_cast<WindowHost*>(data);
  // Cleared before the new script is installed, so nothing is delivered to the new document until
  // it reports ready again.
  host->ready = false;
  install_page_api(host);
}

bool is_text_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// Only the items that copy or edit text stay (no navigation, reload or inspection); with none
// left there is no menu.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
  // The walk runs over a copy because webkit_context_menu_remove edits the menu's own item list.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    if (webkit_context_menu_item_is_separator(item) ||
        !is_text_action(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // TRUE when nothing is left stops the menu from showing; otherwise the pruned menu is shown.
  return webkit_context_menu_get_n_items(menu) == 0;
}

// The page's base colour behind the window and its view until the page paints.
void paint_background(GtkWindow* window, WebKitWebView* view, const std::string& colour) {
  GdkRGBA rgba;
  // An empty or unparsable colour leaves both the view and the window with their default colours.
  if (colour.empty() || !gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + colour + "; }";
  // Added at application priority on the window's style context only; the style context keeps the
  // provider once added, so the local reference is dropped in either case.
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  // The event carries true on focus-in and false on focus-out, addressed by the window's label;
  // returning FALSE lets GTK's own focus handling run.
  host->core->hub->emit(kFocusEvent, boost::json::value(event->in != 0), host->record.label);
  return FALSE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  // A page closing itself destroys the whole GTK window, which in turn runs on_destroy.
  gtk_widget_destroy(GTK_WIDGET(static_cast<WindowHost*>(data)->window));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  // Every handler connected with host as data is removed before the core handles the destruction,
  // including the screen's, which outlives the window and would otherwise keep calling refit.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(host->view), host);
  g_signal_handlers_disconnect_by_data(host->view, host);
  g_signal_handlers_disconnect_by_data(host->window, host);
  g_signal_handlers_disconnect_by_data(gtk_window_get_screen(host->window), host);
  host->core->window_destroyed(host);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  // Every bridge message goes to the core with its reply object; returning TRUE marks the message
  // as handled, leaving the answer to on_page_call.
  host->core->on_page_call(*host, message, reply);
  return TRUE;
}

void set_icon(GtkWindow* window, const WindowIcon& icon) {
  GdkPixbuf* pixbuf = nullptr;
  // The buffer must hold exactly width × height × 4 bytes of 8-bit RGBA with no row padding, as
  // 4096 bytes for 32 × 32; a zero dimension or any other size leaves the icon unset.
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == static_cast<size_t>(icon.width) * icon.height * 4) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                       icon.width * 4);
    // g_bytes_new copies the pixels and the pixbuf holds the bytes, so the local reference can go.
    g_bytes_unref(bytes);
  }
  if (pixbuf) {
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
}

// The monitor a window is on; before it is shown, the one under the pointer, where GTK centres a
// new window.
GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window))) {
    return gdk_display_get_monitor_at_window(display, shown);
  }
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) return monitor;
    }
  }
  // With no monitor at the pointer, the primary monitor, then the first; the result can still be
  // null, which callers check.
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_monitor(display, 0);
}

// The record's sizes are page pixels. WebKit zooms the page by the text scale (GDK_DPI_SCALE,
// the desktop's font scaling), so the window grows with it to show the same layout, and stays
// within the monitor's work area (application pixels, whatever the scale factor) so that all of
// it can be reached; the page scrolls what no longer fits.
struct Geometry {
  int width = 0;
  int height = 0;
  // Only the fields whose flags are in mask are meaningful.
  GdkGeometry hints{};
  // GdkWindowHints bits; zero means no size hints are set at all.
  int mask = 0;
};

// Example at 120 dpi: zoom is 1.25, so a width of 1060 becomes 1325 and, on a 1280-wide work area,
// is clamped to 1280; a minimum of 900 becomes 1125. Maximum sizes ignore the work area but never
// fall below the minimum, and an axis without a maximum gets SHRT_MAX.
Geometry fitted_geometry(GtkWindow* window, const WindowConfig& r) {
  const double dpi = gdk_screen_get_resolution(gtk_window_get_screen(window));
  // A resolution of zero or below, such as an unset one, means no zoom.
  const double zoom = dpi > 0 ? dpi / 96.0 : 1.0;
  // Without a monitor the area is effectively unbounded, so only the lower bound of 1 applies.
  GdkRectangle area{0, 0, INT_MAX, INT_MAX};
  if (GdkMonitor* monitor = monitor_of(window)) gdk_monitor_get_workarea(monitor, &area);
  const auto fit = [zoom](int page_pixels, int limit) {
    // max(limit, 1) keeps the upper bound at least the lower one, as std::clamp requires, even for
    // a zero-sized work area.
    return std::clamp(static_cast<int>(std::lround(page_pixels * zoom)), 1, std::max(limit, 1));
  };
  Geometry g;
  g.width = fit(r.width, area.width);
  g.height = fit(r.height, area.height);
  if (r.min_width || r.min_height) {
    // An axis without a minimum gets 0, which also lets the max hint below fall back to the zoomed
    // maximum alone.
    g.hints.min_width = r.min_width ? fit(*r.min_width, area.width) : 0;
    g.hints.min_height = r.min_height ? fit(*r.min_height, area.height) : 0;
    g.mask |= GDK_HINT_MIN_SIZE;
  }
  if (r.max_width || r.max_height) {
    g.hints.max_width =
        r.max_width ? std::max(fit(*r.max_width, INT_MAX), g.hints.min_width) : SHRT_MAX;
    g.hints.max_height =
        r.max_height ? std::max(fit(*r.max_height, INT_MAX), g.hints.min_height) : SHRT_MAX;
    g.mask |= GDK_HINT_MAX_SIZE;
  }
  return g;
}

void set_size_hints(GtkWindow* window, Geometry g) {
  // With no mask no hints are set, so a record without minimum or maximum sizes keeps GTK's own
  // constraints.
  if (g.mask) gtk_window_set_geometry_hints(window, nullptr, &g.hints, GdkWindowHints(g.mask));
}

void apply_geometry(GtkWindow* window, const WindowConfig& r) {
  const Geometry g = fitted_geometry(window, r);
  // The default size applies when the window is first shown rather than resizing it now.
  gtk_window_set_default_size(window, g.width, g.height);
  set_size_hints(window, g);
  // Centering takes precedence over coordinates, and a move needs both x and y; with neither,
  // placement is left to GTK and the window manager.
  if (r.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  } else if (r.x && r.y) {
    gtk_window_move(window, *r.x, *r.y);
  }
}

// On another monitor, or with the monitors changed: the minimum size follows the work area, and a
// window larger than the area shrinks into it (a smaller size the player chose stays).
void refit(WindowHost* host) {
  GtkWindow* window = host->window;
  GdkMonitor* monitor = monitor_of(window);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // Configure events arrive on every move and resize, so only a change of monitor or of its work
  // area goes on to re-fit; ordinary moves and a size the player chose are left alone.
  if (monitor == host->fitted_monitor && gdk_rectangle_equal(&area, &host->fitted_area)) return;
  host->fitted_monitor = monitor;
  host->fitted_area = area;
  set_size_hints(window, fitted_geometry(window, host->record));
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  // Example: a 1325 × 825 window on a 1280 × 720 work area is resized to 1280 × 720, while a 1000
  // × 600 window keeps its size.
  if (width > area.width || height > area.height) {
    gtk_window_resize(window, std::min(width, area.width), std::min(height, area.height));
  }
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  refit(static_cast<WindowHost*>(data));
  // FALSE lets GTK's own configure handling run after the re-fit.
  return FALSE;
}

void on_monitors_changed(GdkScreen*, gpointer data) {
  refit(static_cast<WindowHost*>(data));
}

}  // namespace

Result<void, Failure> AppCore::create_window(const WindowConfig& record, NewWindowHook hook) {
  // Labels are unique per core; a duplicate is refused before any widget or content manager
  // exists.
  if (find_window(record.label)) {
    return Failure{"a window labelled " + record.label + " already exists"};
  }
  // The host belongs to owned until it moves into windows below, while the signal handlers hold
  // the raw pointer.
  auto owned = std::make_unique<WindowHost>();
  WindowHost* host = owned.get();
  host->core = this;
  host->record = record;
  host->on_new_window = std::move(hook);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge(kBridgeName);
  // The detail limits the callback to messages sent under the bridge name; the null world name
  // registers the handler in the page's default script world.
  g_signal_connect(content, ("script-message-with-reply-received::" + bridge).c_str(),
                   G_CALLBACK(on_script_message), host);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge.c_str(),
                                                                         nullptr);

  host->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", automation, nullptr));
  // The view keeps its own reference to the content manager, so the creator's is dropped here.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(host->view);
  webkit_settings_set_enable_developer_extras(settings, record.devtools);
  // Compositing keeps WebKit's default: the window's dark first paint does not depend on it, and
  // without it WebKit's automation screenshots never answer.
  if (record.user_agent) webkit_settings_set_user_agent(settings, record.user_agent->c_str());

  host->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = host->window;
  gtk_window_set_title(window, record.title.c_str());
  // Sized before the window is shown, so monitor_of picks the monitor under the pointer.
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
  // Painted before the view is added and before the first load, so the window shows the base
  // colour until the page paints.
  paint_background(window, host->view, context.page_background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(host->view));

  // All handlers are connected before load_uri, so the first load's start already installs the
  // page API.
  g_signal_connect(host->view, "decide-policy", G_CALLBACK(on_decide_policy), host);
  g_signal_connect(host->view, "create", G_CALLBACK(on_create), host);
  g_signal_connect(host->view, "load-changed", G_CALLBACK(on_load_changed), host);
  g_signal_connect(host->view, "close", G_CALLBACK(on_view_close), host);
  g_signal_connect(host->view, "context-menu", G_CALLBACK(on_context_menu), host);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), host);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), host);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), host);
  g_signal_connect(gtk_window_get_screen(window), "monitors-changed",
                   G_CALLBACK(on_monitors_changed), host);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), host);

  // The host joins windows before the page loads, so the core can find this window from the page's
  // first calls.
  windows.push_back(std::move(owned));
  webkit_web_view_load_uri(host->view, page_url(record.url).c_str());
  gtk_widget_show(GTK_WIDGET(host->view));
  // A window that is not visible still loads its page and runs it.
  if (record.visible) gtk_widget_show(GTK_WIDGET(window));
  return {};
}

}  // namespace kvx::shell
