// The order editor's rules as tables of cases: the form reader, part rows,
// wishes, filament rows, markup, validation order, stock reservation and the
// delivery estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/db/connection.h"
#include "app/order_editor/checks.h"
#include "app/order_editor/delivery.h"
#include "app/order_editor/form.h"
#include "app/order_editor/parts.h"
#include "common/test_app.h"
#include "web/request.h"

namespace {

using app::order_editor::OrderForm;
using app::order_editor::OrderPart;

// Each test gets its own connection to the database of the test app, and the helpers push typed
// fields through the real readers, so a case runs from the text of a form field to the value that
// would be stored. Tests that depend on settings, customers or articles write those rows through
// the same connection and commit them before they call the code under test.
class EditorRules : public test_common::TestApp {
 protected:
  EditorRules() : TestApp("editor-rules") {}
  std::unique_ptr<sql::Connection> db;
  // The base set-up comes first, because the connection is opened from the config that the base
  // class holds.
  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
  }
  // The connection is closed before the base class takes the app down, so no handle on the
  // database outlives it.
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }
  // Reading a form needs the database too: an own order is given an internal customer from there
  // instead of the posted one.
  OrderForm form(web::MultiDict fields) { return app::order_editor::read_form(fields, *db); }
  // The type decides how a row is read: "individual" multiplies the values of one piece by the
  // quantity, "standard" computes the line from item_unit_price.
  std::vector<OrderPart> parts(web::MultiDict fields, const std::string& type = "individual") {
    return app::order_editor::detail::_read_items_form(fields, type, *db);
  }
};

TEST_F(EditorRules, NumbersTypedIntoTheFormGoThroughOneReader) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // The comma is the decimal sign, and a text with both separators is no number, so "1.234,56"
  // can't end up as 1.234. "1e999" is beyond the range of a double and gives no value instead of
  // infinity.
  const Case cases[] = {{"12,50", 12.5}, {" 7 ", 7.0}, {"-3", -3.0},   {"1e3", 1000.0},  {"", {}},
                        {"   ", {}},     {"abc", {}},  {"12 €", 12.0}, {"1.234,56", {}}, {"1,234.56", {}},
                        {"inf", {}},     {"nan", {}},  {"1e999", {}}};
  for (const Case& c : cases) {
    const OrderForm data = form({{"final_price", c.text}});
    // Comparing optionals keeps "no value" apart from 0: a reader that turned "abc" into 0 would
    // fail here.
    EXPECT_EQ(data.final_price, c.expected) << c.text;
  }
}

