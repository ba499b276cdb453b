// The order edit page through the test client: refusals before the form,
// the checks of a submission, the price lock, the status event and the
// delivery override.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/db/connection.h"
#include "app/order_editor/document_lines.h"
#include "common/pdf_text.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace {

using Opt = std::optional<double>;

// The tests search for these texts word for word. This one arrives as a flash message after a
// redirect; the two below appear in the form that is shown again with status 200.
const char* const LOCKED =
    "Auftrag befindet sich in einem abgeschlossenen Zustand und kann nicht mehr bearbeitet werden.";
const char* const INVOICED =
    "Für diesen Auftrag existiert bereits eine Rechnung – der Preis kann nicht mehr geändert werden.";
const char* const LINK_LOCKED =
    "Der Zahlungslink mit dem bisherigen Betrag ist bereits erstellt – der Preis ist gesperrt.";

// A customer; an individual order (number 1, status angefragt) with two
// print parts of 12 € (quantity 2) and 5 €, shipping 4.90.
class EditPage : public test_common::TestApp {
 protected:
  EditPage() : TestApp("editor-edit") {}
  std::unique_ptr<sql::Connection> db;
  // The ids are filled in by SetUp. numbers counts the orders added so far and supplies the next
  // order number, so orders within one test never share one.
  std::int64_t customer = 0, order = 0, part_a = 0, part_b = 0, numbers = 0;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    db->execute(
        "INSERT INTO customers (customer_number, name, street, zip_code, city) "
        "VALUES (1, 'Anna', 'Weg 1', '12345', 'Ort')");
    customer = db->last_insert_rowid();
    order = add_order("angefragt");
    part_a = add_part(order, 0, "Vase", 12.0, 2.0);
    part_b = add_part(order, 1, "Deckel", 5.0, 1.0);
    // The test client is not given this connection, so rows must be committed before a request can
    // see them. add_order and add_part leave that to their caller.
    db->commit();
  }
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }
  // Every order starts with a delivery override of 3 days, the value the override test expects to
  // be kept. Without a final price the column stays empty. Nothing is committed here.
  std::int64_t add_order(const char* status, int own = 0, Opt final_price = std::nullopt) {
    db->execute(
        "INSERT INTO orders (order_number, customer_id, status, order_type, own_order, shipping_method, "
        "shipping_cost, final_price, delivery_override_days) VALUES (?, ?, ?, 'individual', ?, 'Paket', 4.9, ?, 3)",
        {++numbers, customer, status, own, final_price});
    return db->last_insert_rowid();
  }
  // The price is stored for the whole quantity, while the form posts it per piece: 12.0 with
  // quantity 2 is posted as 6. The suggestion of 1.0 is a fixed filler, not a calculated value.
  std::int64_t add_part(std::int64_t order_id, int sort, const char* description, Opt price, Opt quantity) {
    db->execute(
        "INSERT INTO order_items (order_id, sort_order, description, item_price, quantity, price_suggestion) "
        "VALUES (?, ?, ?, ?, ?, 1.0)",
        {order_id, sort, description, price, quantity});
    return db->last_insert_rowid();
  }
  // Only the database row is written, no PDF. The commit also covers whatever the test has changed
  // on this connection before the call.
  void add_invoice() {
    db->execute(
        "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, amount) "
        "VALUES ('R-1', ?, ?, '2026-01-01', '2026-01-15', 38.9)",
        {order, customer});
    db->commit();
  }
  std::string path(std::int64_t id) const { return "/auftraege/" + support::int_str(id) + "/bearbeiten"; }
  std::string show(std::int64_t id) const { return "/auftraege/" + support::int_str(id); }

  // The form as the page posts the stored order unchanged: prices per piece;
  // `parts` are the ids of another order of the same two parts.
  web::MultiDict form(std::pair<std::int64_t, std::int64_t> parts = {}) const {
    // A pair left out is {0, 0}, and a first id of 0 selects the two parts that SetUp created.
    if (!parts.first) parts = {part_a, part_b};
    // The item_ fields repeat once per part and belong together by position: the first item_id
    // goes with the first description, quantity and price. Amounts use a decimal comma. The status
    // is always angefragt, whatever the stored order has, so a test on another status has to set
    // it.
    return {{"customer_id", support::int_str(customer)},
            {"order_type", "individual"},
            {"status", "angefragt"},
            {"reference", ""},
            {"shipping_method", "Paket"},
            {"shipping_cost", "4,90"},
            {"final_price", ""},
            {"notes", ""},
            {"delivery_override_days", ""},
            {"item_id", support::int_str(parts.first)},
            {"item_file_token", "a"},
            {"item_description", "Vase"},
            {"item_quantity", "2"},
            {"item_price", "6"},
            {"item_id", support::int_str(parts.second)},
            {"item_file_token", "b"},
            {"item_description", "Deckel"},
            {"item_quantity", "1"},
            {"item_price", "5"}};
  }
  // The form is taken by value, so the caller's form stays as it was and calls can be nested to
  // change several fields.
  static web::MultiDict with(web::MultiDict f, const std::string& key, const std::string& value) {
    f.set(key, value);
    return f;
  }
  web::Response post(std::int64_t id, web::MultiDict f) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path(id);
    r.form = std::move(f);
    return client->open(r);
  }
  bool has(const web::Response& r, const std::string& text) { return r.data().find(text) != std::string::npos; }
  // A redirect carries no message text of its own. The next page shows it, so this loads the start
  // page and returns all of it for searching.
  std::string flashes() {
    const auto page = client->get("/");
    return page.data();
  }
  std::int64_t events(std::int64_t id) {
    return db->scalar("SELECT count(*) FROM order_status_history WHERE order_id = ?", {id}).as_int();
  }
  // A column name cannot be bound as a parameter, so it is joined into the statement. The tests
  // pass literals only.
  sql::Value column(const char* name, std::int64_t id) {
    return db->scalar(std::string("SELECT ") + name + " FROM orders WHERE id = ?", {id});
  }
};

