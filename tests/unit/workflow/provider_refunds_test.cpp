// Refunds through the payment provider and refund references, through the
// order page's actions against the loopback provider double: the refund's
// amount, key and metadata, the checks before anything is paid, the answers
// of the provider, the key after a dropped connection and after a refusal,
// the hand entry and the fetch of a reference.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/payments/receipts.h"
#include "app/stripe_client.h"
#include "app/workflow/refunds.h"
#include "support/json.h"
#include "peers/stripe_double.h"
#include "fixture.h"

namespace {

namespace sc = app::stripe_client;
using workflow_test::Flash;

// Drives the refund actions of the order page over HTTP while a loopback double plays the provider
// and records each request. A test builds a cancelled order with a card payment, tells the double
// how to answer, clicks, and compares the flash, the recorded requests, the stored references and
// the event list. The secret key has to be set before a session can be paid, so tests that remove
// it do so afterwards. The double and the API base are shared by everything in one test, which is
// why recorded requests are cleared before they are counted.
class ProviderRefunds : public workflow_test::WorkflowApp {
 protected:
  ProviderRefunds() : WorkflowApp("provider-refunds") {}
  test_peers::StripeDouble peer;
  // Counts up so that each order gets its own number; the metadata check also builds the expected
  // order number from it.
  int next_number = 0;

  void SetUp() override {
    WorkflowApp::SetUp();
    app::payments::set_receipt_maker(nullptr);
    sc::set_api_base(peer.base());
    set("setup_completed", "1");
    set_key();
  }
  void TearDown() override {
    // Put back because the setting lives outside the fixture, and the double's address is of no
    // use once the test ends.
    sc::set_api_base(std::string(sc::DEFAULT_API_BASE));
    WorkflowApp::TearDown();
  }
  // Separate from SetUp because a test that has cleared the key needs to store it again.
  void set_key() { set(std::string(sc::STRIPE_SECRET_KEY_SETTING), peer.key()); }