TEST_F(EditorRules, OrderFields) {
  // Own order: internal customer, no final price, no shipping, no override.
  OrderForm own = form({{"order_type", "own"},
                        {"customer_id", "5"},
                        {"final_price", "9"},
                        {"shipping_method", "Paket"},
                        {"shipping_cost", "4"},
                        {"delivery_override_days", "3"}});
  // "own" exists only as a form value. It is split into the flag own_order and the ordinary type
  // "individual".
  EXPECT_EQ(own.own_order, 1);
  EXPECT_EQ(own.order_type, "individual");
  ASSERT_TRUE(own.customer_id);
  // The check follows the id to its row and asks for the internal flag, so it doesn't depend on
  // which id that customer has.
  EXPECT_EQ((*db).scalar("SELECT internal FROM customers WHERE id = ?", {*own.customer_id}).as_int(), 1);
  EXPECT_FALSE(own.final_price);
  // The || tests whether the optionals hold a value, not what is in them: an empty string or a
  // cost of 0 would count as set and fail.
  EXPECT_FALSE(own.shipping_method || own.shipping_provider || own.shipping_cost);
  EXPECT_EQ(own.delivery_override_days, "");

  OrderForm digital = form({{"order_type", "digital"},
                            {"shipping_method", "Paket"},
                            {"shipping_provider", "DHL"},
                            {"shipping_cost", "4"},
                            {"delivery_override_days", "3"}});
  EXPECT_FALSE(digital.shipping_method || digital.shipping_provider || digital.shipping_cost);
  EXPECT_EQ(digital.delivery_override_days, "");

  OrderForm method_only = form({{"shipping_method", " Paket "}, {"shipping_cost", "4,90"}});
  // With a method but no provider, the provider becomes an empty string rather than null. Without
  // a method the cost is dropped, as the check of a lone shipping_cost below shows.
  EXPECT_EQ(method_only.shipping_provider, std::optional<std::string>(""));
  EXPECT_EQ(method_only.shipping_cost, 4.9);
  EXPECT_FALSE(form({{"shipping_cost", "4"}}).shipping_cost);

  // The limit of 60 counts characters, not bytes. 59 x and two "ä" keep one "ä", which makes 61
  // bytes in UTF-8; a cut by bytes would split that letter.
  EXPECT_EQ(form({{"reference", std::string(70, 'x')}}).reference, std::string(60, 'x'));
  EXPECT_EQ(form({{"reference", std::string(70, 'x') + "\u00e4"}}).reference->size(), 60u);
  EXPECT_EQ(form({{"reference", std::string(59, 'x') + "\u00e4\u00e4"}}).reference, std::string(59, 'x') + "\u00e4");
  EXPECT_FALSE(form({{"reference", "   "}}).reference);
  EXPECT_EQ(form({}).status, "angefragt");
  // The status is kept with its blanks, while the order type below is trimmed.
  EXPECT_EQ(form({{"status", " fertig "}}).status, " fertig ");
  EXPECT_EQ(form({}).order_type, "individual");
  EXPECT_EQ(form({{"order_type", " standard "}}).order_type, "standard");

  struct IdCase {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // The whole text has to be an integer after trimming, so "12.0" is no id. Twenty nines exceed 64
  // bits and give no id instead of a wrapped one.
  for (const IdCase& c :
       {IdCase{"abc", {}}, IdCase{"", {}}, IdCase{"12.0", {}}, IdCase{" 12 ", 12}, IdCase{"99999999999999999999", {}}})
    EXPECT_EQ(form({{"customer_id", c.text}}).customer_id, c.expected) << c.text;
}

// The third description belongs to the third id and the third print time. The blank row may be
// dropped only after the fields are paired: dropping it from the descriptions first would give "C"
// the id 7 and 2 hours.
TEST_F(EditorRules, PartRowsLineUpByPosition) {
  auto rows = parts({{"item_description", "A"},
                     {"item_description", "  "},
                     {"item_description", "C"},
                     {"item_id", "12"},
                     {"item_id", "7"},
                     {"item_id", " 3 "},
                     {"item_print_time_hours", "1"},
                     {"item_print_time_hours", "2"},
                     {"item_print_time_hours", "3"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].description, "C");
  EXPECT_EQ(rows[1].id, 3);
  EXPECT_EQ(rows[1].print_time_hours, 3.0);
  // No quantity or file token was posted at all; a missing list gives no quantity and an empty
  // token, not an error.
  EXPECT_EQ(rows[1].quantity, std::nullopt);
  EXPECT_EQ(rows[1].file_token, "");

  struct IdCase {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  for (const IdCase& c : {IdCase{"12", 12}, IdCase{" 12 ", 12}, IdCase{"abc", {}}, IdCase{"-1", {}}, IdCase{"1.5", {}},
                          IdCase{"99999999999999999999", {}}}) {
    // The same text goes into both id fields, so the row id and the article id are held to one
    // rule, including the refusal of "-1".
    auto r = parts({{"item_description", "A"}, {"item_id", c.text}, {"item_article_id", c.text}});
    EXPECT_EQ(r[0].id, c.expected) << c.text;
    EXPECT_EQ(r[0].article_id, c.expected) << c.text;
  }
}

TEST_F(EditorRules, QuantityOfPrintPartsAndPositions) {
  // A print part is made in whole pieces: any other quantity is refused
  // naming the part, never rounded (1,5 made as 2 would double the price),
  // and kept as typed for the form.
  const std::vector<std::string> not_whole = {
      "Menge bei \u201eA\u201c: Bitte eine ganze Stückzahl ab 1 angeben, z. B. 2."};
  // `stored` is the quantity kept on the part and `factor` what the values of one piece are
  // multiplied by. A quantity of 1 is stored as no value, and a refused one leaves the factor at
  // 1.
  struct Case {
    const char* quantity;
    std::optional<double> stored;
    double factor;
    bool refused;
  };
  for (const Case& c :
       {Case{"3", 3.0, 3, false}, Case{"3,0", 3.0, 3, false}, Case{"", {}, 1, false}, Case{"1", {}, 1, false},
        Case{"1,5", {}, 1, true}, Case{"2,5", {}, 1, true}, Case{"1,4", {}, 1, true}, Case{"0", {}, 1, true},
        Case{"-2", {}, 1, true}, Case{"zwei", {}, 1, true}}) {
    // With quantity 3, the 1,5 hours, 12,5 grams and price of 10 for one piece become 4.5 hours,
    // 37.5 grams and 30 for the line.
    auto r = parts({{"item_description", "A"},
                    {"item_quantity", c.quantity},
                    {"item_print_time_hours", "1,5"},
                    {"item_filament_grams", "12,5"},
                    {"item_labor_minutes", "10"},
                    {"item_price", "10"}});
    EXPECT_EQ(r[0].quantity, c.stored) << c.quantity;
    EXPECT_EQ(r[0].print_time_hours, 1.5 * c.factor) << c.quantity;
    EXPECT_EQ(r[0].filament_grams, 12.5 * c.factor) << c.quantity;
    EXPECT_EQ(r[0].item_price, 10 * c.factor) << c.quantity;
    EXPECT_EQ(r[0].number_errors, c.refused ? not_whole : std::vector<std::string>{}) << c.quantity;
    if (c.refused)
      EXPECT_EQ(r[0].typed, (std::vector<std::pair<std::string, std::string>>{{"item_quantity", c.quantity}}))
          << c.quantity;
  }
  // The other numbers of a part keep the shared message.
  EXPECT_EQ(parts({{"item_description", "A"}, {"item_filament_grams", "zwölf"}})[0].number_errors,
            std::vector<std::string>{"Filament bei \u201eA\u201c: Bitte eine Zahl angeben, z. B. 2 oder 1,5."});
  // A price of one piece whose line comes to no whole cents is refused.
  for (const char* price : {"1,3375", "0,0625"})
    EXPECT_EQ(parts({{"item_description", "A"}, {"item_quantity", "2"}, {"item_price", price}})[0].money_errors,
              std::vector<std::string>{"Preis bei \u201eA\u201c: Bitte höchstens zwei Nachkommastellen angeben."})
        << price;
  // The form posts 10.00 / 3 unrounded; three pieces give 10.00 back.
  const auto share = parts({{"item_description", "A"}, {"item_quantity", "3"}, {"item_price", "3.3333333333333335"}});
  // The comparison is exact: the line has to be 10.0 itself, with nothing left over from the
  // unrounded third.
  EXPECT_EQ(share[0].item_price, 10.0);
  EXPECT_TRUE(share[0].money_errors.empty());
  // An overflowing product is no value, never infinity, and refused.
  auto huge = parts({{"item_description", "A"}, {"item_quantity", "1e300"}, {"item_price", "1e300"}});
  EXPECT_EQ(huge[0].item_price, std::nullopt);
  EXPECT_FALSE(huge[0].money_errors.empty());

  // An article position takes any quantity; its line is the product rounded
  // to the cent, half a cent away from zero.
  struct PositionCase {
    const char* quantity;
    const char* unit_price;
    std::optional<double> stored;
    std::optional<double> price;
  };
  // 1.5 x 0.99 is 1.485 and becomes 1.49, 2.5 x 0.99 is 2.475 and becomes 2.48, and 0.333 x 0.10
  // is 0.0333 and becomes 0.03. Unlike for a print part, an empty quantity does not mean one
  // piece: the line has no price. A quantity of 0 does have one, 0.0.
  for (const PositionCase& c :
       {PositionCase{"2,5", "4", 2.5, 10.0}, PositionCase{"", "4", {}, {}}, PositionCase{"0", "4", 0.0, 0.0},
        PositionCase{"1e300", "1e300", 1e300, {}}, PositionCase{"1,5", "0,99", 1.5, 1.49},
        PositionCase{"2,5", "0,99", 2.5, 2.48}, PositionCase{"0,333", "0,10", 0.333, 0.03}}) {
    auto r = parts({{"item_description", "A"}, {"item_quantity", c.quantity}, {"item_unit_price", c.unit_price}},
                   "standard");
    EXPECT_EQ(r[0].quantity, c.stored) << c.quantity;
    EXPECT_EQ(r[0].item_price, c.price) << c.quantity << " x " << c.unit_price;
    if (c.price) EXPECT_TRUE(r[0].money_errors.empty()) << c.quantity << " x " << c.unit_price;
  }
}

TEST_F(EditorRules, Wishes) {
  struct Case {
    const char* label;
    const char* text;
    std::optional<std::string> stored_label, stored_text;
    const char* description;
  };
  // The cases hold a pointer into this string, so it has to live as long as they do.
  const std::string long_label(50, 'L');
  // The description is extended only when label and text are both there. A label alone is kept as
  // a wish still to be filled in, a text without a label is dropped. Runs of blanks in the text
  // shrink to one, and a label is cut to 40 characters.
  const Case cases[] = {
      {"Gravur", "  Max   Muster ", "Gravur", "Max Muster", "Schlüsselanhänger \u2013 Gravur: Max Muster"},
      {"Farbe", "", "Farbe", {}, "Schlüsselanhänger"},
      {"", "rot", {}, {}, "Schlüsselanhänger"},
      {long_label.c_str(), "x", std::string(40, 'L'), "x", nullptr},
  };
  for (const Case& c : cases) {
    auto r =
        parts({{"item_description", "Schlüsselanhänger"}, {"item_wish_label", c.label}, {"item_wish_text", c.text}});
    EXPECT_EQ(r[0].wish_label, c.stored_label) << c.label;
    EXPECT_EQ(r[0].wish_text, c.stored_text) << c.label;
    if (c.description) {
      EXPECT_EQ(r[0].description, c.description);
    }
  }
}

TEST_F(EditorRules, FilamentRows) {
  // The row also posts the material "ABS", so a case shows whether the filament list replaced the
  // typed material or was ignored. The article id stays empty unless a case passes one.
  auto one = [&](const std::string& json, const char* article = "") {
    return parts({{"item_description", "A"},
                  {"item_material", "ABS"},
                  {"item_filaments", json},
                  {"item_article_id", article}})[0];
  };
  // Text that is no JSON, an object instead of an array, and an array without objects all count as
  // no list, and the material typed in the row stays.
  for (const char* bad : {"kein json", "{\"material\": \"PLA\"}", "[1, 2]"}) {
    const OrderPart p = one(bad);
    EXPECT_EQ(p.filaments, std::nullopt) << bad;
    EXPECT_EQ(p.material, "ABS") << bad;
  }
  OrderPart two =
      one(R"([{"manufacturer": "Bambu", "material": "PLA", "color": "Grün", "grams": 10, "price_per_kg": 20},
                          {"manufacturer": "Prusa", "material": "PETG", "color": "Rot", "grams": "30", "price_per_kg": null}])");
  // Materials are joined with a comma and colours with a middle dot, while two different
  // manufacturers leave that field empty.
  EXPECT_EQ(two.material, "PLA, PETG");
  EXPECT_EQ(two.manufacturer, "");
  EXPECT_EQ(two.color, "Grün \u00b7 Rot");
  EXPECT_EQ(two.filament_grams, 40.0);
  // The price is weighted by grams, and a row without a price counts as 0 but keeps its weight:
  // (10 x 20 + 30 x 0) / 40 = 5.
  EXPECT_EQ(two.filament_price_per_kg, 5.0);
  // The stored list is compared as text, so key order, spacing and number format count: the grams
  // posted as 10 and as "30" both come out as decimals, and a missing color_hex is written as
  // null.
  EXPECT_EQ(
      two.filaments,
      R"([{"manufacturer": "Bambu", "material": "PLA", "color": "Grün", "color_hex": null, "grams": 10.0, "price_per_kg": 20.0}, )"
      R"({"manufacturer": "Prusa", "material": "PETG", "color": "Rot", "color_hex": null, "grams": 30.0, "price_per_kg": null}])");

  OrderPart no_grams = one(R"([{"material": "PLA", "price_per_kg": 20}, {"material": "PLA", "price_per_kg": 30}])");
  EXPECT_EQ(no_grams.filament_grams, std::nullopt);
  // Without grams there is nothing to weight by. The result is the 20 of the first row, not the
  // mean of 25.
  EXPECT_EQ(no_grams.filament_price_per_kg, 20.0);

  // Only the row that names nothing but a manufacturer disappears. Grams of 0 are a value and keep
  // their row, while negative grams become null and the row stays for its material.
  OrderPart dropped = one(R"([{"manufacturer": "Bambu"}, {"grams": 0}, {"material": "PLA", "grams": -3}])");
  ASSERT_TRUE(dropped.filaments);
  EXPECT_EQ(
      *dropped.filaments,
      R"([{"manufacturer": "", "material": "", "color": "", "color_hex": null, "grams": 0.0, "price_per_kg": null}, )"
      R"({"manufacturer": "", "material": "PLA", "color": "", "color_hex": null, "grams": null, "price_per_kg": null}])");

  OrderPart five = one(R"([{"color": "a", "color_hex": "111111"}, {"color": "b", "color_hex": "222222"},
                           {"color": "c", "color_hex": "333333"}, {"color": "d", "color_hex": "444444"},
                           {"color": "e", "color_hex": "555555"}])");
  // At most four colour values are kept, each with a leading #, but all five colour names stay.
  EXPECT_EQ(five.color_hex, "#111111;#222222;#333333;#444444");
  EXPECT_EQ(five.color, "a \u00b7 b \u00b7 c \u00b7 d \u00b7 e");

  // With an article id the same rows also fill article_colors. There the slots count from 1, a
  // missing manufacturer is null instead of empty, the hex value is in capitals, and the grams are
  // left out.
  OrderPart with_article =
      one(R"([{"manufacturer": "Bambu", "material": "PLA", "color": "Rot", "color_hex": "#ff0000", "grams": 5},
                                   {"material": "PETG", "color": "Blau", "grams": 5, "price_per_kg": 25}])",
          "4");
  EXPECT_EQ(
      with_article.article_colors,
      R"([{"slot": 1, "manufacturer": "Bambu", "material": "PLA", "color": "Rot", "color_hex": "#FF0000", "price_per_kg": null}, )"
      R"({"slot": 2, "manufacturer": null, "material": "PETG", "color": "Blau", "color_hex": null, "price_per_kg": 25.0}])");
}

