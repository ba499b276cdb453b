// The actions the order page offers: the later status steps, the deadline
// and tracking forms, and the delete button only while deletion is allowed.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixture.h"

namespace {

// Renders the order page for one order per state and kind and searches the HTML for the markup of
// each button or form. The expectations are exact in both directions: an action that is missing
// fails, and so does one that is shown when it should not be. Nothing is posted here; the second
// fixture in this file compares the page with what the posts accept.
class PageActions : public workflow_test::WorkflowApp {
 protected:
  PageActions() : WorkflowApp("norvelka-page-actions") {}
  std::string page(std::int64_t order) {
    web::TestRequest r;
    r.path = path(order, "");
    const auto response = client->open(r);
    EXPECT_EQ(response.status, 200);
    return response.body;
  }
  static bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }
  // Name and value are matched as one piece, in this attribute order, so the template must keep
  // them side by side.
  static std::string status_button(const std::string& value) { return "name=\"status\" value=\"" + value + "\""; }
};

TEST_F(PageActions, OfferedByStateAndKind) {
  struct Case {
    std::string status;
    int own;
    std::vector<std::string> steps;  // status buttons offered
    bool deadline;
    bool deletable;
  };
  // Own orders need no invoice, so they can be completed at once, and they have no shipping step
  // or delivery deadline. They also stay deletable in "in_arbeit", where a customer's order no
  // longer is.
  const std::vector<Case> cases = {
      // Without its invoice a customer order cannot be completed yet.
      {"angefragt", 0, {"in_arbeit", "versendet"}, true, true},
      {"in_arbeit", 0, {"versendet"}, true, false},
      {"fertig", 0, {}, true, false},
      {"storniert", 0, {}, false, false},
      {"angefragt", 1, {"in_arbeit", "fertig"}, false, true},
      {"in_arbeit", 1, {"fertig"}, false, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.own ? " own" : ""));
    const std::int64_t order = add_order(++number, c.status, c.own);
    const std::string body = page(order);
    // All four values are probed for each row, not just the expected ones, so an extra step button
    // is noticed as well.
    for (const std::string value : {"angefragt", "in_arbeit", "versendet", "fertig"}) {
      const bool offered = std::find(c.steps.begin(), c.steps.end(), value) != c.steps.end();
      EXPECT_EQ(has(body, status_button(value)), offered) << value;
    }
    EXPECT_EQ(has(body, "action=\"" + path(order, "lieferfrist") + "\""), c.deadline);
    // Depends on the kind of order alone: the tracking number form stays on a customer's order
    // even when it is finished or cancelled.
    EXPECT_EQ(has(body, "action=\"" + path(order, "sendungsnummer") + "\""), !c.own);
    EXPECT_EQ(has(body, "action=\"" + path(order, "loeschen") + "\""), c.deletable);
  }
}

}  // namespace

namespace {

// What an order's state allows, seen from its page and from the posts: for
// each state and kind the page offers exactly the actions whose post is not
// refused, and a post of an action the page does not offer is refused with
// the rule's German message, changing nothing.
class OfferedByState : public workflow_test::WorkflowApp {
 protected:
  // Each test gets a fresh fixture object and runs SetUp again, so the mail settings are in place
  // for every test of this suite, the later ones on the edit form and the payment link included.
  OfferedByState() : WorkflowApp("norvelka-offered-by-state") {}
  void SetUp() override {
    WorkflowApp::SetUp();
    // Mail set up, so that the mail forms may show; the server is never reached.
    set("confirmation_sender_email", "shop@example.org");
    set("confirmation_sender_app_password", "geheim");
    set("mail_smtp_host", "127.0.0.1");
    set("mail_smtp_port", "1");
  }
  std::string page(std::int64_t order) {
    web::TestRequest r;
    r.path = path(order, "");
    const auto response = client->open(r);
    EXPECT_EQ(response.status, 200);
    return response.body;
  }
  static bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }
};

