// Cancelling an order through the test client: the page with its stages, the
// refusals that change nothing, the typed retained amount against the
// goodwill and increase switches, the refund capped at what was paid and
// spread over the payments, a failure after each write leaving nothing,
// concurrent posts cancelling once, and the correction invoice with its PDF.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/mail/sending.h"
#include "app/stripe_client.h"
#include "common/pdf_text.h"
#include "fixture.h"
#include "peers/smtp_peer.h"
#include "peers/stripe_double.h"
#include "support/numbers.h"
#include "web/context.h"

namespace {

using workflow_test::Flash;

// Helpers write through the db connection and commit at once, because the requests work on the
// same database from their side and see only committed rows. A test then posts through the client
// and reads the stored rows back, so what it checks is the stored state and not just the page.
class Cancellation : public workflow_test::WorkflowApp {
 protected:
  Cancellation() : WorkflowApp("norvelka-cancel") {}

  void SetUp() override {
    WorkflowApp::SetUp();
    set("setup_completed", "1");
  }
  // The refund columns stay unset here, so a payment reads as null in marks() until a cancellation
  // records a refund on it. The order of calls matters: refunds are taken from the payment entered
  // last, then from the one before it.
  void pay(std::int64_t order, double amount) {
    db->execute("INSERT INTO payments (order_id, amount, paid_at) VALUES (?, ?, '2026-12-01')", {order, amount});
    db->commit();
  }
  // The stage of a cancellation is derived from these rows and not from the order's status:
  // production_started lifts it from 1 to 2, whatever stage the form posts.
  void event(std::int64_t order, const std::string& type) {
    db->execute("INSERT INTO order_status_history (order_id, event_type) VALUES (?, ?)", {order, type});
    db->commit();
  }
  // Invoices made outside, the flat fee of 10 and an order in production
  // with payments of 30 and 20 and a payment link.
  std::int64_t flat_fee_order(int number) {
    set("invoice_mode", "extern");
    set("cancel_model", "flat");
    set("cancel_flat_amount", "10");
    const std::int64_t order = add_order(number, "in_arbeit");
    // The link id is a made-up one. A test that talks to the payment provider has to replace it
    // with a link the peer knows, as PaymentLinkClearedOnlyWhenSwitchedOff does.
    db->execute(
        "UPDATE orders SET stripe_payment_link_id = 'plink_1', stripe_payment_link_url = 'https://pay' "
        "WHERE id = ?",
        {order});
    db->commit();
    event(order, "production_started");
    // Together the payments make a basis of 50, so the flat fee of 10 leaves 40 to refund. That is
    // more than either payment, which forces the refund to be split.
    pay(order, 30);
    pay(order, 20);
    return order;
  }
  // Redirects are not followed, so a refused page can be checked by its location and the message
  // flashed with it.
  web::Response get(const std::string& where) {
    web::TestRequest r;
    r.path = where;
    return client->open(r);
  }
  // Refunds recorded per payment, in the order the payments were entered. Null means that no
  // refund was recorded, which the tests tell apart from a refund of 0.
  std::vector<std::optional<double>> marks(std::int64_t order) {
    std::vector<std::optional<double>> out;
    for (const sql::Row& r : db->query("SELECT refunded_amount FROM payments WHERE order_id = ? ORDER BY id", {order}))
      out.push_back(r.get<std::optional<double>>("refunded_amount"));
    return out;
  }
  // The argument is the rest of the statement after FROM: a table and a WHERE clause with exactly
  // one placeholder, which takes the id. It is pasted into the SQL as it stands, so pass literals
  // only.
  int count(const std::string& sql, std::int64_t id) {
    return static_cast<int>(db->scalar("SELECT COUNT(*) FROM " + sql, {id}).as_int());
  }
};

TEST_F(Cancellation, PageOffersTheStagesFromTheDerivedOne) {
  const std::int64_t order = flat_fee_order(11);
  const auto response = get(path(order, "stornieren"));
  ASSERT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("Fertigung begonnen"), std::string::npos);
  EXPECT_NE(response.body.find("Fertigung abgeschlossen"), std::string::npos);
  EXPECT_NE(response.body.find("Bearbeitungspauschale: 10,00 €"), std::string::npos);
  // Stage 1 must not be offered: the order has a production_started event, and a chosen stage may
  // not fall below the derived one.
  EXPECT_EQ(response.body.find("Vor Fertigung"), std::string::npos);
  EXPECT_NE(response.body.find("value=\"customer_request\""), std::string::npos);
  // The way back: a local path as given, anything else the order page.
  EXPECT_NE(get(path(order, "stornieren") + "?back=/kunden/42").body.find("href=\"/kunden/42\""), std::string::npos);
  // A path with two leading slashes looks local, but a browser reads it as another host. Checking
  // only for a first slash would let it through, so the link has to fall back to the order page.
  const std::string foreign = get(path(order, "stornieren") + "?back=//example.org/").body;
  EXPECT_EQ(foreign.find("example.org"), std::string::npos);
  EXPECT_NE(foreign.find("href=\"" + path(order, "") + "\""), std::string::npos);
}

