/*
 * Builds and runs the GTK/WebKit application. `Builder::build` initialises GTK and fills a shared
 * AppCore with the context, plugins and hooks. It also gives the core an EventHub that flushes on
 * the default main context, and a web context that serves the embedded page files under the kvx
 * scheme. `App::run` claims the single instance, runs the setup hook, creates the start-up windows
 * and turns `gtk_main`. AppHandle copies share the same core and forward to it; `quit` and event
 * flushes reach the core through a weak pointer. Events wait per window until its page is ready,
 * then go out as one script.
 */
#include <cstdio>
#include <cstring>

#include "app_core.hpp"
#include "kvx/platform.hpp"
#include "kvx/shell/assets.hpp"
#include "kvx/shell/page_api.hpp"

namespace kvx::shell {
namespace {

void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = serve_page_file(core->context.assets, core->context.csp, path ? path : "");
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = file->body.size();
  // The body is copied into a GLib-owned buffer because `file` is a local that ends with this
  // function, while the stream may be read later.
  GBytes* bytes = g_bytes_new_take(g_strndup(file->body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : file->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// WebKitWebDriver asks for a browsing context: hand it the main window's view.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WindowHost* host = core->find_window("main");
  // With no window "main", the first window in the list is used. With no windows at all, null is
  // returned.
  if (!host && !core->windows.empty()) host = core->windows.front().get();
  return host ? host->view : nullptr;
}

// Connected only when automation is allowed. Each session gets the identifier as its name, and its
// new-view requests are routed to `automation_view`.
void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  // The client's capabilities name the browser by this: the application identifier.
  webkit_application_info_set_name(info, core->context.identity.identifier.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), core);
}

}  // namespace

AppCore::~AppCore() {
  if (application) g_object_unref(application);
  if (web_context) g_object_unref(web_context);
}

bool AppCore::has_plugin(Plugin plugin) const {
  for (Plugin p : plugins) {
    if (p == plugin) return true;
  }
  return false;
}

WindowHost* AppCore::find_window(std::string_view label) {
  for (auto& host : windows) {
    if (host->record.label == label) return host.get();
  }
  return nullptr;
}

// The label is read before the erase because erasing destroys the WindowHost that `host` points
// to. Only closing "main" ends the loop; other windows just leave the list.
void AppCore::window_destroyed(WindowHost* host) {
  const bool was_main = host->record.label == "main";
  std::erase_if(windows, [&](const auto& h) { return h.get() == host; });
  if (was_main) gtk_main_quit();
}

// An event with an empty target goes to every window, otherwise only to the window with that
// label. It is appended after that window's older pending events, which keeps the emit order, and
// is sent at once when the page is ready.
void AppCore::flush_events(std::vector<EventHub::Event> events) {
  for (auto& host : windows) {
    for (const auto& event : events) {
      if (event.target.empty() || event.target == host->record.label) {
        host->pending.push_back(event.json);
      }
    }
    deliver_pending(*host);
  }
}

