// The command bridge: page calls arrive on the main thread as {cmd, args} messages, pass the
// permission check, go to a plugin of the shell or to the application's handler, and are answered
// with [ok, value].
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app_core.hpp"
#include "kvx/shell/admission.hpp"
#include "kvx/shell/opener.hpp"

namespace kvx::shell {
namespace {

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::string text;
};

// Answers on the main thread, whichever thread the responder was called on.
Responder::Deliver reply_deliverer(WebKitScriptMessageReply* reply, JSCContext* js) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  return [reply, js](bool ok, boost::json::value value) {
    boost::json::array answer{ok, std::move(value)};
    auto* pending = new PendingReply{reply, js, boost::json::serialize(answer)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<PendingReply*>(data);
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
  const boost::json::value* secret = fields ? fields->if_contains("secret") : nullptr;
  if (!secret || !secret->is_string() || host.secret.empty() || secret->get_string() != host.secret)
    return false;
  const char* uri = webkit_web_view_get_uri(host.view);
  return uri && std::string_view(uri).starts_with(kLocalOrigin);
}

const boost::json::string* find_string_arg(const boost::json::value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const boost::json::value* v = args.get_object().if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

std::string not_implemented(std::string_view name) {
  return "command " + std::string(name) + " is not implemented by this shell";
}

}  // namespace

void AppCore::on_page_call(WindowHost& host, JSCValue* message, WebKitScriptMessageReply* reply) {
  boost::system::error_code ec;
  boost::json::value call;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    call = boost::json::parse(text, ec);
    g_free(text);
  }
  const boost::json::object* fields = call.if_object();
  const boost::json::value* cmd = fields ? fields->if_contains("cmd") : nullptr;
  const ExecutionContext origin =
      is_local(host, fields) ? ExecutionContext::Local : ExecutionContext::Remote;
  if (fields && fields->contains("ready") && origin == ExecutionContext::Local) {
    host.ready = true;
    deliver_pending(host);
    Responder("ready", reply_deliverer(reply, jsc_value_get_context(message))).resolve(nullptr);
    return;
  }
  if (!cmd || !cmd->is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed page call");
    return;
  }
  const std::string name(cmd->get_string());
  boost::json::value args = boost::json::object();
  if (const auto* a = fields->if_contains("args"); a && !a->is_null()) args = *a;
  Responder responder(name, reply_deliverer(reply, jsc_value_get_context(message)));

  const bool plugin = is_plugin_command(name);
  // Application commands need no grant from a local page; everything else needs one.
  std::optional<int> scope;
  if (plugin || origin == ExecutionContext::Remote) {
    Result<std::optional<int>, Failure> admitted =
        admit(context.grants, name, origin, host.record.label);
    if (!admitted) return responder.reject(admitted.error().message);
    scope = *admitted;
  }
  if (plugin) return run_plugin_command(host, name, args, responder, scope);

  Invocation invocation{name, std::move(args), host.record.label, responder};
  if ((!handler || !handler(invocation)) && !responder.answered()) {
    responder.reject("command " + name + " not found");
  }
}

void AppCore::run_plugin_command(WindowHost& host, const std::string& name,
                                 const boost::json::value& args, const Responder& responder,
                                 std::optional<int> scope) {
  const std::string_view full(name);
  const size_t bar = full.find('|');
  if (bar == std::string_view::npos) return responder.reject("command " + name + " not found");
  const std::string_view plugin = full.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
  const std::string_view command = full.substr(bar + 1);

  if (plugin == "event") {
    const boost::json::string* event = find_string_arg(args, "event");
    if (!event || event->empty()) {
      return responder.reject(bad_argument_text(name, "event", "a non-empty string is required"));
    }
    if (command == "listen") {
      const boost::json::value* id = args.get_object().if_contains("handler");
      return responder.resolve(id ? *id : boost::json::value(nullptr));
    }
    if (command == "unlisten") return responder.resolve(nullptr);
    const boost::json::value* payload = args.get_object().if_contains("payload");
    const boost::json::value data = payload ? *payload : boost::json::value(nullptr);
    if (command == "emit") {
      hub->emit(*event, data);
      return responder.resolve(nullptr);
    }
    if (command == "emit_to") {
      const boost::json::value* target = args.get_object().if_contains("target");
      std::string label;
      if (target && target->is_string()) label = target->get_string();
      if (target && target->is_object()) {
        if (const boost::json::string* l = find_string_arg(*target, "label")) label = *l;
      }
      if (label.empty())
        return responder.reject(bad_argument_text(name, "target", "a window label is required"));
      hub->emit(*event, data, label);
      return responder.resolve(nullptr);
    }
    return responder.reject(not_implemented(name));
  }
  if (plugin == "app") {
    if (command == "name")
      return responder.resolve(boost::json::string(context.identity.product_name));
    if (command == "version")
      return responder.resolve(boost::json::string(context.identity.version));
    if (command == "identifier") {
      return responder.resolve(boost::json::string(context.identity.identifier));
    }
    return responder.reject(not_implemented(name));
  }
  if (plugin == "window") return run_window_command(host, command, args, responder);
  if (plugin == "dialog" && has_plugin(Plugin::Dialog)) {
    if (command != "open") return responder.reject(not_implemented(name));
    boost::json::object options;
    if (args.is_object()) {
      if (const auto* o = args.get_object().if_contains("options"); o && o->is_object()) {
        options = o->get_object();
      }
    }
    return open_file_dialog(host.window, options, responder);
  }
  if (plugin == "opener" && has_plugin(Plugin::Opener)) {
    if (command != "open_url") return responder.reject(not_implemented(name));
    const boost::json::string* url = find_string_arg(args, "url");
    if (!url) return responder.reject(bad_argument_text(name, "url", "a string is required"));
    std::optional<std::string> with;
    if (const boost::json::string* w = find_string_arg(args, "with")) with = std::string(*w);
    const CommandScope* allowed = nullptr;
    if (scope) {
      if (auto it = context.scopes.find(*scope); it != context.scopes.end()) allowed = &it->second;
    }
    if (Result<void, Failure> admitted = check_url_scope(allowed, *url, with); !admitted) {
      return responder.reject(std::move(admitted).error().message);
    }
    if (Result<void, Failure> opened = open_url(std::string(*url), with); !opened) {
      return responder.reject(std::move(opened).error().message);
    }
    return responder.resolve(nullptr);
  }
  if (plugin == "updater" && has_plugin(Plugin::Updater)) {
    // The self-update is driven by the application, never by the page.
    return responder.reject(not_implemented(name));
  }
  static constexpr std::string_view kCorePlugins[] = {"webview", "path",  "menu",
                                                      "tray",    "image", "resources"};
  for (std::string_view core_plugin : kCorePlugins) {
    if (plugin == core_plugin) return responder.reject(not_implemented(name));
  }
  responder.reject("plugin " + std::string(plugin) + " not found");
}

void AppCore::run_window_command(WindowHost& caller, std::string_view command,
                                 const boost::json::value& args, const Responder& responder) {
  WindowHost* host = &caller;
  if (const boost::json::string* label = find_string_arg(args, "label")) {
    host = find_window(*label);
    if (!host) return responder.reject("window " + std::string(*label) + " not found");
  }
  GtkWindow* w = host->window;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  auto size = [&](int width, int height) {
    return boost::json::object{{"width", width * scale}, {"height", height * scale}};
  };
  auto position = [&](int x, int y) {
    return boost::json::object{{"x", x * scale}, {"y", y * scale}};
  };
  GdkRectangle frame{};
  if (gdk) gdk_window_get_frame_extents(gdk, &frame);
  int ox = 0, oy = 0;
  if (gdk) gdk_window_get_origin(gdk, &ox, &oy);

  if (command == "title") return responder.resolve(boost::json::string(gtk_window_get_title(w)));
  if (command == "is_maximized") return responder.resolve(bool(gtk_window_is_maximized(w)));
  if (command == "is_focused") return responder.resolve(bool(gtk_window_has_toplevel_focus(w)));
  if (command == "is_visible") return responder.resolve(bool(gtk_widget_is_visible(GTK_WIDGET(w))));
  if (command == "is_resizable") return responder.resolve(bool(gtk_window_get_resizable(w)));
  if (command == "is_decorated") return responder.resolve(bool(gtk_window_get_decorated(w)));
  if (command == "is_closable") return responder.resolve(bool(gtk_window_get_deletable(w)));
  if (command == "is_enabled")
    return responder.resolve(bool(gtk_widget_get_sensitive(GTK_WIDGET(w))));
  if (command == "is_fullscreen")
    return responder.resolve((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (command == "is_minimized")
    return responder.resolve((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (command == "is_maximizable") {
    return responder.resolve(host->record.maximizable && bool(gtk_window_get_resizable(w)));
  }
  if (command == "is_minimizable") return responder.resolve(host->record.minimizable);
  if (command == "is_always_on_top")
    return responder.resolve((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (command == "scale_factor") return responder.resolve(double(scale));
  if (command == "inner_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(host->view), &a);
    return responder.resolve(size(a.width, a.height));
  }
  if (command == "outer_size") return responder.resolve(size(frame.width, frame.height));
  if (command == "inner_position") return responder.resolve(position(ox, oy));
  if (command == "outer_position") return responder.resolve(position(frame.x, frame.y));
  if (command == "get_all_windows") {
    boost::json::array labels;
    for (const auto& h : windows) labels.emplace_back(boost::json::string(h->record.label));
    return responder.resolve(std::move(labels));
  }
  if (command == "internal_toggle_maximize") {
    if (host->record.maximizable && gtk_window_get_resizable(w)) {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
    }
    return responder.resolve(nullptr);
  }
  responder.reject(not_implemented("plugin:window|" + std::string(command)));
}

}  // namespace kvx::shell
