#include "app/accounting/euer.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "app/accounting/figures.h"
#include "app/core/formatting.h"
#include "app/core/nav.h"
#include "app/core/numbers.h"
#include "app/core/urls.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/payments/texts.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/context.h"

namespace app::accounting {

namespace {

using db::shown_text;
using db::stored_cents;
using db::summed_cents;

// Links of one kind of entry to its page, leading back to `here`: built
// once and given each id (a long year lists thousands). Outside the program
// (a test without the URL map) the fixed address stands in.
nav::IdUrls detail_links(const char* endpoint, const char* arg, const char* prefix, const std::string& here) {
  return nav::IdUrls([=](const std::string& id) {
    const std::string fallback = std::string(prefix) + id + "?" + urls::urlencode({{"back", {here}}});
    web::UrlValues values;
    values.add(arg, id);
    values.add("back", here);
    return nav::url_or(endpoint, values, fallback);
  });
}

}  // namespace

EuerData euer_context(sql::Connection& db, const std::optional<std::string>& year_param, const std::string& here) {
  EuerData data;
  const int current = std::stoi(support::format_local_now("%Y"));
  std::set<int, std::greater<>> years{current};
  // The years of the paid invoices, the expenses and the direct sales: each
  // table's next year after the one found, through its index on the year,
  // so that a few lookups find them rather than a pass over every row.
  add_years_found(db,
                  {"SELECT strftime('%Y', paid_date) AS y FROM invoices WHERE status = 'bezahlt' "
                   "AND strftime('%Y', paid_date) > ? ORDER BY 1 LIMIT 1",
                   "SELECT strftime('%Y', date) AS y FROM expenses WHERE strftime('%Y', date) > ? ORDER BY 1 LIMIT 1",
                   "SELECT strftime('%Y', paid_at) AS y FROM payments INDEXED BY idx_payments_direct_months "
                   "WHERE invoice_id IS NULL AND strftime('%Y', paid_at) > ? ORDER BY 1 LIMIT 1"},
                  years);
  data.available_years.assign(years.begin(), years.end());

  data.selected_year = current;
  if (year_param) {
    const auto asked = support::parse_int(support::text::strip(*year_param));
    if (asked && years.count(static_cast<int>(*asked)) && *asked == static_cast<int>(*asked))
      data.selected_year = static_cast<int>(*asked);
  }
  const std::string year_text = std::to_string(data.selected_year);

  // The year's sums as the start page reads them.
  data.einnahmen = einnahmen_fuer_jahr(db, data.selected_year);
  data.ausgaben = ausgaben_fuer_jahr(db, data.selected_year);
  data.gewinn = data.einnahmen - data.ausgaben;

  // The sums of the year's categories in one pass: the categories of the
  // settings in their order (none spent: 0), then those only expenses name.
  const std::vector<std::string> categories = app::settings::get_expense_categories(db);
  const std::vector<sql::Row> category_totals = db.query("SELECT category, COALESCE(SUM(" + db::cents_sql("amount") +
                                                             "), 0) AS total FROM expenses "
                                                             "WHERE strftime('%Y', date) = ? GROUP BY category",
                                                         {year_text});
  for (const std::string& category : categories) {
    const auto spent = std::find_if(category_totals.begin(), category_totals.end(), [&](const sql::Row& row) {
      return row[0].is_text() && row[0].as_text() == category;
    });
    data.ausgaben_by_category.emplace_back(category,
                                           spent == category_totals.end() ? Cents() : summed_cents(*spent, "total"));
  }
  for (const sql::Row& row : category_totals) {
    const std::string category = shown_text(row, "category");
    if (std::find(categories.begin(), categories.end(), category) == categories.end())
      data.ausgaben_by_category.emplace_back(category, summed_cents(row, "total"));
  }

  // The invoices in any order: the entries are sorted below by date and
  // number, and no two invoices share a number. What was refunded on an
  // invoice's payments without a correction invoice is taken off it, as the
  // year's sum does (a correction invoice books its refund itself).
  const nav::IdUrls invoice_links = detail_links("invoices.show", "invoice_id", "/rechnungen/", here);
  const std::map<std::int64_t, Cents> refunds = invoice_refunds_fuer_jahr(db, data.selected_year);
  for (const sql::Row& row : db.query(
           "SELECT i.id, i.invoice_number, i.amount, i.paid_date, i.credit_for_invoice_id, c.name AS customer_name "
           "FROM invoices i JOIN customers c ON c.id = i.customer_id "
           "WHERE i.status = 'bezahlt' AND strftime('%Y', i.paid_date) = ?",
           {year_text})) {
    IncomeItem item;
    item.kind = "invoice";
    item.number = shown_text(row, "invoice_number");
    item.label = shown_text(row, "customer_name");
    const auto found = refunds.find(row["id"].as_int());
    const Cents refunded = found == refunds.end() ? Cents() : found->second;
    item.amount = stored_cents(row, "amount") - refunded;
    if (refunded != Cents()) item.label += " \u00b7 " + numbers::format_money_de(refunded) + " \u20ac erstattet";
    item.date = shown_text(row, "paid_date");
    item.id = row["id"].as_int();
    item.url = invoice_links(item.id);
    item.credit = !row["credit_for_invoice_id"].is_null();
    data.einnahmen_liste.push_back(std::move(item));
  }

  // Each amount to the cent, as the year's sums count it.
  data.ausgaben_liste = db.query(
      "SELECT id, date, category, description, CASE WHEN typeof(amount) IN ('real', "
      "'integer') THEN " +
          db::cents_sql("amount") +
          " / 100.0 ELSE amount END AS amount, receipt_path FROM expenses "
          "WHERE strftime('%Y', date) = ? ORDER BY date DESC, id DESC",
      {year_text});

  // The columns the entry and its description are made of.
  const nav::IdUrls payment_links = detail_links("payment_overview.show", "payment_id", "/zahlungen/", here);
  for (const sql::Row& row :
       db.query("SELECT p.id, p.payment_number, p.amount, p.refunded_amount, p.paid_at, p.order_id, p.description, "
                "p.standalone_payment_link_id, p.customer_name, c.name AS linked_customer_name FROM payments p LEFT "
                "JOIN customers c ON c.id = p.customer_id "
                "WHERE p.invoice_id IS NULL AND strftime('%Y', p.paid_at) = ? ORDER BY p.paid_at, p.payment_number",
                {year_text})) {
    IncomeItem item;
    item.kind = row["order_id"].is_null() ? "direct_sale" : "order_payment";
    item.number = shown_text(row, "payment_number");
    const Cents refunded = stored_cents(row, "refunded_amount");
    item.amount = stored_cents(row, "amount") - refunded;
    item.date = shown_text(row, "paid_at").substr(0, 10);
    item.id = row["id"].as_int();
    item.url = payment_links(item.id);
    // What the payment was for comes first ("Vase auf dem Markt"), then who paid.
    item.label = payments::payment_description(db, row).value_or("");
    for (const char* column : {"linked_customer_name", "customer_name"}) {
      if (item.label.empty()) item.label = shown_text(row, column);
    }
    if (item.label.empty()) item.label = "Direktverkauf";
    if (refunded != Cents()) item.label += " \u00b7 " + numbers::format_money_de(refunded) + " \u20ac erstattet";
    data.einnahmen_liste.push_back(std::move(item));
  }
  // Newest first. Sorted by position, so that thousands of entries are not
  // moved about with all their texts.
  std::vector<IncomeItem>& items = data.einnahmen_liste;
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(items[a].date, items[a].number) > std::tie(items[b].date, items[b].number);
  });
  std::vector<IncomeItem> sorted;
  sorted.reserve(items.size());
  for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
  return data;
}

}  // namespace app::accounting
