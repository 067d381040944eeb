// The command bridge: page calls arrive on the main thread as {cmd, args} messages, pass the
// permission check, go to a plugin of the shell or to the application's handler, and are answered
// with [ok, value].
#include <span>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app_core.hpp"
#include "kvx/shell/admission.hpp"
#include "kvx/shell/opener.hpp"

namespace kvx::shell {
namespace {

// Carries one serialized answer from whichever thread answered to the main loop. It holds the
// reply and context references taken in reply_deliverer, and the destroy notify below drops them.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::string text;
};

// Answers on the main thread, whichever thread the responder was called on.
Responder::Deliver reply_deliverer(WebKitScriptMessageReply* reply, JSCContext* js) {
  // These references are dropped only by the destroy notify below, after the main loop has
  // answered. Responder::Call calls this deliverer at most once, so each ref is paired with
  // exactly one unref.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  return [reply, js](bool ok, boost::json::value value) {
    // The two-element array the page script unpacks as [ok, value], for example [true,null] or
    // [false,"window x not found"].
    boost::json::array answer{ok, std::move(value)};
    auto* pending = new PendingReply{reply, js, boost::json::serialize(answer)};
    // On the default context, this runs the callback at once when the caller's thread owns that
    // context, and queues it otherwise. In both cases the destroy notify runs afterwards and frees
    // pending.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<PendingReply*>(data);
          // The reply goes back as a JS string holding the JSON text, which the page's invoke
          // reads with JSON.parse.
          JSCValue* value = jsc_value_new_string(p->js, p->text.c_str());
          webkit_script_message_reply_return_value(p->reply, value);
          g_object_unref(value);
          return G_SOURCE_REMOVE;
        },
        pending,
        [](gpointer data) {
          auto* p = static_cast<PendingReply*>(data);
          webkit_script_message_reply_unref(p->reply);
          g_object_unref(p->js);
          delete p;
        });
  };
}

// Local: the message carries the secret of the page load (only our own top-frame page holds it)
// and the view still shows our own content.
bool is_local(const WindowHost& host, const boost::json::object* fields) {
  // Every condition must hold: a string secret, a non-empty host secret, and an exact match. A
  // null fields (non-object or unparsable message) is Remote.
  const boost::json::value* secret = fields ? fields->if_contains("secret") : nullptr;
  if (!secret || !secret->is_string() || host.secret.empty() || secret->get_string() != host.secret)
    return false;
  // A matching secret is not enough. Once the view shows a URI outside kLocalOrigin, or no URI at
  // all, the call counts as Remote.
  const char* uri = webkit_web_view_get_uri(host.view);
  return uri && std::string_view(uri).starts_with(kLocalOrigin);
}

// Null for non-object args, a missing key, or a non-string value, so callers treat null as absent
// or wrongly typed.
const boost::json::string* find_string_arg(const boost::json::value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const boost::json::value* v = args.get_object().if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

// For example "command plugin:window|close is not implemented by this shell", with the full call
// name as the page sent it.
std::string not_implemented(std::string_view name) {
  return "command " + std::string(name) + " is not implemented by this shell";
}

}  // namespace

