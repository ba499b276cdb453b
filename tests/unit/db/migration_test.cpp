// Older databases of every earlier layout migrate to exactly the layout of a
// new database, keep and convert their data, and a second start changes
// nothing.

#include <gtest/gtest.h>

#include <ctime>

#include "app/db/connection.h"
#include "app/db/migrations.h"
#include "db_test_util.h"
#include "sql/schema.h"

namespace {

using namespace db_test;
using app::db::get_setting;
using V = sql::Value;

// Loads databases of former layouts from fixture scripts, runs the application's start on them and
// compares the result with literal rows and with the shape of a newly made database. fresh_shape()
// supplies that reference: it sets up an empty data folder once, keeps the schema_shape() text in
// a static and removes the folder. Elsewhere the path is load_fixture(), start(), open(), with a
// connection closed before the next start. LayoutMigration checks what holds for the six layouts
// alike, and MigrationData checks the converted data of single layouts.
std::string fresh_shape() {
  static const std::string shape = [] {
    std::string pattern = (fs::temp_directory_path() / "norvelka-db-fresh-XXXXXX").string();
    // mkdtemp() overwrites the X characters in place, so it needs a writable buffer, and pattern
    // holds the real folder name only after the call.
    mkdtemp(pattern.data());
    fs::path dir = pattern;
    auto cfg = app::config::make_config(source_dir(), (dir / "data").string(), std::nullopt);
    fs::create_directories(cfg.DATA_DIR);
    {
      // The application ends with this block, before the database is opened again to be read.
      web::Application app;
      app::db::init_app(app, cfg);
    }
    std::string s;
    {
      // The connection has to be closed before remove_all() deletes the file under it.
      auto db = app::db::open_connection(cfg.DATABASE);
      s = schema_shape(db);
    }
    fs::remove_all(dir);
    return s;
  }();
  return shape;
}

// Copies the values out of the result so that a whole table can be compared with one nested
// initializer list. Row order counts in that comparison, so a query that can give several rows
// needs an ORDER BY.
std::vector<std::vector<V>> rows(sql::Connection& db, const std::string& query) {
  std::vector<std::vector<V>> out;
  for (const auto& r : db.query(query)) out.push_back(r.values());
  return out;
}

// Uses local time, and tm_year counts from 1900, so 124 gives "2024".
std::string current_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::to_string(local.tm_year + 1900);
}

// TEST_P needs both bases: TempDir gives each run a data folder of its own, and the parameter is
// the name of the fixture script to load.
class LayoutMigration : public TempDir, public ::testing::WithParamInterface<const char*> {};

TEST_P(LayoutMigration, ReachesTheNewLayoutAndASecondStartChangesNothing) {
  load_fixture(GetParam());
  start();
  std::string first;
  {
    sql::Connection db = open();
    // Compares shapes and not CREATE texts, because a migrated table may be spelled differently
    // from a new one and still have the same layout.
    EXPECT_EQ(schema_shape(db), fresh_shape());
    // SQLite reports one row for each broken reference, so an empty result means none. The fixture
    // was loaded with foreign keys off, so loading it did not prove this.
    EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());
    EXPECT_EQ(db.integrity_check(), std::vector<std::string>{"ok"});
    // A table of this name left behind would mean that a rebuild of orders did not finish.
    EXPECT_FALSE(sql::table_exists(db, "orders_old"));
    // A marker has to hold a non-empty value, since an empty one counts as not set and its step
    // would run again at the next start.
    for (const char* marker :
         {app::db::MARKER_ORDER_STATUS_HISTORY, app::db::MARKER_PRINTERS, app::db::MARKER_FILAMENTS,
          app::db::MARKER_LEGAL_DOCUMENTS, app::db::MARKER_STORNO_RULES}) {
      auto value = get_setting(db, marker);
      EXPECT_TRUE(value && !value->empty()) << marker;
    }
    // Unlike schema_shape(), this dump holds the literal CREATE texts and the rows of each table,
    // settings included. A marker written anew with another value at the second start would
    // therefore show up.
    first = full_dump(db);
  }
  // The block above has closed its connection, so this start opens the file as a fresh program run
  // would.
  start();
  sql::Connection db = open();
  EXPECT_EQ(full_dump(db), first);
}