TEST_F(EditPage, UnknownOrderGoesToTheOrderList) {
  for (const char* method : {"GET", "POST"}) {
    web::TestRequest r;
    r.method = method;
    r.path = path(99999);
    // The post carries a complete form, so the missing order is the only reason left to turn it
    // away.
    if (std::string(method) == "POST") r.form = form();
    const auto response = client->open(r);
    EXPECT_EQ(response.status, 302) << method;
    EXPECT_EQ(response.location(), "/auftraege/") << method;
    EXPECT_NE(flashes().find("Auftrag wurde nicht gefunden."), std::string::npos) << method;
  }
}

TEST_F(EditPage, LockedStatusesGoToTheOrderPageAndSaveNothing) {
  for (const char* status : {"storniert", "abgelaufen", "abgebrochen", "widerruf_offen", "widerrufen"}) {
    // Each status gets a fresh order, so the notes checked at the end cannot come from an earlier
    // pass.
    const auto id = add_order(status);
    db->commit();
    const auto get = client->get(path(id));
    EXPECT_EQ(get.status, 302) << status;
    EXPECT_EQ(get.location(), show(id)) << status;
    EXPECT_NE(flashes().find(LOCKED), std::string::npos) << status;
    // form() names the parts of the order from SetUp, not of this one. That does not matter, as
    // the post is turned away for its status. The changed notes would reveal a save.
    const auto posted = post(id, with(form(), "notes", "neu"));
    EXPECT_EQ(posted.status, 302) << status;
    EXPECT_EQ(posted.location(), show(id)) << status;
    // The column may be null or an empty text; both mean that nothing was saved.
    EXPECT_EQ(column("notes", id).is_null() ? "" : column("notes", id).as_text(), "") << status;
  }
}

