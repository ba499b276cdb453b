// The set-up at start: a new data folder, a second start, the legacy file
// name, and the connection of an application context.

#include <gtest/gtest.h>

#include <regex>

#include "app/db/connection.h"
#include "app/db/migrations.h"
#include "sql/schema.h"
#include "db_test_util.h"
#include "support/log.h"
#include "web/app.h"
#include "web/context.h"

namespace {

using namespace db_test;

// Checks what a start makes of different data folders and how connections are handed out
// afterwards. The first tests fix the exact schema, the settings written on a new database and the
// constraints the tables enforce; some run the schema script alone to show what it does without
// the migrations. The legacy tests then place files or folders under the old and the new name and
// watch both the disk and the log. The last tests go through an application context, which owns
// one connection and drops uncommitted work when it ends.
class SetupTest : public TempDir {};

TEST_F(SetupTest, NewFolderGetsNineteenTablesTheirIndexesAndTheMarkers) {
  start();
  sql::Connection db = open();
  std::vector<std::string> tables;
  // sqlite_sequence is left out because SQLite makes that table itself for AUTOINCREMENT columns.
  // ORDER BY gives the fixed order that the comparison with the list needs.
  for (const auto& r :
       db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY name")) {
    tables.push_back(r[0].as_text());
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"article_accessories", "article_filaments", "article_stock_moves",
                                              "articles", "customers", "expenses", "filaments", "form_submissions",
                                              "invoice_items", "invoices", "notifications", "order_items",
                                              "order_status_history", "orders", "payments", "printer_blocks",
                                              "printers", "settings", "standalone_payment_links"}));
  std::vector<std::string> indexes;
  // Indexes that SQLite creates by itself for UNIQUE and PRIMARY KEY have no SQL text, so this
  // condition keeps to those the schema names.
  for (const auto& r :
       db.query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name")) {
    indexes.push_back(r[0].as_text());
  }
  EXPECT_EQ(indexes, (std::vector<std::string>{"idx_article_accessories_article_id",
                                               "idx_article_filaments_article_id",
                                               "idx_article_stock_moves_article_id",
                                               "idx_customers_name",
                                               "idx_expenses_months",
                                               "idx_expenses_payment_expense_type",
                                               "idx_filaments_list_order",
                                               "idx_form_submissions_created_at",
                                               "idx_invoice_items_invoice_id",
                                               "idx_invoices_created_at",
                                               "idx_invoices_credit_for",
                                               "idx_invoices_customer_id",
                                               "idx_invoices_issue_year",
                                               "idx_invoices_order_state",
                                               "idx_invoices_paid_months",
                                               "idx_order_items_article_id",
                                               "idx_order_items_filament_name",
                                               "idx_order_items_order_id",
                                               "idx_order_items_planned",
                                               "idx_order_status_history_order_id",
                                               "idx_orders_created_at",
                                               "idx_orders_customer_id",
                                               "idx_orders_in_progress_columns",
                                               "idx_orders_invoiceable",
                                               "idx_orders_outside_invoice",
                                               "idx_payments_customer_id",
                                               "idx_payments_direct_months",
                                               "idx_payments_invoice_id",
                                               "idx_payments_invoice_refunds",
                                               "idx_payments_order_id",
                                               "idx_payments_payment_number"}));
  std::size_t columns = 0;
  for (const auto& t : tables) columns += sql::column_names(db, t).size();
  // The sum over the tables listed above. A column added to or dropped from the schema changes it,
  // so this figure has to be updated along with the schema.
  EXPECT_EQ(columns, 264u);

  std::map<std::string, std::string> settings;
  for (const auto& r : db.query("SELECT key, value FROM settings")) settings[r[0].as_text()] = r[1].as_text();
  // cancel_model and the five markers checked below make six; a further setting written at start
  // would fail here.
  ASSERT_EQ(settings.size(), 6u);
  EXPECT_EQ(settings["cancel_model"], "tiers");
  const std::regex utc_time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  for (const char* marker : {app::db::MARKER_ORDER_STATUS_HISTORY, app::db::MARKER_PRINTERS, app::db::MARKER_FILAMENTS,
                             app::db::MARKER_LEGAL_DOCUMENTS, app::db::MARKER_STORNO_RULES}) {
    // A marker holds the time it was set, in the form '2024-01-31 08:15:00'. A missing one would
    // read as an empty text and not match.
    EXPECT_TRUE(std::regex_match(settings[marker], utc_time)) << marker << ": " << settings[marker];
  }
  // With no older data there is nothing to back-fill, so the start must leave these tables empty
  // although the markers are set.
  for (const char* table : {"orders", "order_items", "filaments", "printers", "expenses", "order_status_history"}) {
    EXPECT_EQ(db.scalar(std::string("SELECT count(*) FROM ") + table), sql::Value(0)) << table;
  }
}

