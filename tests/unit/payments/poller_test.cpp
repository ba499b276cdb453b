// The payment poller: what one pass announces for each answer of the checks
// it calls (fakes), how it carries on after the error of one item, the
// standalone links and refund references through the loopback provider
// double, and the thread's waiting, skipping and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/db/connection.h"
#include "app/digital.h"
#include "app/payment_poller.h"
#include "app/payments/receipts.h"
#include "app/stripe_client.h"
#include "common/log_catcher.h"
#include "common/test_app.h"
#include "peers/stripe_double.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace {

namespace pp = app::payment_poller;
namespace sc = app::stripe_client;
using app::payments::OrderPaymentResult;
using test_peers::StripeDouble;

// One notification as the tests compare it. The defaulted operator== compares member by member, so
// EXPECT_EQ on two vectors of notes checks count, order, text and link at once.
struct Note {
  std::string category, message, link;
  bool operator==(const Note&) const = default;
};
// gtest finds this operator by argument-dependent lookup and uses it when a comparison fails, so
// the report shows readable notes.
std::ostream& operator<<(std::ostream& os, const Note& n) {
  return os << "[" << n.category << "] " << n.message << " -> " << n.link;
}

// Joins the application of TestApp with a provider double and a database connection of the test's
// own. Tests seed and read rows through `db`, while a pass is given only the application and works
// on a different connection. Whatever a pass is meant to see must therefore be committed first,
// which is why the helpers below end with a commit.
class Poller : public test_common::TestApp {
 protected:
  Poller() : TestApp("payment-poller") {}

  StripeDouble peer;
  // Null until SetUp, because the database path comes from the configuration, which is read after
  // TestApp::SetUp has run.
  std::unique_ptr<sql::Connection> db;
  // Row id of the one customer, to whom the orders of all tests here belong.
  std::int64_t anna = 0;

  void SetUp() override {
    // Has to come first: the lines below rely on the configuration and the database.
    TestApp::SetUp();
    // Receipts would start the PDF browser; they are not what is tested here.
    app::payments::set_receipt_maker(nullptr);
    // The address belongs to the whole process, not to a client object, so the real steps now
    // reach the loopback double. TearDown has to put it back for later tests.
    sc::set_api_base(peer.base());
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    db->execute("INSERT INTO customers (name, email) VALUES ('Anna', 'anna@example.org')");
    anna = db->last_insert_rowid();
    db->commit();
  }
  // The connection is closed before the base class clears up, so it does not outlive the
  // application it belongs to.
  void TearDown() override {
    sc::set_api_base(std::string(sc::DEFAULT_API_BASE));
    db.reset();
    TestApp::TearDown();
  }

  void set(const std::string& key, const std::string& value) {
    // Replaces an existing value, so a test may set the same key again and again, as the invoice
    // mode in the loop over the cases.
    db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db->commit();
  }
  // Stores the key the double itself expects. It also decides how far a pass goes: without a
  // stored key the expiry check runs, but the payment check does not.
  void set_key() { set(std::string(sc::STRIPE_SECRET_KEY_SETTING), peer.key()); }

  // An order with one part "Vase"; `link` sets an open payment link.
  std::int64_t add_order(const sql::Value& number, const std::string& status, const std::string& type = "individual",
                         bool link = true) {
    // `number` is a sql::Value so that a test can also store NULL, an order without a number.
    // Without `link` the payment link column stays NULL.
    db->execute(
        "INSERT INTO orders (order_number, customer_id, status, order_type, stripe_payment_link_id) "
        "VALUES (?, ?, ?, ?, ?)",
        {number, anna, status, type, link ? sql::Value("plink_x") : sql::Value()});
    // Must be read before the item is inserted, since that insert changes the connection's last
    // row id.
    const std::int64_t id = db->last_insert_rowid();
    // The description "Vase" is what the expected messages show in brackets.
    db->execute("INSERT INTO order_items (order_id, description, quantity, sort_order) VALUES (?, 'Vase', 1, 0)", {id});
    db->commit();
    return id;
  }