// Each script runs as a test of its own; a new former layout needs its file name added here.
INSTANTIATE_TEST_SUITE_P(Layouts, LayoutMigration,
                         ::testing::Values("era1_first.sql", "era2_layout_a.sql", "era3_layout_b.sql",
                                           "era4_layout_c.sql", "era5_layout_d.sql", "era6_layout_e.sql"));

class MigrationData : public TempDir {
 protected:
  // The script goes in first, then one start migrates it, and the returned connection sees the
  // result. The three steps meet at the same file because config() derives the path from the
  // test's folder each time.
  sql::Connection migrate(const char* fixture) {
    load_fixture(fixture);
    start();
    return open();
  }
};

// A database of the version before, with the start page's indexes of that
// version, keeps none of them beside the ones that took their place and ends
// up with the indexes of a new database.
TEST_F(MigrationData, FormerStartPageIndexesMakeWayForTheirSuccessors) {
  // The first start makes a database of the present layout, to which the former indexes are then
  // added by hand.
  start();
  {
    sql::Connection db = open();
    // The statements have no IF NOT EXISTS, so a name that a new database already used would make
    // its CREATE INDEX fail.
    for (const char* former :
         {"CREATE INDEX idx_orders_in_progress ON orders(created_at) "
          "WHERE status IN ('angefragt', 'in_arbeit', 'versendet')",
          "CREATE INDEX idx_orders_in_progress_state ON orders(created_at, id, status) "
          "WHERE status IN ('angefragt', 'in_arbeit', 'versendet')",
          "CREATE INDEX idx_invoices_order_id ON invoices(order_id)",
          "CREATE INDEX idx_invoices_paid_year ON invoices(status, strftime('%Y', paid_date))",
          "CREATE INDEX idx_payments_direct_year ON payments(strftime('%Y', paid_at)) WHERE invoice_id IS NULL",
          "CREATE INDEX idx_expenses_year ON expenses(strftime('%Y', date))"})
      db.execute(former);
    db.commit();
    // Proves that the added indexes are visible in the shape; otherwise the equality at the end
    // would hold even if the second start removed nothing.
    ASSERT_NE(schema_shape(db), fresh_shape());
  }
  start();
  sql::Connection db = open();
  EXPECT_EQ(schema_shape(db), fresh_shape());
}