TEST_F(SetupTest, SecondStartChangesNothing) {
  start();
  std::string first;
  {
    // The braces close this connection before the second start, so it cannot get in that start's
    // way.
    sql::Connection db = open();
    first = full_dump(db);
  }
  start();
  sql::Connection db = open();
  EXPECT_EQ(full_dump(db), first);
}

TEST_F(SetupTest, SchemaScriptIsIdempotentAndHasNoByteOrderMark) {
  std::string script = read_file(app::db::schema_path(source_dir()));
  // An empty text would pass the check for the byte order mark below, so it is ruled out first.
  ASSERT_FALSE(script.empty());
  EXPECT_NE(script.substr(0, 3), "\xEF\xBB\xBF");
  sql::Connection db(dir() / "plain.db");
  db.executescript(script);
  std::string once = full_dump(db);
  // The second run meets tables and indexes that already exist and must neither fail nor change
  // the dump.
  db.executescript(script);
  EXPECT_EQ(full_dump(db), once);
}

TEST_F(SetupTest, NewDatabaseGivesTheGuardsNothingToDo) {
  // Runs the schema script without start(), so the table texts are those of the script and no
  // migration can have put them right.
  sql::Connection db(dir() / "plain.db");
  db.executescript(read_file(app::db::schema_path(source_dir())));
  auto orders = app::db::stored_table_sql(db, "orders");
  // The optional has to hold a text before it is dereferenced in the lines below.
  ASSERT_TRUE(orders);
  EXPECT_NE(orders->find("storniert"), std::string::npos);
  EXPECT_NE(orders->find("'abgelaufen'"), std::string::npos);
  EXPECT_NE(orders->find("'abgebrochen'"), std::string::npos);
  // The quotes are part of the search, so what is ruled out is the status literal and not the mere
  // word.
  EXPECT_EQ(orders->find("'bezahlt'"), std::string::npos);
  EXPECT_EQ(app::db::stored_table_sql(db, "invoices")->find("orders_old"), std::string::npos);
  EXPECT_EQ(app::db::stored_table_sql(db, "order_items")->find("orders_old"), std::string::npos);
  EXPECT_EQ(app::db::stored_table_sql(db, "expenses")->find("CHECK"), std::string::npos);
  EXPECT_EQ(app::db::stored_table_sql(db, "payments")->find("customer_id INTEGER NOT NULL"), std::string::npos);
}