TEST_F(EditPage, FormShowsTheStoredOrder) {
  auto r = client->get(path(order));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Auftrag bearbeiten"));
  EXPECT_TRUE(has(r, path(order)));
  // The stored 12 for 2 pieces has to reach the form as 6 per piece. The three spellings allow for
  // a space after the colon and for a whole number without decimals.
  EXPECT_TRUE(has(r, "\"unit_price\":6.0") || has(r, "\"unit_price\": 6.0") || has(r, "\"unit_price\":6"));
  // An order without parts shows one empty row.
  const auto empty = add_order("in_arbeit");
  db->commit();
  r = client->get(path(empty));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "var ITEMS = [{}]"));
}

// The edit page of a digital order names the files its delivery holds, as
// the order page does, each with its download.
TEST_F(EditPage, DigitalOrderListsItsDeliveryFiles) {
  db->execute("UPDATE orders SET order_type = 'digital' WHERE id = ?", {order});
  db->commit();
  auto r = client->get(path(order));
  ASSERT_EQ(r.status, 200);
  // Before the upload the page shows the hint for an empty delivery. The same text must be gone
  // afterwards, which proves that the list replaced it.
  EXPECT_TRUE(has(r, "Noch keine Dateien für den Kunden hinterlegt."));

  web::TestRequest upload;
  upload.method = "POST";
  upload.path = show(order) + "/lieferung/hochladen";
  // Both files are sent under the same field name, as one upload with several files does.
  upload.files = {{"files", "Anleitung.pdf", "%PDF-1.4 x"}, {"files", "Modell.stl", "solid x"}};
  ASSERT_EQ(client->open(upload).status, 302);
  r = client->get(path(order));
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(has(r, "Noch keine Dateien für den Kunden hinterlegt."));
  for (const char* name : {"Anleitung.pdf", "Modell.stl"}) {
    SCOPED_TRACE(name);
    const std::string link = show(order) + "/lieferung/" + name + "?download=1";
    EXPECT_TRUE(has(r, "<a href=\"" + link + "\">" + name + "</a>"));
    // Following the link proves that it leads to a file and is not just printed correctly.
    EXPECT_EQ(client->get(link).status, 200);
  }
  EXPECT_TRUE(has(r, "Weitere Dateien für die digitale Lieferung"));
}

TEST_F(EditPage, StatusStepLogsOneEventAndKeepsTheParts) {
  auto r = post(order, with(form(), "status", "in_arbeit"));
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), show(order));
  EXPECT_NE(flashes().find("Auftrag wurde aktualisiert."), std::string::npos);
  EXPECT_EQ(column("status", order).as_text(), "in_arbeit");
  const auto event =
      db->query_one("SELECT event_type, old_status, new_status FROM order_status_history WHERE order_id = ?", {order});
  // The row is optional, so the test stops here if no event was logged instead of reading from
  // nothing.
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)[0].as_text(), "production_started");
  EXPECT_EQ((*event)[1].as_text(), "angefragt");
  EXPECT_EQ((*event)[2].as_text(), "in_arbeit");
  // Counting only the two original ids shows that the parts were updated in place. Deleting and
  // inserting them again would give new ids and a count below 2.
  EXPECT_EQ(db->scalar("SELECT count(*) FROM order_items WHERE order_id = ? AND id IN (?, ?)", {order, part_a, part_b})
                .as_int(),
            2);
  // Saving again without a status change logs nothing more.
  ASSERT_EQ(post(order, with(with(form(), "status", "in_arbeit"), "notes", "x")).status, 302);
  EXPECT_EQ(events(order), 1);
}

