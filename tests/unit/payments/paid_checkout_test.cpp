// The two kinds of card payment that come in through a payment link, an
// order's link and a standalone link, are stored by one recording: each row
// must keep every column exactly as its kind fills it (a standalone link keeps
// an empty checkout session id as "", an order's payment stores NULL).
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/payments/order_payments.h"
#include "app/payments/receipts.h"
#include "common/local_time.h"
#include "fixture.h"
#include "peers/stripe_double.h"
#include "sql/connection.h"
#include "web/testing.h"

namespace {

namespace pay = app::payments;
using Columns = std::map<std::string, std::string>;

// Whole seconds since the Unix epoch, the form in which the provider double takes creation times;
// duration_cast drops any fraction.
std::int64_t unix_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Each helper makes one kind of link with a known total, and stored() turns the resulting payment
// row into a map that a test compares in one step. The database connection, web client, provider
// double, customer id and order() come from the base fixture.
class PaidCheckouts : public payments_test::OrderPaymentApp {
 protected:
  PaidCheckouts() : OrderPaymentApp("paid-checkouts") {}

  void SetUp() override {
    OrderPaymentApp::SetUp();
    set_key();
    // No receipt is printed, so the receipt columns stay as the recording left them.
    pay::set_receipt_maker(
        [](sql::Connection&, std::int64_t) -> std::optional<std::filesystem::path> { return std::nullopt; });
  }
  // The receipt maker is set through a free function and so outlives the fixture object. It is
  // taken out again here, or the stub would stay in force for later tests of the same process.
  void TearDown() override {
    pay::set_receipt_maker(nullptr);
    OrderPaymentApp::TearDown();
  }

  // Order with part "Vase" 25.00 and shipping 4.90, its link at the provider.
  std::int64_t order_with_link() {
    db->execute(
        "INSERT INTO orders (customer_id, status, order_type, shipping_method, shipping_cost) "
        "VALUES (?, 'angefragt', 'individual', 'DHL', 4.9)",
        {anna});
    // Must be read before the next INSERT: SQLite reports the newest row of the connection, which
    // would then be the order item.
    const std::int64_t id = db->last_insert_rowid();
    db->execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (?, 'Vase', 25.0, 1)",
                {id});
    // The link is registered at the double directly and its id stored by hand, so no link-making
    // code of the program runs here. The order's total is 25.00 + 4.90 = 29.90, the amount its
    // payments must show.
    db->execute("UPDATE orders SET stripe_payment_link_id = ? WHERE id = ?", {peer.add_link(), id});
    db->commit();
    return id;
  }
  // A standalone link made through its page, for "Vase" 19.99 and "Untersetzer" 2.67.
  std::int64_t standalone_link() {
    web::MultiDict form;
    // Repeated field names carry the two positions, and the lists pair up by order: "Vase" with
    // 19,99 and "Untersetzer" with 2,67, in total 22.66. Amounts are typed with a decimal comma,
    // as a user would enter them.
    for (const char* d : {"Vase", "Untersetzer"}) form.add("item_description", d);
    for (const char* a : {"19,99", "2,67"}) form.add("item_amount", a);
    // The outer spaces are deliberate: the expected row holds the name without them.
    form.add("customer_name", " Erika Muster ");
    form.add("customer_email", "erika@example.org");
    web::TestRequest r;
    r.method = "POST";
    r.path = "/zahlungslinks/erstellen";
    r.form = std::move(form);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns an id.
    EXPECT_EQ(client->open(r).status, 302);
    // The newest row is taken as the link just made, which holds because the test makes its links
    // one after another.
    return db->scalar("SELECT MAX(id) FROM standalone_payment_links").as_int();
  }
  // A stored value as SQL text; amounts with the shortest digits that read back as the same double.
  static std::string shown(const sql::Value& value) {
    // Text comes out in quotes and a missing value as NULL, so an empty string ('') and NULL stay
    // distinct in the comparison.
    if (!value.is_double()) return value.repr();
    char text[32];
    // Seventeen significant digits reproduce any IEEE double, so the loop ends with an exact text.
    // For 29.9 it tries "3e+01", then "30", then stops at "29.9"; a sum with a rounding error
    // would need more digits and fail the comparison.
    for (int digits = 1; digits <= 17; ++digits) {
      std::snprintf(text, sizeof text, "%.*g", digits, value.as_double());
      if (std::strtod(text, nullptr) == value.as_double()) break;
    }
    return text;
  }

  // Every stored column of the payment but its id and creation time.
  Columns stored(std::int64_t payment_id) {
    // SELECT * on purpose: a column added to the table later appears in the map and fails the test
    // until an expectation is written for it.
    const sql::Row row = *db->query_one("SELECT * FROM payments WHERE id = ?", {payment_id});
    Columns out;
    for (std::size_t i = 0; i < row.size(); ++i)
      if (row.keys()[i] != "id" && row.keys()[i] != "created_at") out[row.keys()[i]] = shown(row[i]);
    return out;
  }
};

