// The launcher's start-up with its configuration changed as a start-up test asks:
//   startup_probe no-main-window   the window "main" renamed, so setup finds none
#include <cstdio>
#include <cstring>

#include "kvx/service/app.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "no-main-window") != 0) {
    std::fprintf(stderr, "usage: startup_probe no-main-window\n");
    return 2;
  }
  kvx::service::RunOptions options;
  options.adjust_context = [](kvx::shell::Context& context) {
    for (kvx::shell::WindowConfig& window : context.windows) {
      if (window.label == "main") window.label = "other";
    }
  };
  kvx::service::run(std::move(options));
}