TEST_F(Cancellation, PageRefusals) {
  const std::int64_t cancelled = add_order(1, "storniert");
  const std::int64_t shipped = add_order(2, "versendet");
  // Despite its name this order gets a payment on the next line. Being paid is what selects the
  // message asking for an invoice first; without the payment the refusal would be the one that
  // points to the abort.
  const std::int64_t unpaid = add_order(3, "in_arbeit");  // invoices in the program and no invoice
  pay(unpaid, 10);
  struct Case {
    std::string where;
    std::string location;
    std::string message;
  };
  const std::vector<Case> cases = {
      {path(999, "stornieren"), "/auftraege/", "Auftrag wurde nicht gefunden."},
      {path(cancelled, "stornieren"), path(cancelled, ""),
       "Auftrag befindet sich bereits in einem abgeschlossenen Zustand."},
      {path(shipped, "stornieren"), path(shipped, ""),
       "Ein bereits versendeter oder abgeschlossener Auftrag mit Individualanfertigung kann nicht mehr storniert "
       "werden."},
      {path(unpaid, "stornieren"), path(unpaid, ""),
       "Für diesen Auftrag liegt bereits eine Zahlung vor, aber noch keine Rechnung - bitte zuerst eine Rechnung "
       "erstellen, bevor du stornierst."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(location(get(c.where)), c.location) << c.where;
    EXPECT_EQ(flashed(), (Flash{"error", c.message})) << c.where;
  }
}

// Without any payment there is nothing to cancel with a fee, whichever way
// invoices are made: the page and its post say so and point to the abort
// on the order page, and store nothing. Paid and not invoiced keeps its own
// message (PageRefusals).
TEST_F(Cancellation, OrderWithoutPaymentPointsToTheAbort) {
  const std::string message =
      "Für diesen Auftrag liegt noch keine Zahlung vor – es gibt nichts zu stornieren. Einen Auftrag ohne Zahlung "
      "brichst du auf seiner Seite mit „Abbrechen / Stornieren / Widerruf“ ab.";
  int number = 1;
  for (const char* mode : {"norvelka", "extern"}) {
    set("invoice_mode", mode);
    const std::int64_t order = add_order(number++, "in_arbeit");
    // The whole row is kept and compared, so a change to any column of the order shows up, not
    // only one to its status.
    const sql::Row before = order_row(order);
    // GET and POST run on the same order one after the other. This works only because neither
    // stores anything, which the comparison with the earlier row confirms after each.
    for (const bool posted : {false, true}) {
      const std::string label = std::string(mode) + (posted ? " POST" : " GET");
      const auto response =
          posted ? post(path(order, "stornieren"), {{"storno_stufe", "1"}}) : get(path(order, "stornieren"));
      EXPECT_EQ(location(response), path(order, "")) << label;
      EXPECT_EQ(flashed(), (Flash{"error", message})) << label;
      EXPECT_EQ(order_row(order), before) << label;
    }
    // The order page it leads to offers the abort.
    EXPECT_NE(get(path(order, "")).body.find(path(order, "abbrechen")), std::string::npos) << mode;
  }
}

// A refused amount shows the form again with everything typed: the stage,
// the occasion, the amount, the reason, the note and the way back.
TEST_F(Cancellation, RefusedFormKeepsWhatWasTyped) {
  const std::int64_t order = flat_fee_order(11);
  const sql::Row before = order_row(order);
  // Stage 3 lies above the derived stage 2, so it is a valid choice and must come back checked;
  // falling back to the derived stage would lose it. The amount has three decimals and is the one
  // thing refused here. The angle brackets in the reason check that typed text is escaped when it
  // is put back into the form.
  const auto response = post(path(order, "stornieren"), {{"storno_stufe", "3"},
                                                         {"storno_grund", "provider"},
                                                         {"retained_amount", "10,004"},
                                                         {"kulanz_grund", "Kratzer <klein>"},
                                                         {"note", "bar zurück"},
                                                         {"back", "/kunden/42"}});
  ASSERT_EQ(response.status, 200);
  const std::string& body = response.body;
  for (const char* shown : {"Bitte beim einbehaltenen Betrag höchstens zwei Nachkommastellen angeben.",
                            "value=\"10,004\"", "value=\"Kratzer &lt;klein&gt;\"", ">bar zurück</textarea>",
                            "value=\"3\" checked", "value=\"provider\" selected", "href=\"/kunden/42\""})
    EXPECT_NE(body.find(shown), std::string::npos) << shown;
  EXPECT_EQ(body.find("value=\"2\" checked"), std::string::npos);
  EXPECT_EQ(order_row(order), before);
}

TEST_F(Cancellation, OutsideInvoicesRefundSpreadOverThePayments) {
  const std::int64_t order = flat_fee_order(11);
  const sql::Row before = order_row(order);

  struct Refused {
    const char* retained;
    const char* message;
  };
  // The rule fee is 10, so 10,01 is one cent over the upper limit. An amount of 5 is within the
  // range but departs from the fee, and so fails only for want of a reason. Each refusal leaves
  // the order as it was, so all four can use the same one.
  const std::vector<Refused> refusals = {
      {"1.234,50", "Bitte beim einbehaltenen Betrag ohne Tausenderpunkt schreiben, z. B. 1234,50."},
      {"10,004", "Bitte beim einbehaltenen Betrag höchstens zwei Nachkommastellen angeben."},
      {"10,01", "Einbehalt muss zwischen 0,00 € und 10,00 € liegen."},
      {"5", "Bitte einen Grund für die Abweichung von der Stornoregelung angeben."},
  };
  for (const Refused& r : refusals) {
    const auto response = post(path(order, "stornieren"), {{"retained_amount", r.retained}, {"storno_stufe", "1"}});
    EXPECT_EQ(response.status, 200) << r.retained;  // the form again, with the message
    EXPECT_NE(response.body.find(r.message), std::string::npos) << r.retained;
    EXPECT_EQ(order_row(order), before);
  }

  // An empty amount means the rule fee: 50 paid less 10 gives the refund of 40. The posted stage 1
  // is raised to 2 by the production_started event, and the spaces around the note are trimmed
  // before it is stored.
  const auto response = post(
      path(order, "stornieren"),
      {{"retained_amount", ""}, {"storno_stufe", "1"}, {"storno_grund", "customer_request"}, {"note", " bar zurück "}});
  EXPECT_EQ(location(response), path(order, ""));
  EXPECT_EQ(flashed(), (Flash{"success",
                              "Auftrag wurde storniert – Erstattung 40,00 € vermerkt. Korrekturrechnung in deinem "
                              "Rechnungsprogramm erstellen."}));
  const sql::Row after = order_row(order);
  EXPECT_EQ(after["status"].as_text(), "storniert");
  EXPECT_EQ(after["storno_stufe"].as_int(), 2);
  EXPECT_EQ(after["storno_grund"].as_text(), "customer_request");
  EXPECT_DOUBLE_EQ(after["einbehalt_betrag"].as_double(), 10.0);
  EXPECT_DOUBLE_EQ(after["erstattung_betrag"].as_double(), 40.0);
  EXPECT_DOUBLE_EQ(after["storno_regel_entgelt"].as_double(), 10.0);
  // A flat fee has no percentage, so the column stays null instead of holding 0. With percentage
  // tiers it is filled, as in PostedStageBelowTheDerivedOneTakesTheDerivedFee.
  EXPECT_TRUE(after["storno_stufe_prozent"].is_null());
  // The start of production has a time because the event log holds production_started; the
  // completion below stays null because no event shows one.
  EXPECT_TRUE(after["fertigungsbeginn_am"].is_text());
  EXPECT_TRUE(after["fertigstellung_am"].is_null());
  EXPECT_EQ(after["stripe_payment_link_id"].as_text(), "plink_1");  // no provider key: nothing confirmed it off
  EXPECT_EQ(events(order).back(), "cancelled in_arbeit>storniert {\"stufe\": 2, \"retained\": 10.0}");
  // The 40 are taken from the last payment backwards: the second payment of 20 is used up, and the
  // remaining 20 come out of the first one of 30.
  EXPECT_EQ(marks(order), (std::vector<std::optional<double>>{20.0, 20.0}));
  for (const sql::Row& p : db->query("SELECT * FROM payments WHERE order_id = ?", {order})) {
    EXPECT_EQ(p["refund_reason"].as_text(), "stornierung");
    EXPECT_EQ(p["refund_note"].as_text(), "bar zurück");
    // Invoices are made outside the program in this mode, so there is no correction invoice that
    // the refund could point to.
    EXPECT_TRUE(p["credit_note_id"].is_null());
  }
  EXPECT_EQ(count("invoices WHERE order_id = ?", order), 0);

  // A second post must stop at the status check. The count of events below shows that it added
  // nothing to the log.
  post(path(order, "stornieren"), {{"storno_stufe", "2"}});
  EXPECT_EQ(flashed(), (Flash{"error", "Auftrag befindet sich bereits in einem abgeschlossenen Zustand."}));
  EXPECT_EQ(count("order_status_history WHERE event_type = 'cancelled' AND order_id = ?", order), 1);
}

// Stage 2 of the default tiers (50 %) on a payments basis of 54: fee 27,
// goods 54.
TEST_F(Cancellation, RetainedAmountAgainstTheSwitches) {
  set("invoice_mode", "extern");
  // The first three fields are setting values, "1" for on and "0" for off. The last field has two
  // meanings, chosen by whether `retained` holds a value.
  struct Case {
    const char* goodwill;
    const char* increase;
    const char* requires_reason;
    const char* typed;
    const char* reason;
    std::optional<double> retained;        // none: refused with `message`
    const char* message_or_refund_reason;  // accepted: the refund reason, "" for no refund
  };
  // The cases keep only pointers into these strings, taken with c_str(), so the strings have to be
  // declared before the table, outlive it and stay unchanged.
  const std::string number = "Bitte beim einbehaltenen Betrag eine Zahl angeben, z. B. 12,50.";
  const std::string reason = "Bitte einen Grund für die Abweichung von der Stornoregelung angeben.";
  // More than two decimals are refused as in every money field, not rounded.
  const std::string decimals = "Bitte beim einbehaltenen Betrag höchstens zwei Nachkommastellen angeben.";
  const std::string thousands = "Bitte beim einbehaltenen Betrag ohne Tausenderpunkt schreiben, z. B. 1234,50.";
  // The switches set the range around the fee of 27: goodwill alone allows 0 to 27, increase alone
  // 27 to 54, both together 0 to 54. With both off the typed amount is not even read, so "abc" is
  // accepted and 27 is kept. A dot before three digits, as in 1.234, is refused as a thousands
  // separator, while 12.50 passes as a decimal. Retaining less than the fee records the refund as
  // kulanz; the fee or more records stornierung.
  const std::vector<Case> cases = {
      {"1", "0", "1", "", "", 27.0, "stornierung"},
      {"1", "0", "1", " 12,50 ", "Kulanz", 12.5, "kulanz"},
      {"1", "0", "1", "12.50", "Kulanz", 12.5, "kulanz"},
      {"1", "0", "1", "1.234,50", "x", std::nullopt, thousands.c_str()},
      {"1", "0", "1", "1.234", "x", std::nullopt, thousands.c_str()},
      {"1", "0", "1", "zwölf", "x", std::nullopt, number.c_str()},
      {"1", "0", "1", "inf", "x", std::nullopt, number.c_str()},
      {"1", "0", "1", "0", "Kulanz", 0.0, "kulanz"},
      {"1", "0", "1", "27,004", "", std::nullopt, decimals.c_str()},
      {"0", "1", "1", "10,004", "x", std::nullopt, decimals.c_str()},
      {"1", "1", "1", "20000000", "x", std::nullopt,
       "Bitte beim einbehaltenen Betrag höchstens 10.000.000,00 € angeben."},
      {"1", "0", "1", "-0,01", "x", std::nullopt, "Einbehalt muss zwischen 0,00 € und 27,00 € liegen."},
      {"1", "0", "1", "27,01", "x", std::nullopt, "Einbehalt muss zwischen 0,00 € und 27,00 € liegen."},
      {"1", "0", "1", "20", "", std::nullopt, reason.c_str()},
      {"1", "0", "0", "20", "", 20.0, "kulanz"},
      {"0", "1", "1", "30", "Mehraufwand", 30.0, "stornierung"},
      {"0", "1", "1", "30", "", std::nullopt, reason.c_str()},
      {"0", "1", "1", "26", "x", std::nullopt, "Einbehalt muss zwischen 27,00 € und 54,00 € liegen."},
      {"0", "1", "1", "60", "x", std::nullopt, "Einbehalt muss zwischen 27,00 € und 54,00 € liegen."},
      {"0", "0", "1", "5", "", 27.0, "stornierung"},
      {"0", "0", "1", "abc", "", 27.0, "stornierung"},
      {"1", "1", "1", "54", "alles", 54.0, ""},  // nothing left to refund: no marks
  };
  int n = 1;
  for (const Case& c : cases) {
    set("cancel_goodwill_allowed", c.goodwill);
    set("cancel_fee_increase_allowed", c.increase);
    set("cancel_goodwill_requires_reason", c.requires_reason);
    // A new order for each case, since an accepted case leaves its order cancelled and a further
    // post to it would be refused for that reason.
    const std::int64_t order = add_order(n++, "in_arbeit");
    event(order, "production_started");
    pay(order, 54);
    const std::string label = std::string(c.goodwill) + c.increase + c.requires_reason + " '" + c.typed + "'";
    const auto response = post(path(order, "stornieren"),
                               {{"retained_amount", c.typed}, {"kulanz_grund", c.reason}, {"storno_stufe", "2"}});
    if (!c.retained) {
      EXPECT_EQ(response.status, 200) << label;
      EXPECT_NE(response.body.find("value=\"" + std::string(c.typed) + "\""), std::string::npos) << label;
      EXPECT_NE(response.body.find(c.message_or_refund_reason), std::string::npos) << label;
      EXPECT_EQ(status_of(order), "in_arbeit") << label;
      continue;
    }
    EXPECT_EQ(status_of(order), "storniert") << label << " " << flashed().second;
    const sql::Row row = order_row(order);
    EXPECT_DOUBLE_EQ(row["einbehalt_betrag"].as_double(), *c.retained) << label;
    // Refund and retained amount must add up to the 54 paid: 12.5 retained gives 41.5. Rounding to
    // cents keeps binary remainders of the subtraction out of the expected value.
    EXPECT_DOUBLE_EQ(row["erstattung_betrag"].as_double(), support::round_to(54 - *c.retained, 2)) << label;
    // The fee by rule is stored as 27 even when another amount was retained, so the departure from
    // it can still be seen on the order.
    EXPECT_DOUBLE_EQ(row["storno_regel_entgelt"].as_double(), 27.0) << label;
    const auto payment = db->query_one("SELECT * FROM payments WHERE order_id = ?", {order});
    // Retaining all 54 leaves a refund of 0. The payment then stays unmarked, with null and not 0,
    // and the message says that nothing is due.
    if (std::string(c.message_or_refund_reason).empty()) {
      EXPECT_TRUE((*payment)["refunded_amount"].is_null()) << label;
      EXPECT_EQ(flashed(), (Flash{"success", "Auftrag wurde storniert (keine Erstattung fällig)."})) << label;
    } else {
      EXPECT_EQ((*payment)["refund_reason"].as_text(), c.message_or_refund_reason) << label;
    }
  }
}

TEST_F(Cancellation, PostedStageBelowTheDerivedOneTakesTheDerivedFee) {
  set("invoice_mode", "extern");
  const std::int64_t order = add_order(1, "in_arbeit");
  event(order, "production_started");
  pay(order, 40);
  // Stage 1 is raised to the derived 2, and 50 % of the 40 paid gives 20. An unknown occasion does
  // not refuse the cancellation; it is stored as null.
  post(path(order, "stornieren"), {{"storno_stufe", "1"}, {"storno_grund", "erfunden"}});
  const sql::Row row = order_row(order);
  EXPECT_EQ(row["storno_stufe"].as_int(), 2);
  EXPECT_DOUBLE_EQ(row["storno_stufe_prozent"].as_double(), 50.0);
  EXPECT_DOUBLE_EQ(row["einbehalt_betrag"].as_double(), 20.0);
  EXPECT_TRUE(row["storno_grund"].is_null());
  EXPECT_EQ(row["storno_regel_text"].as_text(), "Stornoentgelt nach Fertigungsbeginn: 50 % des Warenwerts");
}

// The payment link is switched off before the cancellation is written; its
// columns are cleared only when the provider confirmed the switch-off.
TEST_F(Cancellation, PaymentLinkClearedOnlyWhenSwitchedOff) {
  test_peers::StripeDouble peer;
  // The address holds beyond this test object, so the last line of the test has to put the default
  // back.
  app::stripe_client::set_api_base(peer.base());
  struct Case {
    const char* name;
    bool key;
    bool refuse;
    bool inactive;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"confirmed", true, false, true, true},
      {"provider refuses", true, true, false, false},
      {"no key stored", false, false, false, false},
  };
  int n = 1;
  for (const Case& c : cases) {
    // The settings carry over from one round to the next. Without this delete the last case would
    // still find the key stored by an earlier one and would switch the link off.
    db->execute("DELETE FROM settings WHERE key = ?", {std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING)});
    db->commit();
    if (c.key) set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), peer.key());
    const std::int64_t order = flat_fee_order(n++);
    const std::string link = peer.add_link();
    db->execute("UPDATE orders SET stripe_payment_link_id = ? WHERE id = ?", {link, order});
    db->commit();
    // The refusal must be queued before the post, since the link is switched off during the
    // cancellation. The cancellation goes through all the same; just the link columns are kept,
    // because the link may still be payable.
    if (c.refuse) peer.refuse_next("POST", "/v1/payment_links/", "kaputt", 500);
    post(path(order, "stornieren"), {{"storno_stufe", "2"}});
    EXPECT_EQ(status_of(order), "storniert") << c.name;
    EXPECT_EQ(!peer.link(link)["active"].get<bool>(), c.inactive) << c.name;
    const sql::Row row = order_row(order);
    EXPECT_EQ(row["stripe_payment_link_id"].is_null(), c.cleared) << c.name;
    EXPECT_EQ(row["stripe_payment_link_url"].is_null(), c.cleared) << c.name;
  }
  // Later tests in the same process would otherwise talk to a peer that is gone. The loop uses
  // EXPECT only; an ASSERT in it would return early and skip this line.
  app::stripe_client::set_api_base(std::string(app::stripe_client::DEFAULT_API_BASE));
}

