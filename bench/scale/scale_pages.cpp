// Prints the server time of every page the program serves, on a data folder
// of a busy shop (2,000 customers, 10,000 orders with two parts and three
// events each, 8,000 invoices and payments), through the full request
// pipeline of the in-process test client.
//
// Every GET rule counts: the ones without arguments as they are, the ones
// with an id argument with a real row (the customer with the most orders,
// the newest order, ...). Rules with other arguments are listed as skipped.
// Targets: a page that lists a whole table without paging 150 ms, every
// other page 20 ms.
//
//   scale_pages [runs per page] [customers orders invoices-and-payments]

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_app.h"
#include "shop_data.h"
#include "sql/connection.h"
#include "web/routing.h"

namespace {

// Pages that show a whole table (the CSV downloads included).
const std::set<std::string> WHOLE_TABLE = {
    "customers.index", "customers.export", "materials.index", "materials.export",
    "orders.index",    "invoices.index",   "payments.index",
};

constexpr double WHOLE_TABLE_TARGET_MS = 150;
constexpr double PAGE_TARGET_MS = 20;

}  // namespace

int main(int argc, char** argv) {
  using namespace bench_scale;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  ShopSize size;
  if (argc > 4) {
    size.customers = std::max(1, std::atoi(argv[2]));
    size.orders = std::max(1, std::atoi(argv[3]));
    size.invoices = size.payments = std::max(0, std::atoi(argv[4]));
  }

  BenchApp bench("norvelka-scale-pages");
  std::map<std::string, std::string> arguments;
  {
    sql::Connection db(bench.config.DATABASE);
    const auto start = std::chrono::steady_clock::now();
    fill_shop(db, size);
    const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    arguments = sample_arguments(db);
    std::printf(
        "Busy shop: %d customers, %d orders (%d parts, %d events each), %d invoices, %d payments, "
        "%d filaments; filled in %.1f s\n",
        size.customers, size.orders, size.parts_per_order, size.events_per_order, size.invoices, size.payments,
        size.filaments, fill_s);
  }

  std::printf("%-28s %-30s %6s %10s %8s %8s %10s %8s\n", "endpoint", "path", "status", "median ms", "min ms", "cpu ms",
              "bytes", "target");
  int over = 0;
  std::set<std::string> seen;
  std::vector<std::string> skipped;
  for (const web::Rule& rule : bench.application->url_map().rules()) {
    if (!rule.methods().count("GET") || !seen.insert(rule.endpoint()).second) continue;
    web::UrlValues values;
    std::string missing;
    for (const std::string& name : rule.arguments()) {
      const auto found = arguments.find(name);
      if (found == arguments.end())
        missing += (missing.empty() ? "" : ", ") + name;
      else
        values.add(name, found->second);
    }
    if (!missing.empty()) {
      skipped.push_back(rule.endpoint() + " (" + rule.rule() + ": no value for " + missing + ")");
      continue;
    }
    const std::string path = bench.application->url_map().build(rule.endpoint(), values);
    const PageTime time = time_page(*bench.client, path, runs);
    const double target = WHOLE_TABLE.count(rule.endpoint()) ? WHOLE_TABLE_TARGET_MS : PAGE_TARGET_MS;
    const bool ok = time.median_ms < target;
    if (!ok) ++over;
    std::printf("%-28s %-30s %6d %10.2f %8.2f %8.2f %10ju %5.0f %s\n", rule.endpoint().c_str(), path.c_str(),
                time.status, time.median_ms, time.min_ms, time.cpu_median_ms, time.bytes, target, ok ? "ok" : "OVER");
  }
  for (const std::string& entry : skipped) std::printf("skipped: %s\n", entry.c_str());
  std::printf("%d page(s) over target (median of %d runs each)\n", over, runs);
  return 0;
}
