// The status change and its undo through the test client: the matrix of
// current and posted status (own orders, the completion guard), the return
// targets, and the undo with its window, its record and the events that end it.

#include <gtest/gtest.h>

#include <string>

#include "app/workflow/status.h"
#include "web/session.h"
#include "fixture.h"

namespace {

using workflow_test::Flash;

// Drives the status and undo routes through the test client and checks the redirect, the stored
// status, the event history and the message. The undo window is measured with a clock the fixture
// supplies, so a test moves time by changing a number and never waits.
class StatusChange : public workflow_test::WorkflowApp {
 protected:
  StatusChange() : WorkflowApp("norvelka-status") {}
  // Seconds. The installed clock reads this member at each call, so a test that adds to it moves
  // the time seen by the next request.
  double now = 1'800'000'000.0;
  void SetUp() override {
    WorkflowApp::SetUp();
    // The lambda captures this fixture, so it must not outlive the test. The base SetUp runs first
    // and the clock is in place before a test posts its first change.
    app::workflow::set_status_undo_clock([this] { return now; });
  }
  void TearDown() override {
    // Drops the lambda while the fixture it points to still exists. Left installed, it would read
    // a destroyed object as soon as a later test asked for the time.
    app::workflow::set_status_undo_clock({});
    WorkflowApp::TearDown();
  }
  // Returns the redirect itself, not the page behind it, so a test can read status code and
  // target. The back value names the page to return to.
  web::Response change(std::int64_t order, const std::string& status, const std::string& back = "/kunden/") {
    return post(path(order, "status"), {{"status", status}, {"back", back}});
  }
  // The newest message still waiting in the session, with its own category
  // (the notification list files "status_undo" under "info").
  Flash session_flash() {
    // The handler runs inside a request of the same client, and that is where web::session()
    // yields the session holding the waiting messages. The test body gets them as JSON.
    application->add_url_rule("/_test/flashes", "test_flashes",
                              [](web::Request&) { return web::jsonify(web::session().get("_flashes")); });
    web::TestRequest r;
    r.path = "/_test/flashes";
    const auto list = nlohmann::json::parse(client->open(r).body);
    // Without a waiting message the route answers null or an empty list. Both become the empty
    // Flash, which compares equal to {}.
    if (!list.is_array() || list.empty()) return {};
    // Each entry is a pair of category and text, and the last entry is the newest.
    return {list.back()[0].get<std::string>(), list.back()[1].get<std::string>()};
  }
  // The form carries no order id: which change is taken back depends on the record the last
  // successful change left behind, not on the caller.
  web::Response undo(const std::string& back = "/kunden/") {
    return post("/auftraege/status/rueckgaengig", {{"back", back}});
  }
};

TEST_F(StatusChange, ForwardChangeLogsItsEventAndUndoTakesItBack) {
  const std::int64_t order = add_order(7, "angefragt");
  const auto response = change(order, "in_arbeit");
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(location(response), "/kunden/");
  EXPECT_EQ(status_of(order), "in_arbeit");
  EXPECT_EQ(events(order), std::vector<std::string>{"production_started angefragt>in_arbeit"});
  // The category is read from the session here because flashed() would report "info" for the same
  // message, as the expectations of the matrix test show.
  EXPECT_EQ(session_flash(), (Flash{"status_undo", "A-0007: Status auf „In Fertigung“ gesetzt"}));

  // The next page shows the message with a button that posts the undo and
  // comes back to that page.
  web::TestRequest page;
  // The page opened here differs from the /kunden/ target of the change, so the back value found
  // below must come from the page being shown.
  page.path = path(order, "");
  const std::string body = client->open(page).body;
  EXPECT_NE(body.find("action=\"/auftraege/status/rueckgaengig\""), std::string::npos);
  EXPECT_NE(body.find("name=\"back\" value=\"" + path(order, "") + "\""), std::string::npos);

  now += 30;  // exactly at the end of the window: still inside
  // The undo follows its own back target, not the one posted with the change.
  const auto undone = undo("/auftraege/");
  EXPECT_EQ(location(undone), "/auftraege/");
  EXPECT_EQ(status_of(order), "angefragt");
  // The undo removes the event of the change and adds none of its own, so the history reads as if
  // the step had not happened.
  EXPECT_TRUE(events(order).empty());
  EXPECT_EQ(flashed(), (Flash{"success", "Status wieder auf „Angefragt“ zurückgesetzt."}));

  undo();  // the record went with the first undo
  EXPECT_EQ(flashed(), (Flash{"error", "Rückgängig ist nicht mehr möglich."}));
}

// Each case starts from a fresh order in the current status, posts one status and compares status,
// event and message. A refused change must leave the status alone and write no event.
TEST_F(StatusChange, MatrixOfCurrentAndPostedStatus) {
  struct Case {
    std::string current;
    std::string posted;
    // 1 makes it an own order, which has no shipping step and may be completed without an invoice.
    int own;
    bool with_invoice;
    std::string status_after;
    std::string event;  // "" = none written
    Flash flash;        // {} = no message
  };
  const std::string back_msg = "Der Status kann nicht auf einen früheren Schritt zurückgesetzt werden.";
  const std::string locked = "Auftrag befindet sich in einem abgeschlossenen Zustand - Statuswechsel nicht möglich.";
  const std::string blocked = "Ein Auftrag kann erst abgeschlossen werden, wenn die Rechnung erstellt ist.";
  // A step may be skipped forwards, as angefragt to fertig with an invoice shows. An order in
  // fertig gets the message about stepping back, not the locked one, while widerruf_offen and
  // storniert are locked even for a forward status. An invoice does not lift that lock.
  const std::vector<Case> cases = {
      {"angefragt", "storniert", 0, false, "angefragt", "", {"error", "Ungültiger Status."}},
      {"angefragt", "", 0, false, "angefragt", "", {"error", "Ungültiger Status."}},
      {"versendet", "in_arbeit", 0, false, "versendet", "", {"error", back_msg}},
      {"fertig", "versendet", 0, false, "fertig", "", {"error", back_msg}},
      {"fertig", "fertig", 0, false, "fertig", "", {}},
      {"widerruf_offen", "fertig", 0, true, "widerruf_offen", "", {"error", locked}},
      {"storniert", "in_arbeit", 0, false, "storniert", "", {"error", locked}},
      {"in_arbeit", "fertig", 0, false, "in_arbeit", "", {"error", blocked}},
      {"in_arbeit",
       "fertig",
       0,
       true,
       "fertig",
       "completed in_arbeit>fertig",
       {"info", "A-0007: Status auf „Abgeschlossen“ gesetzt"}},
      {"angefragt",
       "fertig",
       0,
       true,
       "fertig",
       "completed angefragt>fertig",
       {"info", "A-0007: Status auf „Abgeschlossen“ gesetzt"}},
      {"in_arbeit",
       "versendet",
       0,
       false,
       "versendet",
       "shipped in_arbeit>versendet",
       {"info", "A-0007: Status auf „Versendet“ gesetzt"}},
      {"angefragt",
       "versendet",
       1,
       false,
       "angefragt",
       "",
       {"error", "Eigene Aufträge haben keinen Versand – direkt abschließen."}},
      {"angefragt",
       "in_arbeit",
       1,
       false,
       "in_arbeit",
       "production_started angefragt>in_arbeit",
       {"info", "A-0007: Status auf „In Fertigung“ gesetzt"}},
      {"in_arbeit",
       "fertig",
       1,
       false,
       "fertig",
       "completed in_arbeit>fertig",
       {"info", "A-0007: Status auf „Abgeschlossen“ gesetzt"}},
  };
  // Counts invoices, not cases, to give each one its own number.
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.posted + (c.own ? " (own)" : ""));
    // The silent case expects no message at all, so messages of earlier cases have to go. The
    // orders go too because each case creates number 7 again, the number the expected texts
    // contain.
    db->execute("DELETE FROM notifications");
    db->execute("DELETE FROM invoices");
    db->execute("DELETE FROM orders");
    db->commit();
    const std::int64_t order = add_order(7, c.current, c.own);
    if (c.with_invoice) add_invoice(order, "R-" + std::to_string(++number));
    const auto response = post(path(order, "status"), {{"status", c.posted}, {"back", "/kunden/"}});
    EXPECT_EQ(location(response), "/kunden/");
    EXPECT_EQ(status_of(order), c.status_after);
    // A named event must be the single one of the order; an empty name demands an empty history.
    EXPECT_EQ(events(order), c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
    EXPECT_EQ(flashed(), c.flash);
  }
}

