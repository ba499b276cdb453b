// Server time of the printed documents: the quick-start guide, the offer
// preview of an order and the stored PDF of an invoice (printed when first
// asked for, so every timed run asks for an invoice not printed before),
// through the full request pipeline of the test client and the process's
// shared headless browser. The first print starts the browser and is shown
// apart; the later ones are what a warm printer costs. Target: a warm
// document under 400 ms (median); the program exits non-zero when one is
// slower or a document is no PDF. The invoice document as HTML alone shows
// how much of a print is the program's own work. `pdf_documents [runs]
// [gross]`: "gross" prints on the busy shop of the page benchmarks.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <functional>
#include <vector>

#include "../scale/bench_app.h"
#include "../scale/setup_marks.h"
#include "../scale/shop_data.h"
#include "platform/pdf_printer.h"
#include "sql/connection.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double TARGET_MS = 400;

struct Timed {
  double ms = 0;
  int status = 0;
  bool pdf = false;
};

Timed ask(web::TestClient& client, const std::string& path) {
  const auto start = Clock::now();
  web::Response response = client.get(path);
  Timed t;
  t.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  t.status = response.status;
  std::string head = response.body.substr(0, 4);
  if (response.file) {
    std::FILE* f = std::fopen(response.file->c_str(), "rb");
    char bytes[4] = {};
    if (f && std::fread(bytes, 1, 4, f) == 4) head.assign(bytes, 4);
    if (f) std::fclose(f);
  }
  t.pdf = head == "%PDF";
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  // "gross": the busy shop of the page benchmarks instead of a small one.
  const bool busy_shop = argc > 2 && std::string(argv[2]) == "gross";
  bench_scale::BenchApp bench("norvelka-pdf");
  std::vector<std::int64_t> invoices;
  std::string order_id;
  {
    sql::Connection db(bench.config.DATABASE);
    bench_scale::ShopSize size;
    if (!busy_shop) {
      size.customers = 40;
      size.orders = 120;
      size.invoices = 60;
      size.payments = 60;
    }
    bench_scale::fill_shop(db, size);
    for (const sql::Row& row : db.query("SELECT id FROM invoices ORDER BY id LIMIT ?", {runs + 1}))
      invoices.push_back(row[0].as_int());
    order_id = bench_scale::sample_arguments(db)["order_id"];
  }
  bench_scale::mark_setup_done(bench.config.DATABASE, bench_scale::source_dir());
  if (static_cast<int>(invoices.size()) < runs + 1 || order_id.empty()) {
    std::fprintf(stderr, "zu wenige Rechnungen oder kein Auftrag\n");
    return 1;
  }

  struct Document {
    std::string name;
    std::function<std::string(int)> path;  // of run i (0: the first)
  };
  const std::vector<Document> documents = {
      {"Schnellstart-PDF", [](int) { return std::string("/hilfe/schnellstart.pdf"); }},
      {"Angebotsvorschau", [&](int) { return "/auftraege/" + order_id + "/angebot/vorschau"; }},
      {"Rechnungs-PDF (neu)", [&](int i) { return "/rechnungen/" + std::to_string(invoices[i]) + "/pdf"; }},
  };
  // The same invoice document as HTML only: what of a print is not the browser's.
  const Document html_only{"Rechnung nur HTML",
                           [&](int i) { return "/rechnungen/" + std::to_string(invoices[i]) + "/pdf-vorschau"; }};

  int failures = 0;
  std::printf("%-22s %8s %10s %10s %10s %s\n", "Dokument", "Status", "erstes ms", "Median ms", "min ms", "");
  bool first_print = true;
  for (const Document& document : documents) {
    const Timed first = ask(*bench.client, document.path(0));
    std::vector<double> ms;
    int status = first.status;
    bool pdf = first.pdf;
    for (int i = 1; i <= runs; ++i) {
      const Timed t = ask(*bench.client, document.path(i));
      ms.push_back(t.ms);
      if (t.status != 200) status = t.status;
      pdf = pdf && t.pdf;
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const bool ok = status == 200 && pdf && median < TARGET_MS;
    std::printf("%-22s %8d %10.1f %10.1f %10.1f %s%s\n", document.name.c_str(), status, first.ms, median, ms.front(),
                ok ? "ok" : "ZU LANGSAM ODER FEHLER", first_print ? "  (erstes mit Browserstart)" : "");
    first_print = false;
    if (!ok) ++failures;
  }
  {
    std::vector<double> ms;
    int status = 0;
    for (int i = 0; i <= runs; ++i) {
      const Timed t = ask(*bench.client, html_only.path(i));
      ms.push_back(t.ms);
      status = t.status;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-22s %8d %10s %10.1f %10.1f (ohne Browser)\n", html_only.name.c_str(), status, "", ms[ms.size() / 2],
                ms.front());
  }
  platform::PdfPrinter::shared().shutdown();
  std::printf("Ziel: warm unter %.0f ms. %s\n", TARGET_MS, failures ? "FEHLER" : "ok");
  return failures ? 1 : 0;
}
