/*
 * Gives each test its own database connection and one customer on top of the shared test app, then
 * lets it arrange state directly and act over HTTP. The helpers insert rows or write files without
 * going through the app's routes, and commit after each database write so that other connections
 * see it. A test then posts through the client and reads the outcome back with the row, event and
 * flash helpers. The connection and the customer id are set in SetUp, so a subclass must call it
 * before using a database helper.
 */
#pragma once
// A data folder with one customer (K-0001) and helpers to make digital
// orders, their delivery files, articles, invoices and payments.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/db/connection.h"
#include "common/app_records.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "web/context.h"
#include "web/testing.h"

namespace digital_test {

namespace fs = std::filesystem;

class DigitalFixture : public test_common::TestApp {
 protected:
  explicit DigitalFixture(std::string prefix = "norvelka-digital") : TestApp(std::move(prefix), std::string(64, 'd')) {}

  std::unique_ptr<sql::Connection> db;
  std::int64_t anna = 0;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    set({{"setup_completed", "1"}});
    anna = add_customer("Anna <Beispiel>", "anna@example.org", 1);
  }
  void TearDown() override {
    // Closed before the base class tears down, the reverse of the order in SetUp.
    db.reset();
    TestApp::TearDown();
  }

  // A pair whose key is already stored replaces the old value, so a test can change a setting
  // midway. One commit covers the whole list.
  void set(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [k, v] : values) db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {k, v});
    db->commit();
  }
  void unset(const std::string& key) {
    db->execute("DELETE FROM settings WHERE key = ?", {key});
    db->commit();
  }
  // The email is a sql::Value, so null can stand for a customer without one. The id is read right
  // after the insert, before another insert on this connection can change it.
  std::int64_t add_customer(const std::string& name, const sql::Value& email, int number) {
    db->execute("INSERT INTO customers (name, email, customer_number) VALUES (?, ?, ?)", {name, email, number});
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  // A customer of 0 means Anna.
  std::int64_t add_order(int number, const std::string& type = "digital", const std::string& status = "in_arbeit",
                         std::int64_t customer = 0) {
    db->execute("INSERT INTO orders (order_number, customer_id, status, order_type) VALUES (?, ?, ?, ?)",
                {number, customer ? customer : anna, status, type});
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  // The assignments are pasted into the SQL and the order id is bound last. Placeholders in them
  // take the params in order: "status = ?" with one param binds that value first, then the id.
  void update(std::int64_t order, const std::string& assignments, const sql::Params& params = {}) {
    sql::Params all = params;
    all.add(order);
    db->execute("UPDATE orders SET " + assignments + " WHERE id = ?", all);
    db->commit();
  }
  // The invoice is booked on Anna even if the order belongs to another customer.
  std::int64_t add_invoice(std::int64_t order, const std::string& number, const std::string& status = "offen",
                           const sql::Value& credit_for = nullptr) {
    db->execute(
        "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
        "credit_for_invoice_id) VALUES (?, ?, ?, '2026-03-01', '', ?, 10, ?)",
        {number, order, anna, status, credit_for});
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  void add_payment(std::int64_t order, double amount) {
    db->execute("INSERT INTO payments (order_id, customer_id, amount, paid_at) VALUES (?, ?, ?, '2026-03-01 10:00:00')",
                {order, anna, amount});
    db->commit();
  }
  // The file list is stored as given, for example ["anleitung.pdf"]; the files themselves must be
  // written to article_folder separately.
  std::int64_t add_article(const std::string& kind, const std::string& delivery_files) {
    db->execute("INSERT INTO articles (kind, name, delivery_files) VALUES (?, 'Datei-Paket', ?)",
                {kind, delivery_files});
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  void add_item(std::int64_t order, const sql::Value& article) {
    db->execute("INSERT INTO order_items (order_id, article_id, description) VALUES (?, ?, 'Teil')", {order, article});
    db->commit();
  }

  // The delivery folder of customer K-0001's order number `number`.
  fs::path delivery_folder(int number) const {
    // Pads to four digits, so 7 gives "A-0007" and 12345 gives "A-12345"; 16 bytes hold any 32-bit
    // int.
    char buf[16];
    std::snprintf(buf, sizeof buf, "A-%04d", number);
    return data_dir / "kunden" / "K-0001" / (std::string("Auftrag-") + buf) / "Lieferung";
  }
  fs::path article_folder(std::int64_t article) const {
    return data_dir / "artikel" / support::int_str(article) / "dateien";
  }
  // Writes in chunks of 65536 bytes: 70000 bytes become one full chunk and one of 4464. An
  // existing file is overwritten, and size 0 leaves an empty file.
  static void write_file(const fs::path& path, std::size_t size, char fill = 'x') {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(1 << 16, fill);
    while (size > 0) {
      const std::size_t n = std::min(size, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      size -= n;
    }
  }
  void store_legal(const std::string& file) { write_file(data_dir / "rechtstexte" / file, 100, '%'); }

  // The row must exist, as the result is dereferenced unchecked. Read it again after a request to
  // see changes.
  sql::Row order_row(std::int64_t id) { return *db->query_one("SELECT * FROM orders WHERE id = ?", {id}); }
  sql::Row customer_row(std::int64_t id) { return *db->query_one("SELECT * FROM customers WHERE id = ?", {id}); }

  // The order's events as "type old>new {metadata}", oldest first.
  std::vector<std::string> events(std::int64_t order) { return test_common::order_events(*db, order); }

  web::Response post(const std::string& where, web::MultiDict form = {}) {
    return client->post(where, std::move(form));
  }
  // The newest flashed message as (category, text).
  std::pair<std::string, std::string> flashed() { return test_common::newest_flash(*db); }
};

}  // namespace digital_test