// A database failure at each write of the cancellation leaves the order,
// its events and its payments as they were.
TEST_F(Cancellation, FailureAtEachWriteLeavesNothing) {
  // The conditions single out the cancellation's own writes. The last two stop the same update
  // just before and just after the row changes, at a point where the refund marks are being
  // written.
  const std::vector<std::string> triggers = {
      "BEFORE UPDATE OF status ON orders WHEN NEW.status = 'storniert'",
      "BEFORE INSERT ON order_status_history WHEN NEW.event_type = 'cancelled'",
      "BEFORE UPDATE OF refunded_amount ON payments WHEN NEW.refunded_amount IS NOT NULL",
      "AFTER UPDATE OF refunded_amount ON payments WHEN NEW.refunded_amount IS NOT NULL",
  };
  int n = 1;
  for (const std::string& when : triggers) {
    const std::int64_t order = flat_fee_order(n++);
    // ABORT undoes only the failing statement and leaves the transaction open, so writes made
    // before it vanish only if the application rolls back. The trigger is created after the order
    // is set up and dropped before the next round, which reuses its name.
    db->execute("CREATE TRIGGER fail_here " + when + " BEGIN SELECT RAISE(ABORT, 'eingebauter Fehler'); END");
    db->commit();
    const auto response = post(path(order, "stornieren"), {{"storno_stufe", "2"}});
    EXPECT_EQ(response.status, 500) << when;
    db->execute("DROP TRIGGER fail_here");
    db->commit();
    EXPECT_EQ(status_of(order), "in_arbeit") << when;
    EXPECT_EQ(count("order_status_history WHERE event_type = 'cancelled' AND order_id = ?", order), 0) << when;
    EXPECT_EQ(marks(order), (std::vector<std::optional<double>>{std::nullopt, std::nullopt})) << when;
  }
}

