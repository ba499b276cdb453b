// Status labels and the payment state of order rows, as rule tables. Rows are
// built with exactly the columns a query would give, so that rows without the
// optional columns are judged too.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/orders/payment_state.h"
#include "sql/connection.h"
#include "sql/row.h"

namespace {

namespace o = app::orders;
using Columns = std::vector<std::pair<std::string, sql::Value>>;

// Splits the pairs into two parallel lists, so name i belongs to value i. The names sit behind a
// shared pointer because that is the form the row takes them in. A name given twice is kept twice
// here; order_row is the helper that avoids it.
sql::Row make_row(const Columns& columns) {
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<sql::Value> values;
  for (const auto& [name, value] : columns) {
    names->push_back(name);
    values.push_back(value);
  }
  return sql::Row(std::move(names), std::move(values));
}

// The three columns every row must carry, unset, then `extra`.
sql::Row order_row(const Columns& extra) {
  // All three start as null, so a case lists just what differs from an order on which nothing was
  // paid, linked or invoiced outside.
  Columns columns = {
      {"stripe_paid_at", nullptr}, {"stripe_payment_link_url", nullptr}, {"external_invoice_at", nullptr}};
  // A column already in the list gets its new value in place and a new one goes to the end. Plain
  // appending would give a case such as "card payment beats an open invoice" two columns named
  // stripe_paid_at, the first of them null, and a lookup by name could then find the null.
  for (const auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& column : columns)
      if (column.first == name) column.second = value, replaced = true;
    if (!replaced) columns.emplace_back(name, value);
  }
  return make_row(columns);
}