TEST_F(EditPage, RefusalsShowTheSubmittedValuesAndStoreNothing) {
  const std::string convert = "Ein eigener Auftrag lässt sich nicht in einen Kundenauftrag umwandeln (und umgekehrt).";
  const std::string complete = "Ein Auftrag kann erst abgeschlossen werden, wenn die Rechnung erstellt ist.";
  struct Case {
    const char* name;
    web::MultiDict form;
    std::string message;
  };
  // All cases run against an order in status versendet, which is why posting angefragt is a step
  // back. An empty message means that the wording is not checked, only that the form returns and
  // nothing is stored. The numbered notes mark what was submitted.
  const std::vector<Case> cases = {
      {"customer order made own", with(with(form(), "order_type", "own"), "notes", "Eingabe-1"), convert},
      {"completion without invoice", with(with(form(), "status", "fertig"), "notes", "Eingabe-2"), complete},
      {"step back", with(with(form(), "status", "angefragt"), "notes", "Eingabe-3"), ""},
  };
  db->execute("UPDATE orders SET status = 'versendet' WHERE id = ?", {order});
  db->commit();
  for (const Case& c : cases) {
    const auto r = post(order, c.form);
    ASSERT_EQ(r.status, 200) << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(has(r, c.message)) << c.name;
    }
    EXPECT_TRUE(has(r, "Eingabe-")) << c.name;  // the submitted notes are shown again
    EXPECT_EQ(column("status", order).as_text(), "versendet") << c.name;
    // The notes were never set, so null after every case shows that no refused post stored even
    // its harmless fields.
    EXPECT_TRUE(column("notes", order).is_null()) << c.name;
    EXPECT_EQ(events(order), 0) << c.name;
  }
  // An own order cannot become a customer order either.
  db->execute("INSERT INTO customers (name, internal) VALUES ('Eigener Auftrag', 1)");
  // The second argument marks the order as an own order. form() posts the type individual, which
  // is the conversion in the opposite direction.
  const auto own = add_order("angefragt", 1);
  db->commit();
  EXPECT_TRUE(has(post(own, form()), convert));
}

TEST_F(EditPage, CompletionPassesOnceInvoicedAndForAFinishedOrder) {
  // The same step from versendet to fertig is refused without an invoice; this row alone makes it
  // pass.
  add_invoice();
  db->execute("UPDATE orders SET status = 'versendet' WHERE id = ?", {order});
  db->commit();
  auto r = post(order, with(form(), "status", "fertig"));
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(db->scalar("SELECT event_type FROM order_status_history WHERE order_id = ?", {order}).as_text(),
            "completed");
}