// A non-string message or unparsable text leaves call null. Then fields and cmd are null, and the
// call ends in the malformed branch.
void AppCore::on_page_call(WindowHost& host, JSCValue* message, WebKitScriptMessageReply* reply) {
  boost::system::error_code ec;
  boost::json::value call;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    // The error_code overload makes a parse failure leave call null instead of throwing.
    call = boost::json::parse(text, ec);
    g_free(text);
  }
  const boost::json::object* fields = call.if_object();
  const boost::json::value* cmd = fields ? fields->if_contains("cmd") : nullptr;
  const ExecutionContext origin =
      is_local(host, fields) ? ExecutionContext::Local : ExecutionContext::Remote;
  // A ready message counts only from a Local page. From a Remote page it has no cmd and is
  // answered as malformed. The host is marked ready and deliver_pending runs before the page gets
  // [true,null].
  if (fields && fields->contains("ready") && origin == ExecutionContext::Local) {
    host.ready = true;
    deliver_pending(host);
    Responder("ready", reply_deliverer(reply, jsc_value_get_context(message))).resolve(nullptr);
    return;
  }
  // Unlike every later path, this answers with a script error instead of the [ok, value] text.
  if (!cmd || !cmd->is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed page call");
    return;
  }
  const std::string name(cmd->get_string());
  // A missing or null "args" gives an empty object. Any other value, even a string or number, is
  // passed on unchanged, so commands must check its type.
  boost::json::value args = boost::json::object();
  if (const auto* a = fields->if_contains("args"); a && !a->is_null()) args = *a;
  // From here every path answers through this responder. If none does, the shared Call rejects
  // with "ended without an answer" once its last copy is gone.
  Responder responder(name, reply_deliverer(reply, jsc_value_get_context(message)));

  const bool plugin = is_plugin_command(name);
  // Application commands need no grant from a local page; everything else needs one.
  std::optional<int> scope;
  // Worked cases: a Local page calling an application command skips admit, and scope stays empty.
  // A Local plugin call, or any Remote call, goes through admit with the window's label, and a
  // refusal rejects with its message.
  if (plugin || origin == ExecutionContext::Remote) {
    Result<std::optional<int>, Failure> admitted =
        admit(context.grants, name, origin, host.record.label);
    if (!admitted) return responder.reject(admitted.error().message);
    // The admitting permission's scope id travels with plugin commands; opener_open_url looks it
    // up in context.scopes.
    scope = *admitted;
  }
  if (plugin) return run_plugin_command(host, name, args, responder, scope);

  Invocation invocation{name, std::move(args), host.record.label, responder};
  // Rejects when no handler is set, or when the handler declined without answering. A handler that
  // returned true may answer later, and the Responder's fallback covers it if it never does.
  if ((!handler || !handler(invocation)) && !responder.answered()) {
    responder.reject("command " + name + " not found");
  }
}

