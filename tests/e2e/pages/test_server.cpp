// Starts the program's web application on 127.0.0.1 and a given port (0: a
// free one) and prints "PORT <n>" once it accepts connections. The data
// folder comes from KESTRUN_DATA_DIR as in the program. The pages are
// tested past the first-run wizard: setup is marked done before the port is
// announced.
//
//     norvelka_test_server [port]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "app/application.h"
#include "common/setup_done.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  try {
    return app::serve("127.0.0.1", port, [](int bound) {
      const char* data_dir = std::getenv("KESTRUN_DATA_DIR");
      if (data_dir) {
        test_common::mark_setup_done(std::filesystem::path(data_dir) / "database.db");
      }
      std::printf("PORT %d\n", bound);
      std::fflush(stdout);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
