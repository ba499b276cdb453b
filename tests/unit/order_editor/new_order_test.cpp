// The new-order page through the test client and, for simultaneous
// creations, over a real socket.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/db/connection.h"
#include "app/order_editor/checks.h"
#include "app/order_editor/pages.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "web/server.h"

namespace {

namespace fs = std::filesystem;

// A customer with a full address; the article "Vase" (number 1, printed,
// stock kept, minimum 5, 1.5 h a piece, one slot PLA/Rot) with 6 pieces of
// PLA|Rot booked in.
class NewOrder : public test_common::TestApp {
 protected:
  NewOrder() : TestApp("editor-new") {}
  // A connection of the test's own, next to whatever the application opens while it answers
  // requests. Tests prepare rows and read results through it, so a row written here has to be
  // committed before a request can see it.
  std::unique_ptr<sql::Connection> db;
  // Row ids, filled in by SetUp and sent as form values through cid() and aid(). They are separate
  // from customer_number and article_number, which are both set to 1 explicitly.
  std::int64_t customer = 0, article = 0;

  // The base class goes first because the connection is opened from its config. Each
  // last_insert_rowid() is read straight after its insert, since the next insert would replace it,
  // and the article's id is then needed by the slot and stock rows.
  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    db->execute(
        "INSERT INTO customers (customer_number, name, street, zip_code, city) "
        "VALUES (1, 'Anna', 'Weg 1', '12345', 'Ort')");
    customer = db->last_insert_rowid();
    db->execute(
        "INSERT INTO articles (name, article_number, kind, stock_enabled, stock_min, print_hours) "
        "VALUES ('Vase', 1, 'druck', 1, 5, 1.5)");
    article = db->last_insert_rowid();
    db->execute("INSERT INTO article_filaments (article_id, slot, material, color) VALUES (?, 1, 'PLA', 'Rot')",
                {article});
    // Stock is kept as moves, and the combo has to spell the material and colour of the slot
    // above, joined by a bar, for the pieces to count for this article. With 6 booked in and a
    // minimum of 5, an order of 2 leaves 4 and so crosses the minimum.
    db->execute("INSERT INTO article_stock_moves (article_id, combo, delta) VALUES (?, 'PLA|Rot', 6)", {article});
    // Without the commit the requests would not find the customer or the article, and the open
    // write transaction would block their own writes.
    db->commit();
  }
  void TearDown() override {
    // The test's connection is closed before the base class tears down, in the reverse order of
    // SetUp.
    db.reset();
    TestApp::TearDown();
  }

  // Sends the form through the test client, without a socket. The path may carry a query string,
  // as the test with a back address does, and files are matched to parts by their field name, not
  // by their place in the list.
  web::Response post(web::MultiDict form, std::vector<web::TestFile> files = {},
                     const std::string& path = "/auftraege/neu") {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    r.files = std::move(files);
    return client->open(r);
  }
  std::string cid() const { return support::int_str(customer); }
  std::string aid() const { return support::int_str(article); }
  // One part of the article at 15 a piece, so the default quantity of 2 gives a line price of 30.
  // The colours field stays empty, and the order still reserves from the PLA|Rot stock. Tests that
  // need another type or status replace single fields of the returned form.
  web::MultiDict standard_order(const char* quantity = "2") const {
    return {{"customer_id", cid()},       {"order_type", "standard"},  {"status", "angefragt"},
            {"item_description", "Vase"}, {"item_article_id", aid()},  {"item_quantity", quantity},
            {"item_unit_price", "15"},    {"item_article_colors", ""}, {"item_id", ""},
            {"item_file_token", "a"}};
  }
  // Reads the next order number. No row gives nullopt, which is the state before the first order
  // is numbered, so tests can tell "never touched" from any stored value. A value that is not text
  // comes back as its repr instead of being read as text.
  std::optional<std::string> counter() {
    const auto row = db->query_one("SELECT value FROM settings WHERE key = 'next_order_number'");
    if (!row) return std::nullopt;
    return (*row)[0].is_text() ? (*row)[0].as_text() : (*row)[0].repr();
  }
  // A table name cannot be bound as a parameter, so it is joined into the statement; callers pass
  // literals.
  std::int64_t count(const char* table) { return db->scalar(std::string("SELECT count(*) FROM ") + table).as_int(); }
};