TEST_F(EditorRules, MarkupByPricingMode) {
  struct Case {
    const char* mode;
    const char* text;
    std::optional<double> expected;
  };
  // A margin is a share of the selling price, so the markup is m / (100 - m) x 100: 20 gives 25
  // and 50 gives 100. At 100 the divisor would be 0, so there is no value. The mode "aufschlag"
  // takes the number as it is.
  const Case cases[] = {{"marge", "40", 40.0 / 60.0 * 100},
                        {"marge", "50", 100.0},
                        {"marge", "20", 25.0},
                        {"marge", "100", {}},
                        {"marge", "-5", {}},
                        {"aufschlag", "40", 40.0},
                        {"aufschlag", "", {}}};
  for (const Case& c : cases)
    EXPECT_EQ(app::order_editor::detail::_markup_from_form(c.text, c.mode), c.expected) << c.mode << c.text;
  // The pricing mode of the settings decides for the form's rows; own orders get no prices.
  db->execute("INSERT INTO settings (key, value) VALUES ('pricing_mode', 'aufschlag')");
  db->commit();
  web::MultiDict fields{{"item_description", "A"}, {"item_markup", "40"}, {"item_price", "5"}};
  EXPECT_EQ(parts(fields)[0].markup_percent, 40.0);
  // The same fields are read again for an own order, so the missing markup and price can only come
  // from the flag.
  OrderForm own;
  own.own_order = 1;
  const auto own_parts = app::order_editor::read_order_items(fields, own, *db);
  EXPECT_EQ(own_parts[0].markup_percent, std::nullopt);
  EXPECT_EQ(own_parts[0].item_price, std::nullopt);
}