  std::vector<Note> notes() {
    std::vector<Note> out;
    // Ordered by id, that is in the order of announcement. A link that is not text, such as NULL,
    // is read as an empty string.
    for (const sql::Row& r : db->query("SELECT category, message, link FROM notifications ORDER BY id"))
      out.push_back({r["category"].as_text(), r["message"].as_text(), r["link"].is_text() ? r["link"].as_text() : ""});
    return out;
  }
  void clear_notes() {
    // Lets a loop over cases compare the full list of notes without those of the case before.
    db->execute("DELETE FROM notifications");
    db->commit();
  }
  // Built from the row id, not from the order number shown in the message; the two usually differ
  // in these tests.
  static std::string order_link(std::int64_t id) { return "/auftraege/" + support::int_str(id); }

  // Fakes that answer nothing, so a test sets only the step it looks at.
  static pp::Steps quiet_steps() {
    pp::Steps steps;
    // Gives the row back as it came, so the order stays as it is.
    steps.check_offer_expiry = [](sql::Connection&, sql::Row row) { return row; };
    // `none` means nothing new was found, so nothing is announced.
    steps.check_order_payment = [](sql::Connection&, const sql::Row&) { return OrderPaymentResult::none; };
    // The one fake that throws: there is no harmless address it could return, and a delivery the
    // test did not ask for has to show.
    steps.deliver = [](sql::Connection&, std::int64_t) -> std::string { throw std::logic_error("nicht erwartet"); };
    // False stands for a link without a new payment.
    steps.check_link_payment = [](sql::Connection&, const sql::Row&) { return false; };
    // An empty optional stands for a refund without a reference at the provider.
    steps.check_refund_reference = [](sql::Connection&, const sql::Row&) { return std::optional<std::string>(); };
    return steps;
  }
};

// Numbers are filled up to four digits but never cut: 7 gives A-0007, 12345 stays A-12345, and
// NULL is shown like 0.
TEST_F(Poller, DisplayNumbersAndLinkLabels) {
  EXPECT_EQ(pp::display_number(sql::Value(7)), "A-0007");
  EXPECT_EQ(pp::display_number(sql::Value(12345)), "A-12345");
  EXPECT_EQ(pp::display_number(sql::Value()), "A-0000");
  // The descriptions are joined with a comma, and an item without one is skipped, so the last
  // entry gives just "Schale". NULL, an empty list and text that is not JSON all fall back to
  // "Zahlungslink" instead of failing.
  const std::pair<sql::Value, std::string> labels[] = {
      {sql::Value(R"([{"description": "Vase", "amount": 5}, {"description": "Untersetzer", "amount": 2}])"),
       "Vase, Untersetzer"},
      {sql::Value("[]"), "Zahlungslink"},
      {sql::Value(), "Zahlungslink"},
      {sql::Value("kein JSON"), "Zahlungslink"},
      {sql::Value(R"([{"amount": 5}, {"description": "Schale"}])"), "Schale"},
  };
  for (const auto& [json, label] : labels) EXPECT_EQ(pp::link_label(json), label);
}

