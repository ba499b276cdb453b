// Invoice lines: reading the creation form and putting the shown lines together.
#include <gtest/gtest.h>

#include "app/invoices/lines.h"
#include "unit/invoices/fixture.h"
#include "web/request.h"

namespace invoices_test {
namespace {

using app::invoices::DisplayLine;
using app::invoices::FormLine;

web::MultiDict form(const std::vector<std::string>& descriptions, const std::vector<std::string>& prices) {
  web::MultiDict d;
  for (const auto& v : descriptions) d.add("item_description", v);
  for (const auto& v : prices) d.add("item_price", v);
  return d;
}

TEST(ReadItemsForm, PairsDescriptionsAndPricesByPosition) {
  struct Case {
    const char* name;
    std::vector<std::string> descriptions;
    std::vector<std::string> prices;
    std::vector<FormLine> expected;
  };
  const std::vector<Case> cases = {
      {"empty middle line dropped",
       {"Druck", "", "Versandkarton"},
       {"10", "", ""},
       {{"Druck", 10.0}, {"Versandkarton", std::nullopt}}},
      {"missing price value", {"A", "B"}, {"1,5"}, {{"A", 1.5}, {"B", std::nullopt}}},
      {"surplus price ignored", {"A", "B"}, {"1", "2", "3"}, {{"A", 1.0}, {"B", 2.0}}},
      {"price without description kept", {"  "}, {"5"}, {{"", 5.0}}},
      {"German amounts",
       {" Vase ", "b", "c", "d", "e", "f"},
       {"12,50", " 12.50 ", "abc", "-3", "1.234,56", "1.234"},
       {{"Vase", 12.5}, {"b", 12.5}, {"c", std::nullopt}, {"d", -3.0}, {"e", std::nullopt}, {"f", 1.234}}},
      {"no amount of infinity", {"a", "b"}, {"inf", "1e999"}, {{"a", std::nullopt}, {"b", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const web::MultiDict source = form(c.descriptions, c.prices);
    EXPECT_EQ(app::invoices::_read_items_form(&source), c.expected);
  }
}

class DisplayItems : public DbTest {};

DisplayLine part(const std::string& d, std::optional<double> price, std::optional<double> qty,
                 std::optional<double> unit) {
  return {d, price, true, qty, unit};
}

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
      {"no method", nullptr, 4.99, false},
      {"empty method", "", 4.99, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto order = add_order(customer, c.method, c.cost);
    add_part(order, "Zweiter", 30.0, 3.0, 2);
    add_part(order, "Erster", 12.0, 0.0, 1);
    add_part(order, "Dritter", nullptr, 2.0, 3);
    add_part(order, "Vierter", 8.0, nullptr, 3);
    const auto invoice = add_invoice(customer, std::string("R-") + c.name, order);
    std::vector<DisplayLine> expected = {part("Erster", 12.0, 0.0, std::nullopt), part("Zweiter", 30.0, 3.0, 10.0),
                                         part("Dritter", std::nullopt, 2.0, std::nullopt),
                                         part("Vierter", 8.0, std::nullopt, std::nullopt)};
    if (c.shipping_line) expected.push_back({"Versand (DHL)", 4.99});
    EXPECT_EQ(app::invoices::_invoice_display_items(*db, invoice_row(invoice), order_row(order)), expected);
  }
}

TEST_F(DisplayItems, StoredLinesNoteOrNothing) {
  const auto customer = add_customer("Anna Beispiel");
  const auto order = add_order(customer, "DHL", 4.9);
  add_part(order, "Teil A", 25.0, 1.0);
  const auto original = add_invoice(customer, "2026-0001", order);
  const auto credit = add_invoice(customer, "RK-2026-0001", order, "", "bezahlt", -20, original);
  add_line(credit, "Erstattung", -25.0, 1);
  add_line(credit, "Wertverlustabzug", 5.0, 0);
  const auto free_lines = add_invoice(customer, "2026-0002", nullptr, "", "offen", 50);
  add_line(free_lines, "Druck", 50.0, 0);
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
       {{"Wertverlustabzug", 5.0}, {"Erstattung", -25.0}}},
      {"free invoice by sort order, then id",
       free_lines,
       std::nullopt,
       {{"Druck", 50.0}, {"Ohne Preis", std::nullopt}}},
      {"note as the one line", noted, std::nullopt, {{"Reparatur", 50.0}}},
      {"empty note, no line", bare, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<sql::Row> order_row_opt;
    if (c.order) order_row_opt = order_row(*c.order);
    EXPECT_EQ(app::invoices::_invoice_display_items(*db, invoice_row(c.invoice), order_row_opt), c.expected);
  }
}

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