TEST_F(StatusChange, ShippedLabelFollowsPickupAndDigitalOrders) {
  // An empty shipping text marks a pickup order, for which the status versendet is shown as
  // "Abholbereit".
  const std::int64_t pickup = add_order(8, "in_arbeit", 0, "");
  change(pickup, "versendet");
  EXPECT_EQ(flashed().second, "A-0008: Status auf „Abholbereit“ gesetzt");
  // Here shipping is NULL and the type is digital, which gives the combined label. The status
  // stored is versendet in both cases; the wording alone differs.
  const std::int64_t digital = add_order(9, "in_arbeit", 0, sql::Value(), "digital");
  change(digital, "versendet");
  EXPECT_EQ(flashed().second, "A-0009: Status auf „Versendet/Abholbereit“ gesetzt");
  // Inserted directly, without an order number, to show that the label then falls back to A-0000.
  db->execute("INSERT INTO orders (customer_id, status) VALUES (?, 'angefragt')", {anna});
  const std::int64_t without_number = db->last_insert_rowid();
  db->commit();
  change(without_number, "in_arbeit");
  EXPECT_EQ(flashed().second, "A-0000: Status auf „In Fertigung“ gesetzt");
}

TEST_F(StatusChange, MissingOrderAndReturnTargets) {
  post(path(999, "status"), {{"status", "in_arbeit"}, {"back", "/kunden/"}});
  EXPECT_EQ(flashed(), (Flash{"error", "Auftrag wurde nicht gefunden."}));

  const std::int64_t order = add_order(7, "angefragt");
  struct Case {
    web::MultiDict form;
    std::string target;
  };
  // Without a usable back target the redirect is built from the filter fields, leaving empty ones
  // out: filter_customer "" disappears while status and q stay. A target with a host is not
  // followed, nor is one starting with a slash and a backslash, which browsers read like two
  // slashes. A local path keeps its query.
  const std::vector<Case> cases = {
      {{{"filter_status", "in_arbeit"}, {"filter_customer", ""}, {"filter_q", "Vase"}},
       "/auftraege/?status=in_arbeit&q=Vase"},
      {{{"back", "//evil.example/"}, {"filter_customer", "3"}}, "/auftraege/?customer=3"},
      {{{"back", "https://evil.example/x"}}, "/auftraege/"},
      {{{"back", "/\\evil.example"}}, "/auftraege/"},
      {{{"back", "/auftraege/?status=angefragt"}}, "/auftraege/?status=angefragt"},
  };
  for (const Case& c : cases) {
    web::MultiDict form = c.form;
    form.add("status", "angefragt");  // the current status: a silent redirect
    EXPECT_EQ(location(post(path(order, "status"), form)), c.target);
  }
}