TEST_F(NewOrder, PageAnswersAndListsTheChoices) {
  db->execute("INSERT INTO customers (name, internal) VALUES ('Eigener Auftrag', 1)");
  db->execute("INSERT INTO customers (name) VALUES ('bert')");
  db->commit();
  const auto names = app::order_editor::customer_choices(*db);
  // Three customers exist by now, but the one marked internal is left out of the choices.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]["name"].as_text(), "Anna");
  EXPECT_EQ(names[1]["name"].as_text(), "bert");
  const auto types = app::order_editor::form_order_types(*db);
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types.back(), (std::pair<std::string, std::string>{"own", "Eigener Auftrag"}));

  // A customer_id that is no number is tolerated: the page still answers with 200 instead of an
  // error.
  auto page = client->get("/auftraege/neu?customer_id=abc");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("item_files_"), std::string::npos);
  // The customer named in the address is chosen; a refused own order keeps its type.
  EXPECT_NE(client->get("/auftraege/neu?customer_id=" + cid()).body.find("value=\"" + cid() + "\" selected"),
            std::string::npos);
  EXPECT_NE(post({{"order_type", "own"}}).body.find("value=\"own\" selected"), std::string::npos);
}

// Five fields are wrong at once, so the check has to collect its messages rather than stop at the
// first. The wish has a label but no text, and its message names both the part and the field; a
// delivery of 0 days is refused too.
TEST_F(NewOrder, RefusedFormShowsEveryMessageAndStoresNothing) {
  auto r = post({{"status", "x"},
                 {"order_type", "y"},
                 {"item_description", "Vase"},
                 {"item_wish_label", "Farbe"},
                 {"item_wish_text", ""},
                 {"delivery_override_days", "0"}});
  EXPECT_EQ(r.status, 200);
  const std::string page = r.body;
  const char* messages[] = {"Bitte einen Kunden auswählen.", "Ungültiger Status.", "Ungültiger Produkttyp.",
                            "Bitte bei „Vase“ das Feld „Farbe“ ausfüllen.",
                            "Bitte eine gültige Anzahl Werktage für die Lieferung angeben."};
  // Holds the position of the previous message. Each search starts at the top of the page, so the
  // comparison proves that the messages appear in the order of the array and not merely that all
  // are present.
  std::size_t last = 0;
  for (const char* message : messages) {
    const std::size_t at = page.find(message);
    ASSERT_NE(at, std::string::npos) << message;
    EXPECT_GE(at, last) << message;
    last = at;
  }
  EXPECT_EQ(count("orders"), 0);
  // The counter row does not exist yet, which shows that a refused form takes no order number.
  EXPECT_EQ(counter(), std::nullopt);
}

