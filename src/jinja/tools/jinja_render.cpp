// Command-line renderer, used by the differential test against Jinja2 and by
// the benchmark:
//   jinja_render [--repeat N] <template folder> <template name> <context.json>
// Prints the rendered text without an added newline. On error prints
// "ERROR <kind>: <message>" to stderr and exits 1. With --repeat the template
// is rendered once untimed and then N times, printed once, and
// "time_ms <float>" (all timed renders),
// "median_ms", "min_ms" and "p90_ms" (one render, wall clock) and
// "cpu_median_ms" (one render, CPU time of the thread) go to stderr.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "jinja/jinja.h"

namespace {

// CPU time of this thread: unlike the wall clock it leaves out the time the
// process waited for a core on a busy machine.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median_of(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int argi = 1;
  long repeat = 0;
  if (argc > 2 && std::string(argv[1]) == "--repeat") {
    repeat = std::stol(argv[2]);
    argi = 3;
  }
  if (argc - argi != 3) {
    std::fprintf(stderr, "usage: jinja_render [--repeat N] <template folder> <template name> <context.json>\n");
    return 2;
  }
  std::string folder = argv[argi], name = argv[argi + 1], ctx_path = argv[argi + 2];
  try {
    std::ifstream in(ctx_path, std::ios::binary);
    if (!in) throw jinja::TemplateRuntimeError("FileNotFoundError", "cannot open " + ctx_path, {}, 0);
    nlohmann::ordered_json ctx = nlohmann::ordered_json::parse(in);
    jinja::Environment env;
    env.set_loader(std::make_shared<jinja::FileSystemLoader>(folder));
    jinja::Template tmpl = env.get_template(name);
    jinja::Value context(ctx);
    std::string text;
    // One untimed render first, as the Jinja2 side of the benchmark does: it
    // loads the parent and imported templates, and the timed renders then
    // measure rendering only.
    if (repeat > 0) text = tmpl.render(context);
    long n = repeat > 0 ? repeat : 1;
    std::vector<double> each, cpu;
    each.reserve(static_cast<size_t>(n));
    cpu.reserve(static_cast<size_t>(n));
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = thread_cpu_ms();
      text = tmpl.render(context);
      cpu.push_back(thread_cpu_ms() - c0);
      each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (repeat > 0) {
      double median = median_of(each);
      // Fastest and 90th percentile too: a process whose fastest render is
      // near its median was slowed throughout (a busy core), one with a low
      // fastest render was interrupted now and then.
      std::fprintf(stderr, "time_ms %f\nmedian_ms %f\nmin_ms %f\np90_ms %f\ncpu_median_ms %f\n", ms, median,
                   each.front(), each[each.size() * 9 / 10], median_of(cpu));
    }
  } catch (const jinja::Error& e) {
    std::fprintf(stderr, "ERROR %s: %s\n", e.kind().c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR %s: %s\n", "Exception", e.what());
    return 1;
  }
  return 0;
}
