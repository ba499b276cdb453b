/*
 * Gathers what an invoice or correction invoice shows into one mapping for the document templates.
 * The work meets in pdf_context, which takes a passed invoice row or reads it by id, follows the
 * ids in that row to the customer, the order and the original invoice, and derives the payment
 * blocks, the cancellation notice and the date of supply from them. Payment details and mail style
 * run through a process-wide set of replaceable functions behind a mutex, and a function left
 * empty falls back to the program's own. A linked record that is not found becomes none in the
 * mapping instead of stopping it.
 */
#include "app/core/templating.h"
#include "app/invoices/document.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "app/core/filters.h"
#include "app/db/rows.h"
#include "app/invoices/lines.h"
#include "app/invoices/vocabulary.h"
#include "app/mail/style.h"
#include "app/order_editor/delivery.h"
#include "app/payment_info.h"
#include "app/pdf/designs.h"
#include "app/pdf/images.h"
#include "app/db/settings.h"
#include "app/storno.h"
#include "app/orders/facts.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "support/numbers.h"

namespace app::invoices {

namespace {

// Guards the set returned by neighbours(); the setter and current_neighbours both take it.
std::mutex neighbours_mutex;

// Hands out a reference to the shared set, so the caller must hold neighbours_mutex for as long as
// it uses that reference.
DocumentNeighbours& neighbours() {
  static DocumentNeighbours current;
  return current;
}

// Returns a copy made under the lock. The functions in it then run with the lock released, and a
// set put in place meanwhile does not change a document already being built.
DocumentNeighbours current_neighbours() {
  std::lock_guard lock(neighbours_mutex);
  return neighbours();
}

// A column that names another row: set when not NULL, not 0 and not empty.
std::optional<std::int64_t> id_of(const sql::Row& row, std::string_view column) {
  // A record a caller put together may lack the column altogether; that counts as naming no row.
  if (!row.contains(column)) return std::nullopt;
  const sql::Value& v = row[column];
  if (v.is_int()) return v.as_int() != 0 ? std::optional<std::int64_t>(v.as_int()) : std::nullopt;
  if (v.is_double())
    return v.as_double() != 0 ? std::optional<std::int64_t>(static_cast<std::int64_t>(v.as_double())) : std::nullopt;
  if (v.is_text() && !v.as_text().empty()) {
    try {
      // stoll throws on text that does not start with a number and on one too large for the type;
      // both end as no id.
      const std::int64_t id = std::stoll(v.as_text());
      return id != 0 ? std::optional<std::int64_t>(id) : std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

using db::text_of;

// A setting without a value keeps its key and becomes none, so templates can still look it up.
jinja::Value company_value(sql::Connection& db) {
  jinja::Dict d;
  for (const auto& [key, value] : company_settings(db)) d.set(key, value ? jinja::Value(*value) : jinja::Value::none());
  return jinja::Value(std::move(d));
}

// A database timestamp (UTC) as the local year-month-day; a bare date stays.
std::optional<std::string> local_date(const std::string& timestamp) {
  // With 05.03.2024 14:10 the pieces at 6, 3 and 0 give 2024-03-05, and the time is dropped.
  const std::optional<std::string> shown = format_date_de_text(timestamp);  // DD.MM.YYYY[ time]
  // The cuts below rely on fixed positions, so text that is too short or has no dots there gives
  // none.
  if (!shown || shown->size() < 10 || (*shown)[2] != '.' || (*shown)[5] != '.') return std::nullopt;
  return shown->substr(6, 4) + "-" + shown->substr(3, 2) + "-" + shown->substr(0, 2);
}

}  // namespace

// Steps one calendar day at a time and counts down only on Monday to Friday. From Friday
// 2024-03-01, one working day passes Saturday and Sunday uncounted and ends on Monday 2024-03-04.
// Zero days returns the start date itself, even on a weekend. Text after the tenth character is
// ignored.
std::optional<std::string> add_working_days(const std::string& iso_date, std::int64_t days) {
  using namespace std::chrono;
  if (iso_date.size() < 10 || iso_date[4] != '-' || iso_date[7] != '-') return std::nullopt;
  const auto y = support::parse_int(iso_date.substr(0, 4));
  const auto m = support::parse_int(iso_date.substr(5, 2));
  const auto d = support::parse_int(iso_date.substr(8, 2));
  // Ranges are checked before the casts to unsigned; start.ok() below then rejects days the month
  // does not have, such as 30 February.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  const year_month_day start{year(static_cast<int>(*y)), month(static_cast<unsigned>(*m)),
                             day(static_cast<unsigned>(*d))};
  // The upper limit also bounds the loop, which runs once per calendar day.
  if (!start.ok() || days < 0 || days > 3650) return std::nullopt;
  sys_days at{start};
  for (std::int64_t left = days; left > 0;) {
    at += std::chrono::days(1);
    const weekday wd{at};
    if (wd != Saturday && wd != Sunday) --left;
  }
  const year_month_day end{at};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(end.year()), static_cast<unsigned>(end.month()),
                static_cast<unsigned>(end.day()));
  return std::string(text);
}

// Tries the sources from firm to vague: the original's date for a correction, the issue date
// without an order, the recorded completion, the issue date for digital goods, and last the
// delivery estimate. The first that applies decides.
SupplyDate service_date(sql::Connection& db, const sql::Row& invoice, const std::optional<sql::Row>& order,
                        const std::optional<sql::Row>& original_invoice) {
  const bool credit = id_of(invoice, "credit_for_invoice_id").has_value();
  if (credit) {
    if (!original_invoice) return {};
    // The original is asked without an original of its own, so the recursion ends after this one
    // step; an original that is itself a correction yields an empty result.
    const SupplyDate stated = service_date(db, *original_invoice, order, std::nullopt);
    // The correction has its own issue date, so "same as issue" would point to the wrong day here.
    // The original's issue date is written out instead.
    if (stated.same_as_issue) {
      const std::string issued = text_of(*original_invoice, "issue_date");
      if (!issued.empty()) return {issued, std::nullopt, false};
    }
    // A correction undoes a supply: one that was only expected (and, with
    // the order called off, never comes) is no date to state.
    return {stated.date, std::nullopt, false};
  }
  if (!order || !(*order).contains("id") || !(*order)["id"].is_int()) return {std::nullopt, std::nullopt, true};
  const std::int64_t order_id = (*order)["id"].as_int();
  // Looking only at what was recorded by the invoice's creation keeps the stated date the same
  // when the document is rendered again after a later delivery.
  const std::string made = text_of(invoice, "created_at");
  const std::optional<std::string> done =
      made.empty() ? workflow::completed_at(db, order_id) : workflow::completed_at_by(db, order_id, made);
  // A completion time that local_date cannot read is passed over, and the estimate below decides.
  if (done)
    if (auto date = local_date(*done)) return {date, std::nullopt, false};
  std::string from = text_of(invoice, "issue_date");
  if (from.empty()) from = support::format_local_now("%Y-%m-%d");
  // Digital goods go out by mail once the invoice is paid, as a rule on the
  // day it is made: not delivered yet, the issue date is the date of supply.
  const order_editor::DeliverySummary estimate = order_editor::delivery_summary(*order);
  if (estimate.digital) return {from, std::nullopt, false};
  // Not delivered yet: the day the estimate reaches, never the issue date.
  if (!estimate.effective_days || *estimate.effective_days <= 0) return {};
  // add_working_days gives none for an unreadable start date or an estimate above 3650 days; the
  // result is then empty and no date is claimed.
  return {std::nullopt, add_working_days(from, *estimate.effective_days), false};
}

jinja::Value invoiced_customer(const sql::Row& invoice, const std::optional<sql::Row>& customer) {
  if (!customer) return jinja::Value::none();
  jinja::Dict d;
  const auto& keys = customer->keys();
  for (std::size_t i = 0; i < keys.size(); ++i) d.set(keys[i], template_value((*customer)[i]));
  const auto stored = invoice.index_of("recipient_name");
  // The stored name decides for all four fields. Once it is set, street, zip code and city come
  // from the invoice even where they are NULL, so an old name is never mixed with the customer's
  // current address.
  if (stored && !invoice[*stored].is_null()) {
    for (const auto& [field, column] : {std::pair<const char*, const char*>{"name", "recipient_name"},
                                        {"street", "recipient_street"},
                                        {"zip_code", "recipient_zip_code"},
                                        {"city", "recipient_city"}})
      d.set(field, template_value(invoice[column]));
  }
  return jinja::Value(std::move(d));
}

// Replaces the whole set, so functions not given in the new one return to the program's own.
void set_document_neighbours(DocumentNeighbours n) {
  std::lock_guard lock(neighbours_mutex);
  neighbours() = std::move(n);
}

jinja::Value row_value(const std::optional<sql::Row>& row) {
  return row ? template_row(*row) : jinja::Value::none();
}

std::string _invoice_payment_way(sql::Connection& db, const std::optional<sql::Row>& invoice,
                                 const std::optional<sql::Row>& order) {
  if (invoice) {
    const std::string stored = text_of(*invoice, "payment_way");
    if (!stored.empty()) return stored;
  }
  if (!order) return std::string(payment_info::ALL);
  const DocumentNeighbours n = current_neighbours();
  if (n.order_choice) return n.order_choice(db, *order);
  // An invoice never offers the card payment link: the provider's way is off.
  return payment_info::order_choice(db, payment_info::OrderFacts::of(*order), false);
}

// A passed row takes precedence, and invoice_id is then not used. This lets the form's preview
// render a record that is not stored yet.
std::optional<jinja::Dict> pdf_context(sql::Connection& db, std::int64_t invoice_id,
                                       const std::optional<sql::Row>& passed, bool preview,
                                       const std::optional<jinja::Value>& items) {
  std::optional<sql::Row> found = passed;
  if (!found) {
    found = db.query_one("SELECT * FROM invoices WHERE id = ?", {invoice_id});
    if (!found) return std::nullopt;
  }
  const sql::Row& invoice = *found;

  std::optional<sql::Row> customer;
  if (const auto customer_id = id_of(invoice, "customer_id"))
    customer = db.query_one("SELECT * FROM customers WHERE id = ?", {*customer_id});
  const jinja::Value company = company_value(db);
  std::optional<sql::Row> order;
  if (const auto order_id = id_of(invoice, "order_id"))
    order = db.query_one("SELECT * FROM orders WHERE id = ?", {*order_id});
  const std::optional<std::string> logo = app::pdf::images::document_logo(app::settings::get_logo_path());

  std::optional<sql::Row> original_invoice;
  jinja::Value credit_note_kind = jinja::Value::none();
  jinja::Value storno_notice = jinja::Value::none();
  const auto credit_for = id_of(invoice, "credit_for_invoice_id");
  if (credit_for) {
    original_invoice = db.query_one("SELECT * FROM invoices WHERE id = ?", {*credit_for});
    // An order of type "standard" makes the correction a withdrawal; another type, or no order,
    // makes it a cancellation.
    const bool withdrawal = order && text_of(*order, "order_type") == "standard";
    credit_note_kind = withdrawal ? "withdrawal" : "cancellation";
    // The rule text stored with the cancellation; a cancellation that
    // stored only its stage and percentage gets the notice made from them.
    if (order && !withdrawal) {
      const std::string rule = text_of(*order, "storno_regel_text");
      if (!rule.empty()) {
        storno_notice = rule;
      } else {
        const sql::Value& stage = (*order)["storno_stufe"];
        const sql::Value& percent = (*order)["storno_stufe_prozent"];
        // Stays empty when the column holds no number, so an unknown percentage is not passed on
        // as 0.
        std::optional<double> prozent;
        if (percent.is_int())
          prozent = static_cast<double>(percent.as_int());
        else if (percent.is_double())
          prozent = percent.as_double();
        const auto notice =
            storno::legacy_notice(stage.is_int() ? std::optional<long long>(stage.as_int()) : std::nullopt, prozent,
                                  app::settings::get_cancel_legal_reference(db));
        if (notice) storno_notice = *notice;
      }
    }
  }

  const DocumentNeighbours n = current_neighbours();
  jinja::Value payment_blocks = jinja::Value(jinja::List{});
  // Payment details appear only while there is something to pay: with a due date, not yet paid,
  // and not on a correction. Otherwise the list stays empty.
  if (!text_of(invoice, "due_date").empty() && text_of(invoice, "status") != "bezahlt" && !credit_for) {
    const std::string choice = _invoice_payment_way(db, invoice, order);
    // A replaced function gets the optional order as it is; the program's own takes a pointer to
    // the order facts, or is called without them when there is no order.
    const auto methods_for = [&](std::string_view way) {
      if (n.methods_for) return n.methods_for(db, way, order);
      if (!order) return payment_info::methods_for(db, way);
      const payment_info::OrderFacts facts = payment_info::OrderFacts::of(*order);
      return payment_info::methods_for(db, way, &facts);
    };
    std::vector<std::string> methods = methods_for(choice);
    // A choice that yields no method falls back to all ways, so an open invoice does not lose its
    // payment details over it.
    if (methods.empty()) methods = methods_for(payment_info::ALL);
    const std::string reference = app::pdf::designs::subject("Rechnung", text_of(invoice, "invoice_number"));
    if (!methods.empty())
      payment_blocks = n.blocks ? n.blocks(db, methods, reference, db::stored_cents(invoice, "amount"))
                                : payment_info::blocks_value(payment_info::blocks(
                                      db, methods, reference, db::stored_cents(invoice, "amount").to_real()));
  }

  jinja::Dict ctx;
  ctx.set("invoice", template_row(invoice));
  ctx.set("customer", invoiced_customer(invoice, customer));
  ctx.set("company", company);
  ctx.set("logo_data_uri", logo ? jinja::Value(*logo) : jinja::Value::none());
  ctx.set("order", row_value(order));
  ctx.set("payment_blocks", payment_blocks);
  // Passed lines are used as given, and the invoice's display lines are then not built; flat_price
  // below is false in that case too.
  ctx.set("items", items ? *items : lines_value(_invoice_display_items(db, invoice, order)));
  // Lines made from the order's parts carry no prices under a fixed price.
  ctx.set("flat_price", !items && order && !credit_for && order_lines(db, *order).flat_price);
  ctx.set("original_invoice", row_value(original_invoice));
  ctx.set("credit_note_kind", credit_note_kind);
  ctx.set("storno_notice", storno_notice);
  ctx.set("preview", preview);
  // Needs the original loaded above: a correction without it states no date.
  const SupplyDate supplied = service_date(db, invoice, order, original_invoice);
  ctx.set("service_date", supplied.date ? jinja::Value(*supplied.date) : jinja::Value::none());
  ctx.set("service_date_expected", supplied.expected ? jinja::Value(*supplied.expected) : jinja::Value::none());
  ctx.set("service_date_same", supplied.same_as_issue);
  ctx.set("small_trader_note", app::settings::get_small_trader_note(db));
  // These keys go into the same mapping as the ones above, so names must not clash.
  const jinja::Dict mail = n.mail_context ? n.mail_context(db) : app::mail::style::mail_context(db);
  for (const auto& [key, value] : mail.entries()) ctx.set(key, value);
  return ctx;
}

}  // namespace app::invoices