// A new customer order starts before shipping: shipped and finished are
// steps of its page (with the invoice or payment they need), so the form
// offers only the first two statuses and the save refuses the others. The
// shop's own orders start with any of their three.
TEST_F(NewOrder, StartsAsRequestedOrInProduction) {
  const std::string page = client->get("/auftraege/neu").body;
  // Only the text between this tag and the next closing select tag is searched, because the same
  // values could stand elsewhere on the page. The assertion below has to stop the test when the
  // tag is missing, as substr throws for a start beyond the end.
  const std::size_t select = page.find("<select id=\"status\"");
  ASSERT_NE(select, std::string::npos);
  const std::string options = page.substr(select, page.find("</select>", select) - select);
  for (const char* offered : {"value=\"angefragt\"", "value=\"in_arbeit\""})
    EXPECT_NE(options.find(offered), std::string::npos) << offered;
  for (const char* left_out : {"value=\"versendet\"", "value=\"fertig\""})
    EXPECT_EQ(options.find(left_out), std::string::npos) << left_out;

  struct Case {
    const char* order_type;
    const char* status;
    const char* refusal;  // nullptr: the order is created with the status
  };
  // There are two kinds of refusal. A status that a customer order reaches only later, such as
  // "fertig", gets NEW_ORDER_STATUS_ERROR, while one outside the type's list altogether gets
  // "Ungültiger Status.". That is why "versendet" is refused with different words for "standard"
  // and for "own".
  const Case cases[] = {
      {"standard", "angefragt", nullptr},
      {"individual", "in_arbeit", nullptr},
      {"standard", "fertig", app::order_editor::NEW_ORDER_STATUS_ERROR},
      {"digital", "fertig", app::order_editor::NEW_ORDER_STATUS_ERROR},
      {"standard", "versendet", app::order_editor::NEW_ORDER_STATUS_ERROR},
      {"standard", "storniert", "Ungültiger Status."},
      {"own", "fertig", nullptr},
      {"own", "versendet", "Ungültiger Status."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.order_type) + " " + c.status);
    // The cases share one database and three of them create an order, so the checks compare with
    // the counts taken before each post and not with fixed totals.
    const std::int64_t before = count("orders"), events = count("order_status_history");
    web::MultiDict form = standard_order();
    // set replaces the value that standard_order() put in; adding a second one would leave two
    // values under the same name.
    form.set("order_type", c.order_type);
    form.set("status", c.status);
    const auto r = post(form);
    if (c.refusal) {
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find(c.refusal), std::string::npos);
      EXPECT_EQ(count("orders"), before);
      EXPECT_EQ(count("order_status_history"), events);
      // The refused form keeps the type's own list.
      const std::string own_list = "value=\"fertig\"";
      const std::size_t at = r.body.find("<select id=\"status\"");
      const std::string shown = r.body.substr(at, r.body.find("</select>", at) - at);
      // "fertig" must be offered exactly when the type is "own". After a refused "standard" with
      // "fertig" the typed status is therefore not slipped into the list, while a refused "own"
      // with "versendet" still offers "fertig".
      EXPECT_EQ(shown.find(own_list) != std::string::npos, std::string(c.order_type) == "own");
    } else {
      // A redirect means the order was stored; a form shown again answers 200. The start of the
      // page is printed on failure because it holds the message that explains the refusal.
      ASSERT_EQ(r.status, 302) << r.body.substr(0, 2000);
      EXPECT_EQ(count("orders"), before + 1);
      EXPECT_EQ(db->scalar("SELECT status FROM orders ORDER BY id DESC LIMIT 1").as_text(), c.status);
    }
  }
}