  // A checkout session of 50,00 € paid at the provider.
  std::string paid_session() {
    const auto link = sc::create_payment_link(*db, {{"Vase", 50.0}});
    return peer.pay_link(link["id"].get<std::string>());
  }
  // The session stays empty for a payment made by hand; order and payment are row ids, not order
  // numbers.
  struct Refundable {
    std::int64_t order = 0;
    std::int64_t payment = 0;
    std::string session;
  };
  // A cancelled order with `noted` euros to give back on its card payment of 50,00 €.
  Refundable cancelled(double noted, bool card = true) {
    Refundable r;
    r.order = add_order(++next_number, "storniert");
    // Creates and pays a real session at the double, so the key must already be stored when a card
    // order is built.
    if (card) r.session = paid_session();
    db->execute("UPDATE orders SET erstattung_betrag = ? WHERE id = ?", {noted, r.order});
    // The amount is fixed at 50 and independent of the noted sum. That lets a case note 60 and run
    // into the check against the payment.
    db->execute(
        "INSERT INTO payments (order_id, amount, paid_at, stripe_checkout_session_id, refunded_amount) "
        "VALUES (?, 50, '2026-12-01', ?, ?)",
        {r.order, card ? sql::Value(r.session) : sql::Value(), noted});
    // Has to follow the payment's INSERT directly, since it returns the id of the last row
    // inserted on this connection.
    r.payment = db->last_insert_rowid();
    db->commit();
    return r;
  }
  // Success and refusal both lead back to the order page, so the flash is the only part of the
  // answer that callers compare.
  Flash refund(std::int64_t order) {
    const auto answer = post(path(order, "stripe-erstatten"));
    EXPECT_EQ(location(answer), path(order, ""));
    return flashed();
  }
  // A table name cannot be bound as a parameter, so it is joined into the statement; callers pass
  // only "orders" or "payments". NULL comes back as an empty string, so "no reference" can be
  // compared directly.
  std::string reference(const std::string& table, std::int64_t id) {
    const sql::Value v = db->scalar("SELECT stripe_refund_id FROM " + table + " WHERE id = ?", {id});
    return v.is_text() ? v.as_text() : "";
  }
  // Covers only attempts to pay out. The session lookups that precede a refund are GET requests
  // and are not counted.
  std::vector<test_peers::StripeDouble::Request> refund_requests() { return peer.requests_to("POST", "/v1/refunds"); }
};

TEST_F(ProviderRefunds, RefundIsSentInCentsWithKeyAndMetadata) {
  struct Case {
    double noted;
    std::int64_t cents;
    std::string money;
  };
  // 19.99 is there for the rounding: multiplied by 100 as a double it falls just below 1999, so
  // cutting off the decimals would send 1998 cents.
  const Case cases[] = {{25.0, 2500, "25,00"}, {19.99, 1999, "19,99"}, {50.0, 5000, "50,00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.money);
    const Refundable r = cancelled(c.noted);
    // Drops the requests that created the session, so that only those of the click remain.
    peer.clear_requests();
    const Flash flash = refund(r.order);
    const auto requests = refund_requests();
    // Has to stop the test on a mismatch, because the next line reads the first element.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.param("amount"), std::to_string(c.cents));
    EXPECT_EQ(request.param("reason"), "requested_by_customer");
    EXPECT_TRUE(request.param("payment_intent").value_or("").starts_with("pi_"));
    EXPECT_EQ(request.param("metadata[norvelka_order_id]"), std::to_string(r.order));
    // The fixed "A-000" fits while the running number has one digit, as with the three cases here:
    // A-0001 to A-0003.
    EXPECT_EQ(request.param("metadata[auftrag]"), "A-000" + std::to_string(next_number));
    // The key names order, payment and cents and ends in a counter of logged refusals, which is 0
    // on a first attempt. A refund of 25,00 € therefore ends in "-2500-0".
    EXPECT_EQ(request.idempotency_key, "norvelka-refund-order-" + std::to_string(r.order) + "-payment-" +
                                           std::to_string(r.payment) + "-" + std::to_string(c.cents) + "-0");
    const std::string id = reference("orders", r.order);
    ASSERT_TRUE(id.starts_with("re_"));
    EXPECT_EQ(flash, Flash("success", c.money + " € wurden über Stripe erstattet (" + id + ")."));
    EXPECT_EQ(reference("payments", r.payment), id);
    // The expected amount goes through the JSON writer so that it is formatted like the log: 25
    // appears as 25.0, 19.99 unchanged.
    EXPECT_EQ(events(r.order).back(), "stripe_refund {\"amount\": " +
                                          support::json::dumps(support::json::Value(support::round_to(c.noted, 2))) +
                                          ", \"refund_id\": \"" + id + "\", \"status\": \"succeeded\"}");
    // Posted again: refused, nothing sent.
    peer.clear_requests();
    EXPECT_EQ(refund(r.order), Flash("error", "Die Erstattung wurde bereits über Stripe ausgelöst (" + id + ")."));
    // Checks all requests and not just refunds: a stored reference stops the action before the
    // provider is even asked.
    EXPECT_TRUE(peer.requests().empty());
  }
}

TEST_F(ProviderRefunds, ChecksBeforeAnythingIsPaid) {
  enum class Setup { none, dashboard_full, dashboard_part, no_key, by_hand };
  struct Case {
    double noted;
    Setup setup;
    std::string category;
    std::string message;  // "re_" stands for the dashboard refund's id
  };
  // 0.004 is below half a cent and counts as nothing noted. "Full" is measured against the noted
  // sum, not the payment: 2500 cents refunded at the provider cover the noted 25,00 € of a 50,00 €
  // payment, and the reference is taken over. 1000 cents do not cover it, and the action refuses
  // instead of paying the rest.
  const Case cases[] = {
      {0.004, Setup::none, "error", "Für diesen Auftrag ist keine Erstattung vermerkt."},
      {60.0, Setup::none, "error",
       "Die Erstattung (60,00 €) ist höher als die Stripe-Zahlung (50,00 €) – bitte im Stripe-Dashboard prüfen."},
      {25.0, Setup::dashboard_full, "success",
       "Bei Stripe war die Zahlung bereits erstattet – Referenz re_ übernommen."},
      {25.0, Setup::dashboard_part, "error",
       "Bei Stripe wurden zu dieser Zahlung bereits 10,00 € erstattet, vermerkt sind 25,00 €. Bitte im "
       "Stripe-Dashboard prüfen – Norvelka zahlt nichts zusätzlich aus."},
      {25.0, Setup::no_key, "error", "Stripe ist nicht eingerichtet – die Erstattung wurde nicht ausgelöst."},
      {25.0, Setup::by_hand, "error",
       "Dieser Auftrag wurde nicht über Stripe bezahlt – die Erstattung bitte selbst überweisen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // An earlier row may have removed the key, and the next line cannot create a session without
    // it.
    set_key();
    const Refundable r = cancelled(c.noted, c.setup != Setup::by_hand);
    std::string dashboard;
    if (c.setup == Setup::dashboard_full) dashboard = peer.refund_in_dashboard(r.session, 2500);
    if (c.setup == Setup::dashboard_part) dashboard = peer.refund_in_dashboard(r.session, 1000);
    // Cleared only now, after the session was paid, so that the missing key is met by the click
    // and not by the preparation.
    if (c.setup == Setup::no_key) set(std::string(sc::STRIPE_SECRET_KEY_SETTING), "");
    peer.clear_requests();
    const auto before = events(r.order).size();
    std::string message = c.message;
    if (const auto at = message.find("re_ "); at != std::string::npos) message.replace(at, 3, dashboard);
    EXPECT_EQ(refund(r.order), Flash(c.category, message));
    // Only refund requests are ruled out. Asking the provider about the session is allowed, and
    // the dashboard cases depend on it.
    EXPECT_TRUE(refund_requests().empty());
    // Holds for the success case as well: taking over a reference pays nothing out and is not
    // logged as a refund.
    EXPECT_EQ(events(r.order).size(), before) << "no event";
    // Only a refund that covers the noted sum leaves its reference behind; a partial one must not,
    // or the order would look settled.
    const std::string stored = c.setup == Setup::dashboard_full ? dashboard : "";
    EXPECT_EQ(reference("orders", r.order), stored);
    EXPECT_EQ(reference("payments", r.payment), stored);
    // The noted amount never changes here.
    EXPECT_DOUBLE_EQ(order_row(r.order)["erstattung_betrag"].as_double(), c.noted);
  }
}

TEST_F(ProviderRefunds, ProviderAnswersAndTheKeyAfterFailures) {
  const Refundable r = cancelled(25.0);
  // Everything in the key but the counter, which the last check appends for each attempt.
  const std::string key =
      "norvelka-refund-order-" + std::to_string(r.order) + "-payment-" + std::to_string(r.payment) + "-2500-";

  // No answer: nothing logged, the next click sends the same key.
  peer.drop_next("POST", "/v1/refunds");
  // Without an answer nobody knows whether the money was paid. Repeating the same key lets the
  // provider recognise the request, which is what the message's promise against a double payout
  // rests on.
  const Flash dropped = refund(r.order);
  EXPECT_EQ(dropped.first, "error");
  EXPECT_TRUE(dropped.second.starts_with("Keine Antwort von Stripe (")) << dropped.second;
  EXPECT_TRUE(dropped.second.ends_with(
      "). Bitte gleich noch einmal auf „Erstatten“ klicken – doppelt ausgezahlt wird dabei nicht."));
  // The counter in the key follows the logged failures, so logging here would change the key and
  // turn the next click into a new refund.
  EXPECT_TRUE(events(r.order).empty());

  // A refusal: logged, the next attempt counts one up.
  peer.refuse_next("POST", "/v1/refunds", "Your card was declined.", 402);
  EXPECT_EQ(refund(r.order), Flash("error", "Stripe hat die Erstattung nicht ausgeführt: Your card was declined."));
  EXPECT_EQ(events(r.order),
            (std::vector<std::string>{"stripe_refund_failed {\"amount\": 25.0, \"error\": \"Stripe hat die Erstattung "
                                      "nicht ausgef\\u00fchrt: Your card was declined.\"}"}));

  // A refund the provider created as failed: logged as a refusal as well.
  peer.set_refund_status("failed");
  // The provider did create a refund object, but its status says that no money moved. Its id must
  // not be stored, since a stored reference would block the next attempt.
  EXPECT_EQ(refund(r.order), Flash("error", "Stripe hat die Erstattung abgelehnt (Status: failed)."));
  EXPECT_EQ(reference("orders", r.order), "");

  // Still being worked on: stored and logged.
  peer.set_refund_status("pending");
  // A pending refund counts as handed over: the reference is stored like that of a finished one,
  // and only the message and the logged status differ.
  const Flash pending = refund(r.order);
  const std::string id = reference("orders", r.order);
  EXPECT_EQ(pending,
            Flash("success", "Erstattung über 25,00 € an Stripe übergeben (" + id + ") – Stripe bearbeitet sie noch."));
  EXPECT_EQ(events(r.order).back(),
            "stripe_refund {\"amount\": 25.0, \"refund_id\": \"" + id + "\", \"status\": \"pending\"}");

  std::vector<std::string> keys;
  for (const auto& request : refund_requests()) keys.push_back(request.idempotency_key);
  // Four attempts, three keys. The dropped one logged nothing, so the refused one repeats "0"; the
  // refusal raises the counter to "1" for the attempt that came back as failed, and that raises it
  // to "2" for the pending one.
  EXPECT_EQ(keys, (std::vector<std::string>{key + "0", key + "0", key + "1", key + "2"}));
}

TEST_F(ProviderRefunds, NoWriteLockIsHeldWhileTheProviderIsAsked) {
  const Refundable r = cancelled(25.0);
  // The session lookup that precedes the refund hangs for 800 ms, which leaves a window to test
  // the database in.
  peer.stall_next("GET", "/v1/checkout/sessions/", 800);
  std::atomic<bool> done{false};
  // The click blocks until the provider answers, so it runs on its own thread while this one
  // writes through a separate connection.
  std::thread click([&] {
    refund(r.order);
    done = true;
  });
  // Wait until the request hangs at the provider, then write from another connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (peer.requests_to("GET", "/v1/checkout/sessions/").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  sql::Connection other = app::db::open_connection(config.DATABASE);
  // Much shorter than the stall, so a lock held during the lookup raises an error here and is not
  // simply waited out.
  other.set_busy_timeout(std::chrono::milliseconds(100));
  // BEGIN IMMEDIATE asks for the write lock at once. The update sets a value to itself, so the
  // test changes no setting.
  EXPECT_NO_THROW({
    other.execute("BEGIN IMMEDIATE");
    other.execute("UPDATE settings SET value = value WHERE key = 'setup_completed'");
    other.commit();
  });
  // Shows that the write went through while the click was still waiting; had it already finished,
  // the test would prove nothing.
  EXPECT_FALSE(done.load());
  // Must come before the database is read again and before the fixture is torn down. Destroying a
  // thread that was not joined would also end the whole process.
  click.join();
  EXPECT_TRUE(reference("orders", r.order).starts_with("re_"));
}

TEST_F(ProviderRefunds, OlderPaymentsSessionIsNoProviderRefundButIsFoundByTheLookup) {
  const Refundable r = cancelled(25.0);
  // This newer payment has no session and so counts as paid by hand, while the older card payment
  // keeps its own.
  db->execute("INSERT INTO payments (order_id, amount, paid_at, refunded_amount) VALUES (?, 5, '2026-12-02', 25)",
              {r.order});
  const std::int64_t newest = db->last_insert_rowid();
  db->commit();
  // The refund action looks at the newest payment only, so the older session does not make the
  // order refundable through the provider.
  EXPECT_FALSE(app::workflow::_stripe_refund_available(*db, r.order));
  EXPECT_EQ(refund(r.order),
            Flash("error", "Dieser Auftrag wurde nicht über Stripe bezahlt – die Erstattung bitte selbst überweisen."));
  const std::string made = peer.refund_in_dashboard(r.session, 2500);
  post(path(r.order, "rueckerstattung-abrufen"));
  EXPECT_EQ(flashed(), Flash("success", "Rückerstattungsreferenz " + made + " wurde von Stripe übernommen."));
  // The lookup searches the older session too, but stores what it finds on the order and on the
  // newest payment. The payment that owns the session stays without a reference.
  EXPECT_EQ(reference("orders", r.order), made);
  EXPECT_EQ(reference("payments", newest), made);
  EXPECT_EQ(reference("payments", r.payment), "");
}

TEST_F(ProviderRefunds, StripeRefundAvailableByNewestPaymentAndKey) {
  const Refundable card = cancelled(25.0);
  const Refundable hand = cancelled(25.0, false);
  EXPECT_TRUE(app::workflow::_stripe_refund_available(*db, card.order));
  EXPECT_FALSE(app::workflow::_stripe_refund_available(*db, hand.order));
  // An order with no payment at all must give false, not an error.
  EXPECT_FALSE(app::workflow::_stripe_refund_available(*db, add_order(99, "storniert")));
  set(std::string(sc::STRIPE_SECRET_KEY_SETTING), "");
  // The same order was refundable a moment ago; taking away the key is enough to change the
  // answer.
  EXPECT_FALSE(app::workflow::_stripe_refund_available(*db, card.order));
}

TEST_F(ProviderRefunds, HandEntryAndFetch) {
  const Refundable r = cancelled(25.0);
  // One text for several situations: no refund at the provider, no card payment, or a reference
  // that is already stored.
  const std::string not_found =
      "Bei Stripe wurde noch keine Rückerstattung zu dieser Zahlung gefunden (oder es liegt keine Stripe-Zahlung vor) "
      "- Referenz notfalls manuell eintragen.";

  // Hand entry: trimmed and stored on order and newest payment; blanks clear both.
  web::MultiDict form;
  form.add("stripe_refund_id", "  re_hand ");
  post(path(r.order, "rueckerstattungsreferenz"), form);
  EXPECT_EQ(flashed(), Flash("success", "Rückerstattungsreferenz wurde gespeichert."));
  EXPECT_EQ(reference("orders", r.order), "re_hand");
  EXPECT_EQ(reference("payments", r.payment), "re_hand");

  // A stored reference stops the lookup: nothing asked, the reference stays.
  peer.clear_requests();
  post(path(r.order, "rueckerstattung-abrufen"));
  EXPECT_EQ(flashed(), Flash("error", not_found));
  // The message is the same as for a lookup without a result, so only the empty request list shows
  // that the provider was not asked.
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(reference("orders", r.order), "re_hand");

  web::MultiDict blanks;
  blanks.add("stripe_refund_id", "   ");
  post(path(r.order, "rueckerstattungsreferenz"), blanks);
  EXPECT_EQ(flashed(), Flash("success", "Rückerstattungsreferenz wurde entfernt."));
  // Blank input has to become NULL and not an empty string, which the helper used for the payment
  // below could not tell apart.
  EXPECT_TRUE(order_row(r.order)["stripe_refund_id"].is_null());
  EXPECT_EQ(reference("payments", r.payment), "");

  // Nothing refunded yet, then a provider error, then found.
  post(path(r.order, "rueckerstattung-abrufen"));
  EXPECT_EQ(flashed(), Flash("error", not_found));
  // A provider error passes its own text on to the user and stores nothing, so the next fetch can
  // still succeed.
  peer.refuse_next("GET", "/v1/checkout/sessions/", "Something went wrong.", 500);
  post(path(r.order, "rueckerstattung-abrufen"));
  EXPECT_EQ(flashed(), Flash("error", "Rückerstattung konnte nicht abgefragt werden: Something went wrong."));
  const std::string made = peer.refund_in_dashboard(r.session, 2500);
  post(path(r.order, "rueckerstattung-abrufen"));
  EXPECT_EQ(flashed(), Flash("success", "Rückerstattungsreferenz " + made + " wurde von Stripe übernommen."));

  set(std::string(sc::STRIPE_SECRET_KEY_SETTING), "");
  post(path(r.order, "rueckerstattung-abrufen"));
  // The order has a stored reference by now, yet the missing key is reported: that check comes
  // before the one for the reference.
  EXPECT_EQ(flashed(), Flash("error", "Stripe ist nicht eingerichtet."));

  // Unknown orders go back to the list.
  for (const char* action : {"rueckerstattungsreferenz", "rueckerstattung-abrufen", "stripe-erstatten"}) {
    // Sent without form data, so the unknown order has to be noticed before the missing field
    // matters.
    const auto answer = post(path(999, action));
    EXPECT_EQ(location(answer), "/auftraege/");
    EXPECT_EQ(flashed(), Flash("error", "Auftrag wurde nicht gefunden."));
  }
}

}  // namespace

namespace {

// Inherits the double, the stored key and the order builders unchanged; the separate name only
// groups the page tests in their own suite.
class RefundControls : public ProviderRefunds {};

TEST_F(RefundControls, OrderPageShowsTheControlsThatApply) {
  const auto page = [&](std::int64_t order) {
    const auto answer = client->get(path(order, ""));
    EXPECT_EQ(answer.status, 200);
    return answer.data();
  };
  const auto has = [](const std::string& html, const std::string& text) {
    return html.find(text) != std::string::npos;
  };

  const Refundable card = cancelled(25.0);
  std::string html = page(card.order);
  EXPECT_TRUE(has(html, "Ergebnis"));
  EXPECT_TRUE(has(html, "action=\"" + path(card.order, "stripe-erstatten") + "\""));
  EXPECT_TRUE(has(html, ">Erstatten</button>"));
  EXPECT_TRUE(has(html, "action=\"" + path(card.order, "rueckerstattung-abrufen") + "\""));
  EXPECT_TRUE(has(html, "name=\"stripe_refund_id\""));
  // A cancelled order with a noted refund is past the late-payment decision, so those buttons must
  // not appear beside the refund controls.
  EXPECT_FALSE(has(html, "Zahlung annehmen"));

  // Once a reference is stored only the hand entry stays.
  db->execute("UPDATE orders SET stripe_refund_id = 're_42' WHERE id = ?", {card.order});
  db->commit();
  html = page(card.order);
  // Searches for the bare route name rather than the full form action, so any link or form leading
  // there would fail the check.
  EXPECT_FALSE(has(html, "stripe-erstatten"));
  EXPECT_FALSE(has(html, "rueckerstattung-abrufen"));
  EXPECT_TRUE(has(html, "value=\"re_42\""));

  // Paid by hand: no provider refund, and no card refund reference to type.
  const Refundable hand = cancelled(25.0, false);
  // The noted refund is still shown, but the controls depend on how the order was paid: without a
  // card session there is nothing to trigger or to reference.
  html = page(hand.order);
  EXPECT_TRUE(has(html, "Erstattung vermerkt"));
  EXPECT_FALSE(has(html, "stripe-erstatten"));
  EXPECT_FALSE(has(html, "name=\"stripe_refund_id\""));

  // A late payment waits for the decision.
  const std::int64_t late = add_order(++next_number, "abgelaufen");
  db->execute("UPDATE orders SET payment_after_expiry = 1 WHERE id = ?", {late});
  db->commit();
  html = page(late);
  EXPECT_TRUE(has(html, "action=\"" + path(late, "zahlung-nach-fristablauf/annehmen") + "\""));
  EXPECT_TRUE(has(html, "action=\"" + path(late, "zahlung-nach-fristablauf/erstatten") + "\""));
  EXPECT_TRUE(has(html, "Zahlung erstatten"));

  // Nothing noted: no part "Ergebnis".
  html = page(add_order(++next_number, "in_arbeit"));
  // Matched by the section's label, so the word itself elsewhere on the page would not count.
  EXPECT_FALSE(has(html, "aria-label=\"Ergebnis\""));
}

}  // namespace
