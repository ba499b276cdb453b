// Starts the program's web application on 127.0.0.1 and a given port (0: a
// free one) and prints "PORT <n>" once it accepts connections. The data
// folder comes from KESTRUN_DATA_DIR as in the program. The pages are
// tested past the first-run wizard: setup is marked done before the port is
// announced, unless NORVELKA_TEST_FRESH_SETUP is set.
//
//     norvelka_test_server [port]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/core/app.h"
#include "sql/connection.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  try {
    return app::serve("127.0.0.1", port, [](int bound) {
      const char* data_dir = std::getenv("KESTRUN_DATA_DIR");
      if (data_dir && !std::getenv("NORVELKA_TEST_FRESH_SETUP")) {
        sql::Connection db(std::string(data_dir) + "/database.db");
        db.execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('setup_completed', '1')");
        db.commit();
      }
      std::printf("PORT %d\n", bound);
      std::fflush(stdout);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
