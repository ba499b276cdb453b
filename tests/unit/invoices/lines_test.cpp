// Invoice lines: reading the creation form and putting the shown lines together.
#include <gtest/gtest.h>

#include "app/invoices/lines.h"
#include "app/order_editor/amounts.h"
#include "unit/invoices/fixture.h"
#include "web/request.h"

namespace invoices_test {
namespace {

using app::invoices::DisplayLine;
using app::invoices::FormLine;

// An amount written in euros in the cases.
std::optional<app::Cents> eur(double euros) {
  return app::Cents::from_real(euros);
}

// Repeats the same two field names once per line, as a browser sends them. The lists may differ in
// length, which lets a case leave out a price or send one too many.
web::MultiDict form(const std::vector<std::string>& descriptions, const std::vector<std::string>& prices) {
  web::MultiDict d;
  for (const auto& v : descriptions) d.add("item_description", v);
  for (const auto& v : prices) d.add("item_price", v);
  return d;
}

// Description and price belong together by position alone. A pair with both fields empty is
// dropped, and whatever is left over among the prices is ignored.
TEST(ReadItemsForm, PairsDescriptionsAndPricesByPosition) {
  struct Case {
    const char* name;
    std::vector<std::string> descriptions;
    std::vector<std::string> prices;
    std::vector<FormLine> expected;
  };
  // A refused amount leaves the line without a price but with a message and the trimmed input, so
  // the form can show it again. "1.234" is refused because the point could mean thousands or
  // decimals, while "12.50" is accepted. "1e999" is too large even for a double and still gets the
  // message about the bounds; "inf" counts as no number at all. A line with just a faulty price is
  // kept, so its message isn't lost.
  const std::vector<Case> cases = {
      {"empty middle line dropped",
       {"Druck", "", "Versandkarton"},
       {"10", "", ""},
       {{"Druck", eur(10.0)}, {"Versandkarton", std::nullopt}}},
      {"missing price value", {"A", "B"}, {"1,5"}, {{"A", eur(1.5)}, {"B", std::nullopt}}},
      {"surplus price ignored", {"A", "B"}, {"1", "2", "3"}, {{"A", eur(1.0)}, {"B", eur(2.0)}}},
      {"price without description kept", {"  "}, {"5"}, {{"", eur(5.0)}}},
      {"German amounts",
       {" Vase ", "b", "c", "d", "e", "f"},
       {"12,50", " 12.50 ", "abc", "-3", "1.234,56", "1.234"},
       {{"Vase", eur(12.5)},
        {"b", eur(12.5)},
        {"c", std::nullopt, "Bitte den Betrag als Zahl angeben, z. B. 12,50.", "abc"},
        {"d", eur(-3.0)},
        {"e", std::nullopt, "Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56.", "1.234,56"},
        {"f", std::nullopt, "Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56.", "1.234"}}},
      {"money beyond whole cents or the bounds",
       {"a", "b", ""},
       {" 12,345 ", "1e308", "0,001"},
       {{"a", std::nullopt, "Bitte höchstens zwei Nachkommastellen angeben.", "12,345"},
        {"b", std::nullopt, "Bitte einen Betrag bis höchstens 10.000.000,00 € angeben.", "1e308"},
        {"", std::nullopt, "Bitte höchstens zwei Nachkommastellen angeben.", "0,001"}}},
      {"no amount of infinity",
       {"a", "b"},
       {"inf", "1e999"},
       {{"a", std::nullopt, "Bitte den Betrag als Zahl angeben, z. B. 12,50.", "inf"},
        {"b", std::nullopt, "Bitte einen Betrag bis höchstens 10.000.000,00 € angeben.", "1e999"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const web::MultiDict source = form(c.descriptions, c.prices);
    EXPECT_EQ(app::invoices::_read_items_form(source), c.expected);
  }
}

class DisplayItems : public DbTest {};

// Builds the expected line of an order part. The unit price is passed in by hand and not
// calculated, so the cases check the division in the code under test.
DisplayLine part(const std::string& d, std::optional<double> price, std::optional<double> qty,
                 std::optional<double> unit) {
  return {d, app::from_real(price), true, qty, app::from_real(unit)};
}

// Parts come in their sort order, followed by shipping if it costs anything. A cost of 0.0 gives
// no line even with a method, and a cost without a method gives one that is simply called
// "Versand".
TEST_F(DisplayItems, OrderPartsThenShipping) {
  const auto customer = add_customer("Anna Beispiel");
  struct Case {
    const char* name;
    sql::Value method;
    sql::Value cost;
    bool shipping_line;
  };
  const std::vector<Case> cases = {
      {"shipped", "DHL", 4.99, true},
      {"free shipping", "DHL", 0.0, false},
      {"no method", nullptr, 4.99, true},
      {"empty method", "", 4.99, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto order = add_order(customer, c.method, c.cost);
    // Stored out of order on purpose. The last two parts share sort order 3 and must stay in the
    // order they were added.
    add_part(order, "Zweiter", 30.0, 3.0, 2);
    add_part(order, "Erster", 12.0, 0.0, 1);
    add_part(order, "Dritter", nullptr, 2.0, 3);
    add_part(order, "Vierter", 8.0, nullptr, 3);
    const auto invoice = add_invoice(customer, std::string("R-") + c.name, order);
    // The price covers the whole quantity, so 30.00 for 3 pieces gives a unit price of 10.00.
    // There is none for a quantity of 0, which can't be divided by, nor when the price or the
    // quantity is missing.
    std::vector<DisplayLine> expected = {part("Erster", 12.0, 0.0, std::nullopt), part("Zweiter", 30.0, 3.0, 10.0),
                                         part("Dritter", std::nullopt, 2.0, std::nullopt),
                                         part("Vierter", 8.0, std::nullopt, std::nullopt)};
    // The amount counts the shipping cost with or without a method, so the
    // lines carry it too.
    if (c.shipping_line)
      expected.push_back({c.method.is_text() && !c.method.as_text().empty() ? "Versand (DHL)" : "Versand", eur(4.99)});
    EXPECT_EQ(app::invoices::_invoice_display_items(*db, invoice_row(invoice), order_row(order)), expected);
  }
}

// Covers the invoices that don't take their lines from an order: corrections and free invoices
// show stored lines, a free one without lines shows its note with the full amount, and without a
// note there is nothing to show.
TEST_F(DisplayItems, StoredLinesNoteOrNothing) {
  const auto customer = add_customer("Anna Beispiel");
  const auto order = add_order(customer, "DHL", 4.9);
  add_part(order, "Teil A", 25.0, 1.0);
  const auto original = add_invoice(customer, "2026-0001", order);
  // Linked to the order as well, so the parts and the shipping would be at hand; the stored lines
  // must win over them.
  const auto credit = add_invoice(customer, "RK-2026-0001", order, "", "bezahlt", -20, original);
  // Stored first but with the higher sort order, so it has to appear second.
  add_line(credit, "Erstattung", -25.0, 1);
  add_line(credit, "Wertverlustabzug", 5.0, 0);
  const auto free_lines = add_invoice(customer, "2026-0002", nullptr, "", "offen", 50);
  add_line(free_lines, "Druck", 50.0, 0);
  // Has the same sort order as the line before, so the id decides. It also shows that a line
  // without a price is kept.
  add_line(free_lines, "Ohne Preis", nullptr, 0);
  const auto noted = add_invoice(customer, "2026-0003", nullptr, "", "offen", 50, nullptr, "Reparatur");
  const auto bare = add_invoice(customer, "2026-0004", nullptr, "", "offen", 50, nullptr, "");

  struct Case {
    const char* name;
    std::int64_t invoice;
    std::optional<std::int64_t> order;
    std::vector<DisplayLine> expected;
  };
  const std::vector<Case> cases = {
      {"correction invoice of an order shows its own lines",
       credit,
       order,
       {{"Wertverlustabzug", eur(5.0)}, {"Erstattung", eur(-25.0)}}},
      {"free invoice by sort order, then id",
       free_lines,
       std::nullopt,
       {{"Druck", eur(50.0)}, {"Ohne Preis", std::nullopt}}},
      {"note as the one line", noted, std::nullopt, {{"Reparatur", eur(50.0)}}},
      {"empty note, no line", bare, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<sql::Row> order_row_opt;
    if (c.order) order_row_opt = order_row(*c.order);
    EXPECT_EQ(app::invoices::_invoice_display_items(*db, invoice_row(c.invoice), order_row_opt), c.expected);
  }
}

// The lines of an order's offer and invoice add up to the amount it is
// charged: prices where parts have them, else the price suggestions to the
// cent; under a final price no line has a price and the total is named a
// fixed price. A correction invoice keeps its stored lines.
TEST_F(DisplayItems, OrderLinesAddUpToTheAmount) {
  const auto customer = add_customer("Anna Beispiel");
  // Price and suggestion are both for the whole part; the quantity doesn't multiply them. In the
  // first case the part with quantity 2 adds 30.00, not 60.00.
  struct Part {
    sql::Value price;
    sql::Value suggestion;
    double quantity;
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;
    sql::Value final_price;
    double amount;
    std::vector<std::optional<double>> prices;  // parts, then shipping
  };
  // As soon as one part has a price, suggestions no longer count: 30.00 + 4.99 = 34.99, without
  // the 5.00. Rounding happens per line: 12.345 becomes 12.35 twice, and with 4.99 that makes
  // 29.69, where adding first would give 29.68. 1.005 must become 1.01 although its binary value
  // lies just below the half cent.
  const std::vector<Case> cases = {
      {"prices", {{30.0, 12.0, 2}, {nullptr, 5.0, 1}}, nullptr, 34.99, {30.0, std::nullopt, 4.99}},
      {"suggestions only",
       {{nullptr, 12.3449, 2}, {nullptr, 7.006, 1}, {nullptr, nullptr, 1}},
       nullptr,
       24.34,
       {12.34, 7.01, std::nullopt, 4.99}},
      {"final price", {{30.0, 12.0, 2}, {nullptr, 5.0, 1}}, 50.0, 50.0, {std::nullopt, std::nullopt, std::nullopt}},
      // Stored prices beyond cents print to the cent and add up so.
      {"prices beyond cents", {{12.345, 1.0, 1}, {12.345, 1.0, 1}}, nullptr, 29.69, {12.35, 12.35, 4.99}},
      {"a half cent written in decimal", {{1.005, 1.0, 3}}, nullptr, 6.0, {1.01, 4.99}},
      {"final price beyond cents", {{30.0, 12.0, 2}}, 50.005, 50.01, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto order = add_order(customer, "DHL", 4.99);
    db->execute("UPDATE orders SET final_price = ? WHERE id = ?", {c.final_price, order});
    // Inserted directly, because add_part has no parameter for the price suggestion.
    for (const Part& p : c.parts)
      db->execute(
          "INSERT INTO order_items (order_id, description, item_price, price_suggestion, quantity) "
          "VALUES (?, 'Teil', ?, ?, ?)",
          {order, p.price, p.suggestion, p.quantity});
    db->commit();
    const double amount = app::order_editor::order_amount(*db, order_row(order));
    EXPECT_NEAR(amount, c.amount, 1e-9);
    // The invoice is stored with the amount just calculated, so the sum below is compared with
    // what the customer is charged.
    const auto invoice = add_invoice(customer, std::string("R-") + c.name, order, "", "offen", amount);
    const auto lines = app::invoices::_invoice_display_items(*db, invoice_row(invoice), order_row(order));
    std::vector<std::optional<double>> prices;
    double sum = 0;
    for (const DisplayLine& line : lines) {
      prices.push_back(app::to_real(line.price));
      // A line without a price counts as zero, as it does in the amount.
      sum += line.price.value_or(app::Cents()).to_real();
    }
    EXPECT_EQ(prices, c.prices);
    const bool flat = !c.final_price.is_null();
    EXPECT_EQ(app::invoices::order_lines(*db, order_row(order)).flat_price, flat);
    // Under a final price no line has a price, so the sum would be 0 and has nothing to be
    // compared with.
    if (!flat) {
      EXPECT_NEAR(sum, amount, 0.001) << "the lines add up to the amount";
    }

    // A correction invoice of the same order shows its own stored lines.
    const auto credit = add_invoice(customer, std::string("RK-") + c.name, order, "", "bezahlt", -10, invoice);
    add_line(credit, "Erstattung", -10.0, 0);
    EXPECT_EQ(app::invoices::_invoice_display_items(*db, invoice_row(credit), order_row(order)),
              (std::vector<DisplayLine>{{"Erstattung", eur(-10.0)}}));
  }
}

// An order's invoice keeps no copy of its lines. A change to the order shows in an invoice made
// earlier, here with the new name and 40.00 for both the price and the unit price at quantity 1.
TEST_F(DisplayItems, OrderLinesFollowTheOrderAsItIsNow) {
  const auto customer = add_customer("Anna Beispiel");
  const auto order = add_order(customer);
  add_part(order, "Vase", 30.0, 1.0);
  const auto invoice = add_invoice(customer, "2026-0001", order);
  db->execute("UPDATE order_items SET description = 'Schale', item_price = 40 WHERE order_id = ?", {order});
  db->commit();
  EXPECT_EQ(app::invoices::_invoice_display_items(*db, invoice_row(invoice), order_row(order)),
            (std::vector<DisplayLine>{part("Schale", 40.0, 1.0, 40.0)}));
}

}  // namespace
}  // namespace invoices_test