// Order 1 has a part, an event and a payment but no invoice, while order 2 has an invoice with a
// payment. The deletes run from what is allowed to what is refused, and the later checks build on
// the rows that are left, so their order matters.
TEST_F(SetupTest, FreshDatabaseEnforcesDeletesAndUniques) {
  start();
  sql::Connection db = open();
  db.execute("INSERT INTO customers (id, name) VALUES (1, 'Anna')");
  db.execute("INSERT INTO customers (name, internal) VALUES ('Eigene', 1)");
  db.execute("INSERT INTO orders (id, order_number, customer_id) VALUES (1, 1, 1), (2, 2, 1)");
  db.execute("INSERT INTO order_items (order_id, description) VALUES (1, 'Teil')");
  db.execute("INSERT INTO order_status_history (order_id, event_type) VALUES (1, 'order_created')");
  db.execute("INSERT INTO payments (id, order_id, amount, paid_at) VALUES (1, 1, 10, '2024-01-01')");
  db.execute(
      "INSERT INTO invoices (id, invoice_number, order_id, customer_id, issue_date, due_date, amount) "
      "VALUES (1, '2024-0001', 2, 1, '2024-01-01', '', 5)");
  db.execute("INSERT INTO payments (id, order_id, invoice_id, amount, paid_at) VALUES (2, 2, 1, 5, '2024-01-01')");
  db.commit();

  // An order without invoice goes with its parts and events; its payment stays.
  db.execute("DELETE FROM orders WHERE id = 1");
  db.commit();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM order_items"), sql::Value(0));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM order_status_history"), sql::Value(0));
  // The payment outlives its order with order_id set to NULL, so the money received stays on
  // record.
  EXPECT_EQ(db.scalar("SELECT order_id FROM payments WHERE id = 1"), sql::Value());

  // An order with an invoice and a customer with orders are refused.
  EXPECT_THROW(db.execute("DELETE FROM orders WHERE id = 2"), sql::ConstraintError);
  db.rollback();
  // Customer 1 still has order 2, which could not be deleted just before.
  EXPECT_THROW(db.execute("DELETE FROM customers WHERE id = 1 AND internal = 0"), sql::ConstraintError);
  db.rollback();
  // AND 0 makes the condition false for any row, so the statement runs but deletes nothing.
  EXPECT_EQ(db.execute("DELETE FROM customers WHERE internal = 1 AND 0").rowcount(), 0);

  // Deleting the invoice leaves its payment without invoice.
  db.execute("DELETE FROM invoices WHERE id = 1");
  db.commit();
  EXPECT_EQ(db.scalar("SELECT invoice_id FROM payments WHERE id = 2"), sql::Value());

  // Uniques: order number, payment number, one fee expense per payment.
  EXPECT_THROW(db.execute("INSERT INTO orders (order_number, customer_id) VALUES (2, 1)"), sql::ConstraintError);
  db.rollback();
  db.execute("UPDATE payments SET payment_number = 'PAY-2024-0001' WHERE id = 1");
  EXPECT_THROW(db.execute("UPDATE payments SET payment_number = 'PAY-2024-0001' WHERE id = 2"), sql::ConstraintError);
  db.rollback();
  // Both rows have no payment number. SQLite treats NULLs in a unique index as distinct, so
  // payments without a number do not collide.
  db.execute("INSERT INTO payments (amount, paid_at) VALUES (1, '2024-01-01'), (2, '2024-01-01')");
  db.execute(
      "INSERT INTO expenses (date, category, description, amount, payment_id, expense_type) "
      "VALUES ('2024-01-01', 'Stripe-Gebühren', 'x', 1, 1, 'stripe_fee')");
  // The same payment and the same expense type a second time: this pair is what must be unique.
  EXPECT_THROW(db.execute("INSERT INTO expenses (date, category, description, amount, payment_id, expense_type) "
                          "VALUES ('2024-01-01', 'Stripe-Gebühren', 'x', 1, 1, 'stripe_fee')"),
               sql::ConstraintError);
  db.execute("INSERT INTO expenses (date, category, description, amount) VALUES ('2024-01-01', 'Material', 'x', 1)");
  // An exact repeat of the expense before it is accepted, since neither row belongs to a payment.
  db.execute("INSERT INTO expenses (date, category, description, amount) VALUES ('2024-01-01', 'Material', 'x', 1)");
  db.execute("INSERT INTO standalone_payment_links (amount) VALUES (5)");
  // This check and the ones after it read columns that the INSERT leaves out, so they show the
  // defaults of the schema.
  EXPECT_EQ(db.scalar("SELECT active FROM standalone_payment_links"), sql::Value(1));
  db.execute("INSERT INTO printers (name, device_id, sort_order) VALUES ('P1', 'D1', 0)");
  EXPECT_EQ(db.scalar("SELECT connection || '/' || kind FROM printers"), sql::Value("cloud/bambu"));
  db.execute("INSERT INTO articles (name) VALUES ('A')");
  EXPECT_EQ(db.scalar("SELECT active || '/' || stock_enabled || '/' || individual FROM articles"), sql::Value("1/0/0"));
}

// Collects the log records written during a test, so that a rename can be proved by its one
// message and its absence by an empty list.
class LegacyRenameTest : public TempDir {
 protected:
  std::vector<std::string> logged;
  int sink = -1;
  void SetUp() override {
    TempDir::SetUp();
    // The sink captures this, so it must not stay registered for longer than the fixture lives.
    sink = support::log::add_sink([this](const std::string& record) { logged.push_back(record); });
  }
  void TearDown() override {
    // Removed before the base class clears up, so nothing logged from here on reaches the list.
    support::log::remove_sink(sink);
    TempDir::TearDown();
  }
};

TEST_F(LegacyRenameTest, OnlyLegacyFileIsRenamedAndLogged) {
  auto cfg = config();
  // The legacy file is created before the first start, so the folder has to be made by hand.
  fs::create_directories(cfg.DATA_DIR);
  {
    sql::Connection legacy(cfg.LEGACY_DATABASE);
    legacy.executescript(
        "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
        "INSERT INTO settings VALUES ('shop_name', 'Alt');");
  }
  start(cfg);
  EXPECT_FALSE(fs::exists(cfg.LEGACY_DATABASE));
  sql::Connection db = open();
  EXPECT_EQ(app::db::get_setting(db, "shop_name"), "Alt");
  // The old file holds just shop_name. Finding cancel_model beside it shows that the renamed
  // database also went through the set-up.
  EXPECT_EQ(app::db::get_setting(db, "cancel_model"), "tiers");
  // Has to be an ASSERT because logged[0] is read next.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(" INFO app: Datenbank umbenannt: kestrun.db -> database.db"), std::string::npos)
      << logged[0];
}

