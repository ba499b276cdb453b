// The paid state of a digital order in both invoice modes, and the consent
// and address the provider's checkout page records on it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../digital/fixture.h"
#include "app/orders/digital_state.h"

namespace {

using digital_test::DigitalFixture;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class DigitalState : public DigitalFixture {};

// The modes part ways in a single case: a payment row of 0 makes the order paid in the extern mode
// but not in the own mode. A card payment or a paid invoice counts in both.
TEST_F(DigitalState, IsPaidInBothInvoiceModes) {
  struct Case {
    const char* name;
    // Receives an order that already exists and adds only what the case is about.
    std::function<void(std::int64_t)> make;
    bool own_mode;
    bool extern_mode;
  };
  const std::vector<Case> cases = {
      {"nothing", [](std::int64_t) {}, false, false},
      {"card payment", [this](std::int64_t o) { update(o, "stripe_paid_at = '2026-03-01 10:00:00'"); }, true, true},
      {"payment row of 0", [this](std::int64_t o) { add_payment(o, 0); }, false, true},
      {"paid invoice", [this](std::int64_t o) { add_invoice(o, "R-" + support::int_str(o), "bezahlt"); }, true, true},
      {"open invoice", [this](std::int64_t o) { add_invoice(o, "R-" + support::int_str(o), "offen"); }, false, false},
      {"only a paid correction",
       [this](std::int64_t o) {
         // The correction refers to the open invoice through its id. Its own status 'bezahlt' must
         // not be taken for a payment of the order.
         const std::int64_t first = add_invoice(o, "R-" + support::int_str(o), "offen");
         add_invoice(o, "S-" + support::int_str(o), "bezahlt", first);
       },
       false, false},
  };
  int number = 1;
  for (const Case& c : cases) {
    const std::int64_t order = add_order(number++);
    c.make(order);
    // Both modes look at the same order, so a different answer can only come from the setting.
    for (const bool own : {true, false}) {
      set({{"invoice_mode", own ? "" : "extern"}});
      // Created anew for each mode, after the setting is written, and needed in place for
      // get_db().
      web::AppContext context(*application);
      EXPECT_EQ(app::orders::is_paid(app::db::get_db(), order_row(order)), own ? c.own_mode : c.extern_mode)
          << c.name << (own ? " own" : " extern");
    }
  }
}

// A null email leaves out customer_details entirely, and an unticked box leaves out consent. The
// text of the terms is there in both cases, so its presence alone must not be read as consent.
nlohmann::json session(const char* email, bool ticked) {
  nlohmann::json s = {{"id", "cs_test_1"},
                      {"custom_text", {{"terms_of_service_acceptance", {{"message", "Ich stimme zu."}}}}}};
  if (email) s["customer_details"] = {{"email", email}, {"name", "Anna"}};
  if (ticked) s["consent"] = {{"terms_of_service", "accepted"}};
  return s;
}

TEST_F(DigitalState, RecordStripeConsent) {
  const std::int64_t other = add_customer("Ben", "ben@example.org", 2);
  (void)other;
  const std::int64_t without = add_customer("Cleo", nullptr, 3);
  const std::int64_t with = add_customer("Dora", "dora@example.org", 4);
  struct Case {
    const char* name;
    std::int64_t customer;
    nlohmann::json session;
    std::string paid_at;
    bool consent_before;
    // A null pointer means that the order must hold no delivery address.
    const char* delivery_email;
    const char* customer_email;  // nullptr: stays empty
    const char* consent_at;      // nullptr: none recorded
    const char* source;
    // Compared as a complete list, so an empty one demands that no event was written.
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"address of another customer",
       without,
       session(" BEN@example.org", true),
       "2026-03-01 10:00:00",
       false,
       " BEN@example.org",
       nullptr,
       "2026-03-01 10:00:00",
       "stripe",
       {R"(digital_consent {"source": "stripe"})"}},
      {"customer address kept",
       with,
       session("neu@example.org", true),
       "2026-03-01 10:00:00",
       false,
       "neu@example.org",
       "dora@example.org",
       "2026-03-01 10:00:00",
       "stripe",
       {R"(digital_consent {"source": "stripe"})"}},
      {"address given to a customer without one",
       without,
       session("cleo@example.org", false),
       "",
       false,
       "cleo@example.org",
       "cleo@example.org",
       nullptr,
       nullptr,
       {}},
      {"box not ticked",
       with,
       session("dora@example.org", false),
       "2026-03-01 10:00:00",
       false,
       "dora@example.org",
       "dora@example.org",
       nullptr,
       nullptr,
       {}},
      {"consent recorded before",
       with,
       session(nullptr, true),
       "2026-03-01 10:00:00",
       true,
       nullptr,
       "dora@example.org",
       "2026-02-01",
       "email",
       {}},
  };
  int number = 10;
  for (const Case& c : cases) {
    // Cleo serves in more than one case, and one of them gives her an address. Clearing it each
    // time keeps the cases independent of their order.
    db->execute("UPDATE customers SET email = NULL WHERE id = ?", {without});
    db->commit();
    const std::int64_t order = add_order(number++, "digital", "in_arbeit", c.customer);
    if (c.consent_before)
      update(order, "digital_consent_at = '2026-02-01', digital_consent_source = 'email', digital_consent_note = 'x'");
    {
      web::AppContext context(*application);
      sql::Connection& conn = app::db::get_db();
      app::orders::record_stripe_consent(conn, *conn.query_one("SELECT * FROM orders WHERE id = ?", {order}), c.session,
                                         c.paid_at);
      // The commit is made here by the caller, and the rows are read back only after the context
      // has ended.
      conn.commit();
    }
    const sql::Row o = order_row(order);
    const sql::Row cust = customer_row(c.customer);
    // NULL and a null expectation both become an empty text here, so the check does not tell NULL
    // from an empty string.
    EXPECT_EQ(o["digital_delivery_email"].is_text() ? o["digital_delivery_email"].as_text() : "",
              c.delivery_email ? c.delivery_email : "")
        << c.name;
    EXPECT_EQ(cust["email"].is_text() ? cust["email"].as_text() : "", c.customer_email ? c.customer_email : "")
        << c.name;
    EXPECT_EQ(o["digital_consent_at"].is_text() ? o["digital_consent_at"].as_text() : "",
              c.consent_at ? c.consent_at : "")
        << c.name;
    EXPECT_EQ(o["digital_consent_source"].is_text() ? o["digital_consent_source"].as_text() : "",
              c.source ? c.source : "")
        << c.name;
    // Only a consent taken from the session has these two fields to compare: the session's id as
    // the note and the message shown beside the box as the text.
    if (c.source && std::string(c.source) == "stripe") {
      EXPECT_EQ(o["digital_consent_note"].as_text(), "cs_test_1");
      EXPECT_EQ(o["digital_consent_text"].as_text(), "Ich stimme zu.");
    }
    // With a consent recorded before, the earlier date and source stay and no second event is
    // added.
    EXPECT_EQ(events(order), c.events) << c.name;
  }
  // Without a payment time the database's clock gives the moment.
  const std::int64_t order = add_order(number++, "digital", "in_arbeit", with);
  {
    web::AppContext context(*application);
    sql::Connection& conn = app::db::get_db();
    app::orders::record_stripe_consent(conn, *conn.query_one("SELECT * FROM orders WHERE id = ?", {order}),
                                       session(nullptr, true), "");
    conn.commit();
  }
  // The moment itself changes with each run, so only its form is checked: a value like 2026-03-01
  // 10:00:00 has 19 characters.
  EXPECT_EQ(order_row(order)["digital_consent_at"].as_text().size(), 19u);
}

}  // namespace