// Every amount of the form is money: whole cents, within the bounds, an
// amount that is no number refused where the field is given; the price of
// one piece counts by the amount of its line.
TEST_F(NewOrder, AmountsAreWholeCentsWithinTheBounds) {
  // Price and quantity stay strings exactly as typed, since reading them is what is tested:
  // decimal commas, thousands points, "NaN", exponents and blanks.
  struct Part {
    const char* price;
    const char* quantity;
  };
  // One form with one or more parts. The order type also decides which field carries the price,
  // and item_prices lists the expected line totals in part order, not the prices of one piece.
  struct Case {
    const char* order_type;
    std::vector<Part> parts;
    const char* shipping;
    const char* final_price;
    std::string message;              // empty: stored
    std::vector<double> item_prices;  // when stored
  };
  // These are the shared endings of the messages. Each case puts the label of the field in front,
  // so a correct message at the wrong field fails the test.
  const std::string decimals = "Bitte höchstens zwei Nachkommastellen angeben.";
  const std::string too_large = "Bitte einen Betrag bis höchstens 10.000.000,00 € angeben.";
  const std::string no_number = "Bitte einen gültigen Betrag angeben.";
  const std::string thousands = "Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56.";
  // A price with more than two decimals passes only if its line comes to whole cents:
  // 3.3333333333333335 times 3 is 10.00, but 0,125 times 3 is 0.375 and is refused. A price in
  // whole cents may give a broken line, which is rounded: 0,99 times 1,5 is 1.485, stored as 1.49.
  // The upper bound holds for the line and for the sum: 6000000 times 2 fails at the part, while
  // two parts of 6000000 pass one by one and fail at the total.
  const std::vector<Case> cases = {
      {"individual", {{"10", "1"}}, "1e309", "", "Versandkosten: " + too_large, {}},
      {"individual", {{"10", "1"}}, "NaN", "", "Versandkosten: " + no_number, {}},
      {"individual", {{"10", "1"}}, "-60", "", "Versandkosten: Bitte keinen negativen Betrag angeben.", {}},
      {"individual", {{"10", "1"}}, "4,90", "1e309", "Endpreis: " + too_large, {}},
      {"individual", {{"10", "1"}}, "4,90", "1.234,56", "Endpreis: " + thousands, {}},
      {"individual", {{"zwölf", "1"}}, "", "", "Preis bei „Vase“: Bitte den Betrag als Zahl angeben, z. B. 12,50.", {}},
      {"individual", {{"1.234,56", "2"}}, "", "", "Preis bei „Vase“: " + thousands, {}},
      {"individual", {{"10", "1e309"}}, "", "", "Menge bei „Vase“: Die Zahl ist zu groß.", {}},
      {"standard",
       {{"NaN", "2"}},
       "",
       "",
       "Stückpreis bei „Vase“: Bitte den Betrag als Zahl angeben, z. B. 12,50.",
       {}},
      {"individual", {{"10", "1"}}, "4,90", "0x10", "Endpreis: " + no_number, {}},
      {"individual", {{"10", "1"}}, "4,90", "12,345", "Endpreis: " + decimals, {}},
      {"individual", {{"10", "1"}}, "4,90", "1e300", "Endpreis: " + too_large, {}},
      {"individual", {{"12,345", "1"}}, "", "", "Preis bei „Vase“: " + decimals, {}},
      {"individual", {{"0,125", "3"}}, "", "", "Preis bei „Vase“: " + decimals, {}},
      {"individual", {{"-5", "1"}}, "", "", "Preis bei „Vase“: Bitte keinen negativen Betrag angeben.", {}},
      {"individual", {{"6000000", "2"}}, "", "", "Preis bei „Vase“: " + too_large, {}},
      {"individual", {{"6000000", "1"}, {"6000000", "1"}}, "", "", "Gesamtbetrag: " + too_large, {}},
      {"standard", {{"0,335", "3"}}, "", "", "Stückpreis bei „Vase“: " + decimals, {}},
      {"standard", {{"12,345", ""}}, "", "", "Stückpreis bei „Vase“: " + decimals, {}},
      // The share of one piece of 10,00 € for 3 pieces, as the edit page shows it.
      {"individual", {{"3.3333333333333335", "3"}}, "4,90", "", "", {10.0}},
      {"standard", {{"3.3333333333333335", "3"}}, "", "", "", {10.0}},
      {"standard", {{"0,10", "3"}}, "", "", "", {0.3}},
      // A price in cents takes any quantity: the line is rounded to the cent.
      {"standard", {{"0,99", "1,5"}}, "", "", "", {1.49}},
      // A print part is made in whole pieces; 1,5 is never made as 2.
      {"individual",
       {{"10", "1,5"}},
       "",
       "",
       "Menge bei „Vase“: Bitte eine ganze Stückzahl ab 1 angeben, z. B. 2.",
       {}},
      {"individual", {{"10", "0"}}, "", "", "Menge bei „Vase“: Bitte eine ganze Stückzahl ab 1 angeben, z. B. 2.", {}},
      {"individual", {{"12,34", "2"}}, "0", "", "", {24.68}},
  };
  for (const Case& c : cases) {
    // Parts are deleted before the orders they belong to, because foreign keys are enforced.
    // Starting each case empty lets the checks below use fixed counts and read all parts without a
    // filter.
    db->execute("DELETE FROM order_items");
    db->execute("DELETE FROM orders");
    db->commit();
    web::MultiDict form = {{"customer_id", cid()},       {"order_type", c.order_type},  {"status", "angefragt"},
                           {"shipping_method", "Paket"}, {"shipping_cost", c.shipping}, {"final_price", c.final_price}};
    // The parts share field names, and the values of one part belong together by position. Every
    // part therefore adds each field, blank ones included, or the values of a later part would
    // move up to an earlier one.
    for (const Part& part : c.parts) {
      form.add("item_description", "Vase");
      form.add("item_id", "");
      form.add("item_file_token", "");
      form.add("item_quantity", part.quantity);
      // A standard order is priced by the piece in item_unit_price, the other type used here in
      // item_price. Under the wrong name the price would not reach the check that the case is
      // about.
      form.add(std::string(c.order_type) == "standard" ? "item_unit_price" : "item_price", part.price);
    }
    const auto r = post(form);
    SCOPED_TRACE(std::string(c.parts.front().price) + " / " + c.shipping + " / " + c.final_price);
    if (!c.message.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find(c.message), std::string::npos) << c.message;
      EXPECT_EQ(count("orders"), 0);
      continue;
    }
    ASSERT_EQ(r.status, 302) << r.body.substr(0, 2000);
    std::vector<double> stored;
    for (const auto& row : db->query("SELECT item_price FROM order_items ORDER BY id"))
      stored.push_back(row[0].as_double());
    // The doubles are compared exactly, which works only because the stored price is rounded to
    // the cent: 0.1 times 3 is 0.30000000000000004 in floating point, but 0.3 is expected.
    EXPECT_EQ(stored, c.item_prices);
  }
}

