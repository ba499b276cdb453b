// Prints the server time of every page the program serves, on a data folder
// of a busy shop (2,000 customers, 10,000 orders with two parts and three
// events each, 8,000 invoices and payments, 1,500 expenses, 300 articles),
// through the full request pipeline of the in-process test client, and
// fails (exit status 1) when a page misses its target or does not answer
// 200 with a body of the kind it serves.
//
// Every GET rule counts: the ones without arguments as they are, the ones
// with an id argument with a real row (the customer with the most orders,
// the newest order, ...). A rule whose arguments have no value fails as
// well, so that a new page cannot slip through unmeasured.
// Rules that are no page of this shop's data (a file it does not hold, an
// action that leads elsewhere by design) are listed with their reason.
// Targets: a page that lists a whole table without paging 150 ms, the
// searches and the planning board 50 ms, a printed document 400 ms, the
// year's archive 3 s, every other page 20 ms, each the median wall time of
// its runs.
//
//   scale_pages [runs per page] [customers orders invoices-and-payments]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench_app.h"
#include "shop_data.h"
#include "sql/connection.h"
#include "web/routing.h"
#include "support/allocator.h"

namespace {

// Pages that show a whole table (the CSV downloads included).
const std::set<std::string> WHOLE_TABLE = {
    "customers.index", "customers.export", "materials.index", "materials.export",
    "orders.index",    "invoices.index",   "payments.index",  "payment_overview.index",
    "expenses.index",  "articles.index",   "articles.export",
};
// Pages that look through many records at once.
const std::set<std::string> BROAD = {"search.index", "planning.index", "articles.search"};
// Documents printed by the headless browser.
const std::set<std::string> PRINTED = {
    "orders.offer_preview",  "orders.offer_pdf",    "invoices.pdf",
    "invoices.form_preview", "help.quickstart_pdf", "payments.invoice_preview",
};
// The year's archive of the EÜR is neither a page nor one document: it holds
// every document of the year (over 3,000 files and 130 MB for this shop) and
// a printed list of all the year's entries (some 60 pages).
const std::set<std::string> ARCHIVE = {"euer.export"};

// The pages whose work grows with the orders in progress.
const std::set<std::string> OPEN_ORDER_PAGES = {"dashboard.index", "orders.index", "planning.index", "search.index"};

constexpr double WHOLE_TABLE_TARGET_MS = 150;
constexpr double BROAD_TARGET_MS = 50;
constexpr double PRINTED_TARGET_MS = 400;
constexpr double ARCHIVE_TARGET_MS = 3000;
constexpr double PAGE_TARGET_MS = 20;

// Rules that are no page of this shop's data: their answer is a redirect
// by design, or a file the filler does not make.
const std::map<std::string, std::string> NOT_MEASURED = {
    {"static", "static files, served from the program folder"},
    {"orders.download_file", "order files: the shop holds none"},
    {"orders.download_item_file", "part files: the shop holds none"},
    {"orders.download_digital_file", "delivery files: the shop holds none"},
    {"orders.external_invoice", "leads to the new-invoice form while invoices are made in the program"},
    {"orders.withdrawal_finalize_form", "leads back to the order without a mail server set up"},
    {"settings.legal_doc_file", "legal PDFs: the shop holds none"},
    {"settings.legal_archive_file", "legal PDFs: the shop holds none"},
    {"settings.show_logo", "the logo: the shop holds none"},
    {"settings.license_text", "licence texts of the installed program folder"},
    {"settings.license_notices", "licence notices of the installed program folder"},
    {"settings.open_backup_folder", "opens a folder on the desktop and leads back"},
    {"settings.open_data_folder", "opens a folder on the desktop and leads back"},
    {"expenses.download_receipt", "receipts: the shop holds none"},
    {"payment_overview.receipt_pdf", "receipts of direct sales: the shop holds none"},
    {"articles.download_file", "article files: the shop holds none"},
    {"articles.image", "article images: the shop holds none"},
    {"articles.thumb", "article images: the shop holds none"},
    {"articles.threemf_preview", "article files: the shop holds none"},
    {"setup.index", "leads to the first step of the setup wizard"},
};

// Arguments that a page needs a particular row for, by a query on the
// shop's data; the other arguments come from sample_arguments.
const std::map<std::string, std::map<std::string, std::string>> ARGUMENT_QUERIES = {
    // Only an open order with an invoice can be cancelled.
    {"orders.cancel_form",
     {{"order_id",
       "SELECT o.id FROM orders o JOIN invoices i ON i.order_id = o.id WHERE o.status = 'in_arbeit' "
       "ORDER BY o.id DESC LIMIT 1"}}},
    {"setup.step", {{"step", "SELECT 'willkommen'"}}},
};

// The query string some pages need to show what they are for; "{name}"
// stands for the sample value of that argument.
const std::map<std::string, std::string> QUERIES = {
    {"search.index", "q=M%C3%BCller"},
    {"articles.search", "q=Halterung"},
    {"invoices.form_preview", "order_id={order_id}"},
};

// The main heading of the main pages, which no other page shows: a page
// answered with the setup wizard or the terms instead fails.
const std::map<std::string, std::string> HEADINGS = {
    {"customers.index", "Kunden"},           {"orders.index", "Aufträge"},
    {"invoices.index", "Rechnungen"},        {"search.index", "Suche"},
    {"payment_overview.index", "Zahlungen"}, {"articles.index", "Artikel"},
    {"expenses.index", "Ausgaben"},          {"planning.index", "Planung"},
};

// What a page answers with. Every endpoint not listed is an HTML page with
// its main heading.
enum class Kind { Html, Csv, Pdf, Zip, Json, Icon };

const std::map<std::string, Kind> KINDS = {
    {"customers.export", Kind::Csv},
    {"materials.export", Kind::Csv},
    {"articles.export", Kind::Csv},
    {"orders.offer_preview", Kind::Pdf},
    {"orders.offer_pdf", Kind::Pdf},
    {"invoices.pdf", Kind::Pdf},
    {"invoices.form_preview", Kind::Pdf},
    {"help.quickstart_pdf", Kind::Pdf},
    {"payments.invoice_preview", Kind::Pdf},
    {"settings.export_settings", Kind::Zip},
    {"euer.export", Kind::Zip},
    {"settings.firewall_status", Kind::Json},
    {"bambu.status", Kind::Json},
    {"update.job", Kind::Json},
    {"api_status", Kind::Json},
    {"api_notifications", Kind::Json},
    {"api_notifications_recent", Kind::Json},
    {"articles.search", Kind::Json},
    {"favicon", Kind::Icon},
};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Html:
      return "HTML";
    case Kind::Csv:
      return "CSV";
    case Kind::Pdf:
      return "PDF";
    case Kind::Zip:
      return "ZIP";
    case Kind::Json:
      return "JSON";
    case Kind::Icon:
      return "icon";
  }
  return "?";
}

