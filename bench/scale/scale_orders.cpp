// Prints the server time of the order list (GET /auftraege/) and of one
// order page for shops of several sizes, each on a data folder of its own:
// every order with two parts, three events and a payment, four in five with
// an invoice. Targets: the list at 10,000 orders under 150 ms and growing
// linearly beyond (the time per order stays flat), an order page under
// 10 ms at 50,000 orders.
//
//   scale_orders [order counts ...]   (default 1000 10000 50000)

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
  if (counts.empty()) counts = {1000, 10000, 50000};

  std::printf("%-22s %8s %10s %8s %10s %8s %11s %5s\n", "page", "orders", "median ms", "min ms", "us/order", "cpu ms",
              "bytes", "runs");
  for (const int count : counts) {
    BenchApp bench("norvelka-scale-orders");
    std::string order_path;
    {
      sql::Connection db(bench.config.DATABASE);
      ShopSize size;
      size.customers = std::max(10, count / 5);
      size.orders = count;
      size.invoices = count * 4 / 5;
      size.payments = count;
      fill_shop(db, size);
      order_path = "/auftraege/" + sample_arguments(db).at("order_id");
    }
    const int runs = count >= 50000 ? 5 : count >= 5000 ? 9 : 15;
    const PageTime list = time_page(*bench.client, "/auftraege/", runs);
    if (list.status != 200) std::printf("/auftraege/ answered %d\n", list.status);
    std::printf("%-22s %8d %10.2f %8.2f %10.3f %8.2f %11ju %5d\n", "/auftraege/", count, list.median_ms, list.min_ms,
                list.median_ms * 1000 / count, list.cpu_median_ms, list.bytes, runs);
    const PageTime page = time_page(*bench.client, order_path, 25);
    if (page.status != 200) std::printf("%s answered %d\n", order_path.c_str(), page.status);
    std::printf("%-22s %8d %10.2f %8.2f %10s %8.2f %11ju %5d\n", order_path.c_str(), count, page.median_ms, page.min_ms,
                "", page.cpu_median_ms, page.bytes, 25);
  }
  return 0;
}
