// Prints how long the database set-up at start takes: on a new data folder
// (base schema, every migration step, the markers) and on a folder that is
// already up to date (every guard finds nothing to do), plus a database of
// the oldest layout with some data.
//
//   db_bench_setup [runs] [folder for the temporary data folders]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/db/connection.h"
#include "sql/connection.h"
#include "web/app.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double run_setup(const app::config::Config& cfg) {
  fs::create_directories(cfg.DATA_DIR);
  auto t0 = Clock::now();
  web::Application app;
  app::db::init_app(app, cfg);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(const char* label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s median %8.2f ms   min %8.2f ms   max %8.2f ms   (%zu runs)\n", label, ms[ms.size() / 2],
              ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  std::string pattern = (parent / "norvelka-db-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root = pattern;
  const char* source = std::getenv("NORVELKA_SOURCE_DIR");
  fs::path source_dir = source ? fs::path(source) : fs::path(NORVELKA_BENCH_SOURCE_DIR);
  std::string old_layout;
  {
    std::ifstream in(source_dir / "tests/unit/db/fixtures/era1_first.sql");
    std::stringstream ss;
    ss << in.rdbuf();
    old_layout = ss.str();
  }

  std::vector<double> fresh, migrated, old;
  for (int i = 0; i < runs; ++i) {
    auto cfg = app::config::make_config(source_dir, (root / ("run" + std::to_string(i))).string(), std::nullopt);
    fresh.push_back(run_setup(cfg));
    migrated.push_back(run_setup(cfg));

    auto old_cfg = app::config::make_config(source_dir, (root / ("old" + std::to_string(i))).string(), std::nullopt);
    fs::create_directories(old_cfg.DATA_DIR);
    {
      sql::OpenOptions options;
      options.foreign_keys = false;
      sql::Connection db(old_cfg.DATABASE, options);
      db.executescript(old_layout);
    }
    old.push_back(run_setup(old_cfg));
  }
  std::printf("Database set-up at start (%s)\n", root.string().c_str());
  report("new data folder", fresh);
  report("already migrated folder", migrated);
  report("oldest layout, small data", old);
  fs::remove_all(root);
  return 0;
}
