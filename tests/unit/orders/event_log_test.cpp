// The event-log writer on a database of the program's schema.
#include <gtest/gtest.h>

#include "app/orders/payment_state.h"
#include "app/orders/vocabulary.h"
#include "app/orders/own_orders.h"
#include "app/orders/event_log.h"
#include "common/test_app.h"

namespace {

namespace w = app::workflow;

// Runs the order helpers against a real database and checks what they leave in it: status events,
// refund sums with the payment state derived from them, and the internal customer. Each fixture
// test opens its own connection, inserts the customers and orders it needs, calls the helper and
// reads the rows back with plain SQL. The mapping from status to event type needs no database, so
// it is tested without the fixture.
class EventLog : public test_common::TestApp {
 protected:
  EventLog() : TestApp("orders-events") {}
};

TEST_F(EventLog, MetadataIsStoredAsJsonTextOrNull) {
  sql::Connection db = open_db();
  // SQLite enforces foreign keys per connection, and the refusal of an unknown order at the end of
  // this test depends on it.
  db.execute("PRAGMA foreign_keys = ON");
  db.execute("INSERT INTO customers (name) VALUES ('Anna')");
  // The row id is read before this insert runs, so it is still the customer's; the same call on
  // the next line gives the order's id.
  db.execute("INSERT INTO orders (order_number, customer_id) VALUES (7, ?)", {db.last_insert_rowid()});
  const std::int64_t order = db.last_insert_rowid();
  support::json::Value tracking = {
      {"tracking_number", "Größe 1"}, {"files", {"ä.stl", "b.3mf"}}, {"manual", true}, {"amount", 12.5}};
  struct Case {
    const char* what;
    std::optional<support::json::Value> metadata;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"empty object", support::json::Value::object(), std::nullopt},
      {"members in their order with escapes", tracking,
       R"({"tracking_number": "Gr\u00f6\u00dfe 1", "files": ["\u00e4.stl", "b.3mf"], "manual": true, "amount": 12.5})"},
  };
  for (const Case& c : cases) {
    const std::int64_t id = w::log_status_event(db, order, "tracking_sent", std::nullopt, std::nullopt, c.metadata);
    const auto row = db.query_one("SELECT * FROM order_status_history WHERE id = ?", {id});
    ASSERT_TRUE(row) << c.what;
    // Reading the column as an optional turns NULL into nullopt, so one comparison covers both the
    // NULL and the text cases.
    EXPECT_EQ((*row)["metadata_json"].get<std::optional<std::string>>(), c.stored) << c.what;
    EXPECT_TRUE((*row)["old_status"].is_null());
  }
  const std::int64_t id = w::log_status_event(db, order, "production_started", "angefragt", "in_arbeit");
  const auto row = db.query_one("SELECT * FROM order_status_history WHERE id = ?", {id});
  EXPECT_EQ((*row)["old_status"].as_text(), "angefragt");
  EXPECT_EQ((*row)["new_status"].as_text(), "in_arbeit");
  EXPECT_FALSE((*row)["created_at"].is_null());
  // An unknown order is refused by the foreign key.
  EXPECT_ANY_THROW(w::log_status_event(db, order + 100, "order_created"));
}

// The refund columns on the program's schema, read by the payment state.
TEST_F(EventLog, RefundColumnsOfAListQuery) {
  sql::Connection db = open_db();
  db.execute("INSERT INTO customers (id, name) VALUES (1, 'Anna')");
  // Order 1 gets no payment, which makes its sums NULL rather than 0.
  for (int id : {1, 2, 3, 4})
    db.execute("INSERT INTO orders (id, order_number, customer_id) VALUES (?, ?, 1)", {id, id});
  auto pay = [&](int order, double amount, sql::Value refunded, sql::Value session, sql::Value refund_id) {
    db.execute(
        "INSERT INTO payments (order_id, amount, paid_at, refunded_amount, stripe_checkout_session_id, "
        "stripe_refund_id) "
        "VALUES (?, ?, '2025-01-01 10:00:00', ?, ?, ?)",
        {order, amount, refunded, session, refund_id});
  };
  pay(2, 100.0, 30.0, nullptr, nullptr);  // refunded by hand
  pay(3, 50.0, 50.0, "cs_1", nullptr);    // refund noted, not yet made at the provider
  pay(4, 30.0, nullptr, nullptr, nullptr);
  pay(4, 20.0, 20.0, "cs_2", "re_1");  // refund made at the provider
  // The column list is followed directly by FROM, so the constant has to end in whitespace and
  // must not end in a comma.
  const std::string query =
      "SELECT o.*, " + std::string(app::orders::REFUND_STATE_COLUMNS) + "FROM orders o ORDER BY o.id";
  const auto rows = db.query(query);
  ASSERT_EQ(rows.size(), 4u);
  struct Expected {
    sql::Value paid, refunded, pending;
    std::string_view state;
  };
  // Entry i belongs to order i + 1, which the ORDER BY guarantees. Order 3 has its whole 50 noted
  // as refunded, but a checkout session without a refund id makes it pending, so the state stays
  // "keine". Order 4 adds 30 and 20 to 50 paid; its one refund of 20 is complete, which gives
  // "teilerstattet".
  const Expected expected[] = {
      {nullptr, nullptr, nullptr, "keine"},
      {100.0, 30.0, nullptr, "teilerstattet"},
      {50.0, 50.0, 1, "keine"},
      {50.0, 20.0, nullptr, "teilerstattet"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["paid_sum"], expected[i].paid) << i;
    EXPECT_EQ(rows[i]["refunded_sum"], expected[i].refunded) << i;
    EXPECT_EQ(rows[i]["stripe_refund_pending"], expected[i].pending) << i;
    EXPECT_EQ(app::orders::detail::_payment_status(rows[i], &db), expected[i].state) << i;
  }
}

TEST(StatusTransition, EventTypes) {
  // Three statuses have an event type of their own; the other three, cancellation and withdrawal
  // included, share the general one.
  const std::pair<const char*, const char*> cases[] = {
      {"in_arbeit", "production_started"}, {"versendet", "shipped"},        {"fertig", "completed"},
      {"angefragt", "status_changed"},     {"storniert", "status_changed"}, {"widerrufen", "status_changed"},
  };
  for (const auto& [status, type] : cases) EXPECT_EQ(w::status_transition_event_type(status), type) << status;
}

TEST_F(EventLog, InternalCustomerIsMadeOnceAndFoundAgain) {
  sql::Connection db = open_db();
  const std::int64_t first = app::orders::own::customer_id(db);
  // The second call must find the row made by the first, otherwise internal customers would pile
  // up.
  EXPECT_EQ(app::orders::own::customer_id(db), first);
  const auto row = db.query_one("SELECT * FROM customers WHERE id = ?", {first});
  EXPECT_EQ((*row)["name"].as_text(), "Eigener Auftrag");
  EXPECT_TRUE(app::orders::own::is_internal_customer(row));
  EXPECT_FALSE(app::orders::own::is_own(row));  // a row without own_order
  EXPECT_FALSE(app::orders::own::is_own(std::optional<sql::Row>()));
}

}  // namespace