// validate collects every message instead of stopping at the first, and the vectors are compared
// whole, so a changed order fails as well.
TEST_F(EditorRules, ValidationMessagesInTheirOrder) {
  OrderForm bad;
  bad.status = "x";
  bad.order_type = "y";
  bad.delivery_override_days = "0";
  OrderPart vase;
  vase.description = "Vase";
  // A label without a text is a wish that still has to be filled in, which makes this part
  // invalid.
  vase.wish_label = "Farbe";
  const std::vector<std::string> expected = {"Bitte einen Kunden auswählen.", "Ungültiger Status.",
                                             "Ungültiger Produkttyp.",
                                             "Bitte bei \u201eVase\u201c das Feld \u201eFarbe\u201c ausfüllen.",
                                             "Bitte eine gültige Anzahl Werktage für die Lieferung angeben."};
  EXPECT_EQ(app::order_editor::validate(bad, {vase}), expected);
  auto without_parts = expected;
  // The message about missing parts takes the place of the one about the wish, so the others keep
  // their positions.
  without_parts[3] = "Bitte mindestens ein Teil mit Beschreibung angeben.";
  EXPECT_EQ(app::order_editor::validate(bad, {}), without_parts);

  OrderForm ok;
  ok.customer_id = 1;
  struct Case {
    const char* status;
    int own;
    std::optional<std::string> old_status;
    const char* override_days;
    std::vector<std::string> messages;
  };
  const std::string reset = "Der Status kann nicht auf einen früheren Schritt zurückgesetzt werden.";
  const std::string days = "Bitte eine gültige Anzahl Werktage für die Lieferung angeben.";
  // An own order can't be "versendet". From "versendet" the step back to "in_arbeit" is refused
  // but "fertig" is accepted, and a cancelled order may return to "angefragt". For the override, 1
  // and 30 pass, while negative, fractional, non-numeric and overflowing texts share one message.
  const Case cases[] = {
      {"versendet", 1, {}, "", {"Ungültiger Status."}},
      {"in_arbeit", 0, "versendet", "", {reset}},
      {"versendet", 0, "versendet", "", {}},
      {"fertig", 0, "versendet", "", {}},
      {"angefragt", 0, "storniert", "", {}},
      {"angefragt", 0, {}, "1", {}},
      {"angefragt", 0, {}, "30", {}},
      {"angefragt", 0, {}, "-1", {days}},
      {"angefragt", 0, {}, "2.5", {days}},
      {"angefragt", 0, {}, "abc", {days}},
      {"angefragt", 0, {}, "99999999999999999999", {days}},
  };
  for (const Case& c : cases) {
    OrderForm data = ok;
    data.status = c.status;
    data.own_order = c.own;
    data.delivery_override_days = c.override_days;
    // Each case runs twice. With the vase the unfilled wish adds one message to those of the case;
    // with the plain part the list must match exactly.
    EXPECT_EQ(app::order_editor::validate(data, {vase}, c.old_status).size(), c.messages.size() + 1)
        << c.status << " " << c.override_days;  // + the unfilled wish
    OrderPart plain;
    plain.description = "Vase";
    EXPECT_EQ(app::order_editor::validate(data, {plain}, c.old_status), c.messages)
        << c.status << " " << c.override_days;
  }
}

