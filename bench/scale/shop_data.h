#pragma once
// Data of a busy shop, written straight into a set-up database through SQL:
// customers with orders (parts and events), invoices with their lines,
// payments, expenses, an article catalogue and a filament list. The same seed gives the same shop, so runs
// of the page benchmarks compare.

#include <cstdint>
#include <map>
#include <string>

namespace sql {
class Connection;
}

namespace bench_scale {

struct ShopSize {
  int customers = 2000;
  int orders = 10000;
  int parts_per_order = 2;
  int events_per_order = 3;
  int invoices = 8000;  // one each for the first orders
  int payments = 8000;  // one for each invoice, the rest without invoice
  int expenses = 1500;  // spread over the years of the orders
  int articles = 300;   // each with one filament slot and one accessory
  int filaments = 60;
  // Orders still open ("angefragt" or "in_arbeit", in turn), spread evenly
  // over the orders and so over their years; the others then are done,
  // shipped or ended. Below 0: each order's status drawn at random (about
  // one in four open then).
  int open_orders = -1;
};

// Adds `size` to the database (its schema already set up by the program) in
// one transaction and commits.
void fill_shop(sql::Connection& db, const ShopSize& size, std::uint32_t seed = 20240601);

// Adds `count` filaments with distinct names (manufacturer, material, colour)
// numbered from `first`, in one transaction, and commits.
void add_filaments(sql::Connection& db, int count, int first = 0);

// A real value for each id argument of a URL rule ("customer_id" ->
// "17"): the customer with the most orders, otherwise the newest row of the
// table that the name points at ("order_id" -> orders, "invoice_id" ->
// invoices). Arguments without a row are left out.
std::map<std::string, std::string> sample_arguments(sql::Connection& db);

}  // namespace bench_scale