// All pending events go out in one call. For pending `{"a":1}` and `{"b":2}` the script is
// `window.kvx&&window.kvx.__deliver([{"a":1},{"b":2}]);`. The guard makes it do nothing where the
// page API is absent. The queue is cleared without waiting for the result.
void AppCore::deliver_pending(WindowHost& host) {
  if (!host.ready || host.pending.empty()) return;
  std::string script = "window.kvx&&window.kvx.__deliver([";
  for (size_t i = 0; i < host.pending.size(); ++i) {
    if (i) script += ',';
    script += host.pending[i];
  }
  script += "]);";
  host.pending.clear();
  webkit_web_view_evaluate_javascript(host.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// AppHandle ----------------------------------------------------------------------------------

StateRegistry& AppHandle::state() const {
  return core_->state;
}
const Context& AppHandle::context() const {
  return core_->context;
}
PageEventSender AppHandle::events() const {
  return PageEventSender(core_->hub);
}

// For a configuration folder ~/.config and identifier "com.kvx.app" this yields
// ~/.config/com.kvx.app.
std::filesystem::path AppHandle::app_config_dir() const {
  std::optional<std::filesystem::path> dir = config_dir();
  return dir ? *dir / core_->context.identity.identifier : std::filesystem::path();
}

// When the plugin is registered but has no settings object, only the current version is filled in.
// Endpoints that are not strings and a pubkey that is not a string are skipped.
std::optional<UpdaterSettings> AppHandle::updater() const {
  if (!core_->has_plugin(Plugin::Updater)) return std::nullopt;
  UpdaterSettings settings;
  settings.current_version = core_->context.identity.version;
  auto it = core_->context.plugin_settings.find("updater");
  if (it == core_->context.plugin_settings.end()) return settings;
  const boost::json::object& o = it->second;
  if (auto* endpoints = o.if_contains("endpoints"); endpoints && endpoints->is_array()) {
    for (const auto& e : endpoints->get_array()) {
      if (e.is_string()) settings.endpoints.emplace_back(e.get_string());
    }
  }
  if (auto* key = o.if_contains("pubkey"); key && key->is_string()) {
    settings.pubkey = key->get_string();
  }
  return settings;
}

Result<void, Failure> AppHandle::create_window(const WindowConfig& record,
                                               NewWindowHook on_new_window) const {
  return core_->create_window(record, std::move(on_new_window));
}

void AppHandle::release_instance() const {
  core_->release_instance();
}

void AppHandle::quit() const {
  std::weak_ptr<AppCore> weak = core_;
  auto* job = new std::weak_ptr<AppCore>(std::move(weak));
  // The work is posted to the default main context so it runs on the main thread. It holds only a
  // weak pointer, so it does nothing once the core is gone. The heap-held pointer is freed by the
  // destroy notify.
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
        if (!core) return G_SOURCE_REMOVE;
        std::vector<GtkWidget*> open;
        // The widgets are collected first so that the destroy loop does not walk `core->windows`
        // itself.
        for (const auto& host : core->windows) open.push_back(GTK_WIDGET(host->window));
        for (GtkWidget* window : open) gtk_widget_destroy(window);
        // The loop is only quit when one is running, for example when `quit` runs before `run`.
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
}

// App ------------------------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::~App() = default;

AppHandle App::handle() const {
  return AppHandle(core_);
}

int App::run() {
  // The loop's context exists once GTK is initialised; setup runs before the loop turns, so no
  // source (a WebDriver session among them) can ask for a window before setup has made it.
  AppCore& core = *core_;
  // When another instance holds the identifier, this returns 0 without running setup or creating
  // windows.
  if (!core.claim_instance()) return 0;
  if (core.setup) {
    AppHandle app = handle();
    if (Result<void, Failure> set_up = core.setup(app); !set_up) {
      std::fprintf(stderr, "error while running setup hook: %s\n", set_up.error().message.c_str());
      return 101;
    }
  }
  for (const WindowConfig& record : core.context.windows) {
    // Records with `create` false are skipped, and so are labels that setup already created, so
    // setup can create a start-up window itself with its own new-window hook.
    if (!record.create || core.find_window(record.label)) continue;
    if (Result<void, Failure> created = core.create_window(record, {}); !created) {
      std::fprintf(stderr, "error while creating window %s: %s\n", record.label.c_str(),
                   created.error().message.c_str());
      return 101;
    }
  }
  gtk_main();
  return 0;
}

// Builder --------------------------------------------------------------------------------------

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(plugin);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::automation(bool allowed) {
  automation_ = allowed;
  return *this;
}

Result<std::unique_ptr<App>, Failure> Builder::build(Context context) {
  // GTK gets no command-line arguments here. The check fails when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    return Failure{"failed to initialise GTK: cannot open the display"};
  }
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->plugins = plugins_;
  core->setup = setup_;
  core->handler = handler_;
  core->automation = automation_;
  std::weak_ptr<AppCore> weak = core;
  core->hub = std::make_shared<EventHub>(g_main_context_default(),
                                         [weak](std::vector<EventHub::Event> events) {
                                           if (auto c = weak.lock())
                                             c->flush_events(std::move(events));
                                         });

  core->web_context = webkit_web_context_new();
  // The raw core pointer is the user data with no destroy notify. The core owns `web_context` and
  // unrefs it in its destructor.
  webkit_web_context_register_uri_scheme(core->web_context, kScheme, serve_page_request, core.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
  // Registering the scheme as secure lets its pages count as a secure origin, as https pages do.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  if (automation_) {
    webkit_web_context_set_automation_allowed(core->web_context, TRUE);
    g_signal_connect(core->web_context, "automation-started", G_CALLBACK(automation_started),
                     core.get());
  }
  return std::unique_ptr<App>(new App(std::move(core)));
}

bool automation_requested(int argc, char** argv) {
  // The scan starts at 1 to skip the program name. Only an exact match counts, so "--automation=1"
  // does not.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) return true;
  }
  return false;
}

}  // namespace kvx::shell
