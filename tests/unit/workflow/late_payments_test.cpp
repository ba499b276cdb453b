// Payments after offer expiry: the gate, accepting (the status restored from
// the newest expiry event) and refunding (the note, the provider lookup and
// the three messages), and that a decision is taken only once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/payments/receipts.h"
#include "app/stripe_client.h"
#include "peers/stripe_double.h"
#include "fixture.h"

namespace {

namespace sc = app::stripe_client;
using workflow_test::Flash;

// Both actions share this one refusal, whichever part of the gate fails, and the tests compare it
// word for word.
const std::string NOTHING_DUE = "Für diesen Auftrag steht keine Zahlung nach Fristablauf zur Entscheidung an.";

// Prepares orders by direct SQL, posts the decision through the app's routes and reads the result
// back from the flash message, the order row and the event list. The provider is a local double,
// so the card cases run through the real client code without leaving the machine.
class LatePayments : public workflow_test::WorkflowApp {
 protected:
  LatePayments() : WorkflowApp("late-payments") {}
  // As a member it exists before SetUp runs, which needs its address, and is destroyed only after
  // TearDown has pointed the client away from it.
  test_peers::StripeDouble peer;

  void SetUp() override {
    WorkflowApp::SetUp();
    app::payments::set_receipt_maker(nullptr);
    sc::set_api_base(peer.base());
    set("setup_completed", "1");
  }
  void TearDown() override {
    // The API base is set through a free function and so outlasts the fixture. Left as it is, a
    // later test in the same process would call a double that is gone.
    sc::set_api_base(std::string(sc::DEFAULT_API_BASE));
    WorkflowApp::TearDown();
  }