TEST_F(LegacyRenameTest, BothFilesLeaveTheLegacyFileAlone) {
  auto cfg = config();
  fs::create_directories(cfg.DATA_DIR);
  start(cfg);
  // Written after the first start, so both names exist from here on. The content is no valid
  // database, and the starts that follow succeed all the same because the file is left as it is.
  write_file(cfg.LEGACY_DATABASE, "not a database");
  start(cfg);
  EXPECT_EQ(read_file(cfg.LEGACY_DATABASE), "not a database");
  start(cfg);
  EXPECT_EQ(read_file(cfg.LEGACY_DATABASE), "not a database");
  EXPECT_TRUE(logged.empty());
}

TEST_F(LegacyRenameTest, FoldersAreNeverMoved) {
  auto cfg = config();
  // A folder under the legacy name: nothing moves, a new database is made.
  fs::create_directories(cfg.LEGACY_DATABASE);
  start(cfg);
  EXPECT_TRUE(fs::is_directory(cfg.LEGACY_DATABASE));
  EXPECT_TRUE(fs::is_regular_file(cfg.DATABASE));

  // A folder under the new name beside a legacy file: nothing moves, the start fails.
  auto other = config_for(dir() / "other");
  fs::create_directories(other.DATABASE);
  write_file(other.LEGACY_DATABASE, "x");
  // SQLite cannot open a folder as a database file, so the start throws. The legacy file must
  // still be in its place with its content after that.
  EXPECT_ANY_THROW(start(other));
  EXPECT_EQ(read_file(other.LEGACY_DATABASE), "x");
  EXPECT_TRUE(logged.empty());
}

class ContextTest : public TempDir {};

// Goes through three contexts in turn: the first leaves a write uncommitted, the second finds it
// gone and commits one of its own, and the third reads that one back.
TEST_F(ContextTest, OneConnectionPerContextAndUncommittedWritesAreDiscarded) {
  web::Application app;
  // The lambda is called on the spot so that the data folder exists before init_app is entered.
  app::db::init_app(app, [&] {
    auto cfg = config();
    fs::create_directories(cfg.DATA_DIR);
    return cfg;
  }());
  {
    web::AppContext ctx(app);
    sql::Connection& a = app::db::get_db();
    // Same address twice: within a context the connection is opened once and then handed out
    // again.
    EXPECT_EQ(&a, &app::db::get_db());
    // SQLite keeps this switch per connection, so it has to be set each time one is opened.
    EXPECT_EQ(a.scalar("PRAGMA foreign_keys"), sql::Value(1));
    EXPECT_EQ(a.busy_timeout(), std::chrono::milliseconds(5000));
    {
      web::AppContext inner(app);
      // A nested context gets a connection of its own, and a stays usable after the inner one has
      // ended.
      EXPECT_NE(&app::db::get_db(), &a);
    }
    // An explicit transaction that is still open when the context ends; closing the connection
    // discards the write.
    a.execute("BEGIN IMMEDIATE");
    app::db::set_setting(a, "lost", "1");
    EXPECT_TRUE(a.in_transaction());
  }
  {
    web::AppContext ctx(app);
    sql::Connection& db = app::db::get_db();
    EXPECT_EQ(app::db::get_setting(db, "lost"), std::nullopt);
    app::db::set_setting(db, "kept", "1");
    db.commit();
  }
  {
    web::AppContext ctx(app);
    EXPECT_EQ(app::db::get_setting(app::db::get_db(), "kept"), "1");
    // Closing twice or without a connection does nothing.
    app::db::close_db();
    app::db::close_db();
  }
  // With no context active there is nothing to tie a connection to, so the call throws instead of
  // opening one.
  EXPECT_THROW(app::db::get_db(), std::logic_error);
}

TEST_F(ContextTest, UnopenableFileFailsAndTheNextCallTriesAgain) {
  auto cfg = config();
  web::Application app;
  // Registers the configuration without running the set-up, so the missing folder is first noticed
  // when get_db opens the file.
  app::db::register_application(app, cfg);
  web::AppContext ctx(app);
  // The data folder does not exist yet.
  EXPECT_THROW(app::db::get_db(), sql::Error);
  fs::create_directories(cfg.DATA_DIR);
  // Same context as the failed call: the failure was not remembered, so a new attempt succeeds
  // once the folder is there.
  EXPECT_NO_THROW(app::db::get_db());
}

}  // namespace