TEST_F(OfferedByState, PageOffersWhatThePostsAccept) {
  // These texts are compared with the app's answers in full. Where several rules could refuse an
  // action, the table also fixes which one speaks first.
  const std::string digital =
      "Ein digitaler Auftrag wird weder versendet noch abgeholt: die Dateien gehen über die "
      "digitale Lieferung an den Kunden.";
  const std::string end_state = "Auftrag befindet sich bereits in einem abgeschlossenen Zustand.";
  const std::string left = "Der Auftrag ist bereits versendet oder abgeschlossen.";
  const std::string not_left = "Der Auftrag ist noch nicht versendet - bitte zuerst den Status aktualisieren.";
  const std::string picked_up = "Der Auftrag wird abgeholt: für ihn gibt es die Abholbereit-Mail, keine Versandmail.";
  const std::string not_ready = "Die Abholbereit-Mail ist erst möglich, wenn der Auftrag als abholbereit gemeldet ist.";
  const std::string finished_custom =
      "Ein bereits versendeter oder abgeschlossener Auftrag mit Individualanfertigung kann nicht mehr storniert "
      "werden.";
  const std::string no_print = "Bei einem digitalen Auftrag wird nichts gedruckt.";
  const std::string complete_blocked = "Ein Auftrag kann erst abgeschlossen werden, wenn die Rechnung erstellt ist.";
  const std::string own = "Bei eigenen Aufträgen gibt es kein Angebot, keine Rechnung und keinen Versand.";

  // One row describes an order and what its page must show. The five refusal strings serve twice:
  // an empty one demands the form on the page, a filled one demands that the form is absent and
  // that the post answers with this text.
  struct Case {
    std::string status, type;
    bool shipped;  // a shipping method, else pickup
    bool invoiced;
    int own;
    std::vector<std::string> steps;  // status buttons
    bool complete_hint;
    // The refusal of each action, empty when the page offers it.
    std::string ship, tracking_mail, pickup_mail, abort, printed;
  };
  // For a pickup order "versendet" means reported as ready, which is why the pickup mail opens
  // there and the tracking mail is refused. The kind of order is checked before its state: a
  // finished digital order still gets the digital message, and an own order gets the own-order
  // message for all four order actions. Cancelling after completion is open to a standard order
  // but not to a custom-made one.
  const std::vector<Case> cases = {
      {"angefragt", "individual", true, false, 0, {"in_arbeit", "versendet"}, true, "", not_left, not_ready, "", ""},
      {"angefragt",
       "individual",
       true,
       true,
       0,
       {"in_arbeit", "versendet", "fertig"},
       false,
       "",
       not_left,
       not_ready,
       "",
       ""},
      {"versendet", "individual", false, false, 0, {}, true, left, picked_up, "", finished_custom, ""},
      {"versendet", "individual", true, true, 0, {"fertig"}, false, left, "", not_ready, finished_custom, ""},
      {"fertig", "individual", true, true, 0, {}, false, left, "", not_ready, finished_custom, ""},
      {"fertig", "individual", false, true, 0, {}, false, left, picked_up, "", finished_custom, ""},
      {"fertig", "standard", false, true, 0, {}, false, left, picked_up, "", "", ""},
      {"angefragt",
       "digital",
       false,
       false,
       0,
       {"in_arbeit", "versendet"},
       true,
       digital,
       digital,
       digital,
       "",
       no_print},
      {"fertig", "digital", false, true, 0, {}, false, digital, digital, digital, finished_custom, no_print},
      {"storniert", "individual", true, true, 0, {}, false, left, end_state, end_state, end_state, ""},
      {"in_arbeit", "individual", false, false, 1, {"fertig"}, false, own, own, own, own, ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string label = c.status + " " + c.type + (c.shipped ? " Versand" : " Abholung") +
                              (c.invoiced ? " mit Rechnung" : "") + (c.own ? " eigen" : "");
    SCOPED_TRACE(label);
    // Pickup is stored as a missing shipping method, so NULL stands for it and only "versand"
    // marks a shipped order.
    const std::int64_t order =
        add_order(++number, c.status, c.own, c.shipped ? sql::Value("versand") : sql::Value(), c.type);
    // The running number keeps invoice numbers distinct: the second row gets R-2026-1002.
    if (c.invoiced) add_invoice(order, "R-2026-" + support::int_str(1000 + number));
    // The printed form belongs to a single part, so the order needs at least one for the action to
    // have a target.
    db->execute("INSERT INTO order_items (order_id, description) VALUES (?, 'Teil')", {order});
    const std::int64_t item = db->last_insert_rowid();
    db->commit();

    const std::string body = page(order);
    for (const std::string value : {"angefragt", "in_arbeit", "versendet", "fertig"}) {
      const bool offered = std::find(c.steps.begin(), c.steps.end(), value) != c.steps.end();
      EXPECT_EQ(has(body, "name=\"status\" value=\"" + value + "\""), offered) << value;
    }
    // The hint shows while a missing invoice is what holds up completion. Own, cancelled and
    // already invoiced orders go without it.
    EXPECT_EQ(has(body, complete_blocked), c.complete_hint);
    const std::string printed_path = path(order, "teile/" + support::int_str(item) + "/gedruckt");
    // The pointers refer to strings inside the current case, which outlives this list.
    const std::vector<std::pair<std::string, const std::string*>> actions = {
        {path(order, "versenden"), &c.ship},
        {path(order, "sendungsverfolgung"), &c.tracking_mail},
        {path(order, "abholbereit"), &c.pickup_mail},
        {path(order, "abbrechen"), &c.abort},
        {printed_path, &c.printed},
    };
    for (const auto& [where, refusal] : actions) {
      EXPECT_EQ(has(body, "action=\"" + where + "\""), refusal->empty()) << where;
      // Offered actions are not posted. Doing so would change the order, and the remaining
      // refusals and the final checks depend on its original state.
      if (refusal->empty()) continue;
      // Not offered: the post is refused with the rule's message.
      const auto answer = post(where, {{"printed", "1"}, {"tracking_number", "X-1"}});
      // The printed route answers directly with 409 and the message in the body, while the order
      // actions redirect and leave a flash.
      if (where == printed_path) {
        EXPECT_EQ(answer.status, 409);
        EXPECT_NE(answer.body.find(*refusal), std::string::npos) << answer.body;
      } else {
        EXPECT_EQ(flashed(), workflow_test::Flash("error", *refusal)) << where;
      }
    }
    // Read once after all the refused posts, so a change made by any one of them shows up here.
    const sql::Row stored = order_row(order);
    EXPECT_EQ(stored["status"].as_text(), c.status);
    EXPECT_TRUE(stored["tracking_number"].is_null());
    EXPECT_TRUE(db->scalar("SELECT printed_at FROM order_items WHERE id = ?", {item}).is_null());
  }
}

// The edit form offers the order's own status and the steps a save accepts:
// no earlier step, and "Abgeschlossen" only once the invoice stands.
TEST_F(OfferedByState, EditFormOffersOnlyStatusesTheSaveAccepts) {
  struct Case {
    std::string status;
    bool invoiced;
    std::vector<std::string> offered;
  };
  // The current status is offered too, because the form has to be able to save without a change.
  // The invoice alone separates the second and third rows: it adds "fertig" to the same status.
  const std::vector<Case> cases = {
      {"angefragt", false, {"angefragt", "in_arbeit", "versendet"}},
      {"in_arbeit", false, {"in_arbeit", "versendet"}},
      {"in_arbeit", true, {"in_arbeit", "versendet", "fertig"}},
      {"versendet", true, {"versendet", "fertig"}},
      {"fertig", true, {"fertig"}},
  };
  int number = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.invoiced ? " mit Rechnung" : ""));
    const std::int64_t order = add_order(++number, c.status);
    if (c.invoiced) add_invoice(order, "R-2026-" + support::int_str(number));
    const auto response = client->get(path(order, "bearbeiten"));
    ASSERT_EQ(response.status, 200);
    const std::string& body = response.body;
    const auto select = body.find("<select id=\"status\"");
    // Has to stop the test: with npos as the start, the substr below would throw instead of
    // reporting the missing field.
    ASSERT_NE(select, std::string::npos);
    // Only the status field is searched, since the same values could occur in other fields of the
    // form. The closing tag is looked for from the field's start, and the difference of the two
    // positions gives the length.
    const std::string options = body.substr(select, body.find("</select>", select) - select);
    for (const std::string value : {"angefragt", "in_arbeit", "versendet", "fertig"}) {
      const bool offered = std::find(c.offered.begin(), c.offered.end(), value) != c.offered.end();
      EXPECT_EQ(has(options, "value=\"" + value + "\""), offered) << value;
    }
  }
}

}  // namespace