namespace {

// What a plugin command's body is handed: the call and the application that runs it.
struct PluginCall {
  AppCore& app;
  WindowHost& host;
  const std::string& name;  // "plugin:<plugin>|<command>"
  // The text after '|' in name, for example "emit" for "plugin:event|emit". It views name's
  // buffer, so PluginCall must not outlive the call.
  std::string_view command;
  // May be any JSON value, since on_page_call passes non-null args through unchecked.
  const boost::json::value& args;
  const Responder& responder;
  std::optional<int> scope;  // of the permission that admitted the call
};

// One row of a constexpr dispatch table: a command name and the function serving it.
template <typename Call>
struct Command {
  std::string_view name;
  void (*run)(const Call&);
};

// Runs the command of `call` from `table` on `arg`; a name the table lacks is not implemented.
template <typename Call>
void run_command(std::span<const Command<Call>> table, const PluginCall& call, const Call& arg) {
  // Linear search where the first matching name wins. Tables hold each name once, so order does
  // not matter.
  for (const Command<Call>& c : table) {
    if (c.name == call.command) return c.run(arg);
  }
  call.responder.reject(not_implemented(call.name));
}

boost::json::value event_payload(const PluginCall& call) {
  // Reached only after run_event found a string "event", which implies args is an object, so
  // get_object cannot throw here. A missing payload becomes null.
  const boost::json::value* payload = call.args.get_object().if_contains("payload");
  return payload ? *payload : boost::json::value(nullptr);
}

void event_listen(const PluginCall& call) {
  // Stores nothing and echoes back the page's own handler id. Events are broadcast, and the page's
  // deliver filters them by name.
  const boost::json::value* id = call.args.get_object().if_contains("handler");
  call.responder.resolve(id ? *id : boost::json::value(nullptr));
}

void event_unlisten(const PluginCall& call) {
  // Nothing is kept on this side, so there is nothing to remove.
  call.responder.resolve(nullptr);
}

void event_emit(const PluginCall& call) {
  // The dereference relies on run_event's check. With no target, the hub queues the event for
  // every window.
  call.app.hub->emit(*find_string_arg(call.args, "event"), event_payload(call));
  call.responder.resolve(nullptr);
}

void event_emit_to(const PluginCall& call) {
  // Accepts a plain label or an object with a string label, e.g. "settings" or
  // {"label":"settings"}. Anything else leaves label empty.
  const boost::json::value* target = call.args.get_object().if_contains("target");
  std::string label;
  if (target && target->is_string()) label = target->get_string();
  if (target && target->is_object()) {
    if (const boost::json::string* l = find_string_arg(*target, "label")) label = *l;
  }
  // An empty label is rejected rather than broadcast, so emit_to never reaches every window the
  // way emit does.
  if (label.empty()) {
    return call.responder.reject(
        bad_argument_text(call.name, "target", "a window label is required"));
  }
  call.app.hub->emit(*find_string_arg(call.args, "event"), event_payload(call), label);
  call.responder.resolve(nullptr);
}

constexpr Command<PluginCall> kEventCommands[] = {
    {"listen", event_listen},
    {"unlisten", event_unlisten},
    {"emit", event_emit},
    {"emit_to", event_emit_to},
};

// Every event command names its event, checked before the command itself.
void run_event(const PluginCall& call) {
  // The check is shared by all four event commands, so event_emit and event_emit_to can
  // dereference the argument.
  const boost::json::string* event = find_string_arg(call.args, "event");
  if (!event || event->empty()) {
    return call.responder.reject(
        bad_argument_text(call.name, "event", "a non-empty string is required"));
  }
  run_command<PluginCall>(kEventCommands, call, call);
}

constexpr Command<PluginCall> kAppCommands[] = {
    {"name",
     [](const PluginCall& c) {
       // Each app command answers a string copied from context.identity and ignores args.
       c.responder.resolve(boost::json::string(c.app.context.identity.product_name));
     }},
    {"version",
     [](const PluginCall& c) {
       c.responder.resolve(boost::json::string(c.app.context.identity.version));
     }},
    {"identifier",
     [](const PluginCall& c) {
       c.responder.resolve(boost::json::string(c.app.context.identity.identifier));
     }},
};

void run_app(const PluginCall& call) {
  run_command<PluginCall>(kAppCommands, call, call);
}

// A window command's target and what GTK reports of it, in physical pixels where it is a size.
struct WindowCall {
  const PluginCall& call;
  WindowHost& host;
  GtkWindow* w;
  GdkWindowState state;
  int scale;
  // Frame extents include the decorations. They stay all zero, like the origin, when the widget
  // has no GdkWindow yet.
  GdkRectangle frame;
  int ox, oy;  // the origin of the client area

  void answer(boost::json::value value) const { call.responder.resolve(std::move(value)); }
  bool has(GdkWindowState flag) const { return (state & flag) != 0; }
  // Logical GTK sizes scaled to physical pixels: an 800 by 600 allocation at scale 2 reports
  // {"width":1600,"height":1200}.
  boost::json::object size(int width, int height) const {
    return boost::json::object{{"width", width * scale}, {"height", height * scale}};
  }
  boost::json::object position(int x, int y) const {
    return boost::json::object{{"x", x * scale}, {"y", y * scale}};
  }
};

// Measures the web view's allocation, not the window's, so inner_size is the page area without
// decorations.
void window_inner_size(const WindowCall& c) {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(c.host.view), &a);
  c.answer(c.size(a.width, a.height));
}

void window_get_all_windows(const WindowCall& c) {
  boost::json::array labels;
  // Labels in the order of app.windows, the caller included.
  for (const auto& h : c.call.app.windows)
    labels.emplace_back(boost::json::string(h->record.label));
  c.answer(std::move(labels));
}

void window_internal_toggle_maximize(const WindowCall& c) {
  // Toggles only when the record allows maximizing and GTK reports the window resizable. Otherwise
  // nothing changes, and the call still resolves null.
  if (c.host.record.maximizable && gtk_window_get_resizable(c.w)) {
    if (gtk_window_is_maximized(c.w)) {
      gtk_window_unmaximize(c.w);
    } else {
      gtk_window_maximize(c.w);
    }
  }
  c.answer(nullptr);
}