TEST_F(Cancellation, SimultaneousPostsCancelOnce) {
  const std::int64_t order = flat_fee_order(1);
  // Taking the write lock here lets all eight posts start while none of them can write. They then
  // compete for the lock once it is released, instead of running neatly one after another.
  db->execute("BEGIN IMMEDIATE");  // holds every post at its transaction
  std::vector<std::thread> posts;
  for (int k = 0; k < 8; ++k)
    posts.emplace_back([&] {
      // Each thread opens a client of its own, so the posts share no client state and meet only in
      // the database. The responses are dropped; the stored rows decide the outcome.
      auto own = application->test_client();
      web::TestRequest r;
      r.method = "POST";
      r.path = path(order, "stornieren");
      r.form = {{"storno_stufe", "2"}};
      own->open(r);
    });
  // Time for the threads to reach the lock. A slow machine only makes them overlap less; the
  // expected result stays the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  db->commit();
  for (auto& t : posts) t.join();
  // Exactly one also rules out that every post failed. The marks below would show a refund that
  // was spread a second time.
  EXPECT_EQ(count("order_status_history WHERE event_type = 'cancelled' AND order_id = ?", order), 1);
  EXPECT_EQ(marks(order), (std::vector<std::optional<double>>{20.0, 20.0}));
}

}  // namespace