// Each case adds one order, lets the fakes answer for it and compares the single note of that
// pass. It covers which text is chosen from order type, payment result and invoice mode, and what
// a failed delivery turns into.
TEST_F(Poller, PaidOrderLinksAreAnnouncedByKindAndInvoiceMode) {
  set_key();
  // How the fake delivery behaves: `none` means it must not be called at all, `refused` throws a
  // DeliveryError, `broken` throws an unrelated exception.
  enum class Delivery { none, ok, refused, broken };
  struct Case {
    sql::Value number;
    std::string type;
    OrderPaymentResult result;
    std::string invoice_mode;
    Delivery delivery;
    std::string category;  // empty: no notification
    std::string message;
  };
  // A payment after expiry outranks everything else: order 8 is digital and still nothing is
  // delivered, order 9 has the external invoice mode and still gets the text asking for a
  // decision. The invoice mode matters only for recorded payments of orders that are not digital,
  // while a recorded digital order goes to the delivery. Both kinds of delivery error end in an
  // "error" note that carries the exception's text.
  const Case cases[] = {
      {7, "individual", OrderPaymentResult::recorded, "norvelka", Delivery::none, "success",
       "A-0007: Zahlung eingegangen (Vase) – bitte Rechnung erstellen."},
      {12345, "standard", OrderPaymentResult::recorded, "extern", Delivery::none, "success",
       "A-12345: Zahlung eingegangen (Vase) – Rechnung im externen Programm erstellen."},
      {sql::Value(), "individual", OrderPaymentResult::recorded, "norvelka", Delivery::none, "success",
       "A-0000: Zahlung eingegangen (Vase) – bitte Rechnung erstellen."},
      {8, "digital", OrderPaymentResult::after_expiry, "norvelka", Delivery::none, "error",
       "A-0008: Zahlung nach Fristablauf eingegangen (Vase) – bitte entscheiden."},
      {9, "individual", OrderPaymentResult::after_expiry, "extern", Delivery::none, "error",
       "A-0009: Zahlung nach Fristablauf eingegangen (Vase) – bitte entscheiden."},
      {10, "digital", OrderPaymentResult::recorded, "norvelka", Delivery::ok, "success",
       "A-0010: Zahlung eingegangen (Vase) – Dateien an kunde@example.org gesendet."},
      {11, "digital", OrderPaymentResult::recorded, "norvelka", Delivery::refused, "error",
       "A-0011: Zahlung eingegangen (Vase), Dateien nicht gesendet: Keine Dateien hinterlegt."},
      {12, "digital", OrderPaymentResult::recorded, "norvelka", Delivery::broken, "error",
       "A-0012: Zahlung eingegangen (Vase), Dateien nicht gesendet: database is locked"},
      {13, "individual", OrderPaymentResult::none, "norvelka", Delivery::none, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "nothing new" : c.message);
    clear_notes();
    set("invoice_mode", c.invoice_mode);
    // The orders of earlier cases remain in the table, so the row id tells this case's order from
    // the others.
    const std::int64_t id = add_order(c.number, "angefragt", c.type);
    int deliveries = 0;
    pp::Steps steps = quiet_steps();
    steps.check_order_payment = [&](sql::Connection& conn, const sql::Row& order) {
      // An order left from an earlier case must get `none` here, or it would be announced again
      // and the comparison of notes would fail.
      if (order["id"].as_int() != id) return OrderPaymentResult::none;
      // The payment is written in a transaction of its own, apart from the one in which the
      // delivery may fail later.
      conn.transaction([&] { conn.execute("UPDATE orders SET stripe_paid_at = datetime('now') WHERE id = ?", {id}); });
      return c.result;
    };
    steps.deliver = [&](sql::Connection& conn, std::int64_t order_id) -> std::string {
      ++deliveries;
      EXPECT_EQ(order_id, id);
      // A failed delivery's half-done write must not be committed with the notification.
      conn.transaction([&] {
        conn.execute("UPDATE orders SET digital_delivery_email = 'halb' WHERE id = ?", {order_id});
        // Leaving the lambda by an exception makes transaction() undo the update just above, for
        // this error and the next one alike.
        if (c.delivery == Delivery::refused) throw app::digital::DeliveryError("Keine Dateien hinterlegt.");
        if (c.delivery == Delivery::broken) throw std::runtime_error("database is locked");
      });
      return "kunde@example.org";
    };
    pp::detail::_poll_once(*application, steps);
    // One call for a recorded digital order and none otherwise; a second call would mean the files
    // were sent twice.
    EXPECT_EQ(deliveries, c.delivery == Delivery::none ? 0 : 1);
    if (c.category.empty()) {
      EXPECT_TRUE(notes().empty());
    } else {
      EXPECT_EQ(notes(), (std::vector<Note>{{c.category, c.message, order_link(id)}}));
    }
    if (c.delivery == Delivery::refused || c.delivery == Delivery::broken) {
      // "halb" would still be here if the failed delivery's update had survived; NULL shows it was
      // rolled back before the error note was stored.
      EXPECT_TRUE(db->scalar("SELECT digital_delivery_email FROM orders WHERE id = ?", {id}).is_null());
    }
  }
}

