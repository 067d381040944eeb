// The dialog plugin's picker: GtkFileChooserNative, answered asynchronously from its response.
#include "app_core.hpp"

namespace kvx::shell {
namespace {

// Heap-held from open_file_dialog until on_response, which drops the chooser reference and deletes
// it. Its Responder copy keeps the page's call open while the picker is shown.
struct PickerCall {
  GtkFileChooserNative* chooser;
  Responder responder;
};

void on_response(GtkNativeDialog*, gint response, gpointer data) {
  auto* call = static_cast<PickerCall*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(call->chooser);
  // Cancel, close, or an accepted choice with no local filename resolves null instead of
  // rejecting.
  char* path = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(chooser) : nullptr;
  if (path) {
    call->responder.resolve(boost::json::string(path));
    g_free(path);
  } else {
    call->responder.resolve(nullptr);
  }
  g_object_unref(call->chooser);
  delete call;
}

// A missing or non-string option gives an empty string, which callers treat as unset.
std::string option(const boost::json::object& options, std::string_view key) {
  const boost::json::value* v = options.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

void open_file_dialog(GtkWindow* parent, const boost::json::object& options, Responder responder) {
  const boost::json::value* directory = options.if_contains("directory");
  // Only a JSON true picks folders; "true" or 1 opens a file picker.
  const bool folder = directory && directory->is_bool() && directory->get_bool();
  const std::string title = option(options, "title");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), parent,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Select",
      "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Without a start folder the fallback dialog opens on "Recent", where no folder can be chosen.
  std::string start = option(options, "defaultPath");
  if (start.empty()) start = g_get_home_dir();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  auto* call = new PickerCall{chooser, std::move(responder)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace kvx::shell
