// Prints the server time of the filament list and of the quick calculator
// for filament lists of several lengths, each on a data folder of its own
// with a small shop beside it (200 orders of two parts), and the time per
// filament: both pages should cost the same per filament at any length.
//
//   scale_filaments [filament counts ...]   (default 1000 10000 100000)

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_app.h"
#include "shop_data.h"
#include "sql/connection.h"
#include "support/allocator.h"

int main(int argc, char** argv) {
  support::tune_allocator();
  using namespace bench_scale;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {1000, 10000, 100000};

  std::printf("%-16s %10s %10s %8s %12s %8s %12s %10s %5s %7s\n", "page", "filaments", "median ms", "min ms",
              "us/filament", "cpu ms", "cpu us/fil.", "bytes", "runs", "faults");
  for (const int count : counts) {
    BenchApp bench("norvelka-scale-filaments");
    {
      sql::Connection db(bench.config.DATABASE);
      ShopSize small;
      small.customers = 50;
      small.orders = 200;
      small.invoices = small.payments = 100;
      small.filaments = 0;
      fill_shop(db, small);
      add_filaments(db, count);
    }
    // Fewer runs on long lists keep the benchmark short.
    const int runs = count >= 50000 ? 3 : count >= 5000 ? 7 : 15;
    for (const char* path : {"/filamente/", "/preisrechner/"}) {
      const PageTime time = time_page(*bench.client, path, runs);
      if (time.status != 200) std::printf("%s answered %d\n", path, time.status);
      std::printf("%-16s %10d %10.2f %8.2f %12.3f %8.2f %12.3f %10ju %5d %7ld\n", path, count, time.median_ms,
                  time.min_ms, time.median_ms * 1000 / count, time.cpu_median_ms, time.cpu_median_ms * 1000 / count,
                  time.bytes, runs, time.page_faults);
    }
  }
  return 0;
}
