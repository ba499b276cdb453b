// Card payments of orders against the loopback provider double: what a check
// records (numbers, dates, fee, events, an expired offer), that two checks at
// once record one payment, and the paid invoice of such an order with its
// preview record.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/db/connection.h"
#include "app/invoices/creation.h"
#include "app/payments/order_payments.h"
#include "app/payment_poller.h"
#include "app/stripe_client.h"
#include "fixture.h"
#include "common/local_time.h"
#include "peers/stripe_double.h"
#include "sql/connection.h"
#include "support/local_time.h"

namespace {

namespace sc = app::stripe_client;
namespace pay = app::payments;
using Result = pay::OrderPaymentResult;

// Whole seconds since the epoch, the unit of the created field of the sessions and payments handed
// to the provider double.
std::int64_t unix_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The helpers commit the rows they insert, because some tests run the code under test on
// connections of its own, which see only committed data. An order made here costs 25.00 + 4.90 =
// 29.90, the amount most expectations below rest on.
class OrderPayments : public payments_test::OrderPaymentApp {
 protected:
  OrderPayments() : OrderPaymentApp("order-payments") {}

  // Local date, read once when the fixture is built. It is compared with the payment, expense and
  // invoice dates, which are local dates too, unlike stripe_paid_at, which holds UTC.
  std::string today = support::format_local_now("%Y-%m-%d");