TEST_F(EditPage, DeliveryOverrideRules) {
  struct Case {
    const char* name;
    std::string field, clear;
    std::optional<std::int64_t> stored;
  };
  // The cases build on each other, as all of them save to the same order. The stored value runs
  // from 3 to 3, 7, 8, null and null again, so their order must not change. The last case shows
  // that an empty field keeps a cleared value and does not bring back an older one.
  const std::vector<Case> cases = {
      {"kept when empty", "", "", 3},          {"set", "7", "", 7},
      {"set wins over clear", "8", "1", 8},    {"cleared", "", "1", std::nullopt},
      {"stays cleared", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto f = with(form(), "delivery_override_days", c.field);
    // The clear field is left out of the post when a case does not use it, rather than sent empty.
    if (!c.clear.empty()) f.set("delivery_override_clear", c.clear);
    ASSERT_EQ(post(order, f).status, 302) << c.name;
    const sql::Value stored = column("delivery_override_days", order);
    if (c.stored)
      EXPECT_EQ(stored.as_int(), *c.stored) << c.name;
    else
      EXPECT_TRUE(stored.is_null()) << c.name;
  }
}

// Locked by its payment link, an order keeps its prices; its descriptions and
// the order of its parts may still change.
TEST_F(EditPage, PriceLockRefusesPriceChangesOnly) {
  db->execute("UPDATE orders SET stripe_payment_link_id = 'plink_1' WHERE id = ?", {order});
  db->commit();
  // Both parts keep their own price and quantity but are posted in the opposite order, so the lock
  // has to compare by more than position. Shipping is written with a point here, and final_price
  // is missing altogether; neither may count as a price change.
  auto swapped = web::MultiDict{{"customer_id", support::int_str(customer)},
                                {"order_type", "individual"},
                                {"status", "in_arbeit"},
                                {"reference", "R-9"},
                                {"shipping_method", "Paket"},
                                {"shipping_cost", "4.9"},
                                {"notes", "neu"},
                                {"item_id", support::int_str(part_b)},
                                {"item_file_token", "b"},
                                {"item_description", "Deckel groß"},
                                {"item_quantity", "1"},
                                {"item_price", "5"},
                                {"item_id", support::int_str(part_a)},
                                {"item_file_token", "a"},
                                {"item_description", "Vase"},
                                {"item_quantity", "2"},
                                {"item_price", "6"}};
  struct Case {
    const char* name;
    web::MultiDict form;
    bool refused;
  };
  auto part_price = form();
  {
    // item_price occurs once per part and only the first one is to change, so the form is copied
    // field by field. The flag lets every later price through untouched.
    web::MultiDict f;
    bool first = true;
    for (const auto& [key, value] : part_price.items()) {
      if (key == "item_price" && first) {
        f.add(key, "6,5");
        first = false;
      } else {
        f.add(key, value);
      }
    }
    part_price = f;
  }
  // Each refused case changes one amount: 6,5 per piece makes 13 instead of 12, shipping rises
  // from 4.90 to 5.90, or a final price of 30 appears where none was stored. The two saving cases
  // come last, so the checks after the loop see their values.
  const std::vector<Case> cases = {
      {"part price", part_price, true},
      {"shipping cost", with(form(), "shipping_cost", "5,90"), true},
      {"final price", with(form(), "final_price", "30"), true},
      {"unchanged with new notes", with(form(), "notes", "Bitte gut verpacken"), false},
      {"swapped parts, descriptions, reference, status", swapped, false},
  };
  for (const Case& c : cases) {
    // The cases share one order, so a refusal is measured against the notes as they stood just
    // before it.
    const std::string notes_before = column("notes", order).is_null() ? "" : column("notes", order).as_text();
    const auto r = post(order, c.form);
    if (c.refused) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_TRUE(has(r, LINK_LOCKED)) << c.name;
      EXPECT_EQ(column("notes", order).is_null() ? "" : column("notes", order).as_text(), notes_before) << c.name;
    } else {
      EXPECT_EQ(r.status, 302) << c.name;
    }
  }
  EXPECT_EQ(column("notes", order).as_text(), "neu");
  EXPECT_EQ(column("reference", order).as_text(), "R-9");
  EXPECT_EQ(events(order), 1);  // only the status step of the last case
}