// Shipping costs belong to a shipping method: typed without one they are
// refused with the form kept, never dropped; none (or 0) without one is a
// pickup, and a digital order ships nothing.
TEST_F(NewOrder, ShippingCostWithoutShippingMethod) {
  struct Case {
    const char* order_type;
    const char* cost;
    bool refused;
  };
  // Typed text counts as a cost even when it is no number, so "abc" is refused as well, with the
  // message about the amount. "0" is treated like an empty field, and for a digital order the
  // typed 4,90 is accepted but not stored.
  const Case cases[] = {
      {"individual", "4,90", true}, {"standard", "4,90", true}, {"individual", "abc", true},
      {"individual", "", false},    {"individual", "0", false}, {"digital", "4,90", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.order_type) + " / " + c.cost);
    // With the earlier orders gone, the query without a WHERE clause below can only find the order
    // of this case.
    db->execute("DELETE FROM order_items");
    db->execute("DELETE FROM orders");
    db->commit();
    // Both price fields are filled so that one form serves all the order types, whichever field a
    // type reads.
    const web::MultiDict form = {
        {"customer_id", cid()},   {"order_type", c.order_type}, {"status", "angefragt"},  {"item_description", "Box"},
        {"item_quantity", "2"},   {"item_unit_price", "15"},    {"item_price", "15"},     {"item_id", ""},
        {"item_file_token", "a"}, {"shipping_method", ""},      {"shipping_cost", c.cost}};
    const auto r = post(form);
    if (!c.refused) {
      ASSERT_EQ(r.status, 302) << r.body.substr(0, 2000);
      const auto order = db->query_one("SELECT shipping_method, shipping_cost FROM orders");
      ASSERT_TRUE(order);
      // A pickup is stored as NULL in both columns. In particular a typed "0" does not become a
      // stored cost of 0.
      EXPECT_TRUE((*order)[0].is_null());
      EXPECT_TRUE((*order)[1].is_null());
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(count("orders"), 0);
    // An unreadable amount is reported as such first; the advice to name a shipping method appears
    // only for a cost that could be read.
    EXPECT_NE(r.body.find(std::string("Versandkosten: ") +
                          (std::string(c.cost) == "abc"
                               ? "Bitte einen gültigen Betrag angeben."
                               : "Bitte eine Versandart angeben oder die Versandkosten leeren (ohne Versandart wird "
                                 "abgeholt).")),
              std::string::npos);
    // The value has to come back as typed, so "4,90" keeps its comma and its last zero instead of
    // returning as a formatted number.
    EXPECT_NE(r.body.find(std::string("name=\"shipping_cost\" inputmode=\"decimal\" value=\"") + c.cost + "\""),
              std::string::npos)
        << "the cost stays in its field";
  }
}