TEST_F(MigrationData, FirstLayoutSplitsPartsNumbersOrdersAndBackfillsTheLog) {
  sql::Connection db = migrate("era1_first.sql");
  // Numbered by creation time, ties by id; the counter follows.
  EXPECT_EQ(rows(db, "SELECT id, order_number, status FROM orders ORDER BY id"),
            (std::vector<std::vector<V>>{{1, 3, "angefragt"}, {2, 1, "in_arbeit"}, {3, 2, "fertig"}}));
  // Orders 2 and 3 share the time 2023-01-01 08:00:00, so the lower id gets 1 and the other 2.
  // Order 1, made two days later, gets 3, which leaves 4 as the next number.
  EXPECT_EQ(get_setting(db, "next_order_number"), "4");
  // Every order's single part became its first part; the order keeps its own columns.
  EXPECT_EQ(rows(db,
                 "SELECT order_id, description, filament_grams, print_time_hours, price_suggestion, sort_order, "
                 "material FROM order_items ORDER BY order_id"),
            (std::vector<std::vector<V>>{{1, "Vase", 120.0, 5.5, 20.0, 0, V()},
                                         {2, "Halter", 40.0, 2.0, 8.0, 0, V()},
                                         {3, "Schild", 10.0, 1.0, 4.0, 0, V()}}));
  EXPECT_EQ(rows(db, "SELECT final_price, notes, power_watts, created_at FROM orders WHERE id = 1"),
            (std::vector<std::vector<V>>{{22.0, "eilig", 150.0, "2023-01-03 09:00:00"}}));
  // The invoice got its later columns before the log was back-filled.
  EXPECT_EQ(rows(db,
                 "SELECT order_id, event_type, old_status, new_status, created_at FROM order_status_history "
                 "ORDER BY id"),
            (std::vector<std::vector<V>>{{1, "order_created", V(), V(), "2023-01-03 09:00:00"},
                                         {2, "order_created", V(), V(), "2023-01-01 08:00:00"},
                                         {2, "production_started", "angefragt", "in_arbeit", "2023-01-02 12:00:00"},
                                         {3, "order_created", V(), V(), "2023-01-01 08:00:00"},
                                         {3, "invoice_created", V(), V(), "2023-01-05 10:00:00"},
                                         {3, "completed", "angefragt", "fertig", "2023-01-06 12:00:00"}}));
  // Plain materials list: one filament per non-empty line, duplicates kept.
  EXPECT_EQ(rows(db, "SELECT manufacturer, material, color, price_per_kg FROM filaments ORDER BY id"),
            (std::vector<std::vector<V>>{{V(), "PLA", V(), V()}, {V(), "PETG", V(), V()}, {V(), "PLA", V(), V()}}));
  // A blank device id makes no printer.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM printers"), V(0));
  EXPECT_EQ(get_setting(db, "cancel_model"), "tiers");
  // std::nullopt expects no value at all; a setting stored as "" would fail here.
  EXPECT_EQ(get_setting(db, "cancel_fee_base"), std::nullopt);
  EXPECT_EQ(get_setting(db, "shipping_always_refunded"), std::nullopt);
  EXPECT_EQ(get_setting(db, "legal_documents_mode"), std::nullopt);
  EXPECT_EQ(rows(db, "SELECT customer_number, internal FROM customers WHERE id = 1"),
            (std::vector<std::vector<V>>{{V(), 0}}));
}

TEST_F(MigrationData, LayoutAWithStaleReferencesIsRepointedAndConverted) {
  sql::Connection db = migrate("era2_layout_a.sql");
  // DISTINCT folds equal targets into one row, so a single "orders" proves that no order_id key of
  // the table still points at another name.
  for (const char* table : {"invoices", "order_items"}) {
    EXPECT_EQ(rows(db, std::string("SELECT DISTINCT \"table\" FROM pragma_foreign_key_list('") + table +
                           "') WHERE \"from\" = 'order_id'"),
              (std::vector<std::vector<V>>{{"orders"}}))
        << table;
  }
  // The existing part moved one place down behind the order's own part.
  EXPECT_EQ(
      rows(db,
           "SELECT order_id, description, material, color, sort_order FROM order_items "
           "ORDER BY order_id, sort_order"),
      (std::vector<std::vector<V>>{{1, "Teil A", V(), V(), 0}, {1, "", "PETG", "Rot", 1}, {2, "Teil B", V(), V(), 0}}));
  // The cancelled order 1 also has to end its log with "cancelled", which is checked at the end of
  // this test.
  EXPECT_EQ(rows(db, "SELECT id, status FROM orders ORDER BY id"),
            (std::vector<std::vector<V>>{{1, "storniert"}, {2, "angefragt"}}));
  EXPECT_EQ(rows(db, "SELECT category FROM expenses ORDER BY id"),
            (std::vector<std::vector<V>>{{"Material"}, {"Strom"}, {"Werkzeug"}, {"Software/Sonstiges"}, {"porto"}}));
  // JSON materials list: usable names only, prices as given.
  EXPECT_EQ(rows(db, "SELECT material, price_per_kg FROM filaments ORDER BY id"),
            (std::vector<std::vector<V>>{{"PLA", 20.0}, {"ASA", V()}}));
  // The device id without a name names the printer.
  EXPECT_EQ(rows(db, "SELECT name, device_id, sort_order, connection, kind FROM printers"),
            (std::vector<std::vector<V>>{{"01S00A", "01S00A", 0, "cloud", "bambu"}}));
  // The converted source settings stand beside rechtstext_agb_mode, which keeps its value
  // "github". An "upload" source has no address, so its URL setting stays absent instead of empty.
  EXPECT_EQ(get_setting(db, "legal_agb_source_type"), "url");
  EXPECT_EQ(get_setting(db, "legal_agb_source_url"), "https://example.org/agb.md");
  EXPECT_EQ(get_setting(db, "legal_withdrawal_source_type"), "upload");
  EXPECT_EQ(get_setting(db, "legal_withdrawal_source_url"), std::nullopt);
  EXPECT_EQ(get_setting(db, "legal_documents_mode"), "separate");
  EXPECT_EQ(get_setting(db, "legal_documents_version_label"), "Stand 03/2024");
  EXPECT_EQ(get_setting(db, "rechtstext_agb_mode"), "github");
  EXPECT_EQ(rows(db, "SELECT event_type FROM order_status_history WHERE order_id = 1 ORDER BY id"),
            (std::vector<std::vector<V>>{{"order_created"}, {"invoice_created"}, {"cancelled"}}));
}