// The text between the first `open` ... `>` and the following `close`,
// tags inside removed and blanks trimmed; empty when there is none.
std::string element_text(const std::string& html, std::string_view open, std::string_view close) {
  const std::size_t start = html.find(open);
  if (start == std::string::npos) return {};
  const std::size_t content = html.find('>', start);
  const std::size_t end = content == std::string::npos ? content : html.find(close, content);
  if (end == std::string::npos) return {};
  std::string text;
  bool in_tag = false;
  for (std::size_t i = content + 1; i < end; ++i) {
    if (html[i] == '<') in_tag = true;
    if (!in_tag) text += html[i];
    if (html[i] == '>') in_tag = false;
  }
  const std::size_t first = text.find_first_not_of(" \n\t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \n\t") - first + 1);
}

// The page's main heading: its <h1>, else the title of the top bar.
std::string main_heading(const std::string& html) {
  std::string heading = element_text(html, "<h1", "</h1>");
  if (heading.empty()) heading = element_text(html, "<div class=\"topbar-title\"", "</div>");
  return heading;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Why `response` is not a body of `kind` (with the main heading `heading`
// when one is asked for); empty when it is one.
std::string body_fault(Kind kind, const web::Response& response, const std::string* heading) {
  const std::string type = response.mimetype();
  const std::string body = response.data();
  const auto expect_type = [&](std::string_view wanted) -> std::string {
    return type == wanted ? std::string() : "type " + type + ", not " + std::string(wanted);
  };
  switch (kind) {
    case Kind::Html: {
      if (auto fault = expect_type("text/html"); !fault.empty()) return fault;
      if (body.find("</html>") == std::string::npos) return "HTML page not complete";
      const std::string found = main_heading(body);
      if (found.empty()) return "HTML without a main heading";
      if (heading && found != *heading) return "main heading \"" + found + "\", not \"" + *heading + "\"";
      return {};
    }
    case Kind::Csv: {
      if (auto fault = expect_type("text/csv"); !fault.empty()) return fault;
      const std::size_t line_end = body.find('\n');
      if (line_end == std::string::npos || line_end + 1 >= body.size()) return "CSV without rows";
      const std::string_view head(body.data(), line_end);
      if (head.find(';') == std::string_view::npos && head.find(',') == std::string_view::npos)
        return "CSV without columns";
      return {};
    }
    case Kind::Pdf:
      if (auto fault = expect_type("application/pdf"); !fault.empty()) return fault;
      return starts_with(body, "%PDF-") ? std::string() : "no PDF";
    case Kind::Zip:
      if (auto fault = expect_type("application/zip"); !fault.empty()) return fault;
      return starts_with(body, "PK\x03\x04") ? std::string() : "no ZIP archive";
    case Kind::Json:
      if (auto fault = expect_type("application/json"); !fault.empty()) return fault;
      try {
        (void)response.json();
      } catch (const std::exception&) {
        return "JSON that does not parse";
      }
      return {};
    case Kind::Icon:
      // An ICO file begins with a reserved 0 and the type 1, both 16 bits.
      if (auto fault = expect_type("image/vnd.microsoft.icon"); !fault.empty()) return fault;
      return starts_with(body, std::string_view("\0\0\1\0", 4)) ? std::string() : "no icon";
  }
  return "unknown kind";
}

// `text` with every "{name}" replaced by the value of `name`.
std::string with_values(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

}  // namespace

// Fills a shop of `size` and measures its pages (only `endpoints` when
// given); the number of pages that failed or missed their target.
int measure_shop(const char* label, const bench_scale::ShopSize& size, int runs,
                 const std::set<std::string>* endpoints) {
  using namespace bench_scale;
  BenchApp bench("norvelka-scale-pages");
  std::map<std::string, std::string> arguments;
  std::map<std::string, std::map<std::string, std::string>> page_arguments;
  {
    sql::Connection db(bench.config.DATABASE);
    const auto start = std::chrono::steady_clock::now();
    fill_shop(db, size);
    const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    arguments = sample_arguments(db);
    for (const auto& [endpoint, queries] : ARGUMENT_QUERIES)
      for (const auto& [name, query] : queries)
        if (const auto row = db.query_one(query)) {
          const sql::Value& value = (*row)[0];
          page_arguments[endpoint][name] = value.is_int() ? std::to_string(value.as_int()) : value.as_text();
        }
    std::printf(
        "%s: %d customers, %d orders (%d parts, %d events each), %d invoices, %d payments, %d expenses, "
        "%d articles, %d filaments; filled in %.1f s\n",
        label, size.customers, size.orders, size.parts_per_order, size.events_per_order, size.invoices, size.payments,
        size.expenses, size.articles, size.filaments, fill_s);
  }

  std::printf("%-30s %-34s %6s %10s %8s %8s %10s %7s %6s  %s\n", "endpoint", "path", "status", "median ms", "min ms",
              "cpu ms", "bytes", "heap MB", "target", "verdict");
  // NORVELKA_BENCH_ONLY=orders measures only the endpoints whose name holds
  // that text (for profiling one page).
  const char* only = std::getenv("NORVELKA_BENCH_ONLY");
  // NORVELKA_BENCH_DUMP=<folder> writes the first answer of every page into
  // <folder>/<endpoint>, to compare the pages before and after a change.
  const char* dump = std::getenv("NORVELKA_BENCH_DUMP");
  int over = 0, wrong = 0;
  std::set<std::string> seen;
  std::vector<std::string> not_measured;
  for (const web::Rule& rule : bench.application->url_map().rules()) {
    if (!rule.methods().count("GET") || !seen.insert(rule.endpoint()).second) continue;
    const std::string& endpoint = rule.endpoint();
    if (only && endpoint.find(only) == std::string::npos) continue;
    if (endpoints && !endpoints->count(endpoint)) continue;
    if (const auto reason = NOT_MEASURED.find(endpoint); reason != NOT_MEASURED.end()) {
      not_measured.push_back(endpoint + ": " + reason->second);
      continue;
    }
    std::map<std::string, std::string> values = arguments;
    if (const auto own = page_arguments.find(endpoint); own != page_arguments.end())
      for (const auto& [name, value] : own->second) values[name] = value;
    web::UrlValues url_values;
    std::string missing;
    for (const std::string& name : rule.arguments()) {
      const auto found = values.find(name);
      if (found == values.end())
        missing += (missing.empty() ? "" : ", ") + name;
      else
        url_values.add(name, found->second);
    }
    if (!missing.empty()) {
      ++wrong;
      std::printf("%-30s %-34s FAIL: no value for %s\n", endpoint.c_str(), rule.rule().c_str(), missing.c_str());
      continue;
    }
    std::string path = bench.application->url_map().build(endpoint, url_values);
    if (const auto query = QUERIES.find(endpoint); query != QUERIES.end())
      path += "?" + with_values(query->second, values);
    const PageTime time = time_page(*bench.client, path, runs);
    if (dump)
      std::ofstream(fs::path(dump) / (endpoints ? endpoint + ".offen" : endpoint), std::ios::binary)
          << time.first.data();
    const double target = WHOLE_TABLE.count(endpoint) ? WHOLE_TABLE_TARGET_MS
                          : BROAD.count(endpoint)     ? BROAD_TARGET_MS
                          : PRINTED.count(endpoint)   ? PRINTED_TARGET_MS
                          : ARCHIVE.count(endpoint)   ? ARCHIVE_TARGET_MS
                                                      : PAGE_TARGET_MS;
    const auto kind = KINDS.find(endpoint);
    const Kind expected = kind == KINDS.end() ? Kind::Html : kind->second;
    const auto heading = HEADINGS.find(endpoint);
    std::string verdict;
    if (time.status != 200) {
      verdict = "FAIL: answered " + std::to_string(time.status);
      if (const auto location = time.first.location()) verdict += " to " + *location;
    } else if (const std::string fault =
                   body_fault(expected, time.first, heading == HEADINGS.end() ? nullptr : &heading->second);
               !fault.empty()) {
      verdict = std::string("FAIL: ") + fault + " (expected " + kind_name(expected) + ")";
    }
    if (!verdict.empty())
      ++wrong;
    else if (time.median_ms < target)
      verdict = "ok";
    else {
      ++over;
      verdict = "OVER";
    }
    std::printf("%-30s %-34s %6d %10.2f %8.2f %8.2f %10ju %7.1f %6.0f  %s\n", endpoint.c_str(), path.c_str(),
                time.status, time.median_ms, time.min_ms, time.cpu_median_ms, time.bytes, time.heap_peak_mb, target,
                verdict.c_str());
  }
  for (const std::string& entry : not_measured) std::printf("not measured: %s\n", entry.c_str());
  std::printf("%d page(s) over target (median of %d runs each), %d page(s) failed\n\n", over, runs, wrong);
  return over + wrong;
}

int main(int argc, char** argv) {
  support::tune_allocator();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  bench_scale::ShopSize size;
  if (argc > 4) {
    size.customers = std::max(1, std::atoi(argv[2]));
    size.orders = std::max(1, std::atoi(argv[3]));
    size.invoices = size.payments = std::max(0, std::atoi(argv[4]));
  }

  int failed = measure_shop("Busy shop", size, runs, nullptr);
  // The same shop with 4,000 of its orders still open, spread over the
  // years: what the start page and the lists do with many orders in progress.
  bench_scale::ShopSize open = size;
  open.open_orders = size.orders * 2 / 5;
  failed += measure_shop("Busy shop with many open orders", open, runs, &OPEN_ORDER_PAGES);
  return failed == 0 ? 0 : 1;
}