// A refused form shows every part as typed: the quantity as written (a
// print part stores whole pieces, one piece as none), and the files chosen
// for it, which a browser never fills in again, named to be chosen again.
TEST_F(NewOrder, RefusedFormKeepsQuantityAndNamesTheChosenFiles) {
  // Two complete parts whose only fault is the final price "zwölf". The refusal thus comes from a
  // field outside the parts, and both of them have to survive it.
  const web::MultiDict form = {{"customer_id", cid()},         {"order_type", "individual"}, {"status", "angefragt"},
                               {"item_description", "Vase"},   {"item_quantity", "3"},       {"item_price", "10"},
                               {"item_print_time_hours", "2"}, {"item_file_token", "t1"},    {"item_id", ""},
                               {"item_description", "Deckel"}, {"item_quantity", "1"},       {"item_price", "4"},
                               {"item_print_time_hours", ""},  {"item_file_token", "t2"},    {"item_id", ""},
                               {"final_price", "zwölf"}};
  // The upload field is named item_files_ plus the part's token, so this file belongs to the part
  // with token t1, "Vase".
  const auto r = post(form, {{"item_files_t1", "modell.3mf", "PK"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(count("orders"), 0);
  EXPECT_NE(r.body.find("Endpreis: "), std::string::npos);
  const std::string page = r.body;
  EXPECT_NE(page.find(R"("typed": {"item_quantity": "3"})"), std::string::npos) << "quantity 3";
  EXPECT_NE(page.find(R"("typed": {"item_quantity": "1"})"), std::string::npos) << "quantity 1";
  EXPECT_NE(page.find(R"("chosen_files": ["modell.3mf"])"), std::string::npos);
  // The first match of the full entry must also be the last place where the key occurs at all.
  // "Deckel" therefore carries no chosen_files entry, not even an empty one.
  EXPECT_EQ(page.find(R"("chosen_files": ["modell.3mf"])"), page.rfind(R"("chosen_files")")) << "only for its part";
  EXPECT_NE(page.find("Die gewählten Dateien wurden nicht gespeichert (modell.3mf) – bitte vor dem nächsten "
                      "Speichern erneut auswählen."),
            std::string::npos);
}

TEST_F(NewOrder, IndividualOrderWithPartFile) {
  // Weight, time and price are entered for one piece, while the stored part holds the values of
  // all 3 pieces. The wish and the colour are given in raw form to show how they are stored.
  auto r = post({{"customer_id", cid()},
                 {"order_type", "individual"},
                 {"status", "angefragt"},
                 {"item_description", "Vase"},
                 {"item_quantity", "3"},
                 {"item_filament_grams", "12,5"},
                 {"item_filament_price_per_kg", "20"},
                 {"item_print_time_hours", "2"},
                 {"item_price", "10"},
                 {"item_color_hex", "d32f2f"},
                 {"item_wish_label", "Farbe"},
                 {"item_wish_text", "rot"},
                 {"item_file_token", "t1"},
                 {"item_id", ""},
                 {"shipping_method", "Paket"},
                 {"shipping_cost", "4,90"}},
                {{"item_files_t1", "modell.stl", "solid x"}});
  ASSERT_EQ(r.status, 302);
  const auto order = db->query_one("SELECT * FROM orders");
  ASSERT_TRUE(order);
  const std::int64_t id = (*order)["id"].as_int();
  // rfind with position 0 tests whether the address starts with the order's own page; whatever
  // follows the id is left open.
  EXPECT_EQ(r.location().value_or("").rfind("/auftraege/" + support::int_str(id), 0), 0u) << r.location().value_or("");
  // The first order gets number 1, and the setting then holds the next number to give out, 2.
  EXPECT_EQ((*order)["order_number"].as_int(), 1);
  EXPECT_EQ(counter(), "2");
  EXPECT_EQ((*order)["shipping_cost"].as_double(), 4.9);
  EXPECT_EQ((*order)["delivery_calculated_days"].as_int(), 5);
  const auto item = db->query_one("SELECT * FROM order_items");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["quantity"].as_double(), 3);
  // Three pieces of 12.5 g make 37.5 g, and three times 2 hours make 6. At 20 per kilogram, 37.5 g
  // cost 0.75, so the material cost also covers the whole line.
  EXPECT_EQ((*item)["filament_grams"].as_double(), 37.5);
  EXPECT_EQ((*item)["print_time_hours"].as_double(), 6);
  EXPECT_EQ((*item)["item_price"].as_double(), 30);
  EXPECT_EQ((*item)["material_cost"].as_double(), 0.75);
  // The colour was sent as "d32f2f"; it is stored in upper case with a leading hash sign.
  EXPECT_EQ((*item)["color_hex"].as_text(), "#D32F2F");
  // The wish has become part of the description: label and text are appended after a dash.
  EXPECT_EQ((*item)["description"].as_text(), "Vase \u2013 Farbe: rot");
  EXPECT_EQ(db->scalar("SELECT count(*) FROM order_status_history WHERE event_type = 'order_created'").as_int(), 1);
  // The folders are named after the customer number and the order number, padded to four digits,
  // but the part's folder uses the row id. The file can therefore only get its place once the part
  // has been inserted.
  const fs::path file = data_dir / "kunden" / "K-0001" / "Auftrag-A-0001" /
                        ("Teil-" + support::int_str((*item)["id"].as_int())) / "modell.stl";
  EXPECT_TRUE(fs::exists(file)) << file;
  // The success message is kept as a row in notifications. The low-stock notice uses the same
  // table with the category "info", so queries have to filter by category.
  const auto flash = db->query_one("SELECT message FROM notifications WHERE category = 'success'");
  ASSERT_TRUE(flash);
  EXPECT_EQ((*flash)[0].as_text(), "Auftrag wurde angelegt. 1 Datei(en) hochgeladen.");
}

// Of the 6 pieces 2 are reserved, which leaves 4 free, below the minimum of 5, so the notice is
// due with this very order.
TEST_F(NewOrder, StandardOrderReservesAndAnnouncesLowStock) {
  auto r = post(standard_order(), {}, "/auftraege/neu?back=/kunden/");
  ASSERT_EQ(r.status, 302);
  // The back address is carried into the redirect, with its slashes percent-encoded because it is
  // a query value there.
  EXPECT_NE(r.location().value_or("").find("back=%2Fkunden%2F"), std::string::npos) << r.location().value_or("");
  const auto item = db->query_one("SELECT * FROM order_items");
  EXPECT_EQ((*item)["stock_reserved"].as_int(), 2);
  EXPECT_EQ((*item)["item_price"].as_double(), 30);
  const auto order = db->query_one("SELECT * FROM orders");
  // This order of a stocked article gets a range of days and no calculated number, unlike the
  // individual order above, which has delivery_calculated_days set.
  EXPECT_EQ((*order)["delivery_range_min"].as_int(), 3);
  EXPECT_EQ((*order)["delivery_range_max"].as_int(), 5);
  EXPECT_TRUE((*order)["delivery_calculated_days"].is_null());
  const auto notice = db->query_one("SELECT message, link, read_at FROM notifications WHERE category = 'info'");
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["message"].as_text(), "Lager knapp: ART-0001 Vase – Rot: noch 4 frei (Mindestbestand 5).");
  EXPECT_EQ((*notice)["link"].as_text(), "/artikel/" + aid());
  EXPECT_TRUE((*notice)["read_at"].is_null());
  // Already low: a second order gets no second notice.
  ASSERT_EQ(post(standard_order()).status, 302);
  // The second order lowers the free stock from 4 to 2. The notice marks the step below the
  // minimum, not every order placed while stock is low.
  EXPECT_EQ(db->scalar("SELECT count(*) FROM notifications WHERE category = 'info'").as_int(), 1);
}

TEST_F(NewOrder, FailureAfterTheInsertLeavesNothing) {
  // A customer id that names no customer passes the form and fails at the
  // insert (foreign key); a broken counter fails while numbering.
  auto r = post({{"customer_id", "999"}, {"order_type", "individual"}, {"item_description", "Vase"}});
  // The error surfaces as a 500 and not as a form message, since only the database notices that
  // the customer does not exist.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(count("orders"), 0);
  EXPECT_EQ(count("order_status_history"), 0);
  // The counter is undone together with the order, so a failed creation uses up no number.
  EXPECT_EQ(counter(), std::nullopt);

  // A failure after the order, its event and its parts are written: the
  // parts' insert trips a trigger.
  db->execute("CREATE TRIGGER fail_items BEFORE INSERT ON order_items BEGIN SELECT RAISE(ABORT, 'kaputt'); END");
  // The trigger has to be committed for the application's connection to meet it. It stays in force
  // for the rest of this test.
  db->commit();
  r = post({{"customer_id", cid()}, {"order_type", "individual"}, {"item_description", "Vase"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(count("orders"), 0);
  EXPECT_EQ(count("order_status_history"), 0);
  EXPECT_EQ(count("order_items"), 0);
  EXPECT_EQ(counter(), std::nullopt);
}

// Twenty clients send the same standard order at once. Order numbers and reservations both depend
// on reading a value and then writing it, so overlapping requests would show up as duplicate
// numbers or as more pieces reserved than exist.
TEST_F(NewOrder, SimultaneousCreationsOverARealSocket) {
  // Port 0 lets the system pick a free port, and start() returns the one chosen, so the test
  // cannot collide with another server on the machine.
  web::Server server(*application);
  const int port = server.start("127.0.0.1", 0);
  // Sent as the Origin header, as a browser does when it posts a form from the server's own page.
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // Atomic because all the threads raise it. They only count, and the checks run on the main
  // thread after the join.
  std::atomic<int> redirects{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // The lambda captures by reference, which holds because port, origin and the counter outlive
    // the threads joined below. Each thread has its own client, so no connection is shared.
    threads.emplace_back([&] {
      httplib::Client http("127.0.0.1", port);
      // SQLite lets one writer in at a time, so late requests wait for earlier ones; the long
      // timeout keeps that waiting from counting as a failure.
      http.set_read_timeout(60, 0);
      httplib::Params params;
      for (const auto& [key, value] : standard_order()) params.emplace(key, value);
      auto res = http.Post("/auftraege/neu", httplib::Headers{{"Origin", origin}}, params);
      // The result is empty when the transfer itself failed, so it is tested before the status is
      // read. The client does not follow redirects by default, which is why the 302 is visible.
      if (res && res->status == 302) ++redirects;
    });
  }
  for (auto& t : threads) t.join();
  // Stopped only after the join, so no request is cut off and the counts below are final.
  server.stop();
  EXPECT_EQ(redirects.load(), 20);
  EXPECT_EQ(count("orders"), 20);
  EXPECT_EQ(db->scalar("SELECT count(DISTINCT order_number) FROM orders").as_int(), 20);
  EXPECT_EQ(counter(), "21");
  // Twenty orders ask for 2 pieces each, 40 in all, but only 6 are in stock. The sum has to be
  // exactly 6: no piece is reserved twice and none is left unused.
  EXPECT_EQ(db->scalar("SELECT SUM(stock_reserved) FROM order_items").as_int(), 6);
}

}  // namespace