TEST_F(EditorRules, ShippingAddressAndCompletionBlock) {
  db->execute("INSERT INTO customers (name, street, zip_code, city) VALUES ('Voll', 'Weg 1', '12345', 'Ort')");
  const std::int64_t full = db->last_insert_rowid();
  // A street of blanks has to count as missing, although the column is neither null nor empty.
  db->execute("INSERT INTO customers (name, street, zip_code, city) VALUES ('Leer', '   ', '12345', 'Ort')");
  const std::int64_t blank = db->last_insert_rowid();
  db->commit();
  OrderForm data;
  data.shipping_method = "Paket";
  data.customer_id = full;
  EXPECT_TRUE(app::order_editor::_shipping_address_errors(*db, data).empty());
  data.customer_id = blank;
  EXPECT_EQ(app::order_editor::_shipping_address_errors(*db, data),
            std::vector<std::string>{app::order_editor::SHIPPING_ADDRESS_ERROR});
  // The same incomplete address is accepted once no shipping method is set, as nothing has to be
  // sent there.
  data.shipping_method.reset();
  EXPECT_TRUE(app::order_editor::_shipping_address_errors(*db, data).empty());

  // Both orders start without a payment, so the differing answers come from own_order alone. The
  // payment added afterwards lifts the block on the customer's order.
  db->execute("INSERT INTO orders (order_number, customer_id, own_order) VALUES (1, ?, 0)", {full});
  const std::int64_t order = db->last_insert_rowid();
  db->execute("INSERT INTO orders (order_number, customer_id, own_order) VALUES (2, ?, 1)", {full});
  const std::int64_t own = db->last_insert_rowid();
  db->commit();
  EXPECT_FALSE(app::order_editor::complete_blocked(*db, own));
  EXPECT_TRUE(app::order_editor::complete_blocked(*db, order));
  db->execute("INSERT INTO payments (order_id, amount, paid_at) VALUES (?, 5, '2026-01-01')", {order});
  db->commit();
  EXPECT_FALSE(app::order_editor::complete_blocked(*db, order));
}

