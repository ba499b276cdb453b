// A customer may pay through the order's card link in the moments before an
// abort, cancellation or withdrawal switches it off. These flows run with the
// program's own payment check against the loopback provider double: the
// payment found after the switch-off is booked and the flow decides with it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/stripe_client.h"
#include "fixture.h"
#include "peers/stripe_double.h"

namespace {

namespace sc = app::stripe_client;
using workflow_test::Flash;

class LastMomentPayment : public workflow_test::WorkflowApp {
 protected:
  LastMomentPayment() : WorkflowApp("norvelka-last-moment") {}

  // As a member it exists before SetUp asks for its address and outlives TearDown. GoogleTest
  // builds a new fixture object for each test, so links and payments do not carry over from one
  // test to the next.
  test_peers::StripeDouble peer;

  void SetUp() override {
    // Must come first, because set() below needs the open database.
    WorkflowApp::SetUp();
    sc::set_api_base(peer.base());
    set(std::string(sc::STRIPE_SECRET_KEY_SETTING), peer.key());
    set("cancel_model", "flat");
    set("cancel_flat_amount", "10");
  }
  void TearDown() override {
    // The address outlives the fixture object, so it is put back here, where GoogleTest also comes
    // after a failed check.
    sc::set_api_base(std::string(sc::DEFAULT_API_BASE));
    WorkflowApp::TearDown();
  }

  // An order with the part "Vase" 25.00 and an open link at the provider.
  std::int64_t order_with_link(int number, const std::string& status, const std::string& type, std::string& link) {
    // add_order commits by itself; the part and the link columns are committed together at the
    // end. The id of the link goes out through the last parameter, so that a test can pay it or
    // look it up at the double.
    const std::int64_t id = add_order(number, status, 0, "versand", type);
    db->execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (?, 'Vase', 25.0, 1)",
                {id});
    link = peer.add_link();
    db->execute("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = 'https://pay' WHERE id = ?",
                {link, id});
    db->commit();
    return id;
  }
  std::vector<double> payments_of(std::int64_t order) {
    std::vector<double> out;
    // Sorted by id, so the amounts stand in the order in which they were booked.
    for (const sql::Row& r : db->query("SELECT amount FROM payments WHERE order_id = ? ORDER BY id", {order}))
      out.push_back(r["amount"].as_double());
    return out;
  }
  std::vector<double> marks_of(std::int64_t order) {
    std::vector<double> out;
    // A payment without a refund mark holds null, which is read as 0 to compare with the plain
    // numbers of the cases. The order matches payments_of, so both lists can be read side by side.
    for (const sql::Row& r :
         db->query("SELECT COALESCE(refunded_amount, 0) AS m FROM payments WHERE order_id = ? ORDER BY id", {order}))
      out.push_back(r["m"].as_double());
    return out;
  }
};