constexpr Command<WindowCall> kWindowCommands[] = {
    {"title",
     [](const WindowCall& c) { c.answer(boost::json::string(gtk_window_get_title(c.w))); }},
    {"is_maximized", [](const WindowCall& c) { c.answer(bool(gtk_window_is_maximized(c.w))); }},
    {"is_focused", [](const WindowCall& c) { c.answer(bool(gtk_window_has_toplevel_focus(c.w))); }},
    {"is_visible",
     [](const WindowCall& c) { c.answer(bool(gtk_widget_is_visible(GTK_WIDGET(c.w)))); }},
    {"is_resizable", [](const WindowCall& c) { c.answer(bool(gtk_window_get_resizable(c.w))); }},
    {"is_decorated", [](const WindowCall& c) { c.answer(bool(gtk_window_get_decorated(c.w))); }},
    {"is_closable", [](const WindowCall& c) { c.answer(bool(gtk_window_get_deletable(c.w))); }},
    {"is_enabled",
     [](const WindowCall& c) { c.answer(bool(gtk_widget_get_sensitive(GTK_WIDGET(c.w)))); }},
    {"is_fullscreen", [](const WindowCall& c) { c.answer(c.has(GDK_WINDOW_STATE_FULLSCREEN)); }},
    {"is_minimized", [](const WindowCall& c) { c.answer(c.has(GDK_WINDOW_STATE_ICONIFIED)); }},
    {"is_maximizable",
     [](const WindowCall& c) {
       // The same two conditions that decide whether internal_toggle_maximize acts.
       c.answer(c.host.record.maximizable && bool(gtk_window_get_resizable(c.w)));
     }},
    {"is_minimizable", [](const WindowCall& c) { c.answer(c.host.record.minimizable); }},
    {"is_always_on_top", [](const WindowCall& c) { c.answer(c.has(GDK_WINDOW_STATE_ABOVE)); }},
    {"scale_factor", [](const WindowCall& c) { c.answer(double(c.scale)); }},
    {"inner_size", window_inner_size},
    {"outer_size", [](const WindowCall& c) { c.answer(c.size(c.frame.width, c.frame.height)); }},
    {"inner_position", [](const WindowCall& c) { c.answer(c.position(c.ox, c.oy)); }},
    {"outer_position", [](const WindowCall& c) { c.answer(c.position(c.frame.x, c.frame.y)); }},
    {"get_all_windows", window_get_all_windows},
    {"internal_toggle_maximize", window_internal_toggle_maximize},
};

// The window named by the `label` argument, else the caller.
void run_window(const PluginCall& call) {
  // Without a string label argument, the calling window is the target. A label naming no window
  // rejects before any GTK call.
  WindowHost* host = &call.host;
  if (const boost::json::string* label = find_string_arg(call.args, "label")) {
    host = call.app.find_window(*label);
    if (!host) return call.responder.reject("window " + std::string(*label) + " not found");
  }
  GtkWindow* w = host->window;
  // Null until the widget is realized. The state then stays 0, so every has() check answers false.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  WindowCall window{call,
                    *host,
                    w,
                    gdk ? gdk_window_get_state(gdk) : GdkWindowState(0),
                    gtk_widget_get_scale_factor(GTK_WIDGET(w)),
                    GdkRectangle{},
                    0,
                    0};
  // Geometry is read once here, so every window command sees the same snapshot.
  if (gdk) gdk_window_get_frame_extents(gdk, &window.frame);
  if (gdk) gdk_window_get_origin(gdk, &window.ox, &window.oy);
  run_command<WindowCall>(kWindowCommands, call, window);
}

// Unlike the event commands, args may be any value here, so non-object args or options fall back
// to empty options.
void dialog_open(const PluginCall& call) {
  boost::json::object options;
  if (call.args.is_object()) {
    if (const auto* o = call.args.get_object().if_contains("options"); o && o->is_object()) {
      options = o->get_object();
    }
  }
  // Returns at once; open_file_dialog keeps a copy of the responder, which answers when the picker
  // responds.
  open_file_dialog(call.host.window, options, call.responder);
}