TEST_F(EditorRules, DeliveryEstimate) {
  auto hours = [](std::vector<double> values) {
    std::vector<OrderPart> items;
    for (double v : values) {
      OrderPart p;
      p.print_time_hours = v;
      items.push_back(p);
    }
    return items;
  };
  struct Case {
    std::vector<double> hours;
    double workday, shipping;
    std::int64_t expected;
  };
  // Shipping is added in days: 3 instead of 0 turns 3 into 6. Without print hours 2 + 3 = 5
  // remain. A workday of 0 must still give a number of days rather than a division by zero.
  for (const Case& c : {Case{{10, 5.5}, 8, 3, 6}, Case{{10, 5.5}, 8, 0, 3}, Case{{}, 8, 3, 5}, Case{{15.5}, 0, 3, 6}})
    EXPECT_EQ(app::order_editor::detail::_compute_delivery_calculated_days(hours(c.hours), 2, c.workday, c.shipping),
              c.expected);
  // The sum of 2e300 hours still fits a double, but no 64-bit count of days, so there is no
  // estimate.
  EXPECT_EQ(app::order_editor::detail::_compute_delivery_calculated_days(hours({1e300, 1e300}), 2, 8, 3), std::nullopt);

  using app::order_editor::DeliveryInput;
  // The input lists the order type, the override, the calculated days and the two ends of the
  // standard range, in that order.
  struct SummaryCase {
    DeliveryInput input;
    std::string display;
    std::optional<std::int64_t> effective, baseline;
    bool is_override, digital;
  };
  // An override beats calculated days, and those beat the range. For a range of 3 to 5 the
  // effective days are the upper end and the baseline the lower one; under an override of 7 the
  // baseline still shows what would hold without it. Equal ends collapse to one number, 1 takes
  // the singular, and a digital order ignores both override and calculation.
  const SummaryCase cases[] = {
      {{"standard", {}, {}, 3, 5}, "3\u20135 Werktage", 5, 3, false, false},
      {{"standard", {}, {}, 5, 5}, "5 Werktage", 5, 5, false, false},
      {{"standard", {}, 9, 3, 5}, "9 Werktage", 9, 9, false, false},
      {{"standard", 7, {}, 3, 5}, "7 Werktage", 7, 3, true, false},
      {{"individual", 7, 6, {}, {}}, "7 Werktage", 7, 6, true, false},
      {{"individual", {}, 6, {}, {}}, "6 Werktage", 6, 6, false, false},
      {{"individual", {}, 1, {}, {}}, "1 Werktag", 1, 1, false, false},
      {{"standard", {}, {}, 1, 1}, "1 Werktag", 1, 1, false, false},
      {{"individual", {}, {}, {}, {}}, "\u2013", {}, {}, false, false},
      {{"digital", 7, 6, {}, {}}, "per E-Mail nach der Zahlung", {}, {}, false, true},
  };
  for (const SummaryCase& c : cases) {
    const auto s = app::order_editor::delivery_summary(c.input);
    EXPECT_EQ(s.display, c.display);
    EXPECT_EQ(s.effective_days, c.effective) << c.display;
    EXPECT_EQ(s.baseline_days, c.baseline) << c.display;
    EXPECT_EQ(s.is_override, c.is_override) << c.display;
    EXPECT_EQ(s.digital, c.digital) << c.display;
  }
}

