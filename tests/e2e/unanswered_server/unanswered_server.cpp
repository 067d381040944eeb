// A loopback port where no connection is ever made, for the end-to-end tests: prints the port on
// a line of its own and keeps the port so until its standard input closes.
#include <cstdio>
#include <exception>

#include "support/unanswered_server.hpp"

int main() {
  try {
    kvx::test::UnansweredServer server;
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
