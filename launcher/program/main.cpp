// The launcher program: the service's entry, with the page files carried inside the program.
#include <utility>

#include "kvx/service/shell_entry.hpp"
#include "kvx/shell/app.hpp"
#include "page_files.hpp"

int main(int argc, char** argv) {
  kvx::service::RunOptions options;
  options.page_files = embedded_page_files();
  options.automation = kvx::shell::automation_requested(argc, argv);
  kvx::service::run(std::move(options));
}
