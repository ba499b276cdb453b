// Offer numbers per year, the offer date, the validity and the expiry of
// unanswered offers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/offers/numbers.h"
#include "app/stripe_client.h"
#include "peers/stripe_double.h"
#include "support/iso_date.h"
#include "unit/offers/fixture.h"

namespace offers_test {
namespace {

namespace of = app::offers;

using Numbers = OfferTest;

// The steps share one database and build on each other. The stored value is the next number to
// hand out, and a missing row counts as 1: the first step draws 0001 and leaves "2". Four digits
// are a minimum width and no limit, so after 9999 comes 2026-10000.
TEST_F(Numbers, CounterPerYear) {
  struct Step {
    const char* year;
    const char* stored_before;  // nullptr: no counter row
    const char* number;
    const char* stored_after;
  };
  const Step steps[] = {
      {"2026", nullptr, "2026-0001", "2"},    {"2026", "2", "2026-0002", "3"},
      {"2027", nullptr, "2027-0001", "2"},  // a new year starts at 1
      {"2026", "9999", "2026-9999", "10000"}, {"2026", "10000", "2026-10000", "10001"},
  };
  for (const Step& s : steps) {
    const std::string key = std::string("next_offer_number_") + s.year;
    // Without a value to store, the year has no row yet, and the numbering has to create it.
    if (s.stored_before) set(key, s.stored_before);
    EXPECT_EQ(of::detail::_next_offer_number(*db, s.year), s.number) << s.number;
    db->commit();
    EXPECT_EQ(setting(key), s.stored_after) << s.number;
  }
  // The old year's counter kept its value through the new year's numbers.
  set("next_offer_number_2026", "4");
  // The step above left the 2027 counter at 2, so this draws 2027-0002. The counter of 2026 has to
  // stay at 4, as each year has a settings key of its own.
  of::detail::_next_offer_number(*db, "2027");
  db->commit();
  EXPECT_EQ(setting("next_offer_number_2026"), "4");
}

TEST_F(Numbers, CounterThatIsNoNumberFailsWithoutWriting) {
  set("next_offer_number_2026", "zwölf");
  // Starting again at 1 here would hand out numbers that are already in use, so the text has to
  // end in an exception. Neither an open transaction nor a changed setting may be left behind.
  EXPECT_THROW(of::detail::_next_offer_number(*db, "2026"), std::runtime_error);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(setting("next_offer_number_2026"), "zwölf");
}

TEST_F(Numbers, EnsureAssignsOnceAndCommits) {
  const auto anna = add_customer("Anna");
  const auto id = add_order(anna, 7);
  today(2026, 1, 1);
  // The number takes its year and the offer its date from the fixed clock, here the first day of
  // the year.
  const auto first = of::_ensure_offer_number(*db, order_row(id));
  EXPECT_EQ(first.first, "2026-0001");
  EXPECT_EQ(first.second, "2026-01-01");
  EXPECT_FALSE(db->in_transaction());  // committed: another connection sees it
  sql::Connection other = open_db();
  EXPECT_EQ(other.scalar("SELECT offer_number FROM orders WHERE id = ?", {id}).as_text(), "2026-0001");
  EXPECT_EQ(events(id, "offer_created"), 1);

  // A numbered order is answered from its row: nothing written, no event.
  today(2026, 2, 1);
  // The clock has moved on by a month. An equal pair therefore shows that the date comes from the
  // stored row and not from today.
  const auto again = of::_ensure_offer_number(*db, order_row(id));
  EXPECT_EQ(again, first);
  EXPECT_EQ(events(id, "offer_created"), 1);
  // Still 2: the second call drew no number.
  EXPECT_EQ(setting("next_offer_number_2026"), "2");
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(Numbers, EnsureOnAStaleRowHandsOutTheStoredNumber) {
  const auto anna = add_customer("Anna");
  const auto id = add_order(anna, 7);
  const sql::Row stale = order_row(id);  // read before another request numbered it
  const auto first = of::_ensure_offer_number(*db, stale);
  // The row passed in still says that there is no offer number. Trusting it would draw 2026-0002
  // and overwrite the first number, so the function has to look at the stored order again before
  // it draws.
  const auto second = of::_ensure_offer_number(*db, stale);
  EXPECT_EQ(second, first);
  EXPECT_EQ(order_row(id)["offer_number"].as_text(), "2026-0001");
  EXPECT_EQ(setting("next_offer_number_2026"), "2");  // no number lost
  EXPECT_EQ(events(id, "offer_created"), 1);
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(Numbers, EnsureInsideACallersTransactionLeavesTheCommitToTheCaller) {
  const auto anna = add_customer("Anna");
  const auto id = add_order(anna, 7);
  // The caller has written without committing yet.
  db->execute("BEGIN IMMEDIATE");
  db->execute("INSERT INTO settings (key, value) VALUES ('caller_mark', '1')");
  ASSERT_TRUE(db->in_transaction());
  EXPECT_EQ(of::_ensure_offer_number(*db, order_row(id)).first, "2026-0001");
  EXPECT_TRUE(db->in_transaction());  // nothing committed for the caller
  sql::Connection other = open_db();
  // The other connection sees committed data, so a NULL here shows that the number exists so far
  // just inside the caller's transaction.
  EXPECT_TRUE(other.scalar("SELECT offer_number FROM orders WHERE id = ?", {id}).is_null());

  // The caller rolls back: its write and the offer number go, and the
  // number is not used up.
  db->rollback();
  // The mark, the number, the counter and the event were written in one transaction and have to
  // vanish together. A counter that survived would leave a gap in the numbers.
  EXPECT_EQ(setting("caller_mark"), std::nullopt);
  EXPECT_TRUE(order_row(id)["offer_number"].is_null());
  EXPECT_EQ(setting("next_offer_number_2026"), std::nullopt);
  EXPECT_EQ(events(id, "offer_created"), 0);
  // With no transaction around it the same call commits by itself, and it draws 0001 again because
  // the rollback took the counter back.
  EXPECT_EQ(of::_ensure_offer_number(*db, order_row(id)).first, "2026-0001");
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(Numbers, ValidUntil) {
  const auto anna = add_customer("Anna");
  const auto id = add_order(anna);
  // An order without an offer date has no last valid day; that is an empty result and no error.
  EXPECT_FALSE(of::detail::_offer_valid_until(*db, order_row(id)).has_value());
  update("UPDATE orders SET offer_created_at = '2026-03-01' WHERE id = ?", {id});
  // Without a setting the offer holds for 14 days: 1 March plus 14 is 15 March.
  EXPECT_EQ(of::offer_valid_until_text(*db, order_row(id)), "2026-03-15");
  set("offer_validity_days", "30");
  update("UPDATE orders SET offer_created_at = '2026-12-15 10:00:00' WHERE id = ?", {id});
  // The time of day is dropped and the days run over the year's end: 16 days are left in December
  // after the 15th, and the other 14 lead to 14 January.
  EXPECT_EQ(of::offer_valid_until_text(*db, order_row(id)), "2027-01-14");
  update("UPDATE orders SET offer_created_at = '15.03.2026' WHERE id = ?", {id});
  // A date in another form is an error and not "no date", which would leave the offer open for
  // good.
  EXPECT_THROW(of::detail::_offer_valid_until(*db, order_row(id)), std::runtime_error);
}

// Adds a customer and ready-made offers to the fixture. The tests move the clock around the last
// valid day and then look at the three traces of an expiry: status, event and notification.
class Expiry : public OfferTest {
 protected:
  std::int64_t anna = 0;
  void SetUp() override {
    OfferTest::SetUp();
    anna = add_customer("Anna");
  }
  // An `angefragt` order with an offer of 2026-03-01 (valid to 2026-03-15).
  std::int64_t offered(sql::Value order_number = AUTO) {
    const auto id = add_order(anna, order_number);
    add_part(id, "Vase", 50.0, 2);
    // Written directly, so the counter in the settings stays untouched. Orders made in a loop
    // share this offer number and are told apart by their id.
    update("UPDATE orders SET offer_number = '2026-0001', offer_created_at = '2026-03-01' WHERE id = ?", {id});
    return id;
  }
  // One line for each notification, as "message -> link"; a notification without a link ends after
  // the arrow.
  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    for (const sql::Row& r : db->query("SELECT message, link FROM notifications ORDER BY id"))
      out.push_back(r["message"].as_text() + " -> " + (r["link"].is_text() ? r["link"].as_text() : ""));
    return out;
  }
};

TEST_F(Expiry, LastValidDayAndTheDayAfter) {
  struct Case {
    int day;
    const char* status;
  };
  // The 15th still counts as valid, and the offer expires on the 16th. Each round makes an order
  // of its own, so the second one has id 2 and order number 2.
  for (const Case c : {Case{15, "angefragt"}, Case{16, "abgelaufen"}}) {
    const auto id = offered();
    today(2026, 3, c.day);
    // The returned row has to show the new status too, because a caller goes on with it and does
    // not read the order again.
    const sql::Row back = of::check_and_apply_offer_expiry(*db, order_row(id));
    EXPECT_EQ(back["status"].as_text(), c.status) << c.day;
    EXPECT_EQ(order_row(id)["status"].as_text(), c.status) << c.day;
    EXPECT_EQ(events(id, "offer_expired"), c.day == 16 ? 1 : 0) << c.day;
  }
  // One message for two orders: the round on the 15th wrote none, and the check on the 16th looked
  // at the second order alone.
  EXPECT_EQ(notifications(), std::vector<std::string>{"A-0002: Angebot abgelaufen (Vase). -> /auftraege/2"});
  const sql::Row event = *db->query_one("SELECT * FROM order_status_history WHERE event_type = 'offer_expired'");
  EXPECT_EQ(event["old_status"].as_text(), "angefragt");
  EXPECT_EQ(event["new_status"].as_text(), "abgelaufen");
  EXPECT_TRUE(event["metadata_json"].is_null());
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(Expiry, ReasonsThatKeepTheOfferOpen) {
  // This is 17 days after the last valid day, so nothing but the change made by each case can keep
  // its offer open.
  today(2026, 4, 1);
  struct Case {
    const char* name;
    const char* change;  // SQL with the order id as its only parameter
  };
  const Case cases[] = {
      {"no offer date", "UPDATE orders SET offer_created_at = NULL WHERE id = ?"},
      {"in production", "UPDATE orders SET status = 'in_arbeit' WHERE id = ?"},
      {"invoice made outside", "UPDATE orders SET external_invoice_at = '2026-03-02 10:00:00' WHERE id = ?"},
      {"invoice, unpaid",
       "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount) "
       "SELECT 'R-' || id, id, customer_id, '2026-03-02', '2026-03-16', 'offen', 100 FROM orders WHERE id = ?"},
      {"paid by card", "UPDATE orders SET stripe_paid_at = '2026-03-02 10:00:00' WHERE id = ?"},
      {"cash payment",
       "INSERT INTO payments (order_id, customer_id, payment_number, amount, payment_method_type, paid_at) "
       "SELECT id, customer_id, 'PAY-2026-' || id, 100, 'cash', '2026-03-02' FROM orders WHERE id = ?"},
      {"accepted", "UPDATE orders SET offer_accepted_at = '2026-03-02 10:00:00' WHERE id = ?"},
  };
  for (const Case& c : cases) {
    const auto id = offered();
    update(c.change, {id});
    // Read after the change, because the production case itself sets another status. The check has
    // to leave whatever stands here.
    const std::string before = order_row(id)["status"].as_text();
    EXPECT_EQ(of::check_and_apply_offer_expiry(*db, order_row(id))["status"].as_text(), before) << c.name;
    EXPECT_EQ(order_row(id)["status"].as_text(), before) << c.name;
    EXPECT_EQ(events(id, "offer_expired"), 0) << c.name;
  }
  EXPECT_TRUE(notifications().empty());

  // A correction invoice alone keeps nothing open.
  const auto id = offered();
  // The loop has inserted a single invoice, so the count of 1 is also its id and can serve as the
  // invoice being credited.
  const auto invoice = count("SELECT COUNT(*) FROM invoices");
  // The order has an invoice row now, like the unpaid case above, but this one credits another
  // invoice. It asks the customer for no money and so must not stop the expiry.
  update(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
      "credit_for_invoice_id) VALUES ('RK-1', ?, ?, '2026-03-02', '', 'bezahlt', -10, ?)",
      {id, anna, invoice});
  EXPECT_EQ(of::check_and_apply_offer_expiry(*db, order_row(id))["status"].as_text(), "abgelaufen");
}

TEST_F(Expiry, TwoChecksOfOneOrderExpireItOnce) {
  const auto id = offered();
  today(2026, 3, 20);
  // Both checks get the row as it was while the offer was still open, as two requests would that
  // read it at the same moment.
  const sql::Row seen_by_both = order_row(id);
  sql::Connection other = open_db();
  const sql::Row first = of::check_and_apply_offer_expiry(other, seen_by_both);
  // This check still believes in an open offer. It has to notice in the database that the order
  // has expired already, and then write neither a second event nor a second notification.
  const sql::Row second = of::check_and_apply_offer_expiry(*db, seen_by_both);
  EXPECT_EQ(first["status"].as_text(), "abgelaufen");
  EXPECT_EQ(second["status"].as_text(), "angefragt");  // the row as passed
  EXPECT_EQ(events(id, "offer_expired"), 1);
  EXPECT_EQ(notifications().size(), 1u);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_FALSE(other.in_transaction());
}

TEST_F(Expiry, OrderWithoutNumberIsNotifiedAsZero) {
  // The null goes through add_order as NULL. The message then shows the number as A-0000, while
  // the link uses the id and still leads to the right order.
  const auto id = offered(nullptr);
  today(2026, 3, 16);
  of::check_and_apply_offer_expiry(*db, order_row(id));
  EXPECT_EQ(notifications(),
            std::vector<std::string>{"A-0000: Angebot abgelaufen (Vase). -> /auftraege/" + std::to_string(id)});
}

TEST_F(Expiry, PaymentLinkIsSwitchedOffAfterTheCommit) {
  test_peers::StripeDouble peer;
  // Sends the payment calls to the local double. The address is shared by the whole process, so
  // the last line of the test has to put the default back.
  app::stripe_client::set_api_base(peer.base());
  today(2026, 3, 16);
  struct Case {
    const char* name;
    bool key;
    bool refuse;
    int switch_requests;
    bool link_inactive;
  };
  // Expiry does not depend on the provider: the order expires in each case, and the cases differ
  // in whether a request goes out and whether the link ends up inactive.
  const Case cases[] = {
      {"no key: the link is left alone", false, false, 0, false},
      {"with key: switched off", true, false, 1, true},
      {"provider refuses: expired all the same", true, true, 1, false},
  };
  for (const Case& c : cases) {
    // The key of the round before would otherwise still be stored.
    db->execute("DELETE FROM settings WHERE key = ?", {std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING)});
    db->commit();
    if (c.key) set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), peer.key());
    peer.clear_requests();
    const std::string link = peer.add_link();
    // Queued just before the check, so that the refusal meets the request that switches this link
    // off.
    if (c.refuse) peer.refuse_next("POST", "/v1/payment_links/", "kaputt", 500);
    const auto id = offered();
    update("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = 'https://pay' WHERE id = ?",
           {link, id});
    EXPECT_EQ(of::check_and_apply_offer_expiry(*db, order_row(id))["status"].as_text(), "abgelaufen") << c.name;
    // One request even after the refusal: the expiry does not try again.
    EXPECT_EQ(static_cast<int>(peer.requests_to("POST", "/v1/payment_links/" + link).size()), c.switch_requests)
        << c.name;
    // A link without an "active" field counts as active, so a missing field cannot pass for
    // switched off.
    EXPECT_EQ(!peer.link(link).value("active", true), c.link_inactive) << c.name;
    // The columns stay: the poller goes on watching a link that may be live.
    EXPECT_EQ(order_row(id)["stripe_payment_link_id"].as_text(), link) << c.name;
    EXPECT_FALSE(db->in_transaction()) << c.name;
  }
  app::stripe_client::set_api_base(std::string(app::stripe_client::DEFAULT_API_BASE));
}

}  // namespace
}  // namespace offers_test