TEST_F(MigrationData, LayoutBNumbersPaymentsPerYearAndBooksFees) {
  sql::Connection db = migrate("era3_layout_b.sql");
  const std::string year = current_year();
  // Payment 4 is numbered in the current year. If the clock stood in 2023 or 2024, it would share
  // a series with the dated payments and the numbers below would not fit, so the test stops here.
  ASSERT_NE(year, "2023");
  ASSERT_NE(year, "2024");
  // Each year counts from 0001. Within 2023, payment 3 comes before payment 2, so the id alone
  // does not decide the order.
  EXPECT_EQ(rows(db,
                 "SELECT id, payment_number, payment_method_wallet, standalone_payment_link_id, customer_id "
                 "FROM payments ORDER BY id"),
            (std::vector<std::vector<V>>{{1, "PAY-2024-0001", V(), V(), 1},
                                         {2, "PAY-2023-0002", V(), V(), 1},
                                         {3, "PAY-2023-0001", V(), V(), 1},
                                         {4, "PAY-" + year + "-0001", V(), V(), 1}}));
  // The counters hold the next free number: two payments in 2023 give 3, and one each in 2024 and
  // the current year gives 2.
  EXPECT_EQ(get_setting(db, "next_payment_number_2023"), "3");
  EXPECT_EQ(get_setting(db, "next_payment_number_2024"), "2");
  EXPECT_EQ(get_setting(db, "next_payment_number_" + year), "2");
  // Fees become expenses dated by the calendar day of the payment.
  auto fees = rows(db,
                   "SELECT date, category, description, amount, payment_id, expense_type FROM expenses "
                   "WHERE payment_id IS NOT NULL ORDER BY payment_id");
  // Stops the test on a wrong count, because fees[0] and fees[1] below would otherwise read past
  // the end.
  ASSERT_EQ(fees.size(), 2u);
  EXPECT_EQ(fees[0],
            (std::vector<V>{"2024-03-04", "Stripe-Gebühren", "Stripe-Gebühr zu PAY-2024-0001", 1.5, 1, "stripe_fee"}));
  // A payment without time gives an empty expense date rather than a wrong one.
  EXPECT_EQ(fees[1],
            (std::vector<V>{"", "Stripe-Gebühren", "Stripe-Gebühr zu PAY-" + year + "-0001", 0.2, 4, "stripe_fee"}));
  // The setting is a list with one category per line, and the fee category stands in it once,
  // after the others.
  EXPECT_EQ(get_setting(db, "expense_categories"), "Material\nStrom\nStripe-Gebühren");
  EXPECT_EQ(rows(db, "SELECT id, order_number, status, shipping_method FROM orders ORDER BY id"),
            (std::vector<std::vector<V>>{{1, 2, "angefragt", "dhl"}, {2, 1, "versendet", V()}}));
  EXPECT_EQ(rows(db, "SELECT customer_name, customer_email, amount FROM standalone_payment_links"),
            (std::vector<std::vector<V>>{{V(), V(), 12.0}}));
}