namespace {

// Without the payment provider's key no card payment link can be made: the
// order page says so with the way to the setting, unless the shop has
// switched payment links off or the order needs no payment any more.
TEST_F(OfferedByState, MissingProviderKeyIsNamedOnTheOrderPage) {
  const std::string hint = "Einen Zahlungslink für Kartenzahlung gibt es erst, wenn der geheime Stripe-Schlüssel";
  const std::string link = "href=\"/einstellungen/?tab=zahlungen#section-zahlungsarten\"";
  // An empty key or offered value means that the setting is absent, not that it is stored as an
  // empty string.
  struct Case {
    std::string name, status, key, offered;
    bool paid, shown;
  };
  // The first row is the only one in which the hint is due. Each of the others changes one thing
  // that must silence it: links switched off, a payment made, a cancelled order, a key present.
  const std::vector<Case> cases = {
      {"ohne Schlüssel", "angefragt", "", "", false, true},
      {"Links abgeschaltet", "angefragt", "", "0", false, false},
      {"bezahlt", "in_arbeit", "", "", true, false},
      {"storniert", "storniert", "", "", false, false},
      {"mit Schlüssel", "angefragt", "sk_test_123456789012345", "", false, false},
  };
  int number = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings outlast a row. The "0" of the second case would otherwise hide the hint in the two
    // rows after it, which would then pass for the wrong reason.
    db->execute("DELETE FROM settings WHERE key IN ('stripe_secret_key', 'stripe_offered')");
    db->commit();
    if (!c.key.empty()) set("stripe_secret_key", c.key);
    if (!c.offered.empty()) set("stripe_offered", c.offered);
    const std::int64_t order = add_order(++number, c.status);
    if (c.paid) add_payment(order);
    const std::string body = page(order);
    EXPECT_EQ(has(body, hint), c.shown);
    EXPECT_EQ(has(body, link), c.shown);
    // The button follows the key: the one row that has a key is an open, unpaid order, so the link
    // can be made there.
    EXPECT_EQ(has(body, "Zahlungslink erstellen</button>"), !c.key.empty());
  }
}

}  // namespace