// Article "Vase" (printed, stock kept, minimum 5, 1.5 h a piece, one slot
// PLA/Rot of 20 g) with `free` pieces of PLA|Rot booked in.
class Reservation : public EditorRules {
 protected:
  // Set by add_article, which therefore has to run before position() is used.
  std::int64_t article = 0;
  void add_article(int free, int stock_enabled = 1, const char* kind = "druck", int individual = 0) {
    db->execute(
        "INSERT INTO articles (name, article_number, kind, individual, stock_enabled, stock_min, print_hours) "
        "VALUES ('Vase', 1, ?, ?, ?, 5, 1.5)",
        {kind, individual, stock_enabled});
    article = db->last_insert_rowid();
    db->execute(
        "INSERT INTO article_filaments (article_id, slot, grams, manufacturer, material, color, color_hex, "
        "price_per_kg) VALUES (?, 1, 20.0, 'Bambu', 'PLA', 'Rot', '#FF0000;#00FF00', 25.0)",
        {article});
    // The combo joins the material and colour of the slot above. With no free pieces no move is
    // booked at all.
    if (free)
      db->execute("INSERT INTO article_stock_moves (article_id, combo, delta) VALUES (?, 'PLA|Rot', ?)",
                  {article, free});
    db->commit();
  }
  OrderPart position(std::optional<double> quantity, std::optional<std::string> colors = std::nullopt) {
    OrderPart p;
    p.description = "Vase";
    p.article_id = article;
    p.quantity = quantity;
    p.article_colors = colors;
    // A fixed price, so the tests can see that applying the article leaves the price of the
    // position alone.
    p.item_price = 30;
    return p;
  }
};

