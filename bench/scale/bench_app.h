#pragma once
// The program on a temporary data folder for the scale benchmarks: the
// application as the process builds it, with the first-run setup done and
// the shipped terms of use accepted (otherwise every page answers with a
// redirect to the setup wizard), its test client, and the median server
// time of a page asked for several times.

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/core/config.h"
#include "app/settings/setup_wizard.h"
#include "app/terms.h"
#include "sql/connection.h"
#include "support/allocator.h"
#include "support/files.h"
#include "web/app.h"
#include "web/testing.h"
#include "setup_marks.h"

namespace bench_scale {

namespace fs = std::filesystem;

inline fs::path source_dir() {
  const char* source = std::getenv("NORVELKA_SOURCE_DIR");
  return source ? fs::path(source) : fs::path(NORVELKA_BENCH_SOURCE_DIR);
}

// A new data folder below the temporary folder, removed with the object
// unless NORVELKA_BENCH_KEEP is set (to look at its database afterwards).
class BenchApp {
 public:
  explicit BenchApp(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
    dir_ = pattern;
    config = app::config::make_config(source_dir(), (dir_ / "data").string(),
                                      std::string("bench-key-0123456789abcdef0123456789"));
    fs::create_directories(config.DATA_DIR);
    application = app::create_app(config);
    mark_setup_done();
    client = application->test_client();
  }
  ~BenchApp() {
    client.reset();
    application.reset();
    if (std::getenv("NORVELKA_BENCH_KEEP")) {
      std::printf("kept %s\n", config.DATABASE.string().c_str());
      return;
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;

  app::config::Config config;
  std::unique_ptr<web::Application> application;
  std::unique_ptr<web::TestClient> client;

 private:
  void mark_setup_done() { bench_scale::mark_setup_done(config.DATABASE, source_dir()); }

  fs::path dir_;
};

// Wall time (what the user waits for) and the CPU time of the serving
// thread, which a machine busy with other work disturbs less.
struct PageTime {
  double median_ms = 0, min_ms = 0, cpu_median_ms = 0;
  long page_faults = 0;  // of the serving thread, median of the runs
  // The most heap the serving thread held at once during the first timed
  // run, above what it held before (jemalloc's count; 0 without it).
  double heap_peak_mb = 0;
  int status = 0;
  std::uintmax_t bytes = 0;
  web::Response first;  // the answer to the warm-up request
};

inline long thread_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

inline double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One request to warm up, then `runs` timed ones.
inline PageTime time_page(web::TestClient& client, const std::string& path, int runs) {
  using Clock = std::chrono::steady_clock;
  PageTime result;
  result.first = client.get(path);
  result.status = result.first.status;
  result.bytes = result.first.content_length();
  std::vector<double> ms, cpu_ms;
  std::vector<long> faults;
  for (int i = 0; i < runs; ++i) {
    const long faults_start = thread_page_faults();
    const double cpu_start = thread_cpu_ms();
    if (i == 0) support::reset_thread_peak();
    const auto start = Clock::now();
    web::Response response = client.get(path);
    if (i == 0) result.heap_peak_mb = static_cast<double>(support::thread_peak_bytes()) / (1 << 20);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu_ms.push_back(thread_cpu_ms() - cpu_start);
    faults.push_back(thread_page_faults() - faults_start);
  }
  std::sort(faults.begin(), faults.end());
  result.page_faults = faults[faults.size() / 2];
  std::sort(ms.begin(), ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  result.median_ms = ms[ms.size() / 2];
  result.min_ms = ms.front();
  result.cpu_median_ms = cpu_ms[cpu_ms.size() / 2];
  return result;
}

}  // namespace bench_scale