// Sums are compared with a small tolerance: 99.996 of 100.0 is a full refund, while 99.99, a whole
// cent short, is a partial one. A refund that is null, zero or negative gives no state, and
// neither does one still pending, even when it equals the paid sum.
TEST(RefundState, Rules) {
  struct Case {
    sql::Value paid, refunded, pending;
    // Empty means that refunds decide nothing about the order, which leaves the answer to the
    // later payment rules.
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {100.0, 99.996, nullptr, "erstattet"},   {100.0, 99.99, nullptr, "teilerstattet"},
      {100.0, 100.0, nullptr, "erstattet"},    {100.0, 0.0, nullptr, std::nullopt},
      {100.0, nullptr, nullptr, std::nullopt}, {nullptr, 5.0, nullptr, "erstattet"},  // a refund with no paid sum
      {100.0, 100.0, 1, std::nullopt},                                                // still pending at the provider
      {100.0, -3.0, nullptr, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(o::refund_state(c.paid, c.refunded, c.pending), c.expected)
        << c.paid.repr() << " " << c.refunded.repr() << " " << c.pending.repr();
}

// Most cases set the columns of two rules at once, so the answer shows which rule is asked first.
// Own orders come before everything, then settled refunds, then the card payment, then the
// invoice's status, then payment rows. Moving a rule up or down in the implementation breaks the
// case that pairs it with its neighbour.
TEST(PaymentStatus, RulesInOrder) {
  sql::Connection db(":memory:");
  // Whether a stored choice is paid at pickup is read from the payment method list.
  db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
  struct Case {
    const char* what;
    Columns columns;
    std::string_view expected;
  };
  // An open invoice yields "wartend" even with has_payment set, so a part payment does not pass
  // for a full one. A pending refund falls through to has_payment and gives "bezahlt". The payment
  // choice matters just for a sent offer: cash and card at pickup leave "keine", whereas a
  // transfer, a null choice or a missing choice column all give "wartend".
  const std::vector<Case> cases = {
      {"plain orders row", {}, "keine"},
      {"own order with invoice and payment",
       {{"own_order", 1}, {"invoice_id", 3}, {"invoice_status", "offen"}, {"has_payment", 1}},
       "keine"},
      {"own_order 0 is a customer order", {{"own_order", 0}, {"has_payment", 1}}, "bezahlt"},
      {"full refund", {{"paid_sum", 100.0}, {"refunded_sum", 100.0}, {"stripe_refund_pending", nullptr}}, "erstattet"},
      {"partial refund beats an open invoice",
       {{"paid_sum", 100.0}, {"refunded_sum", 20.0}, {"invoice_id", 1}, {"invoice_status", "offen"}},
       "teilerstattet"},
      {"pending refund hides the refund state",
       {{"paid_sum", 100.0}, {"refunded_sum", 100.0}, {"stripe_refund_pending", 1}, {"has_payment", 1}},
       "bezahlt"},
      {"card payment beats an open invoice",
       {{"stripe_paid_at", "2025-01-01 10:00:00"}, {"invoice_id", 1}, {"invoice_status", "offen"}},
       "bezahlt"},
      {"open invoice with payment rows",
       {{"invoice_id", 1}, {"invoice_status", "offen"}, {"has_payment", 1}},
       "wartend"},
      {"overdue invoice", {{"invoice_id", 1}, {"invoice_status", "ueberfaellig"}}, "wartend"},
      {"paid invoice", {{"invoice_id", 1}, {"invoice_status", "bezahlt"}}, "bezahlt"},
      {"payment rows only", {{"has_payment", 1}}, "bezahlt"},
      {"payment link", {{"stripe_payment_link_url", "https://pay.example/x"}}, "wartend"},
      {"outside invoice", {{"external_invoice_at", "2025-01-01"}}, "wartend"},
      {"accepted offer", {{"offer_accepted_at", "2025-01-01"}}, "wartend"},
      {"empty texts count as unset", {{"stripe_payment_link_url", ""}, {"offer_accepted_at", ""}}, "keine"},
      {"sent offer, cash", {{"offer_sent_at", "2025-01-01"}, {"offer_payment_choice", "cash"}}, "keine"},
      {"sent offer, card at pickup",
       {{"offer_sent_at", "2025-01-01"}, {"offer_payment_choice", "card_present"}},
       "keine"},
      {"sent offer, transfer", {{"offer_sent_at", "2025-01-01"}, {"offer_payment_choice", "bank_transfer"}}, "wartend"},
      {"sent offer, no choice", {{"offer_sent_at", "2025-01-01"}, {"offer_payment_choice", nullptr}}, "wartend"},
      {"sent offer, row without the choice column", {{"offer_sent_at", "2025-01-01"}}, "wartend"},
      {"choice without a sent offer", {{"offer_payment_choice", "bank_transfer"}}, "keine"},
  };
  // order_row adds the three required columns, so the first case with no columns of its own is
  // still a valid row.
  for (const Case& c : cases) EXPECT_EQ(o::detail::_payment_status(order_row(c.columns), &db), c.expected) << c.what;
}

// The places of the columns are found in the first row of a query and hold
// for all its rows: each row still gets its own state.
TEST(PaymentStatus, ColumnsFoundOnceServeEveryRowOfTheQuery) {
  sql::Connection db(":memory:");
  db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
  // Gives each row the same columns in the same order, as the rows of one query have; only the
  // values differ. The invoice id follows from the status: a null status gives a null id, as for
  // an order without an invoice, and any other status gives id 7.
  const auto row = [](sql::Value own, sql::Value invoice_status, sql::Value has_payment, sql::Value sent) {
    return order_row({{"own_order", own},
                      {"invoice_id", invoice_status.is_null() ? sql::Value() : sql::Value(7)},
                      {"invoice_status", invoice_status},
                      {"has_payment", has_payment},
                      {"offer_sent_at", sent},
                      {"offer_payment_choice", nullptr}});
  };
  // The first row is an own order, whose answer is "keine" whatever else it holds. If that answer,
  // and not just the column places, were carried over from the first row, the second row would
  // already fail.
  const std::vector<std::pair<sql::Row, std::string_view>> rows = {
      {row(1, "offen", 1, nullptr), "keine"},
      {row(0, "offen", nullptr, nullptr), "wartend"},
      {row(0, "bezahlt", nullptr, nullptr), "bezahlt"},
      {row(0, nullptr, 1, nullptr), "bezahlt"},
      {row(0, nullptr, nullptr, "2025-01-01"), "wartend"},
      {row(0, nullptr, nullptr, nullptr), "keine"},
  };
  // Built from the first row alone and then used for all six. This works because the places match
  // in each row; rows with another column order would need their own object.
  const o::PaymentColumns columns(rows.front().first);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(columns.status(rows[i].first, &db), rows[i].second) << i;
}

TEST(PaymentStatus, RequiredColumnsMustBeThere) {
  sql::Connection db(":memory:");
  // The row is made with make_row because order_row would fill in the missing
  // stripe_payment_link_url. A missing required column throws, unlike a missing optional one such
  // as own_order, which counts as unset; a query that forgets it is thus noticed instead of
  // showing a wrong state.
  EXPECT_THROW(
      o::detail::_payment_status(make_row({{"stripe_paid_at", nullptr}, {"external_invoice_at", nullptr}}), &db),
      std::out_of_range);
}

TEST(StatusLabels, ShippedLabelAndOwnOrders) {
  struct Case {
    Columns columns;
    const char* shipped;
    const char* requested;
  };
  // A digital order gets the double label even with a shipping method. For the other types a
  // non-empty method means "Versendet", and an empty or null one "Abholbereit". The last row alone
  // has own_order, which turns the first label from "Angefragt" into "Offen"; the others lack the
  // column and count as customer orders.
  const Case cases[] = {
      {{{"order_type", "digital"}, {"shipping_method", "dhl"}}, "Versendet/Abholbereit", "Angefragt"},
      {{{"order_type", "individual"}, {"shipping_method", "dhl"}}, "Versendet", "Angefragt"},
      {{{"order_type", "standard"}, {"shipping_method", ""}}, "Abholbereit", "Angefragt"},
      {{{"order_type", "standard"}, {"shipping_method", nullptr}}, "Abholbereit", "Angefragt"},
      {{{"order_type", "individual"}, {"shipping_method", nullptr}, {"own_order", 1}}, "Abholbereit", "Offen"},
  };
  for (const Case& c : cases) {
    const sql::Row row = make_row(c.columns);
    EXPECT_EQ(o::shipped_label(row), c.shipped);
    const o::LabelMap labels = o::status_labels_for(row);
    // Stops the test on a wrong size, since the checks below reach up to index 7. They also pin
    // the order of the entries, not just their texts.
    ASSERT_EQ(labels.size(), 9u);
    EXPECT_EQ(labels[0], (std::pair<std::string, std::string>{"angefragt", c.requested}));
    EXPECT_EQ(labels[2], (std::pair<std::string, std::string>{"versendet", c.shipped}));
    EXPECT_EQ(labels[7], (std::pair<std::string, std::string>{"widerruf_offen", "Rücksendung offen"}));
  }
  // An own order on the stepper labels keeps the stepper's end labels.
  const sql::Row own = make_row({{"order_type", "individual"}, {"shipping_method", "dhl"}, {"own_order", 1}});
  // Passing a label map replaces the default one as the starting point.
  const o::LabelMap stepper = o::status_labels_for(own, o::to_label_map(o::STEPPER_STATUS_LABELS));
  EXPECT_EQ(stepper[3].second, "Abgeschlossen");
  EXPECT_EQ(stepper[2].second, "Versendet");
  EXPECT_EQ(stepper[7].second, "Widerrufen");
  EXPECT_EQ(stepper[1].second, "In Fertigung");
}

TEST(OrderTypes, AlwaysAllThree) {
  sql::Connection db(":memory:");
  // Runs once without a current type and once with one, which must neither add a fourth entry nor
  // remove one.
  for (std::optional<std::string_view> current :
       {std::optional<std::string_view>(), std::optional<std::string_view>("digital")})
    EXPECT_EQ(o::detail::_order_types(db, current).size(), 3u);
}

}  // namespace