TEST_F(Reservation, TakesWhatIsFreeAndPrintsTheRest) {
  add_article(3);
  struct Case {
    std::optional<double> quantity;
    std::optional<std::int64_t> reserved;
    std::optional<double> hours, grams;
  };
  // Of 5 pieces 3 come from stock and 2 are printed: 2 x 1.5 = 3 hours and 2 x 20 = 40 grams. If
  // stock covers everything, both are empty rather than 0. Only whole pieces are reserved, so 2.9
  // takes 2. The minimum of 5 holds nothing back, and as applying the article books no move, each
  // case finds the same 3 pieces free.
  for (const Case& c : {Case{5.0, 3, 3.0, 40.0}, Case{2.0, 2, {}, {}}, Case{2.9, 2, {}, {}}, Case{0.0, {}, {}, {}},
                        Case{{}, {}, {}, {}}, Case{-2.0, {}, {}, {}}, Case{1e300, 3, {}, {}}}) {
    OrderPart p = position(c.quantity);
    app::order_editor::_apply_article(*db, p);
    // -99 only labels the case without a quantity in a failure message.
    EXPECT_EQ(p.stock_reserved, c.reserved) << (c.quantity ? *c.quantity : -99);
    // A huge quantity: the reservation is cut to what is free, nothing overflows.
    if (c.quantity != 1e300) {
      EXPECT_EQ(p.print_time_hours, c.hours) << (c.quantity ? *c.quantity : -99);
      EXPECT_EQ(p.filament_grams, c.grams);
    }
    EXPECT_EQ(p.material, "PLA");
    EXPECT_EQ(p.color, "Rot");
    EXPECT_EQ(p.color_hex, "#FF0000;#00FF00");
    EXPECT_EQ(p.item_price, 30.0);
  }
  // No choice, an empty one, one that is no JSON or no array of objects: the
  // default colours, written with \u escapes.
  for (std::optional<std::string> colors :
       {std::optional<std::string>(), std::optional<std::string>("[]"), std::optional<std::string>("x"),
        std::optional<std::string>("{\"a\": 1}"), std::optional<std::string>("[1]")}) {
    OrderPart p = position(1.0, colors);
    app::order_editor::_apply_article(*db, p);
    EXPECT_EQ(
        p.article_colors,
        R"([{"slot": 1, "manufacturer": "Bambu", "material": "PLA", "color": "Rot", "color_hex": "#FF0000;#00FF00", "price_per_kg": 25.0}])");
    // The default colours also count for the reservation: one piece is taken although no usable
    // choice was posted.
    EXPECT_EQ(p.stock_reserved, 1);
  }
}

TEST_F(Reservation, ArticleKindsAndStockOff) {
  // Five pieces are booked in but stock keeping is off, so none is reserved and both pieces are
  // printed: 2 x 1.5 = 3 hours.
  add_article(5, 0);
  OrderPart off = position(2.0);
  app::order_editor::_apply_article(*db, off);
  EXPECT_EQ(off.stock_reserved, std::nullopt);
  EXPECT_EQ(off.print_time_hours, 3.0);

  OrderPart none = position(2.0, "[]");
  // Without an article the colour choice has nothing to refer to and is cleared, while the typed
  // price stays.
  none.article_id.reset();
  app::order_editor::_apply_article(*db, none);
  EXPECT_EQ(none.article_colors, std::nullopt);
  EXPECT_EQ(none.item_price, 30.0);

  db->execute("UPDATE articles SET kind = 'digital'");
  db->commit();
  // A digital article keeps its link, and the part passes through untouched: even a colour list
  // without objects and the 9 hours stay as they were.
  OrderPart digital = position(2.0, "[7]");
  digital.print_time_hours = 9;
  app::order_editor::_apply_article(*db, digital);
  EXPECT_EQ(digital.article_id, article);
  EXPECT_EQ(digital.article_colors, "[7]");
  EXPECT_EQ(digital.print_time_hours, 9.0);

  // The kind goes back to "druck", so only the individual flag can cause what follows: the
  // position loses both its article and its colours.
  db->execute("UPDATE articles SET kind = 'druck', individual = 1");
  db->commit();
  OrderPart individual = position(2.0, "[]");
  app::order_editor::_apply_article(*db, individual);
  EXPECT_EQ(individual.article_id, std::nullopt);
  EXPECT_EQ(individual.article_colors, std::nullopt);
}

}  // namespace