  // An expired order with a late payment waiting for the decision.
  std::int64_t late_order(int number, int flag = 1, const std::string& status = "abgelaufen") {
    // The defaults satisfy the gate; the gate test overrides flag or status to break one condition
    // at a time. The final price of 12.5 is what the refund falls back to when the order has no
    // payment row.
    const std::int64_t id = add_order(number, status);
    db->execute("UPDATE orders SET payment_after_expiry = ?, final_price = 12.5 WHERE id = ?", {flag, id});
    db->commit();
    return id;
  }
  // The old status is an sql::Value rather than a string so that a case can store NULL.
  void expired_event(std::int64_t order, const sql::Value& old_status) {
    db->execute(
        "INSERT INTO order_status_history (order_id, event_type, old_status, new_status) "
        "VALUES (?, 'offer_expired', ?, 'abgelaufen')",
        {order, old_status});
    db->commit();
  }
  // Without a session the column stays NULL, which marks a payment made by hand. The returned row
  // id lets the refund test read back what was noted on this payment.
  std::int64_t payment(std::int64_t order, double amount, const sql::Value& session = sql::Value()) {
    db->execute(
        "INSERT INTO payments (order_id, amount, paid_at, stripe_checkout_session_id) VALUES (?, ?, '2026-12-01', ?)",
        {order, amount, session});
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  // A checkout session of 50,00 € paid at the provider.
  std::string paid_session() {
    set(std::string(sc::STRIPE_SECRET_KEY_SETTING), peer.key());
    // Needs the secret key stored by the line before, since the client reads its settings from the
    // database passed in.
    const auto link = sc::create_payment_link(*db, {{"Vase", 50.0}});
    return peer.pay_link(link["id"].get<std::string>());
  }
  // Accepted and refused decisions both answer with a redirect to the order page, so only the
  // returned flash and the stored data tell them apart.
  Flash decide(std::int64_t order, const std::string& action) {
    const auto answer = post(path(order, "zahlung-nach-fristablauf/" + action));
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(location(answer), path(order, ""));
    return flashed();
  }
};

TEST_F(LatePayments, AcceptRestoresTheStatusOfTheNewestExpiry) {
  struct Case {
    std::vector<sql::Value> expired;  // old statuses of the expiry events, oldest first
    std::string restored;
  };
  // No event, an empty old status and a NULL one all fall back to "angefragt". Only the last row
  // tells a restored status from that fallback: its older event says "angefragt", its newest
  // "in_arbeit", and the newest has to win.
  const Case cases[] = {
      {{}, "angefragt"},
      {{sql::Value("angefragt")}, "angefragt"},
      {{sql::Value("")}, "angefragt"},
      {{sql::Value()}, "angefragt"},
      {{sql::Value("angefragt"), sql::Value("in_arbeit")}, "in_arbeit"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restored + " after " + std::to_string(c.expired.size()) + " expiries");
    const std::int64_t order = late_order(++number);
    for (const sql::Value& old_status : c.expired) expired_event(order, old_status);
    EXPECT_EQ(decide(order, "annehmen"), Flash("success", "Zahlung angenommen – der Auftrag läuft normal weiter."));
    const sql::Row row = order_row(order);
    EXPECT_EQ(row["status"].as_text(), c.restored);
    EXPECT_EQ(row["payment_after_expiry"].as_int(), 0);
    // The event text holds the type, then old and new status joined by ">", for example
    // "late_payment_accepted abgelaufen>in_arbeit".
    EXPECT_EQ(events(order).back(), "late_payment_accepted abgelaufen>" + c.restored);
    // The decision is taken once.
    const auto count = events(order).size();
    // Accepting has cleared the flag and left "abgelaufen", so the opposite decision is refused as
    // well, and neither attempt may add an event or move the status.
    EXPECT_EQ(decide(order, "annehmen"), Flash("error", NOTHING_DUE));
    EXPECT_EQ(decide(order, "erstatten"), Flash("error", NOTHING_DUE));
    EXPECT_EQ(events(order).size(), count);
    EXPECT_EQ(status_of(order), c.restored);
  }
}

TEST_F(LatePayments, GateRefusesWhenNoDecisionIsDue) {
  struct Case {
    int flag;
    std::string status;
  };
  // A decision is due only with the flag set and the status "abgelaufen" together. The first row
  // lacks the flag, the other two have it on an order in another status.
  const Case cases[] = {{0, "abgelaufen"}, {1, "angefragt"}, {1, "storniert"}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " flag " + std::to_string(c.flag));
    const std::int64_t order = late_order(++number, c.flag, c.status);
    // Both actions can run on the same order because a refusal leaves it as it was; the second
    // post starts from the same state as the first.
    for (const char* action : {"annehmen", "erstatten"}) {
      EXPECT_EQ(decide(order, action), Flash("error", NOTHING_DUE));
      EXPECT_EQ(status_of(order), c.status);
      EXPECT_TRUE(events(order).empty());
      EXPECT_TRUE(order_row(order)["erstattung_betrag"].is_null());
    }
  }
  // An unknown order still redirects to its own page path here, while the refund reference actions
  // send the user to the order list.
  const auto answer = post(path(999, "zahlung-nach-fristablauf/annehmen"));
  EXPECT_EQ(location(answer), path(999, ""));
  EXPECT_EQ(flashed(), Flash("error", "Auftrag wurde nicht gefunden."));
}

TEST_F(LatePayments, RefundNotesTheAmountAndPointsToTheWayBack) {
  enum class Paid { by_hand, none, card, card_refunded, card_provider_down };
  struct Case {
    Paid paid;
    double amount;
    std::string message;  // "re_" stands for the reference taken over
  };
  const Case cases[] = {
      {Paid::by_hand, 30.0, "Erstattung über 30,00 € vermerkt – bitte selbst zurückzahlen."},
      {Paid::none, 12.5, "Erstattung über 12,50 € vermerkt – bitte selbst zurückzahlen."},
      {Paid::card, 50.0,
       "Erstattung über 50,00 € vermerkt – die Rückzahlung jetzt unter „Ergebnis“ über Stripe auslösen."},
      {Paid::card_refunded, 50.0, "Erstattung vermerkt, Stripe-Referenz re_ übernommen."},
      {Paid::card_provider_down, 50.0,
       "Erstattung über 50,00 € vermerkt – die Rückzahlung jetzt unter „Ergebnis“ über Stripe auslösen."},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    set(std::string(sc::STRIPE_SECRET_KEY_SETTING), "");
    const std::int64_t order = late_order(++number);
    // Stays empty for Paid::none, where no payment row exists and only the order can carry the
    // refund.
    std::optional<std::int64_t> paid;
    std::string reference;
    if (c.paid == Paid::by_hand) paid = payment(order, 30.0);
    if (c.paid == Paid::card || c.paid == Paid::card_refunded || c.paid == Paid::card_provider_down) {
      const std::string session = paid_session();
      paid = payment(order, 50.0, session);
      // The double takes cents: 5000 is the whole 50,00 € of the session, so the lookup finds a
      // finished refund and its reference can be taken over.
      if (c.paid == Paid::card_refunded) reference = peer.refund_in_dashboard(session, 5000);
      // The lookup loses its connection, yet the refund must still be noted. The user gets the
      // same message as when the provider knows of no refund.
      if (c.paid == Paid::card_provider_down) peer.drop_next("GET", "/v1/checkout/sessions/");
    }
    std::string expected = c.message;
    // The search includes the blank after "re_" but only three characters are replaced, so the
    // blank stays and the full reference lands in front of "übernommen".
    if (const auto at = expected.find("re_ "); at != std::string::npos) expected.replace(at, 3, reference);
    EXPECT_EQ(decide(order, "erstatten"), Flash("success", expected));
    const sql::Row row = order_row(order);
    // Refunding leaves the status at "abgelaufen" and clears only the flag, so the flag alone is
    // what blocks the second decision below.
    EXPECT_EQ(row["status"].as_text(), "abgelaufen");
    EXPECT_EQ(row["payment_after_expiry"].as_int(), 0);
    // The amount comes from the payment when there is one: 30.0 paid by hand beats the final price
    // of 12.5, which counts only in the case without a payment.
    EXPECT_DOUBLE_EQ(row["erstattung_betrag"].as_double(), c.amount);
    // The details are JSON with the amount as a floating-point number, so 30 euros appear as
    // "30.0" and not as "30".
    EXPECT_EQ(events(order).back(), "late_payment_refunded {\"amount\": " +
                                        std::string(c.amount == 12.5 ? "12.5"
                                                    : c.amount == 30 ? "30.0"
                                                                     : "50.0") +
                                        "}");
    if (paid) {
      const sql::Row p = *db->query_one("SELECT * FROM payments WHERE id = ?", {*paid});
      EXPECT_DOUBLE_EQ(p["refunded_amount"].as_double(), c.amount);
      EXPECT_EQ(p["refund_reason"].as_text(), "fristablauf");
      EXPECT_EQ(p["refund_note"].as_text(), "Zahlung nach Ablauf des Angebots eingegangen und erstattet");
      EXPECT_TRUE(p["refunded_at"].is_text());
      // A NULL reference is read as an empty string, which matches the empty expectation of the
      // cases where nothing was taken over.
      EXPECT_EQ(p["stripe_refund_id"].is_text() ? p["stripe_refund_id"].as_text() : "", reference);
    }
    EXPECT_EQ(row["stripe_refund_id"].is_text() ? row["stripe_refund_id"].as_text() : "", reference);
    EXPECT_EQ(decide(order, "erstatten"), Flash("error", NOTHING_DUE));
  }
}

}  // namespace