void run_dialog(const PluginCall& call) {
  static constexpr Command<PluginCall> kCommands[] = {{"open", dialog_open}};
  run_command<PluginCall>(kCommands, call, call);
}

void opener_open_url(const PluginCall& call) {
  // Steps: url must be a string, "with" is optional, the admitting scope must accept the pair,
  // then the launch. The first failure rejects with its message.
  const boost::json::string* url = find_string_arg(call.args, "url");
  if (!url)
    return call.responder.reject(bad_argument_text(call.name, "url", "a string is required"));
  std::optional<std::string> with;
  if (const boost::json::string* w = find_string_arg(call.args, "with")) with = std::string(*w);
  const CommandScope* allowed = nullptr;
  // With no scope, or an id not in context.scopes, allowed stays null, and check_url_scope
  // receives null.
  if (call.scope) {
    const auto& scopes = call.app.context.scopes;
    if (auto it = scopes.find(*call.scope); it != scopes.end()) allowed = &it->second;
  }
  if (Result<void, Failure> admitted = check_url_scope(allowed, *url, with); !admitted) {
    return call.responder.reject(std::move(admitted).error().message);
  }
  // Runs only after the scope check passed. A launch error, such as no handler for the scheme,
  // rejects with GLib's message.
  if (Result<void, Failure> opened = open_url(std::string(*url), with); !opened) {
    return call.responder.reject(std::move(opened).error().message);
  }
  call.responder.resolve(nullptr);
}

void run_opener(const PluginCall& call) {
  static constexpr Command<PluginCall> kCommands[] = {{"open_url", opener_open_url}};
  run_command<PluginCall>(kCommands, call, call);
}

// Known to the shell, but none of its commands is served to the page.
void run_nothing(const PluginCall& call) {
  // Every command of these plugins rejects with the not-implemented text. The plugin name itself
  // is still found.
  call.responder.reject(not_implemented(call.name));
}

// One row of kPlugins: the name between the prefix and '|', an optional application plugin it
// depends on, and its dispatcher.
struct PluginEntry {
  std::string_view name;
  std::optional<Plugin> needs;  // the application's plugin it is part of; without it, not found
  void (*run)(const PluginCall&);
};

// The shell's plugins, one a line; any other name is answered "plugin <name> not found".
// clang-format off
constexpr PluginEntry kPlugins[] = {
    {"event", std::nullopt, run_event},
    {"app", std::nullopt, run_app},
    {"window", std::nullopt, run_window},
    {"dialog", Plugin::Dialog, run_dialog},
    {"opener", Plugin::Opener, run_opener},
    {"updater", Plugin::Updater, run_nothing},  // the application drives the self-update
    {"webview", std::nullopt, run_nothing},
    {"path", std::nullopt, run_nothing},
    {"menu", std::nullopt, run_nothing},
    {"tray", std::nullopt, run_nothing},
    {"image", std::nullopt, run_nothing},
    {"resources", std::nullopt, run_nothing},
};
// clang-format on

}  // namespace

// Splits a name such as "plugin:window|title" into the plugin "window" and the command "title".
// is_plugin_command routed the call here, so name starts with kPluginPrefix.
void AppCore::run_plugin_command(WindowHost& host, const std::string& name,
                                 const boost::json::value& args, const Responder& responder,
                                 std::optional<int> scope) {
  const std::string_view full(name);
  const size_t bar = full.find('|');
  // A plugin name with no '|' has no command part and is answered like an unknown application
  // command.
  if (bar == std::string_view::npos) return responder.reject("command " + name + " not found");
  const std::string_view plugin = full.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
  for (const PluginEntry& entry : kPlugins) {
    if (entry.name != plugin) continue;
    // A plugin the application lacks breaks out to the same "plugin <name> not found" as an
    // unknown name.
    if (entry.needs && !has_plugin(*entry.needs)) break;
    // The PluginCall lives only for this call. Code that answers later, like dialog_open, keeps a
    // Responder copy instead.
    return entry.run(PluginCall{*this, host, name, full.substr(bar + 1), args, responder, scope});
  }
  responder.reject("plugin " + std::string(plugin) + " not found");
}

}  // namespace kvx::shell