// A ProviderError is confined to its order: the next order is still asked and announced, and the
// step for standalone links still runs.
TEST_F(Poller, ProviderErrorOfOneOrderIsLoggedAndTheOthersFollow) {
  set_key();
  // Added first and so given the lower id. The pass asks in that order, which means the failure
  // comes before the order that must still succeed.
  const std::int64_t failing = add_order(1, "angefragt");
  const std::int64_t paid = add_order(2, "angefragt");
  std::vector<std::int64_t> asked;
  pp::Steps steps = quiet_steps();
  steps.check_order_payment = [&](sql::Connection& conn, const sql::Row& order) {
    const std::int64_t id = order["id"].as_int();
    asked.push_back(id);
    if (id == failing) {
      // The failing check's write is undone with its transaction, not committed by the next notification.
      conn.transaction([&] {
        conn.execute("UPDATE orders SET stripe_paid_at = '2026-12-01 10:00:00' WHERE id = ?", {id});
        // The exception's text holds the HTTP status and also the provider's message, which quotes
        // a key. The log has to show the first without the second, as the last two assertions
        // check.
        throw sc::ProviderError("Stripe-Anfrage abgelehnt (HTTP 401): Invalid API Key provided: sk_test_double",
                                "Invalid API Key provided: sk_test_double", 401);
      });
    }
    // Nothing is written for the paid order, so its note depends on the returned result alone and
    // not on the column stripe_paid_at.
    return OrderPaymentResult::recorded;
  };
  bool links_asked = false;
  // The comma expression sets the flag and then returns false, so the step is seen to run without
  // announcing anything.
  steps.check_link_payment = [&](sql::Connection&, const sql::Row&) { return links_asked = true, false; };
  // Without a link row the step would have nothing to ask about, and the flag would stay false
  // even in a pass that went on.
  db->execute(
      "INSERT INTO standalone_payment_links (items_json, amount, stripe_payment_link_id) VALUES ('[]', 5, 'plink_s')");
  db->commit();
  // Has to exist before the pass, whose log lines it collects.
  test_common::LogCatcher log;
  pp::detail::_poll_once(*application, steps);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{failing, paid}));
  EXPECT_EQ(notes(), (std::vector<Note>{{"success", "A-0002: Zahlung eingegangen (Vase) – bitte Rechnung erstellen.",
                                         order_link(paid)}}));
  // The time written just before the throw is gone, so the later note did not commit it along the
  // way.
  EXPECT_TRUE(db->scalar("SELECT stripe_paid_at FROM orders WHERE id = ?", {failing}).is_null());
  EXPECT_TRUE(links_asked);
  // The log names the order by its row id, not by its displayed number.
  EXPECT_TRUE(log.has("Auftrag " + support::int_str(failing)));
  EXPECT_TRUE(log.has("HTTP 401"));
  EXPECT_FALSE(log.has("sk_test_double"));
}