TEST_F(StatusChange, UndoWindowAndWhatEndsIt) {
  const std::int64_t a = add_order(7, "angefragt");
  const std::int64_t b = add_order(8, "angefragt");

  // 31 seconds: outside, and the record is gone for a retry inside the window.
  change(a, "in_arbeit");
  now += 31;
  undo();
  EXPECT_EQ(flashed(), (Flash{"error", "Rückgängig ist nicht mehr möglich."}));
  // Back inside the 30 seconds, so time can no longer be the reason for a refusal. The second undo
  // fails because the late attempt already used up the record.
  now -= 31;
  undo();
  EXPECT_EQ(flashed(), (Flash{"error", "Rückgängig ist nicht mehr möglich."}));
  EXPECT_EQ(status_of(a), "in_arbeit");

  // Two changes in a row: only the second one is taken back; another order's
  // change between them does not block it.
  change(a, "versendet");
  change(b, "in_arbeit");
  // One record is kept, and the change of b replaced that of a. The undo therefore returns b to
  // angefragt and leaves a in versendet.
  undo();
  EXPECT_EQ(status_of(b), "angefragt");
  EXPECT_EQ(status_of(a), "versendet");

  // A later event of the same order ends the undo; the status stays.
  change(b, "in_arbeit");
  // Written straight to the history, so the status still matches the record and the newer event
  // alone must stop the undo.
  db->execute("INSERT INTO order_status_history (order_id, event_type) VALUES (?, 'pickup_notified')", {b});
  db->commit();
  undo();
  EXPECT_EQ(flashed(),
            (Flash{"error", "Rückgängig ist nicht mehr möglich – am Auftrag hat sich inzwischen etwas geändert."}));
  EXPECT_EQ(status_of(b), "in_arbeit");

  // The order changed status by other means, or vanished.
  change(b, "versendet");
  // The reverse of the step before: the status moves without a new event, so the undo has to
  // compare the status as well as the history.
  db->execute("UPDATE orders SET status = 'fertig' WHERE id = ?", {b});
  db->commit();
  undo();
  EXPECT_EQ(flashed().second, "Rückgängig ist nicht mehr möglich – am Auftrag hat sich inzwischen etwas geändert.");
  const std::int64_t c = add_order(9, "angefragt");
  change(c, "in_arbeit");
  // The record in the session outlives the order it names. The undo must answer with the ordinary
  // message and not fail on the absent row.
  db->execute("DELETE FROM orders WHERE id = ?", {c});
  db->commit();
  undo();
  EXPECT_EQ(flashed().second, "Rückgängig ist nicht mehr möglich – am Auftrag hat sich inzwischen etwas geändert.");
}

