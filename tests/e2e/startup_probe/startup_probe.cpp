// The launcher's start-up with its configuration changed as a start-up test asks:
//   startup_probe no-main-window          the window "main" renamed, so setup finds none
//   startup_probe frame-origin ORIGIN     frames from ORIGIN allowed besides the web site's
//   startup_probe bare                    the page document without its stylesheet and script
//   startup_probe update-feed URL PUBKEY  the updater reads URL and checks packages with PUBKEY
// The others carry the real page files; --automation lets WebKitWebDriver drive it.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kvx/service/shell_entry.hpp"
#include "kvx/shell/app.hpp"
#include "page_files.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: startup_probe no-main-window | frame-origin ORIGIN | bare |"
               " update-feed URL PUBKEY [--automation]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--automation") args.emplace_back(argv[i]);
  }
  if (args.empty()) return usage();
  const std::string mode = args[0];
  kvx::service::RunOptions options;
  options.automation = kvx::shell::automation_requested(argc, argv);
  if (mode != "no-main-window") options.page_files = embedded_page_files();

  if (mode == "no-main-window" && args.size() == 1) {
    options.adjust_context = [](kvx::shell::Context& context) {
      for (kvx::shell::WindowConfig& window : context.windows) {
        if (window.label == "main") window.label = "other";
      }
    };
  } else if (mode == "frame-origin" && args.size() == 2) {
    options.adjust_context = [origin = args[1]](kvx::shell::Context& context) {
      context.csp += " " + origin;
    };
  } else if (mode == "bare" && args.size() == 1) {
    options.adjust_context = [](kvx::shell::Context& context) {
      for (const char* file : {"/style.css", "/app.js"}) {
        context.assets[file].brotli_bytes = "\x3f";  // an empty brotli stream
      }
    };
  } else if (mode == "update-feed" && args.size() == 3) {
    options.adjust_context = [url = args[1], key = args[2]](kvx::shell::Context& context) {
      boost::json::object& updater = context.plugin_settings["updater"];
      updater["endpoints"] = boost::json::array{boost::json::string(url)};
      updater["pubkey"] = boost::json::string(key);
    };
  } else {
    return usage();
  }
  kvx::service::run(std::move(options));
}