TEST_F(EditPage, PriceLockWithFinalPriceAndWithSuggestionsOnly) {
  // A final price stands alone; the parts' prices and shipping still count.
  const auto fixed = add_order("angefragt", 0, 30.0);
  const auto fixed_part = add_part(fixed, 0, "Schale", 20.0, 1.0);
  // No part price: the amount comes from the suggestions the save stores.
  const auto suggested = add_order("angefragt");
  const auto suggested_part = add_part(suggested, 0, "Figur", std::nullopt, 1.0);
  db->commit();
  // The form has no item_price and no final_price, which leaves the suggestion from the print data
  // as the only source of the part's amount. Weight, filament price and hours stay fixed, so
  // repeated saves reach the same suggestion.
  auto suggested_form = [&](const char* notes, const char* shipping) {
    return web::MultiDict{{"customer_id", support::int_str(customer)},
                          {"order_type", "individual"},
                          {"status", "angefragt"},
                          {"shipping_method", "Paket"},
                          {"shipping_cost", shipping},
                          {"item_id", support::int_str(suggested_part)},
                          {"item_file_token", "s"},
                          {"item_description", "Figur"},
                          {"item_quantity", "1"},
                          {"item_filament_grams", "40"},
                          {"item_filament_price_per_kg", "25"},
                          {"item_print_time_hours", "2"},
                          {"notes", notes}};
  };
  // Saved once before the lock, so that the stored suggestion is the save's own.
  ASSERT_EQ(post(suggested, suggested_form("a", "4,9")).status, 302);
  // add_part stored 1.0 as a filler. Without the save above, the lock would compare a calculated
  // suggestion with a number that no save had produced.
  ASSERT_GT(db->scalar("SELECT price_suggestion FROM order_items WHERE id = ?", {suggested_part}).as_double(), 0.0);
  db->execute("UPDATE orders SET stripe_payment_link_id = 'plink_1' WHERE id IN (?, ?)", {fixed, suggested});
  db->commit();
  EXPECT_EQ(post(suggested, suggested_form("b", "4,9")).status, 302);
  EXPECT_EQ(column("notes", suggested).as_text(), "b");
  EXPECT_EQ(post(suggested, suggested_form("c", "5,9")).status, 200);
  // 40 g at 25 per kg is 1.00 of material, 50 g is 1.25. The suggestion moves with it, so changed
  // print data counts as a price change when no part price is set.
  EXPECT_EQ(post(suggested, with(suggested_form("d", "4,9"), "item_filament_grams", "50")).status, 200);
  // The notes still read b, so neither the post with c nor the one with d stored anything.
  EXPECT_EQ(column("notes", suggested).as_text(), "b");

  web::MultiDict fixed_form{{"customer_id", support::int_str(customer)},
                            {"order_type", "individual"},
                            {"status", "angefragt"},
                            {"shipping_method", "Paket"},
                            {"shipping_cost", "4,9"},
                            {"final_price", "30"},
                            {"item_id", support::int_str(fixed_part)},
                            {"item_file_token", "f"},
                            {"item_description", "Schale"},
                            {"item_quantity", "1"},
                            {"item_price", "20"},
                            {"notes", "frei"}};
  EXPECT_EQ(post(fixed, fixed_form).status, 302);
  // The final price of 30 is unchanged, but the part would go from 20 to 21, and that alone is
  // refused. The next post keeps the part and empties the final price, which is refused as well.
  EXPECT_EQ(post(fixed, with(fixed_form, "item_price", "21")).status, 200);
  EXPECT_EQ(post(fixed, with(fixed_form, "final_price", "")).status, 200);
}