TEST_F(MigrationData, LayoutCRenamesTheOfferColumnAndNumbersArticles) {
  sql::Connection db = migrate("era4_layout_c.sql");
  // The single order has to come through with its offer time under the column name offer_sent_at.
  EXPECT_EQ(rows(db, "SELECT offer_sent_at, order_type, payment_after_expiry FROM orders"),
            (std::vector<std::vector<V>>{{"2024-01-02 10:00:00", "individual", 0}}));
  EXPECT_EQ(rows(db, "SELECT event_type, created_at FROM order_status_history ORDER BY id"),
            (std::vector<std::vector<V>>{{"order_created", "2024-01-01 09:00:00"},
                                         {"offer_sent", "2024-01-02 10:00:00"},
                                         {"payment_received", "2024-01-03 11:00:00"},
                                         {"invoice_created", "2024-01-04 09:00:00"},
                                         {"shipped", "2024-01-08 09:00:00"}}));
  // Article 3 has number 3, while the others run 7, 8, 9, 10 in id order. The SKUs come through
  // untouched, including the blanks around " art-7 ".
  EXPECT_EQ(rows(db, "SELECT id, article_number, sku FROM articles ORDER BY id"),
            (std::vector<std::vector<V>>{{1, 7, V()}, {2, 8, " art-7 "}, {3, 3, V()}, {4, 9, "SHOP-1"}, {5, 10, V()}}));
  // An existing printer keeps the old settings from adding one.
  EXPECT_EQ(rows(db, "SELECT name, device_id FROM printers"), (std::vector<std::vector<V>>{{"Werkstatt", "Z9"}}));
  // A marker stored empty counts as not set.
  EXPECT_EQ(rows(db, "SELECT material FROM filaments"), (std::vector<std::vector<V>>{{"ABS"}}));
  EXPECT_EQ(get_setting(db, "cancel_model"), "flat");
  EXPECT_EQ(get_setting(db, "withdrawal_refund_shipping"), std::nullopt);
  EXPECT_EQ(rows(db, "SELECT message, quiet FROM notifications"), (std::vector<std::vector<V>>{{"Hallo", 0}}));
  EXPECT_EQ(rows(db, "SELECT payment_method_wallet, payment_number FROM payments"),
            (std::vector<std::vector<V>>{{"apple_pay", "PAY-2024-0001"}}));
  // The payments rebuild left the expenses' reference pointing at payments.
  EXPECT_EQ(rows(db, "SELECT \"table\" FROM pragma_foreign_key_list('expenses')"),
            (std::vector<std::vector<V>>{{"payments"}}));
  // Payment 1 exists, so this row must be accepted; it shows that the reference works in use and
  // not just in the reported schema.
  db.execute(
      "INSERT INTO expenses (date, category, description, amount, payment_id, expense_type) "
      "VALUES ('2024-01-03', 'Stripe-Gebühren', 'x', 0.5, 1, 'stripe_fee')");
  db.commit();
  // The table holds no payment 99, so the foreign key has to refuse the row. This also relies on
  // open() giving a connection that enforces foreign keys.
  EXPECT_THROW(db.execute("INSERT INTO expenses (date, category, description, amount, payment_id) "
                          "VALUES ('2024-01-03', 'Material', 'x', 0.5, 99)"),
               sql::ConstraintError);
}

