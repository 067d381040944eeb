// AppCore: the running application behind App and AppHandle (main-thread objects unless noted).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "event_hub.hpp"
#include "kvx/shell/app.hpp"

namespace kvx::shell {

// Our own scheme: the embedded page files live at kvx://localhost/<path>.
inline constexpr const char* kScheme = "kvx";
inline constexpr std::string_view kLocalOrigin = "kvx://localhost/";

class AppCore;

struct WindowHost {
  AppCore* core = nullptr;
  WindowConfig record;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  NewWindowHook on_new_window;
  std::string secret;                // the current page load's bridge secret
  bool ready = false;                // the page has loaded its API and its document
  std::vector<std::string> pending;  // events held until `ready`
  // The monitor and work area that the window's size was last fitted to (only compared).
  GdkMonitor* fitted_monitor = nullptr;
  GdkRectangle fitted_area{};
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  Context context;
  StateRegistry state;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler handler;  // shared with nothing: called on the main thread only
  bool automation = false;
  WebKitWebContext* web_context = nullptr;
  // The single-instance registration, when there is one.
  GtkApplication* application = nullptr;
  std::shared_ptr<EventHub> hub;  // thread-safe
  std::vector<std::unique_ptr<WindowHost>> windows;

  ~AppCore();

  bool has_plugin(Plugin plugin) const;
  WindowHost* find_window(std::string_view label);
  Result<void, Failure> create_window(const WindowConfig& record, NewWindowHook hook);
  void window_destroyed(WindowHost* host);

  // Registers the application identifier on the session bus (instance.cpp). False: another
  // instance holds it and has been asked to present its window "main".
  bool claim_instance();
  // From any thread: gives the identifier up, so that the next start runs as the instance.
  void release_instance();

  void flush_events(std::vector<EventHub::Event> events);
  void deliver_pending(WindowHost& host);

  // The command bridge (bridge.cpp).
  void on_page_call(WindowHost& host, JSCValue* message, WebKitScriptMessageReply* reply);

 private:
  void run_plugin_command(WindowHost& host, const std::string& name, const boost::json::value& args,
                          const Responder& responder, std::optional<int> scope);
};

// The folder and file picker of the dialog plugin (dialog.cpp); answers a path or null.
void open_file_dialog(GtkWindow* parent, const boost::json::object& options, Responder responder);

}  // namespace kvx::shell
