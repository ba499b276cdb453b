// Every address a browser fetches with GET, on a filled shop: none creates
// numbers, records or files. A link or an image on any web page opened in the
// shop's browser can make such a request, so a GET may only read, apart from
// the named upkeep the pages do on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/test_app.h"
#include "sql/connection.h"
#include "support/files.h"
#include "web/routing.h"

namespace {

namespace fs = std::filesystem;

// The upkeep that GET pages do, and the tables it may change: overdue marks
// on the invoice pages and the start page, offer expiry (with its event and
// notification) on the order list and the order page, and the read mark of
// the notifications the notification page shows.
const std::map<std::string, std::set<std::string>> UPKEEP = {
    {"invoices.index", {"invoices"}},
    {"invoices.show", {"invoices"}},
    {"dashboard.index", {"invoices"}},
    {"orders.index", {"orders", "order_status_history", "notifications", "sqlite_sequence"}},
    {"orders.show", {"orders", "order_status_history", "notifications", "sqlite_sequence"}},
    {"notifications_page", {"notifications"}},
};

// Stored copies of documents that already have their number (invoice and
// receipt PDFs): written the first time a page needs them, never changed
// after. Only new files below these folders may appear.
const std::vector<std::string> DOCUMENT_COPIES = {"rechnungen/", "zahlungsbelege/"};

class GetRoutes : public test_common::TestApp {
 protected:
  GetRoutes() : TestApp("norvelka-get-routes", std::string(64, 'k')) {}

  void fill() {
    auto db = open_db();
    db.execute(
        "INSERT INTO customers (name, customer_number, street, zip_code, city, email) "
        "VALUES ('Anna Beispiel', 1, 'Weg 1', '12345', 'Ort', 'anna@example.org')");
    db.execute("INSERT INTO orders (order_number, customer_id, status) VALUES (1, 1, 'angefragt')");
    db.execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (1, 'Vase', 12.5, 2)");
    // An offer long past its validity and an invoice past its due date: the upkeep has work to do.
    db.execute(
        "INSERT INTO orders (order_number, customer_id, status, offer_number, offer_created_at) "
        "VALUES (2, 1, 'angefragt', '2025-0001', '2025-01-02')");
    db.execute(
        "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount) "
        "VALUES ('2026-0001', 1, 1, '2026-01-02', '2026-01-16', 'offen', 25.0)");
    db.execute("INSERT INTO invoice_items (invoice_id, description, price, sort_order) VALUES (1, 'Vase', 25.0, 0)");
    db.execute(
        "INSERT INTO payments (order_id, invoice_id, customer_id, amount, paid_at) "
        "VALUES (1, 1, 1, 25.0, '2026-01-05 10:00:00')");
    db.execute(
        "INSERT INTO expenses (date, category, description, amount) VALUES ('2026-01-03', 'Material', 'PLA', 20)");
    db.execute(
        "INSERT INTO printers (name, device_id, sort_order, connection, kind) "
        "VALUES ('X1', 'SER1', 0, 'cloud', 'bambu')");
    db.commit();
    const fs::path order_folder = data_dir / "kunden" / "K-0001" / "Auftrag-A-0001";
    fs::create_directories(order_folder / "Teil-1");
    support::files::write_atomic(order_folder / "probe.pdf", "%PDF-1.4 probe");
    support::files::write_atomic(order_folder / "Teil-1" / "probe.pdf", "%PDF-1.4 probe");
  }

  // Every table's rows as text; the flashed messages of a request (stored
  // as quiet notifications) are the answer's own, not records.
  std::map<std::string, std::string> tables() {
    std::map<std::string, std::string> out;
    auto db = open_db();
    for (const sql::Row& t : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      const std::string name = t[0].as_text();
      std::string text;
      const std::string where = name == "notifications" ? " WHERE COALESCE(quiet, 0) = 0" : "";
      for (const sql::Row& row : db.query("SELECT * FROM \"" + name + "\"" + where)) {
        for (std::size_t i = 0; i < row.size(); ++i) text += row.keys()[i] + "=" + row[i].repr() + ";";
        text += "\n";
      }
      out[name] = text;
    }
    return out;
  }

  // Every file of the data folder but the database's own, with its size.
  std::map<std::string, std::uintmax_t> files() {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& entry : fs::recursive_directory_iterator(data_dir)) {
      const std::string name = fs::relative(entry.path(), data_dir).string();
      if (name.starts_with("database.db")) continue;
      std::error_code ec;
      out[name] = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
    }
    return out;
  }
};

TEST_F(GetRoutes, NoGetAddressCreatesNumbersRecordsOrFiles) {
  fill();
  int fetched = 0;
  for (const web::Rule& rule : application->url_map().rules()) {
    if (!rule.methods().contains("GET")) continue;
    web::UrlValues values;
    for (const std::string& argument : rule.arguments())
      values.add(argument, argument.ends_with("_id") || argument == "id" ? std::string("1") : std::string("probe.pdf"));
    std::string path;
    try {
      path = application->url_map().build(rule.endpoint(), values);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no address for " << rule.rule();
      continue;
    }
    SCOPED_TRACE(rule.endpoint() + " " + path);
    const auto tables_before = tables();
    const auto files_before = files();
    const auto answer = client->get(path);
    EXPECT_LT(answer.status, 500) << answer.data().substr(0, 300);
    ++fetched;
    const auto tables_after = tables();
    const auto upkeep = UPKEEP.find(rule.endpoint());
    for (const auto& [table, rows] : tables_after) {
      if (upkeep != UPKEEP.end() && upkeep->second.contains(table)) continue;
      const auto before = tables_before.find(table);
      EXPECT_TRUE(before != tables_before.end() && before->second == rows) << "table " << table << " changed";
    }
    const auto files_after = files();
    for (const auto& [name, size] : files_before) {
      const auto after = files_after.find(name);
      EXPECT_TRUE(after != files_after.end() && after->second == size) << "file " << name << " changed";
    }
    for (const auto& [name, size] : files_after) {
      if (files_before.contains(name)) continue;
      bool copy = false;
      for (const std::string& folder : DOCUMENT_COPIES) copy = copy || (name + "/").starts_with(folder);
      EXPECT_TRUE(copy) << "new file " << name;
    }
  }
  EXPECT_GE(fetched, 75) << "every page of the program";
  auto db = open_db();
  EXPECT_EQ(db.scalar("SELECT status FROM orders WHERE order_number = 2").as_text(), "abgelaufen");
  EXPECT_EQ(db.scalar("SELECT status FROM invoices WHERE id = 1").as_text(), "ueberfaellig");
}

}  // namespace