// All cases share one database and run in table order, so the payment numbers count up from 0001
// to 0004. Moving or inserting a case means renumbering the expected values.
TEST_F(PaidCheckouts, EachKindStoresItsFullRow) {
  // Built from local time, so that the stored day is 2026-03-04 whatever the time zone of the
  // machine.
  const std::int64_t created = unix_of(test_common::local_time(2026, 3, 4, 10, 0));
  // The columns no link payment fills.
  const Columns untouched = {{"invoice_id", "NULL"},       {"provider_reference", "NULL"},
                             {"receipt_pdf_path", "NULL"}, {"receipt_pdf_generated_at", "NULL"},
                             {"refunded_amount", "NULL"},  {"refunded_at", "NULL"},
                             {"refund_reason", "NULL"},    {"stripe_refund_id", "NULL"},
                             {"credit_note_id", "NULL"},   {"refund_note", "NULL"}};
  // Holds what is known beforehand; ids arise only while a case runs and are added to the
  // expectation in the loop.
  struct Case {
    const char* what;
    bool standalone;
    bool full_session;  // a charge with fee and wallet, and a session id; else a bare session without id
    Columns expected;   // besides the ids of the order, customer, link and provider objects
  };
  const Case cases[] = {
      {"order link, full session",
       false,
       true,
       {{"payment_number", "'PAY-2026-0001'"},
        {"amount", "29.9"},
        {"fee_amount", "0.59"},
        {"payment_method_type", "'card'"},
        {"payment_method_brand", "'visa'"},
        {"payment_method_last4", "'4242'"},
        {"payment_method_wallet", "'apple_pay'"},
        {"paid_at", "'2026-03-04'"},
        {"customer_name", "NULL"},
        {"customer_email", "NULL"},
        {"description", "NULL"}}},
      {"order link, bare session",
       false,
       false,
       {{"payment_number", "'PAY-2026-0002'"},
        {"amount", "29.9"},
        {"fee_amount", "NULL"},
        {"payment_method_type", "NULL"},
        {"payment_method_brand", "NULL"},
        {"payment_method_last4", "NULL"},
        {"payment_method_wallet", "NULL"},
        {"paid_at", "'2026-03-04'"},
        {"customer_name", "NULL"},
        {"customer_email", "NULL"},
        {"description", "NULL"}}},
      {"standalone link, full session",
       true,
       true,
       {{"payment_number", "'PAY-2026-0003'"},
        {"amount", "22.66"},
        {"fee_amount", "0.59"},
        {"payment_method_type", "'card'"},
        {"payment_method_brand", "'visa'"},
        {"payment_method_last4", "'4242'"},
        {"payment_method_wallet", "'apple_pay'"},
        {"paid_at", "'2026-03-04'"},
        {"customer_name", "'Erika Muster'"},
        {"customer_email", "'erika@example.org'"},
        {"description", "'Vase, Untersetzer'"}}},
      {"standalone link, bare session",
       true,
       false,
       {{"payment_number", "'PAY-2026-0004'"},
        {"amount", "22.66"},
        {"fee_amount", "NULL"},
        {"payment_method_type", "NULL"},
        {"payment_method_brand", "NULL"},
        {"payment_method_last4", "NULL"},
        {"payment_method_wallet", "NULL"},
        {"paid_at", "'2026-03-04'"},
        {"customer_name", "'Erika Muster'"},
        {"customer_email", "'erika@example.org'"},
        {"description", "'Vase, Untersetzer'"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t order_id = 0;
    std::int64_t link_id = 0;
    std::string provider_link;
    if (c.standalone) {
      link_id = standalone_link();
      // Here the program made the link itself, so the provider's id for it has to be read back
      // from the row.
      provider_link =
          db->scalar("SELECT stripe_payment_link_id FROM standalone_payment_links WHERE id = ?", {link_id}).as_text();
    } else {
      order_id = order_with_link();
      provider_link = order(order_id)["stripe_payment_link_id"].as_text();
    }
    std::string session;
    if (c.full_session) {
      test_peers::StripePayment payment;
      payment.wallet = "apple_pay";
      payment.created = created;
      session = peer.pay_link(provider_link, payment);
    } else {
      // Without a payment intent there is no charge to supply fee, card or wallet, hence the NULLs
      // expected for them. The object also has no id, and session stays empty to match.
      peer.add_session({{"object", "checkout.session"},
                        {"payment_link", provider_link},
                        {"payment_status", "paid"},
                        {"status", "complete"},
                        {"created", created},
                        {"payment_intent", nullptr}});
    }
    // A standalone link is checked through its page, an order's link by calling the check
    // directly. The redirect alone does not prove a recording; the row comparison below does.
    if (c.standalone) {
      web::TestRequest r;
      r.method = "POST";
      r.path = "/zahlungslinks/" + std::to_string(link_id) + "/pruefen";
      EXPECT_EQ(client->open(r).status, 302);
    } else {
      // Fatal on failure, since without a new payment the MAX(id) below would pick the row of the
      // previous case.
      ASSERT_EQ(pay::check_order_payment(*db, order(order_id)), pay::OrderPaymentResult::recorded);
    }

    // insert() keeps entries that already exist, so this merge relies on the two maps having no
    // column in common.
    Columns expected = untouched;
    expected.insert(c.expected.begin(), c.expected.end());
    expected["order_id"] = c.standalone ? "NULL" : std::to_string(order_id);
    expected["customer_id"] = c.standalone ? "NULL" : std::to_string(anna);
    expected["standalone_payment_link_id"] = c.standalone ? std::to_string(link_id) : "NULL";
    // The double gives the objects of one payment the same number: session "cs_7" goes with "pi_7"
    // and "ch_7". The empty check is needed because substr(3) throws on an empty string.
    const std::string n = session.empty() ? "" : session.substr(3);  // "cs_<n>"
    expected["stripe_checkout_session_id"] = c.full_session ? "'" + session + "'" : c.standalone ? "''" : "NULL";
    expected["stripe_payment_intent_id"] = c.full_session ? "'pi_" + n + "'" : "NULL";
    expected["stripe_charge_id"] = c.full_session ? "'ch_" + n + "'" : "NULL";
    // Comparing whole maps also catches a column that is missing or unexpected, not just a wrong
    // value.
    EXPECT_EQ(stored(db->scalar("SELECT MAX(id) FROM payments").as_int()), expected);
  }
}

}  // namespace