// Once invoiced, the parts stand on the invoice as they are: its page, a
// reprint of its PDF and a later correction invoice read them again. Any
// change of what a line shows is refused, even when the sorted prices and
// the total stay the same; the same lines in another order, notes,
// reference, status and print data still save.
TEST_F(EditPage, InvoicedOrderKeepsTheLinesItsInvoicePrints) {
  add_invoice();
  const std::int64_t invoice = db->scalar("SELECT id FROM invoices WHERE order_id = ?", {order}).as_int();
  // An id of 0 stands for a new part, which is posted with an empty item_id. The price is the text
  // for one piece, as in the form.
  struct Row {
    std::int64_t id;
    std::string description, quantity, price;
    std::string wish_label = "", wish_text = "";
  };
  const Row vase{part_a, "Vase", "2", "6"}, lid{part_b, "Deckel", "1", "5"};
  // The fields of the order come from form(); its item_ fields are dropped and written anew for
  // each row. Every row posts the same set of fields, even empty wishes, because values are
  // matched to parts by position and a gap would move a wish to another part.
  auto parts_form = [&](const std::vector<Row>& rows) {
    web::MultiDict f;
    // The form is kept in a variable for the whole loop. A temporary could be gone before the
    // first pass if items() hands out a reference into it.
    const web::MultiDict stored_form = form();
    for (const auto& [key, value] : stored_form.items())
      if (key.rfind("item_", 0) != 0) f.add(key, value);
    for (const Row& row : rows) {
      f.add("item_id", row.id ? support::int_str(row.id) : "");
      f.add("item_file_token", "t" + support::int_str(row.id));
      f.add("item_description", row.description);
      f.add("item_quantity", row.quantity);
      f.add("item_price", row.price);
      f.add("item_wish_label", row.wish_label);
      f.add("item_wish_text", row.wish_text);
    }
    return f;
  };
  const std::string lines = app::order_editor::LINES_LOCKED_MESSAGE;
  struct Case {
    const char* name;
    web::MultiDict form;
    std::string message;  // empty: saved
  };
  // The stored lines are Vase, 2 pieces for 12, and Deckel, 1 piece for 5. Three pieces at 4 also
  // make 12, so only the quantity gives that case away. A part added or removed is answered with
  // the price message, a changed line with the message about lines. The swapped parts do save; the
  // last case posts the vase first again, which restores the order checked below.
  const std::vector<Case> cases = {
      {"descriptions and quantities exchanged, same sorted prices and total",
       parts_form({{part_a, "Deckel", "1", "12"}, {part_b, "Vase", "1", "5"}}), lines},
      {"quantity changed, same price", parts_form({{part_a, "Vase", "3", "4"}, lid}), lines},
      {"description changed", parts_form({{part_a, "Vase groß", "2", "6"}, lid}), lines},
      {"wish added", parts_form({{part_a, "Vase", "2", "6", "Farbe", "rot"}, lid}), lines},
      {"parts in another order", parts_form({lid, vase}), ""},
      {"shipping method changed", with(parts_form({vase, lid}), "shipping_method", "Express"), lines},
      {"part removed", parts_form({vase}), INVOICED},
      {"part added", parts_form({vase, lid, {0, "Ständer", "1", ""}}), INVOICED},
      {"notes, reference, status and print data",
       with(with(with(with(with(parts_form({vase, lid}), "notes", "Bitte gut verpacken"), "reference", "R-9"), "status",
                      "in_arbeit"),
                 "item_material", "PETG"),
            "item_print_time_hours", "3"),
       ""},
  };
  // All cases post to the same order, so a refused change that was stored after all would show up
  // in the checks after the loop.
  for (const Case& c : cases) {
    const auto r = post(order, c.form);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 302) << c.name;
    } else {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_TRUE(has(r, c.message)) << c.name;
    }
  }
  EXPECT_EQ(column("notes", order).as_text(), "Bitte gut verpacken");
  EXPECT_EQ(column("status", order).as_text(), "in_arbeit");
  // The last case sends a single item_material, which therefore belongs to the first row, the
  // vase.
  EXPECT_EQ(db->scalar("SELECT material FROM order_items WHERE id = ?", {part_a}).as_text(), "PETG");
  std::vector<std::string> stored;
  for (const sql::Row& row :
       db->query("SELECT description, COALESCE(quantity, 1), item_price FROM order_items WHERE order_id = ? ORDER BY "
                 "sort_order, id",
                 {order}))
    stored.push_back(row[0].as_text() + " " + support::float_str(row[1].as_double()) + " " +
                     support::float_str(row[2].as_double()));
  // The third value is the price of the whole line: 6 per piece was posted for 2 pieces and 12.0
  // is stored.
  EXPECT_EQ(stored, (std::vector<std::string>{"Vase 2.0 12.0", "Deckel 1.0 5.0"}));

  // The invoice page and a reprint of a missing PDF show the issued lines.
  const std::string invoice_path = "/rechnungen/" + support::int_str(invoice);
  const auto page = client->get(invoice_path);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page, "Vase") && has(page, "Deckel")) << page.data();
  EXPECT_FALSE(has(page, "Ständer") || has(page, "Vase groß") || has(page, "Express"));
  std::filesystem::path file;
  // add_invoice wrote only a row, so a PDF found here was created while the requests above ran.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir / "rechnungen"))
    if (entry.is_regular_file()) file = entry.path();
  ASSERT_FALSE(file.empty());
  // With the file gone, the PDF request has to produce it again from the stored order. The text is
  // then read from the same path, so the reprint must also land where the first file was.
  std::filesystem::remove(file);
  ASSERT_EQ(client->get(invoice_path + "/pdf").status, 200);
  const std::string text = test_common::pdf_text(file);
  EXPECT_NE(text.find("Vase"), std::string::npos) << text;
  EXPECT_NE(text.find("Deckel"), std::string::npos) << text;
  // Ständer and groß occur only in refused posts, so finding either would mean that a refused line
  // had reached the invoice.
  EXPECT_EQ(text.find("Ständer"), std::string::npos) << text;
  EXPECT_EQ(text.find("groß"), std::string::npos) << text;
}