namespace {

using test_common::pdf_text;

// Invoices made in the program, the default tiers (50 % from production on)
// and an invoice of 100.00; mail to the loopback SMTP peer.
class OwnInvoiceCancellation : public Cancellation {
 protected:
  // One peer serves the whole suite, created before its first test and released after its last.
  // Whatever it has received therefore carries over between tests unless it is cleared.
  static std::unique_ptr<peers::SmtpPeer> peer_;
  static void SetUpTestSuite() { peer_ = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls"}); }
  static void TearDownTestSuite() { peer_.reset(); }

  void SetUp() override {
    Cancellation::SetUp();
    ::setenv(app::mail::client::TEST_CA_ENV, peer_->ca_file().c_str(), 1);
    // Mail from an earlier test would otherwise be counted in this one, and the checks on the
    // number of messages would depend on the order of the tests.
    peer_->clear();
  }
  void TearDown() override {
    ::unsetenv(app::mail::client::TEST_CA_ENV);
    Cancellation::TearDown();
  }
  // Called only by tests that expect a mail attempt. Without it a cancellation sends nothing, and
  // its message ends without a sentence about the confirmation.
  void mail_set_up() {
    for (const auto& [key, value] : peer_->mail_settings()) set(key, value);
  }
  // The order is at stage 2, so the fee is 50 of the 100 invoiced. Any payment at all marks the
  // invoice as bezahlt, even one of 30; the refund has to follow the payments and not this status.
  std::int64_t invoiced_order(int number, const std::vector<double>& payments) {
    const std::int64_t order = add_order(number, "in_arbeit");
    event(order, "production_started");
    db->execute(
        "INSERT INTO invoices (invoice_number, customer_id, order_id, issue_date, due_date, amount, status) "
        "VALUES (?, ?, ?, '2026-12-01', '2026-12-15', 100.0, ?)",
        {"R-2026-00" + std::to_string(number), anna, order, payments.empty() ? "offen" : "bezahlt"});
    db->commit();
    for (double amount : payments) pay(order, amount);
    return order;
  }
  // A correction invoice belongs to the same order as the original and differs by its reference to
  // the invoice it corrects. Empty when the cancellation made none.
  std::optional<sql::Row> credit_note(std::int64_t order) {
    return db->query_one("SELECT * FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NOT NULL", {order});
  }
};
std::unique_ptr<peers::SmtpPeer> OwnInvoiceCancellation::peer_;

TEST_F(OwnInvoiceCancellation, CorrectionInvoiceWithPdfAndMail) {
  mail_set_up();
  const std::int64_t order = invoiced_order(13, {100.0});
  post(path(order, "stornieren"), {{"storno_stufe", "2"}});
  EXPECT_EQ(order_row(order)["storno_regel_text"].as_text(),
            "Stornoentgelt nach Fertigungsbeginn: 50 % des Warenwerts");
  const auto credit = credit_note(order);
  ASSERT_TRUE(credit);
  const std::string number = (*credit)["invoice_number"].as_text();
  // The year is read from the number itself, so the test does not depend on when it runs: in
  // RK-YYYY-0001 the four characters after the prefix of three are the year. It also names the
  // folder of the PDF.
  const std::string year = number.substr(3, 4);
  EXPECT_EQ(number, "RK-" + year + "-0001");
  // The correction takes back the invoice less the fee: 100 less 50, stored with a negative sign.
  EXPECT_DOUBLE_EQ((*credit)["amount"].as_double(), -50.0);
  EXPECT_DOUBLE_EQ((*credit)["retained_amount"].as_double(), 50.0);
  const auto lines = db->query("SELECT description, price FROM invoice_items WHERE invoice_id = ?", {(*credit)["id"]});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["description"].as_text(), "Erstattung Auftrag A-0013");
  EXPECT_DOUBLE_EQ(lines[0]["price"].as_double(), -50.0);
  const sql::Row payment = *db->query_one("SELECT * FROM payments WHERE order_id = ?", {order});
  EXPECT_DOUBLE_EQ(payment["refunded_amount"].as_double(), 50.0);
  // The refund mark points to the correction invoice, which ties the money paid back to its
  // document.
  EXPECT_EQ(payment["credit_note_id"], (*credit)["id"]);