// The counterpart to the test above: an error that is not a ProviderError, here a disk error, is
// logged and then ends the whole pass.
TEST_F(Poller, OtherErrorOfAnItemEndsThePassAndIsLogged) {
  set_key();
  const std::int64_t broken = add_order(1, "angefragt");
  add_order(2, "angefragt");
  int asked = 0;
  pp::Steps steps = quiet_steps();
  steps.check_order_payment = [&](sql::Connection&, const sql::Row& order) -> OrderPaymentResult {
    ++asked;
    if (order["id"].as_int() == broken) throw std::runtime_error("disk I/O error");
    return OrderPaymentResult::recorded;
  };
  // One flag serves both later steps, since neither may run after the error.
  bool later_steps = false;
  steps.check_link_payment = [&](sql::Connection&, const sql::Row&) { return later_steps = true, false; };
  steps.check_refund_reference = [&](sql::Connection&, const sql::Row&) {
    later_steps = true;
    return std::optional<std::string>();
  };
  // Gives the link step a row to work on, so that the flag can stay false only because the pass
  // ended early.
  db->execute(
      "INSERT INTO standalone_payment_links (items_json, amount, stripe_payment_link_id) VALUES ('[]', 5, 'plink_s')");
  // A cancelled order with a refund amount and no reference, the state from which the refund test
  // further down expects a lookup.
  db->execute("INSERT INTO orders (order_number, customer_id, status, erstattung_betrag) VALUES (3, ?, 'storniert', 5)",
              {anna});
  db->commit();
  test_common::LogCatcher log;
  // The error is not swallowed after logging; it leaves _poll_once and reaches the caller.
  EXPECT_ANY_THROW(pp::detail::_poll_once(*application, steps));
  // The second order was not asked. Its answer would have been `recorded`, so a pass that went on
  // would also have left a note.
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(later_steps);
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(log.has("Auftrag " + support::int_str(broken)));
  EXPECT_TRUE(log.has("disk I/O error"));
}

// Shows three rules of the expiry check: which statuses it covers, that it needs no key, and that
// any error in it costs only the one order. This differs from the payment check, where the same
// std::runtime_error ends the pass.
TEST_F(Poller, ExpiryRunsForOpenOrdersAloneWithoutKeyAndSurvivesOneError) {
  std::map<std::string, std::int64_t> ids;
  // Since C++17 the right side of the assignment is evaluated first, so size() is read before the
  // new entry exists and the orders are numbered 1 to 7.
  for (const char* status : {"angefragt", "in_arbeit", "versendet", "fertig", "storniert", "abgelaufen", "widerrufen"})
    ids[status] = add_order(static_cast<int>(ids.size()) + 1, status);
  // The run without a key has to come first, because set_key() is not undone within the test.
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "with key" : "without key");
    if (with_key) set_key();
    std::set<std::int64_t> checked;
    bool provider_steps = false;
    pp::Steps steps = quiet_steps();
    steps.check_offer_expiry = [&](sql::Connection&, sql::Row row) {
      checked.insert(row["id"].as_int());
      // The failing order was added first, so the others are reached only if the loop carries on
      // after the error.
      if (row["id"].as_int() == ids["angefragt"]) throw std::runtime_error("kaputt");
      return row;
    };
    steps.check_order_payment = [&](sql::Connection&, const sql::Row&) {
      provider_steps = true;
      return OrderPaymentResult::none;
    };
    pp::detail::_poll_once(*application, steps);
    // Finished, cancelled and expired orders are left out, whereas a revoked one (widerrufen) is
    // still checked. A set is compared, so the order of the checks is left open.
    EXPECT_EQ(checked,
              (std::set<std::int64_t>{ids["angefragt"], ids["in_arbeit"], ids["versendet"], ids["widerrufen"]}));
    EXPECT_EQ(provider_steps, with_key);
  }
}