TEST_F(LastMomentPayment, FlowsDecideWithThePaymentFoundAfterTheSwitchOff) {
  struct Case {
    const char* name;
    std::string invoice_mode, action, status, type;
    bool hand_payment;  // 10.00 entered by hand before
    bool paid_at_provider;
    // What must follow.
    std::string status_after;
    std::string location_ends;     // empty: not checked
    std::optional<Flash> flash;    // none: not checked
    std::vector<double> payments;  // amounts, oldest first
    std::vector<double> marks;     // refund marks, same order
    std::optional<double> erstattung;
    bool link_columns_cleared;
  };
  // In the cancellation, 10.00 by hand and 25.00 through the link make 35.00; less the flat 10.00
  // this leaves a refund of 25.00, marked on the link payment alone. The withdrawal keeps nothing
  // back and refunds the full 25.00. A paid abort does not go through: the state stays, and the
  // invoice mode decides between the way to the cancellation and the demand for an invoice.
  const std::vector<Case> cases = {
      {"abort, nothing paid",
       "extern",
       "abbrechen",
       "angefragt",
       "individual",
       false,
       false,
       "abgebrochen",
       "",
       {},
       {},
       {},
       std::nullopt,
       true},
      {"abort, paid: to the cancellation",
       "extern",
       "abbrechen",
       "angefragt",
       "individual",
       false,
       true,
       "angefragt",
       "/stornieren",
       std::nullopt,
       {25.0},
       {0.0},
       std::nullopt,
       false},
      {"abort, paid, invoices in the program: invoice first",
       "norvelka",
       "abbrechen",
       "in_arbeit",
       "individual",
       false,
       true,
       "in_arbeit",
       "",
       Flash{"error",
             "Für diesen Auftrag liegt bereits eine Zahlung vor, aber noch "
             "keine Rechnung - bitte zuerst eine Rechnung erstellen, bevor "
             "du stornierst."},
       {25.0},
       {0.0},
       std::nullopt,
       false},
      {"cancellation counts it",
       "extern",
       "stornieren",
       "in_arbeit",
       "individual",
       true,
       true,
       "storniert",
       "",
       Flash{"success",
             "Auftrag wurde storniert – Erstattung 25,00 € vermerkt. Korrekturrechnung in deinem "
             "Rechnungsprogramm erstellen."},
       {10.0, 25.0},
       {0.0, 25.0},
       25.0,
       true},
      {"withdrawal refunds it",
       "extern",
       "widerrufen",
       "in_arbeit",
       "standard",
       false,
       true,
       "widerrufen",
       "",
       std::nullopt,
       {25.0},
       {25.0},
       25.0,
       true},
  };
  int number = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("invoice_mode", c.invoice_mode);
    std::string link;
    const std::int64_t id = order_with_link(++number, c.status, c.type, link);
    // The order was put into its state without an event, so the start of production is added by
    // hand for the cancellation.
    if (c.action == "stornieren")
      db->execute("INSERT INTO order_status_history (order_id, event_type) VALUES (?, 'production_started')", {id});
    // Entered before the post, so it has the lower id and stands first in both lists.
    if (c.hand_payment)
      db->execute("INSERT INTO payments (order_id, amount, paid_at) VALUES (?, 10, '2026-12-01')", {id});
    db->commit();
    // Only the double learns of this payment; nothing is written to the order. The flow has to
    // find it by asking the provider.
    if (c.paid_at_provider) peer.pay_link(link);

    web::MultiDict form;
    if (c.action == "stornieren")
      form = {{"retained_amount", ""}, {"storno_stufe", "1"}, {"storno_grund", "customer_request"}};
    const web::Response response = post(path(id, c.action), form);

    EXPECT_EQ(status_of(id), c.status_after);
    if (!c.location_ends.empty()) {
      const std::string to = location(response);
      // Searches instead of comparing, so that text before or after the path does not matter.
      EXPECT_NE(to.find(path(id, "") + c.location_ends), std::string::npos) << to;
    }
    if (c.flash) {
      EXPECT_EQ(flashed(), *c.flash);
    }
    EXPECT_EQ(payments_of(id), c.payments);
    EXPECT_EQ(marks_of(id), c.marks);
    const sql::Row o = order_row(id);
    // Set exactly when the customer paid at the provider; a payment entered by hand leaves it
    // empty.
    EXPECT_EQ(o["stripe_paid_at"].is_text(), c.paid_at_provider);
    if (c.erstattung) {
      EXPECT_DOUBLE_EQ(o["erstattung_betrag"].as_double(), *c.erstattung);
    }
    EXPECT_FALSE(peer.link(link).value("active", true)) << "switched off in every case";
    // The columns are cleared only when the flow reaches its end. In the two paid aborts the order
    // keeps the id of the link, although the link is already off.
    EXPECT_EQ(o["stripe_payment_link_id"].is_null(), c.link_columns_cleared);
  }
}

TEST_F(LastMomentPayment, LookupFailingAfterTheSwitchOffKeepsTheLinkForThePoller) {
  // The provider confirms the switch-off, then fails the look for a payment
  // of the last moments. The flow goes on as after a refused switch-off: the
  // link columns stay, so the poller books such a payment later.
  set("invoice_mode", "extern");
  struct Case {
    std::string action, type, status_after;
  };
  const Case cases[] = {{"abbrechen", "individual", "abgebrochen"},
                        {"stornieren", "individual", "storniert"},
                        {"widerrufen", "standard", "widerrufen"}};
  int number = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    std::string link;
    const std::int64_t id = order_with_link(++number, "in_arbeit", c.type, link);
    // Nothing is paid through the link in this test, so the cancellation gets a payment of 30.00
    // by hand, more than the flat 10.00 it keeps back.
    if (c.action == "stornieren") {
      db->execute("INSERT INTO order_status_history (order_id, event_type) VALUES (?, 'production_started')", {id});
      db->execute("INSERT INTO payments (order_id, amount, paid_at) VALUES (?, 30, '2026-12-01')", {id});
      db->commit();
    }
    // Hits only the next lookup of the sessions. The switch-off is a different request and still
    // succeeds, which the check for the inactive link confirms. It has to be armed before the
    // post.
    peer.drop_next("GET", "/v1/checkout/sessions");
    web::MultiDict form;
    if (c.action == "stornieren")
      form = {{"retained_amount", ""}, {"storno_stufe", "1"}, {"storno_grund", "customer_request"}};
    const web::Response response = post(path(id, c.action), form);
    EXPECT_EQ(response.status, 302);
    // The failed lookup does not stop the flow: each order reaches its final state.
    EXPECT_EQ(status_of(id), c.status_after);
    EXPECT_FALSE(peer.link(link).value("active", true));
    // The difference to the finished flows of the test above, which clear this column: the order
    // is closed, but its link id is still there to ask the provider with.
    EXPECT_EQ(order_row(id)["stripe_payment_link_id"].as_text(), link);
  }
}

}  // namespace