// Once an order has an invoice, the invoice's customer stays its customer:
// the form shows the customer instead of a choice, a post naming another is
// refused naming the invoice and stores nothing, the same customer saves. A
// payment link freezes the price, not the customer.
TEST_F(EditPage, InvoicedOrderKeepsItsCustomer) {
  db->execute(
      "INSERT INTO customers (customer_number, name, street, zip_code, city) VALUES (2, 'Björn', 'Hof 2', '24103', "
      "'Kiel')");
  const std::string other = support::int_str(db->last_insert_rowid());
  const std::string mine = support::int_str(customer);
  const std::string refusal =
      "Die Rechnung R-1 ist an Anna ausgestellt – der Kunde dieses Auftrags lässt sich nicht mehr ändern.";
  // A second order with the same two descriptions but only a payment link serves as the
  // counterpart. Its part ids go to form(), which otherwise posts those of the first order.
  const auto linked = add_order("angefragt");
  const std::pair<std::int64_t, std::int64_t> linked_parts{add_part(linked, 0, "Vase", 12.0, 2.0),
                                                           add_part(linked, 1, "Deckel", 5.0, 1.0)};
  db->execute("UPDATE orders SET stripe_payment_link_id = 'plink_1' WHERE id = ?", {linked});
  // This call also commits the second customer and the linked order, which the requests below
  // need.
  add_invoice();

  const auto page = client->get(path(order));
  ASSERT_EQ(page.status, 200);
  // The customer is shown as name and city in a field that cannot be edited. The id is still
  // posted through customer_id, checked next, so an ordinary save names the same customer.
  EXPECT_TRUE(has(page, "id=\"of-customer-locked\" value=\"Anna (Ort)\" readonly")) << page.data();
  EXPECT_TRUE(has(page, "name=\"customer_id\" value=\"" + mine + "\""));
  EXPECT_TRUE(has(page, refusal));
  EXPECT_FALSE(has(page, "<select id=\"customer_id\"") || has(page, "id=\"of-new-customer\""));
  // An order whose price only a payment link froze still offers the choice.
  EXPECT_TRUE(has(client->get(path(linked)), "<select id=\"customer_id\""));

  struct Case {
    const char* name;
    std::int64_t id;
    std::string customer_id;
    bool saved;
  };
  // The refused case has to come first: its check that the notes are null holds only while nothing
  // has been saved to this order.
  const std::vector<Case> cases = {
      {"invoiced, another customer", order, other, false},
      {"invoiced, its customer", order, mine, true},
      {"payment link only, another customer", linked, other, true},
  };
  for (const Case& c : cases) {
    // The empty pair makes form() fall back to the parts of the invoiced order.
    const auto parts = c.id == linked ? linked_parts : std::pair<std::int64_t, std::int64_t>{};
    // The name of the case doubles as its notes, so a saved post can be told from that of any
    // other case.
    const auto r = post(c.id, with(with(form(parts), "customer_id", c.customer_id), "notes", c.name));
    EXPECT_EQ(r.status, c.saved ? 302 : 200) << c.name;
    if (c.saved) {
      EXPECT_EQ(support::int_str(column("customer_id", c.id).as_int()), c.customer_id) << c.name;
      EXPECT_EQ(column("notes", c.id).as_text(), c.name) << c.name;
      continue;
    }
    EXPECT_TRUE(has(r, refusal)) << c.name;
    // The form shown again still shows the invoice's customer, not the one posted.
    EXPECT_TRUE(has(r, "name=\"customer_id\" value=\"" + mine + "\"")) << c.name;
    // Customer and notes are read back separately, so a refusal that still stored one of the two
    // would be noticed.
    EXPECT_EQ(column("customer_id", c.id).as_int(), customer) << c.name;
    EXPECT_TRUE(column("notes", c.id).is_null()) << c.name;
  }
}

}  // namespace