  const std::filesystem::path file = data_dir / "rechnungen" / year / ("Rechnung-" + number + "-Storno.pdf");
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string text = pdf_text(file);
  EXPECT_NE(text.find("Korrekturrechnung"), std::string::npos);
  EXPECT_NE(text.find("Stornoentgelt nach Fertigungsbeginn: 50 % des Warenwerts"), std::string::npos);

  EXPECT_EQ(flashed(), (Flash{"success",
                              "Auftrag wurde storniert, Korrekturrechnung erstellt. Bestätigung an "
                              "anna@example.org wurde gesendet."}));
  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  std::string subject;
  for (const auto& h : messages[0]["parsed"]["headers"])
    if (h[0] == "Subject") subject = h[1].get<std::string>();
  EXPECT_EQ(subject, "Bestätigung der Stornierung – Auftrag A-0013");
}

// The invoice is corrected by its amount less the fee whatever was paid; the
// refund recorded never exceeds the payments less the fee.
TEST_F(OwnInvoiceCancellation, RefundCappedAtWhatWasPaid) {
  struct Case {
    std::vector<double> payments;
    double refund;
    std::vector<std::optional<double>> marks;
  };
  // The refund is what was paid less the fee of 50, but at least 0: 30 paid gives 0, 70 gives 20
  // and 100 gives 50. The 20 fit into the later payment of 30, so the earlier one of 40 stays
  // unmarked. The correction invoice is -50 in every case.
  const std::vector<Case> cases = {
      {{}, 0.0, {}},
      {{30.0}, 0.0, {std::nullopt}},
      {{40.0, 30.0}, 20.0, {std::nullopt, 20.0}},
      {{100.0}, 50.0, {50.0}},
  };
  int n = 1;
  for (const Case& c : cases) {
    const std::int64_t order = invoiced_order(n++, c.payments);
    post(path(order, "stornieren"), {{"storno_stufe", "2"}});
    const std::string label = "case " + std::to_string(n - 1);
    EXPECT_EQ(flashed(), (Flash{"success", "Auftrag wurde storniert, Korrekturrechnung erstellt."})) << label;
    EXPECT_DOUBLE_EQ(order_row(order)["erstattung_betrag"].as_double(), c.refund) << label;
    const auto credit = credit_note(order);
    ASSERT_TRUE(credit) << label;
    EXPECT_DOUBLE_EQ((*credit)["amount"].as_double(), -50.0) << label;
    EXPECT_EQ(marks(order), c.marks) << label;
  }
}

TEST_F(OwnInvoiceCancellation, MailFailureKeepsTheCancellation) {
  mail_set_up();
  const std::int64_t order = invoiced_order(1, {100.0});
  // Mail is fully set up, so the missing address is the only cause for the confirmation to fail.
  db->execute("UPDATE customers SET email = NULL WHERE id = ?", {anna});
  db->commit();
  // At stage 3 nothing of the 100 paid is refunded, and so no correction invoice is made. The
  // message is flashed as an error because of the mail, although the cancellation itself is
  // stored.
  post(path(order, "stornieren"), {{"storno_stufe", "3"}});
  EXPECT_EQ(flashed(), (Flash{"error",
                              "Auftrag wurde storniert (keine Erstattung fällig). Die Bestätigung wurde aber nicht "
                              "gesendet: Keine E-Mail-Adresse für diesen Kunden hinterlegt - bitte zuerst im "
                              "Kundenstamm ergänzen."}));
  EXPECT_EQ(status_of(order), "storniert");
  EXPECT_FALSE(credit_note(order));
  EXPECT_TRUE(peer_->messages().empty());
}

}  // namespace