TEST_F(MigrationData, LayoutDKeepsOfferDataAndNumbersTheRestFromTheCounter) {
  sql::Connection db = migrate("era5_layout_d.sql");
  EXPECT_EQ(rows(db,
                 "SELECT status, order_type, offer_number, payment_after_expiry, delivery_override_days, "
                 "storniert_am FROM orders"),
            (std::vector<std::vector<V>>{{"abgelaufen", "digital", "2024-0001", 1, 9, V()}}));
  // The series goes on instead of starting at 0001: payment 2 has 0005, and the counter then
  // stands at 6.
  EXPECT_EQ(rows(db, "SELECT id, payment_number FROM payments ORDER BY id"),
            (std::vector<std::vector<V>>{{1, "PAY-2024-0004"}, {2, "PAY-2024-0005"}}));
  EXPECT_EQ(get_setting(db, "next_payment_number_2024"), "6");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM expenses"), V(1));
  // A calendar-date offer event sorts before the timed events of its day.
  EXPECT_EQ(rows(db, "SELECT event_type, old_status, new_status, created_at FROM order_status_history ORDER BY id"),
            (std::vector<std::vector<V>>{{"order_created", V(), V(), "2024-04-30 10:00:00"},
                                         {"offer_created", V(), V(), "2024-05-01"},
                                         {"offer_sent", V(), V(), "2024-05-01 12:00:00"},
                                         {"status_changed", "angefragt", "abgelaufen", "2024-06-01 10:00:00"}}));
}

TEST_F(MigrationData, LayoutEMovesRefundsToTheNewestPayment) {
  sql::Connection db = migrate("era6_layout_e.sql");
  // Payments 2, 3 and 5 carry the refunds, while 1 and 4 stay without. Details a refund lacks stay
  // NULL, such as the credit note of payment 3 and the Stripe id of payment 5.
  EXPECT_EQ(rows(db,
                 "SELECT id, refunded_amount, refunded_at, refund_reason, stripe_refund_id, credit_note_id "
                 "FROM payments ORDER BY id"),
            (std::vector<std::vector<V>>{{1, V(), V(), V(), V(), V()},
                                         {2, 20.0, "2024-07-01 10:00:00", "kulanz", "re_1", 3},
                                         {3, 10.0, "2024-08-01 10:00:00", "widerruf", "re_2", V()},
                                         {4, V(), V(), V(), V(), V()},
                                         {5, 7.5, "2024-07-05 10:00:00", "stornierung", V(), V()}}));
  // The orders keep their own refund columns; the log was not filled again.
  EXPECT_EQ(db.scalar("SELECT erstattung_betrag FROM orders WHERE id = 1"), V(20.0));
  // The one entry and the unchanged time of the back-fill marker, checked at the end of this test,
  // belong together: a marker that is already set keeps the log from being filled again.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM order_status_history"), V(1));
  EXPECT_EQ(rows(db, "SELECT tracking_number, pickup_notified_at FROM orders WHERE id = 2"),
            (std::vector<std::vector<V>>{{"JJD01", V()}}));
  EXPECT_EQ(get_setting(db, "cancel_model"), "tiers");
  EXPECT_EQ(get_setting(db, "cancel_fee_base"), std::nullopt);
  EXPECT_EQ(get_setting(db, "withdrawal_refund_shipping"), std::nullopt);
  EXPECT_EQ(get_setting(db, "order_status_history_backfilled_at"), "2024-01-01 00:00:00");
}

// Invoices made before they kept their own address are addressed as their
// customer was at the update; a move after it and a second start change
// nothing of it.
TEST_F(MigrationData, EarlierInvoicesKeepTheirCustomersAddress) {
  {
    sql::Connection db = migrate("era6_layout_e.sql");
    // The customer gets an address only after the migration, so a street found on an invoice later
    // could only have been copied by a further start.
    db.execute("UPDATE customers SET street = 'Am Hang 3', zip_code = '01067', city = 'Dresden' WHERE id = 1");
    db.commit();
    // The name was filled in by the migration, while the street is NULL because the customer had
    // none at that time.
    EXPECT_EQ(rows(db, "SELECT recipient_name, recipient_street FROM invoices ORDER BY id"),
              (std::vector<std::vector<V>>{{"Gustav Hahn", V()}, {"Gustav Hahn", V()}, {"Gustav Hahn", V()}}));
  }
  start();
  sql::Connection db = open();
  // A start that filled empty streets again would copy "Am Hang 3" to the invoices and make this
  // count greater than 0.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM invoices WHERE recipient_street IS NOT NULL"), V(0));
}

}  // namespace