TEST_F(StatusChange, RefusedChangeKeepsTheUndoRecord) {
  const std::int64_t a = add_order(7, "angefragt");
  change(a, "in_arbeit");
  change(a, "angefragt");  // refused: a step back
  change(a, "in_arbeit");  // the same status: silent
  // Neither the refused nor the silent post replaced the record of the first change, so it can
  // still be undone. The foreign target affects the redirect, which falls back to the order list,
  // but not the undo.
  const auto response = undo("https://evil.example/");
  EXPECT_EQ(location(response), "/auftraege/");
  EXPECT_EQ(status_of(a), "angefragt");
}

TEST_F(StatusChange, UndoForOwnOrderNamesTheGeneralLabel) {
  const std::int64_t own = add_order(3, "angefragt", 1);
  change(own, "in_arbeit");
  undo();
  EXPECT_EQ(flashed(), (Flash{"success", "Status wieder auf „Angefragt“ zurückgesetzt."}));
}

TEST_F(StatusChange, RecordWithoutTimeCountsAsMadeAtZero) {
  const std::int64_t a = add_order(7, "angefragt");
  change(a, "in_arbeit");
  // Erases the time from the record in the client's session. The request must come between change
  // and undo, since the change writes the record and the undo consumes it.
  application->add_url_rule("/_test/drop_at", "test_drop_at", [](web::Request&) {
    web::session().data()["status_undo"].erase("at");
    return web::Response("ok");
  });
  web::TestRequest r;
  r.path = "/_test/drop_at";
  client->open(r);
  undo();
  // A missing time counts as 0, and the clock stands at 1,800,000,000, far beyond the 30 seconds,
  // so the undo is refused as too late.
  EXPECT_EQ(flashed().second, "Rückgängig ist nicht mehr möglich.");
  EXPECT_EQ(status_of(a), "in_arbeit");
}

}  // namespace