// Uses the real steps instead of fakes. Neither order has a payment link and no key is stored, so
// the expiry alone can cause a change.
TEST_F(Poller, OverdueOfferExpiresInAPassWithoutKey) {
  const std::int64_t overdue = add_order(42, "angefragt", "individual", false);
  const std::int64_t valid = add_order(43, "angefragt", "individual", false);
  db->execute("UPDATE orders SET offer_number = '2026-0001', offer_created_at = '2020-01-01' WHERE id = ?", {overdue});
  // Today's date in local time keeps this offer within its period whenever the test runs.
  db->execute("UPDATE orders SET offer_number = '2026-0002', offer_created_at = date('now', 'localtime') WHERE id = ?",
              {valid});
  db->commit();
  // Without a second argument the pass works with its real steps.
  pp::detail::_poll_once(*application);
  EXPECT_EQ(db->scalar("SELECT status FROM orders WHERE id = ?", {overdue}).as_text(), "abgelaufen");
  EXPECT_EQ(db->scalar("SELECT status FROM orders WHERE id = ?", {valid}).as_text(), "angefragt");
  EXPECT_EQ(notes(), (std::vector<Note>{{"info", "A-0042: Angebot abgelaufen (Vase).", order_link(overdue)}}));
  pp::detail::_poll_once(*application);
  // No second note: the order now has the status "abgelaufen", which the expiry check leaves out.
  EXPECT_EQ(notes().size(), 1u);
}

// Runs the real link step against the double, with a paid link of two items, a paid link without
// items and an unpaid one.
TEST_F(Poller, StandaloneLinksThroughTheProviderAreAnnouncedOnce) {
  set_key();
  const std::string two = peer.add_link();
  const std::string empty = peer.add_link();
  const std::string unpaid = peer.add_link();
  db->execute("INSERT INTO standalone_payment_links (items_json, amount, stripe_payment_link_id) VALUES (?, 7, ?)",
              {R"([{"description": "Vase", "amount": 5}, {"description": "Untersetzer", "amount": 2}])", two});
  db->execute("INSERT INTO standalone_payment_links (items_json, amount, stripe_payment_link_id) VALUES ('[]', 3, ?)",
              {empty});
  db->execute("INSERT INTO standalone_payment_links (items_json, amount, stripe_payment_link_id) VALUES ('[]', 3, ?)",
              {unpaid});
  db->commit();
  // The payment exists only at the provider; the local row learns of it in the next pass.
  peer.pay_link(two);
  peer.pay_link(empty);
  pp::detail::_poll_once(*application);
  // The unpaid link is missing from the list. The one without items gets the fallback label, hence
  // "Zahlungslink" twice in its text.
  EXPECT_EQ(notes(),
            (std::vector<Note>{{"success", "Zahlung eingegangen (Zahlungslink: Vase, Untersetzer).", "/zahlungslinks/"},
                               {"success", "Zahlung eingegangen (Zahlungslink: Zahlungslink).", "/zahlungslinks/"}}));
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM payments").as_int(), 2);
  // The double still reports both sessions as paid, yet a further pass adds neither a note nor a
  // payment.
  pp::detail::_poll_once(*application);
  EXPECT_EQ(notes().size(), 2u);
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM payments").as_int(), 2);
}