  // A check without the secret key setting ends in NotConfiguredError, so the key is put in place
  // for each test, once the base set-up has run.
  void SetUp() override {
    OrderPaymentApp::SetUp();
    set_key();
  }
  // Order with part "Vase" 25.00 and shipping 4.90 by DHL and an open link.
  std::int64_t order_with_link(const std::string& status = "angefragt", const std::string& type = "individual") {
    db->execute(
        "INSERT INTO orders (customer_id, status, order_type, shipping_method, shipping_cost) "
        "VALUES (?, ?, ?, 'DHL', 4.9)",
        {anna, status, type});
    // Must be read before the item is inserted, since that insert changes the connection's last
    // rowid.
    const std::int64_t id = db->last_insert_rowid();
    db->execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (?, 'Vase', 25.0, 1)",
                {id});
    // The link is created at the provider double and not just made up, so that a test can later
    // pay it or look at its active flag there.
    const std::string link = peer.add_link();
    db->execute("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = ? WHERE id = ?",
                {link, "https://buy.stripe.com/test_" + link, id});
    db->commit();
    return id;
  }
  // Reads the order anew on each call, so it gives the link stored now and not the one in a row
  // read earlier.
  std::string link_of(std::int64_t id) { return order(id)["stripe_payment_link_id"].as_text(); }
  // Turns the order's history into short strings, in the order they were written. An event without
  // statuses or metadata is just its type, as "payment_received"; with them it reads
  // "offer_expired in_arbeit>abgelaufen" or "payment_received {"after_expiry": true}".
  std::vector<std::string> events(std::int64_t order_id) {
    std::vector<std::string> out;
    for (const auto& r : db->query("SELECT event_type, COALESCE(old_status, '') AS o, COALESCE(new_status, '') AS n, "
                                   "COALESCE(metadata_json, '') AS m FROM order_status_history "
                                   "WHERE order_id = ? ORDER BY id",
                                   {order_id})) {
      std::string e = r["event_type"].as_text();
      // One filled status is enough to print the pair, so a missing old status shows as an empty
      // left side of ">". COALESCE in the query has turned NULL into an empty string by then.
      if (!r["o"].as_text().empty() || !r["n"].as_text().empty()) e += " " + r["o"].as_text() + ">" + r["n"].as_text();
      if (!r["m"].as_text().empty()) e += " " + r["m"].as_text();
      out.push_back(e);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Recording

TEST_F(OrderPayments, NothingToAskWithoutOpenLink) {
  // Two reasons not to ask: this order has no link, the next one has a link but is already marked
  // as paid.
  const std::int64_t no_link = order_with_link();
  db->execute("UPDATE orders SET stripe_payment_link_id = NULL WHERE id = ?", {no_link});
  const std::int64_t paid = order_with_link();
  db->execute("UPDATE orders SET stripe_paid_at = '2026-03-01 10:00:00' WHERE id = ?", {paid});
  db->commit();
  // The provider does hold a payment for this link, so only the order's stripe_paid_at can keep
  // the check from recording it.
  peer.pay_link(link_of(paid));
  // Drops the requests made so far, so that the empty list expected below speaks for the two
  // checks alone.
  peer.clear_requests();
  for (const std::int64_t id : {no_link, paid}) EXPECT_EQ(pay::check_order_payment(*db, order(id)), Result::none) << id;
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
}

TEST_F(OrderPayments, UnpaidLinkRecordsNothing) {
  const std::int64_t id = order_with_link();
  // The link has a session, but an open and unpaid one. The lookup therefore finds something and
  // must still judge it by its payment status.
  peer.add_session({{"id", "cs_open"},
                    {"object", "checkout.session"},
                    {"payment_link", link_of(id)},
                    {"payment_status", "unpaid"},
                    {"status", "open"},
                    {"created", 1767225600},
                    {"payment_intent", nullptr}});
  EXPECT_EQ(pay::check_order_payment(*db, order(id)), Result::none);
  EXPECT_TRUE(order(id)["stripe_paid_at"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
  EXPECT_TRUE(events(id).empty());
  // The link must stay usable, as the customer has yet to pay. The default false makes a missing
  // field fail the test.
  EXPECT_TRUE(peer.link(link_of(id)).value("active", false));
}

TEST_F(OrderPayments, PaidLinkIsRecordedOnce) {
  const std::int64_t id = order_with_link();
  const std::string link = link_of(id);
  const std::string session = peer.pay_link(link);
  // Kept from before the recording, with stripe_paid_at still NULL. The second check below gets
  // this same row and so cannot tell from it that the payment is already booked.
  const sql::Row stale = order(id);
  ASSERT_EQ(pay::check_order_payment(*db, stale), Result::recorded);

  const sql::Row p = *db->query_one("SELECT * FROM payments");
  EXPECT_EQ(p["payment_number"].as_text(), "PAY-" + year + "-0001");
  // 25.00 for the part plus 4.90 shipping.
  EXPECT_DOUBLE_EQ(p["amount"].as_double(), 29.9);
  EXPECT_DOUBLE_EQ(p["fee_amount"].as_double(), 0.59);
  EXPECT_EQ(p["order_id"].as_int(), id);
  EXPECT_EQ(p["customer_id"].as_int(), anna);
  // The order has no invoice yet, so the payment stands alone until one is created and takes it
  // over.
  EXPECT_TRUE(p["invoice_id"].is_null());
  EXPECT_EQ(p["payment_method_type"].as_text(), "card");
  EXPECT_EQ(p["payment_method_brand"].as_text(), "visa");
  EXPECT_EQ(p["payment_method_last4"].as_text(), "4242");
  EXPECT_EQ(p["stripe_checkout_session_id"].as_text(), session);
  EXPECT_EQ(p["paid_at"].as_text(), today);
  EXPECT_FALSE(order(id)["stripe_paid_at"].is_null());
  EXPECT_EQ(order(id)["stripe_payment_link_id"].as_text(), link);  // the link stays on the order
  // Recording switches the link off at the provider so that it cannot be paid twice. The default
  // true makes a missing field fail the test.
  EXPECT_FALSE(peer.link(link).value("active", true));
  EXPECT_EQ(events(id), std::vector<std::string>{"payment_received"});

  // The provider's fee is booked as an expense of its own, with the payment's number in the
  // description and the payment's date, while the payment keeps the full amount.
  const sql::Row fee = *db->query_one("SELECT * FROM expenses");
  EXPECT_EQ(fee["description"].as_text(), "Stripe-Gebühr zu PAY-" + year + "-0001");
  EXPECT_EQ(fee["category"].as_text(), "Stripe-Gebühren");
  EXPECT_DOUBLE_EQ(fee["amount"].as_double(), 0.59);
  EXPECT_EQ(fee["date"].as_text(), today);

  // A check that read the order before the recording finds it recorded.
  EXPECT_EQ(pay::check_order_payment(*db, stale), Result::none);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM expenses"), 1);
  // The setting holds the next free number: 0001 was given out, so it stands at 2. It would be 3
  // if the second check had drawn a number before noticing the recorded payment.
  EXPECT_EQ(app::db::get_setting(*db, "next_payment_number_" + year), "2");
}

TEST_F(OrderPayments, TwoChecksAtOnceRecordOnePayment) {
  const std::int64_t id = order_with_link("angefragt", "digital");
  peer.pay_link(link_of(id));
  // Both threads get this one row, which shows the order as unpaid, so neither can drop out early
  // because of what it was handed.
  const sql::Row stale = order(id);
  // Both provider lookups answer only after both checks have asked.
  peer.stall_next("GET", "/v1/checkout/sessions", 300);
  // One stall is used up by one request, hence a second one for the second thread.
  peer.stall_next("GET", "/v1/checkout/sessions", 300);
  std::atomic<int> recorded = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      // Each thread opens its own connection, so the two checks meet only in the database, where
      // the decision about who records has to fall.
      sql::Connection own = app::db::open_connection(config.DATABASE);
      if (pay::check_order_payment(own, stale) != Result::none) ++recorded;
    });
  // The counts below are final only once both threads have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorded.load(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM expenses"), 1);
  // The loser must leave no trace at all: no payment, no fee expense, no history event and no
  // drawn number.
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_status_history WHERE event_type = 'payment_received'"), 1);
  EXPECT_EQ(app::db::get_setting(*db, "next_payment_number_" + year), "2");
}

TEST_F(OrderPayments, LinkReplacedSinceTheReadRecordsNothing) {
  const std::int64_t id = order_with_link();
  // Still names the old link, which is the one that gets paid. By the time of the check the order
  // carries plink_new, so the link is compared with the stored order and not just with the row
  // passed in.
  const sql::Row stale = order(id);
  peer.pay_link(link_of(id));
  db->execute("UPDATE orders SET stripe_payment_link_id = 'plink_new' WHERE id = ?", {id});
  db->commit();
  EXPECT_EQ(pay::check_order_payment(*db, stale), Result::none);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
}

TEST_F(OrderPayments, SessionWithoutChargeIsRecordedWithItsCreationTime) {
  const std::int64_t id = order_with_link();
  // Half past midnight local time on 4 March is 23:30 UTC on 3 March. The two dates differ on
  // purpose, to show which column holds local time and which UTC.
  const std::int64_t created = unix_of(test_common::local_time(2026, 3, 4, 0, 30));
  // Paid, but without a payment intent, so there is no charge to take a time, fee or card from.
  // The session's own creation time has to serve as the time of payment.
  peer.add_session({{"id", "cs_bare"},
                    {"object", "checkout.session"},
                    {"payment_link", link_of(id)},
                    {"payment_status", "paid"},
                    {"status", "complete"},
                    {"created", created},
                    {"payment_intent", nullptr}});
  ASSERT_EQ(pay::check_order_payment(*db, order(id)), Result::recorded);
  const sql::Row p = *db->query_one("SELECT * FROM payments");
  EXPECT_EQ(p["paid_at"].as_text(), "2026-03-04");
  // The year in the number comes from the payment's date, so it is fixed here and does not follow
  // the current year.
  EXPECT_EQ(p["payment_number"].as_text(), "PAY-2026-0001");
  EXPECT_EQ(order(id)["stripe_paid_at"].as_text(), "2026-03-03 23:30:00");  // UTC
  for (const char* column : {"fee_amount", "payment_method_type", "payment_method_brand", "payment_method_last4",
                             "stripe_payment_intent_id", "stripe_charge_id"})
    EXPECT_TRUE(p[column].is_null()) << column;
  // An unknown fee stays NULL and books no expense, rather than one of 0.00.
  EXPECT_EQ(count("SELECT COUNT(*) FROM expenses"), 0);
}

TEST_F(OrderPayments, PaymentOfNewYearsEveKeepsItsYear) {
  const int last = std::stoi(year) - 1;
  const std::int64_t id = order_with_link();
  test_peers::StripePayment payment;
  // Ten minutes before midnight local time in the previous year, while the check itself runs this
  // year. Number, payment date and fee expense must all follow the time of payment and not the
  // time of recording.
  payment.created = unix_of(test_common::local_time(last, 12, 31, 23, 50));
  peer.pay_link(link_of(id), payment);
  ASSERT_EQ(pay::check_order_payment(*db, order(id)), Result::recorded);
  const sql::Row p = *db->query_one("SELECT * FROM payments");
  EXPECT_EQ(p["payment_number"].as_text(), "PAY-" + std::to_string(last) + "-0001");
  EXPECT_EQ(p["paid_at"].as_text(), std::to_string(last) + "-12-31");
  EXPECT_EQ((*db->query_one("SELECT date FROM expenses"))["date"].as_text(), std::to_string(last) + "-12-31");
}

// A payment arriving for an expired order either revives the offer or is kept with a mark that it
// came too late. What decides is when the customer paid, not when the check runs.
TEST_F(OrderPayments, ExpiredOfferPaidInTimeOrLate) {
  struct Case {
    const char* name;
    int paid_day;                  // of March 2026; the offer is valid until 10 March
    const char* expired_from;      // old status of the offer_expired event; none: no event
    const char* offer_created_at;  // none: no offer date
    Result result;
    const char* status;
    std::vector<std::string> events;
  };
  // With 14 days of validity, an offer of 24 February 2026 runs to 10 March (24 + 14 = 38, less
  // the 28 days of February). Paid on the 10th, the order goes back to the old status of its
  // expiry event, or to "angefragt" if there is no such event. Without an offer date no end can be
  // worked out, so even a payment of 1 March counts as late.
  const Case cases[] = {
      {"last valid day",
       10,
       "in_arbeit",
       "2026-02-24 09:00:00",
       Result::recorded,
       "in_arbeit",
       {"offer_expired in_arbeit>abgelaufen", "offer_expiry_revoked abgelaufen>in_arbeit", "payment_received"}},
      {"one day later",
       11,
       "in_arbeit",
       "2026-02-24 09:00:00",
       Result::after_expiry,
       "abgelaufen",
       {"offer_expired in_arbeit>abgelaufen", "payment_received {\"after_expiry\": true}"}},
      {"in time, no expiry event",
       10,
       nullptr,
       "2026-02-24",
       Result::recorded,
       "angefragt",
       {"offer_expiry_revoked abgelaufen>angefragt", "payment_received"}},
      {"no offer date",
       1,
       "angefragt",
       nullptr,
       Result::after_expiry,
       "abgelaufen",
       {"offer_expired angefragt>abgelaufen", "payment_received {\"after_expiry\": true}"}},
  };
  set("offer_validity_days", "14");
  for (const Case& c : cases) {
    const std::int64_t id = order_with_link("abgelaufen");
    db->execute("UPDATE orders SET offer_created_at = ? WHERE id = ?",
                {c.offer_created_at ? sql::Value(c.offer_created_at) : sql::Value(nullptr), id});
    // Written as the expiry would have left it, so that the check can find the status to return
    // to. It also becomes the first entry in the expected events.
    if (c.expired_from)
      db->execute(
          "INSERT INTO order_status_history (order_id, event_type, old_status, new_status) "
          "VALUES (?, 'offer_expired', ?, 'abgelaufen')",
          {id, std::string(c.expired_from)});
    db->commit();
    test_peers::StripePayment payment;
    // 22:00 local time lies late on the day, so the first case shows that the last valid day
    // counts in full.
    payment.created = unix_of(test_common::local_time(2026, 3, c.paid_day, 22, 0));
    peer.pay_link(link_of(id), payment);
    EXPECT_EQ(pay::check_order_payment(*db, order(id)), c.result) << c.name;
    EXPECT_EQ(order(id)["status"].as_text(), c.status) << c.name;
    // The flag on the order is set only for a late payment, which is recorded all the same.
    EXPECT_EQ(order(id)["payment_after_expiry"].as_int(), c.result == Result::after_expiry ? 1 : 0) << c.name;
    EXPECT_EQ(events(id), c.events) << c.name;
  }
}

TEST_F(OrderPayments, LookupErrorsReachTheCallerBeforeAnyWrite) {
  const std::int64_t id = order_with_link();
  peer.pay_link(link_of(id));
  // The link is paid, so a lookup that went through would record a payment. A refusal by the
  // provider must come out as an exception and not as "none", which would read as unpaid.
  peer.refuse_next("GET", "/v1/checkout/sessions", "Kaputt.", 500);
  EXPECT_THROW(pay::check_order_payment(*db, order(id)), sc::ProviderError);
  // The second failure comes from the app's own side: without the key the provider cannot be asked
  // at all.
  db->execute("DELETE FROM settings WHERE key = ?", {std::string(sc::STRIPE_SECRET_KEY_SETTING)});
  db->commit();
  EXPECT_THROW(pay::check_order_payment(*db, order(id)), sc::NotConfiguredError);
  // Checked after both failures: the order is still unpaid, so a later check can record the
  // payment.
  EXPECT_TRUE(order(id)["stripe_paid_at"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
}

// ---------------------------------------------------------------------------
// Invoice of a paid order

TEST_F(OrderPayments, PaidInvoiceTakesTheOrdersPayments) {
  // Without the company data the creation would be refused, as ReadinessRefusalsDrawNoNumber
  // shows.
  company();
  const std::int64_t id = order_with_link();
  // Two payments without invoice; the paid date comes from the newer one.
  db->execute(
      "INSERT INTO payments (order_id, customer_id, payment_number, amount, paid_at) "
      "VALUES (?, ?, 'PAY-2025-0001', 10, '2025-12-31'), (?, ?, 'PAY-2026-0001', 19.9, '2026-01-02')",
      {id, anna, id, anna});
  // This time lies on 31 December, so the paid date of 2 January expected below can only come from
  // the newer payment.
  db->execute("UPDATE orders SET stripe_paid_at = '2025-12-31 22:59:00' WHERE id = ?", {id});
  db->commit();
  const auto [invoice_id, number] = pay::create_stripe_invoice(*db, order(id));
  // The invoice number follows the year of issue, which is today, and not the years of the
  // payments.
  EXPECT_EQ(number, year + "-0001");
  const sql::Row inv = *db->query_one("SELECT * FROM invoices WHERE id = ?", {invoice_id});
  EXPECT_EQ(inv["status"].as_text(), "bezahlt");
  // The order's total of 25.00 + 4.90, which the two payments of 10 and 19.90 add up to exactly.
  EXPECT_DOUBLE_EQ(inv["amount"].as_double(), 29.9);
  EXPECT_EQ(inv["paid_date"].as_text(), "2026-01-02");
  EXPECT_EQ(inv["issue_date"].as_text(), today);
  // Nothing is left to pay, so the due date is an empty string.
  EXPECT_EQ(inv["due_date"].as_text(), "");
  EXPECT_EQ(inv["note"].as_text(), "Bezahlt per Stripe");
  EXPECT_EQ(inv["customer_id"].as_int(), anna);
  // Both payments are attached to the new invoice, not just the one that gave the paid date.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE invoice_id = ?", {invoice_id}), 2);
  EXPECT_EQ(events(id), std::vector<std::string>{"invoice_created {\"invoice_number\": \"" + number + "\"}"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items"), 0);

  // A second creation is refused and draws no number.
  try {
    pay::create_stripe_invoice(*db, order(id));
    ADD_FAILURE() << "second invoice made";
  } catch (const pay::InvoiceCreateError& e) {
    EXPECT_STREQ(e.what(), "Für diesen Auftrag existiert bereits eine Rechnung.");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
  // One number was drawn by the first creation. The refused one must not move the counter, or the
  // invoice numbers would have a gap.
  EXPECT_EQ(app::db::get_setting(*db, "next_invoice_number_" + year), "2");
}

// A link made for an order that already has its invoice pays that invoice:
// the payment is linked to the open invoice, which is paid once its
// payments cover it, and both the poller and the order page's "Zahlung
// prüfen" name the invoice instead of asking for one. A paid invoice takes no
// further payment.
TEST_F(OrderPayments, PaymentOfALinkMadeAfterTheInvoicePaysIt) {
  set("invoice_mode", "norvelka");
  struct Case {
    const char* name;
    std::string status;
    double amount;
    double earlier_payment;  // already linked to the invoice; 0: none
    bool linked;
    std::string status_after;
    // The notice ends with these words around the invoice number.
    std::string notice_before, notice_after;
  };
  // Each link payment is 29.90. With 10 paid earlier it covers 39.90 exactly, so the overdue
  // invoice becomes paid; against 50 it leaves 20.10 open, so the status stays. In the last case
  // the payment is still recorded, but without an invoice.
  const Case cases[] = {
      {"open, covered", "offen", 29.9, 0, true, "bezahlt", "Rechnung ", " ist damit bezahlt."},
      {"overdue, covered with an earlier payment", "ueberfaellig", 39.9, 10, true, "bezahlt", "Rechnung ",
       " ist damit bezahlt."},
      {"open, not covered", "offen", 50, 0, true, "offen", "der Rechnung ",
       " zugeordnet, sie ist noch nicht ganz bezahlt."},
      {"already paid", "bezahlt", 29.9, 0, false, "bezahlt", "Rechnung ", " war schon bezahlt – bitte prüfen."},
  };
  // Runs on through both halves and is not reset, so the eight invoice numbers go from 0001 to
  // 0008 and stay distinct.
  int n = 0;
  // Each case found by the poller, then each checked on the order page.
  for (std::size_t run = 0; run < 2 * std::size(cases); ++run) {
    // With four cases, runs 0 to 3 go through the poller and runs 4 to 7 repeat the same cases on
    // the page; run 5, for example, is case 1 again.
    const Case& c = cases[run % std::size(cases)];
    const bool by_page = run >= std::size(cases);
    SCOPED_TRACE(std::string(c.name) + (by_page ? ", checked on the order page" : ", found by the poller"));
    // Leaves only this run's notice, so the message read at the end cannot stem from an earlier
    // case.
    db->execute("DELETE FROM notifications");
    const std::int64_t id = order_with_link("in_arbeit");
    const std::string number = year + "-000" + std::to_string(++n);
    const std::string notice_end = c.notice_before + number + c.notice_after;
    db->execute(
        "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {number, id, anna, today, c.status == "bezahlt" ? "" : today, c.status, c.amount});
    const std::int64_t invoice = db->last_insert_rowid();
    if (c.earlier_payment > 0)
      db->execute(
          "INSERT INTO payments (order_id, invoice_id, customer_id, payment_number, amount, paid_at) "
          "VALUES (?, ?, ?, ?, ?, '2026-01-01')",
          {id, invoice, anna, "PAY-1999-000" + std::to_string(n), c.earlier_payment});
    db->commit();
    peer.pay_link(link_of(id));
    if (by_page) {
      // The page answers with a single message, which ends in the same words as the notification.
      const std::vector<std::string> answer = post(id, "zahlungslink/pruefen");
      ASSERT_EQ(answer.size(), 1u);
      EXPECT_EQ(answer[0], "success: Zahlung eingegangen – " + notice_end);
    } else {
      app::payment_poller::detail::_poll_once(*application);
    }

    // The highest id is the payment just recorded; in the case with an earlier payment the order
    // has two.
    const sql::Row p = *db->query_one("SELECT * FROM payments WHERE order_id = ? ORDER BY id DESC LIMIT 1", {id});
    EXPECT_DOUBLE_EQ(p["amount"].as_double(), 29.9);
    EXPECT_EQ(p["invoice_id"].is_null(), !c.linked);
    if (c.linked) {
      EXPECT_EQ(p["invoice_id"].as_int(), invoice);
    }
    const sql::Row inv = *db->query_one("SELECT * FROM invoices WHERE id = ?", {invoice});
    EXPECT_EQ(inv["status"].as_text(), c.status_after);
    // Only an invoice that became paid in this run takes the payment's date. The one that was paid
    // before is left out, as the new payment does not belong to it.
    if (c.status != "bezahlt" && c.status_after == "bezahlt") {
      EXPECT_EQ(inv["paid_date"].as_text(), p["paid_at"].as_text().substr(0, 10));
    }
    // The payment must settle the existing invoice and not bring forth a second one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE order_id = ?", {id}), 1);
    // Read for both ways, so a check from the order page has to leave a notification as well.
    const auto note = db->query_one("SELECT message FROM notifications ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(note);
    const std::string message = (*note)["message"].as_text();
    EXPECT_NE(message.find("Zahlung eingegangen"), std::string::npos) << message;
    EXPECT_EQ(message.substr(message.size() - notice_end.size()), notice_end) << message;
  }
}

TEST_F(OrderPayments, PaidTimeFallsBackToTheOrdersUtcTime) {
  // No payment row exists here, so the paid date has to come from stripe_paid_at. Its date part is
  // taken as stored, in UTC: 23:30 on 31 December stays 31 December.
  company();
  const std::int64_t id = order_with_link();
  db->execute("UPDATE orders SET stripe_paid_at = '2025-12-31 23:30:00' WHERE id = ?", {id});
  // A correction invoice alone does not count as the order's invoice.
  db->execute(
      "INSERT INTO invoices (invoice_number, customer_id, issue_date, due_date, status, amount) "
      "VALUES ('2025-0009', ?, '2025-12-01', '', 'bezahlt', 5)",
      {anna});
  // This invoice belongs to no order. It is there only for the correction to refer to.
  const std::int64_t other = db->last_insert_rowid();
  // The correction does carry the order's id. A search for the order's invoice by that id alone
  // would find it and wrongly refuse the creation.
  db->execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
      "credit_for_invoice_id) VALUES ('K-2025-0001', ?, ?, '2025-12-02', '', 'bezahlt', -5, ?)",
      {id, anna, other});
  db->commit();
  const auto [invoice_id, number] = pay::create_stripe_invoice(*db, order(id));
  EXPECT_EQ((*db->query_one("SELECT paid_date FROM invoices WHERE id = ?", {invoice_id}))["paid_date"].as_text(),
            "2025-12-31");
}

TEST_F(OrderPayments, ReadinessRefusalsDrawNoNumber) {
  struct Case {
    const char* name;
    bool company;
    std::optional<double> price;
    const char* message_start;
  };
  // Each case breaks one condition. The first has 300 for the part, above the 250 € up to which an
  // invoice may do without the customer's address; the second keeps the price low, so that only
  // the company data is missing.
  const Case cases[] = {
      {"address above the small amount", true, 300.0, "Für Rechnungen über 250 € braucht der Kunde"},
      {"company data missing", false, 25.0, "Für Rechnungen fehlt in den Firmendaten noch: "},
      // The invoice would print the part without an amount.
      {"part without a price", true, std::nullopt,
       "Die Rechnung lässt sich noch nicht erstellen: „Vase“ hat keinen Preis."},
  };
  for (const Case& c : cases) {
    // Clears what the case before has set, so that the company data is there only where the case
    // asks for it.
    db->execute("DELETE FROM settings WHERE key LIKE 'company_%'");
    db->commit();
    if (c.company) company();
    const std::int64_t id = order_with_link();
    db->execute("UPDATE order_items SET item_price = ? WHERE order_id = ?",
                {c.price ? sql::Value(*c.price) : sql::Value(), id});
    db->execute("UPDATE orders SET stripe_paid_at = '2026-03-01 10:00:00' WHERE id = ?", {id});
    db->commit();
    try {
      pay::create_stripe_invoice(*db, order(id));
      ADD_FAILURE() << c.name;
    } catch (const pay::InvoiceCreateError& e) {
      // rfind with position 0 looks only at the start of the text, so this tests for a prefix. The
      // rest of the message may vary.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << c.name << ": " << e.what();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0) << c.name;
    // The counter setting must not even exist, which shows that the conditions are tested before a
    // number is drawn.
    EXPECT_FALSE(app::db::get_setting(*db, "next_invoice_number_" + year)) << c.name;
  }
}

TEST_F(OrderPayments, TwoCreationsAtOnceMakeOneInvoice) {
  company();
  const std::int64_t id = order_with_link();
  db->execute("UPDATE orders SET stripe_paid_at = '2026-03-01 10:00:00' WHERE id = ?", {id});
  db->commit();
  // All four threads start from the same row, read before any invoice existed, so the refusals
  // must come from what the database holds at the time of writing.
  const sql::Row row = order(id);
  std::atomic<int> made = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      sql::Connection own = app::db::open_connection(config.DATABASE);
      try {
        pay::create_stripe_invoice(own, row);
        ++made;
      } catch (const pay::InvoiceCreateError&) {
        // Only this refusal is expected. Any other exception, such as a database error, would
        // leave the thread function and end the whole test program.
        ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
}

TEST_F(OrderPayments, PreviewRecord) {
  struct Case {
    const char* name;
    const char* stripe_paid_at;
    const char* payment_paid_at;  // a payment without invoice
    const char* status;
    const char* paid_date;
    const char* note;
  };
  // The first case has a Stripe time of 1 March and a payment of 2 March, and the payment's date
  // wins. The note depends on stripe_paid_at alone, so a payment entered by hand makes the invoice
  // paid but leaves the note empty.
  const Case cases[] = {
      {"paid by card", "2026-03-01 23:30:00", "2026-03-02", "bezahlt", "2026-03-02", "Bezahlt per Stripe"},
      {"paid by hand only", nullptr, "2026-02-20", "bezahlt", "2026-02-20", ""},
      {"no payment", nullptr, nullptr, "offen", "", ""},
  };
  for (const Case& c : cases) {
    const std::int64_t id = order_with_link();
    db->execute("UPDATE orders SET stripe_paid_at = ? WHERE id = ?",
                {c.stripe_paid_at ? sql::Value(c.stripe_paid_at) : sql::Value(nullptr), id});
    if (c.payment_paid_at)
      db->execute(
          "INSERT INTO payments (order_id, customer_id, payment_number, amount, paid_at) "
          "VALUES (?, ?, ?, 29.9, ?)",
          {id, anna, "PAY-X-" + std::to_string(id), std::string(c.payment_paid_at)});
    db->commit();
    // The issue date is passed in, so the expectations do not depend on the current day.
    const sql::Row r = pay::stripe_invoice_preview_record(*db, order(id), "2026-03-10");
    EXPECT_EQ(r.size(), 12u);
    EXPECT_TRUE(r["id"].is_null());
    // A preview has no id and no number yet; this text stands where the number will be.
    EXPECT_EQ(r["invoice_number"].as_text(), "wird beim Senden vergeben");
    EXPECT_EQ(r["order_id"].as_int(), id);
    EXPECT_EQ(r["issue_date"].as_text(), "2026-03-10");
    EXPECT_EQ(r["status"].as_text(), c.status) << c.name;
    EXPECT_EQ(r["paid_date"].as_text(), c.paid_date) << c.name;
    EXPECT_EQ(r["note"].as_text(), c.note) << c.name;
    EXPECT_DOUBLE_EQ(r["amount"].as_double(), 29.9);
  }
  // None of the three previews may draw a number, so the counter for 2026 was never created.
  EXPECT_FALSE(app::db::get_setting(*db, "next_invoice_number_2026"));
}

// The invoice creation switches a link off and books its last payment.
TEST_F(OrderPayments, InvoiceCreationBooksAPaymentOfTheLinksLastMoment) {
  company();
  const std::int64_t id = order_with_link();
  // Paid at the provider, but no check has run since, so the order itself still looks unpaid when
  // the invoice is created.
  peer.pay_link(link_of(id));
  app::invoices::CreationForm form;
  form.customer_id = anna;
  const auto outcome = app::invoices::create_invoice(*db, order(id), form, today);
  ASSERT_TRUE(outcome.ok());
  ASSERT_EQ(outcome.value().kind, app::invoices::CreatedInvoice::Created);
  // The payment was both recorded and attached to the new invoice within the one call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE invoice_id = ?", {outcome.value().invoice_id}), 1);
  EXPECT_EQ((*db->query_one("SELECT status FROM invoices"))["status"].as_text(), "bezahlt");
  // Here the link is also taken off the order, whereas a plain check only switches it off at the
  // provider and leaves it stored.
  EXPECT_TRUE(order(id)["stripe_payment_link_id"].is_null());
}

}  // namespace