namespace {

// The PDF cannot be written (a file stands where the invoice folder belongs):
// the cancellation is stored whole all the same, and the message says what
// is missing.
TEST_F(OwnInvoiceCancellation, PdfFailureAfterTheCommitKeepsTheCancellation) {
  // With working mail settings, an empty mailbox at the end shows that the confirmation was held
  // back because of the PDF and not for lack of a server.
  mail_set_up();
  const std::int64_t order = invoiced_order(1, {100.0});
  // The folder has to go first, since a file cannot be opened for writing where a directory
  // stands. The stream below is a temporary and closes at the end of its statement, so the
  // blocking file is in place before the post.
  std::filesystem::remove_all(data_dir / "rechnungen");
  std::ofstream(data_dir / "rechnungen") << "kein Ordner";
  const auto response = post(path(order, "stornieren"), {{"storno_stufe", "2"}});
  EXPECT_EQ(location(response), path(order, ""));
  EXPECT_EQ(flashed(), (Flash{"error",
                              "Auftrag wurde storniert, Korrekturrechnung erstellt. Die PDF-Datei der "
                              "Korrekturrechnung konnte aber nicht erstellt werden, die Bestätigung wurde "
                              "nicht gesendet."}));
  EXPECT_EQ(status_of(order), "storniert");
  ASSERT_TRUE(credit_note(order));
  // The refund is recorded in full, 100 less 50, which shows that the failing PDF did not undo any
  // of the stored cancellation.
  EXPECT_EQ(marks(order), (std::vector<std::optional<double>>{50.0}));
  EXPECT_TRUE(peer_->messages().empty());
}

}  // namespace