// A refund made at the provider, outside the application, is matched to the refund amount already
// noted on a cancelled order, and its id is stored.
TEST_F(Poller, RefundReferenceMadeInTheDashboardIsTakenOverOnce) {
  set_key();
  const auto link = sc::create_payment_link(*db, {{"Vase", 50.0}});
  const std::string session = peer.pay_link(link["id"].get<std::string>());
  const std::int64_t cancelled = add_order(3, "storniert", "individual", false);
  const std::int64_t working = add_order(4, "in_arbeit", "individual", false);
  // Both orders get the same session and the same amounts, so the status is the only thing that
  // can explain why just one of them receives the reference.
  for (const std::int64_t id : {cancelled, working}) {
    db->execute("UPDATE orders SET erstattung_betrag = 25 WHERE id = ?", {id});
    db->execute(
        "INSERT INTO payments (order_id, amount, paid_at, stripe_checkout_session_id, refunded_amount) "
        "VALUES (?, 50, '2026-12-01', ?, 25)",
        {id, session});
  }
  db->commit();
  pp::detail::_poll_once(*application);
  EXPECT_TRUE(notes().empty()) << "nothing refunded at the provider yet";
  // 2500 cents are the 25 euros noted in the order and in its payment row.
  const std::string refund = peer.refund_in_dashboard(session, 2500);
  pp::detail::_poll_once(*application);
  EXPECT_EQ(notes(), (std::vector<Note>{{"info", "A-0003: Rückerstattungsreferenz übernommen (Vase): " + refund,
                                         order_link(cancelled)}}));
  // The reference goes to two places, the order and its payment.
  EXPECT_EQ(db->scalar("SELECT stripe_refund_id FROM orders WHERE id = ?", {cancelled}).as_text(), refund);
  EXPECT_EQ(db->scalar("SELECT stripe_refund_id FROM payments WHERE order_id = ?", {cancelled}).as_text(), refund);
  EXPECT_TRUE(db->scalar("SELECT stripe_refund_id FROM orders WHERE id = ?", {working}).is_null());
  // Empties the double's record so that the check below sees only the requests of the third pass.
  peer.clear_requests();
  pp::detail::_poll_once(*application);
  EXPECT_EQ(notes().size(), 1u);
  // With the reference stored, the session is not fetched again; a settled refund costs no request
  // in later passes.
  EXPECT_TRUE(peer.requests_to("GET", "/v1/checkout/sessions/").empty());
}

TEST_F(Poller, ThreadWaitsTheIntervalFirstAndSkipsWhileAnotherPcHoldsTheFolder) {
  // Atomic because the poller's thread uses both variables while the test changes or reads them.
  std::atomic<bool> active{false};
  std::atomic<int> expiry_checks{0};
  add_order(1, "angefragt", "individual", false);
  pp::WorkerOptions options;
  // False stands for a folder held by another PC.
  options.is_active = [&] { return active.load(); };
  options.interval = std::chrono::milliseconds(20);
  options.steps = quiet_steps();
  options.steps.check_offer_expiry = [&](sql::Connection&, sql::Row row) {
    ++expiry_checks;
    return row;
  };
  // Declared after the variables its lambdas refer to, so it is destroyed before them.
  pp::PaymentPoller poller(*application, options);
  poller.start();
  // About seven intervals of 20 ms go by. passes() still has to be 0, so a skipped turn does not
  // count as a pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(poller.passes(), 0);
  EXPECT_EQ(expiry_checks.load(), 0);
  active = true;
  // The ten seconds only keep the test from hanging; the loop ends as soon as two passes are
  // counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (poller.passes() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  poller.stop();
  // At least two, not exactly two: another pass may finish between the last look of the loop and
  // stop().
  EXPECT_GE(poller.passes(), 2);
  EXPECT_GE(expiry_checks.load(), 2);
}

TEST_F(Poller, FirstPassOnlyAfterTheIntervalAndStopEndsTheWait) {
  std::atomic<int> expiry_checks{0};
  add_order(1, "angefragt", "individual", false);
  pp::WorkerOptions options;
  // Far longer than the test, so a pass counted before stop() could only come from a thread that
  // works before it waits.
  options.interval = std::chrono::hours(1);
  options.steps = quiet_steps();
  options.steps.check_offer_expiry = [&](sql::Connection&, sql::Row row) {
    ++expiry_checks;
    return row;
  };
  pp::PaymentPoller poller(*application, options);
  poller.start();
  // Gives the thread time to start and to enter its wait, so that stop() really has a wait to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  poller.stop();  // returns although the hour has not passed
  EXPECT_EQ(poller.passes(), 0);
  EXPECT_EQ(expiry_checks.load(), 0);
  // A pass run by hand does the work at once.
  poller.run_pass();
  // run_pass() works after the thread has been stopped and is counted like a pass of the thread.
  // No is_active was set here, and the pass runs all the same.
  EXPECT_EQ(poller.passes(), 1);
  EXPECT_EQ(expiry_checks.load(), 1);
}

}  // namespace
