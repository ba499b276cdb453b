/*
 * Notes the number of an offer or invoice written in another program and books a payment captured
 * by hand along with the invoice. A post for the invoice passes through `worked_out` for its
 * defaults, then through the checks, then through the provider's answer about the payment link,
 * and last through one write transaction that looks at the order again. That order matters: a
 * refusal leaves before the provider is asked, and the provider's answer is known before the write
 * lock is taken. The order row handed in can be stale by then, so what decides the writes is read
 * afresh inside the transaction.
 */
#include "app/offers/outside.h"

#include <exception>

#include "app/core/numbers.h"
#include "app/packages.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/invoices/issue_dates.h"
#include "app/offers/numbers.h"
#include "app/order_editor/amounts.h"
#include "app/order_editor/document_lines.h"
#include "app/orders/loaders.h"
#include "app/orders/payment_state.h"
#include "app/orders/vocabulary.h"
#include "app/payment_records.h"
#include "app/payment_methods.h"
#include "app/stripe_client.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "app/orders/facts.h"
#include "sql/connection.h"
#include "support/encoding.h"
#include "support/iso_date.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

namespace app::offers {

namespace {

using db::is_set;
using db::text_of;

// Never destroyed, so a request that still runs at exit can log.
const support::log::Logger& logger() {
  static const support::log::Logger* instance = new support::log::Logger("app.offers");
  return *instance;
}

// The first `max` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max) {
  // The limit counts characters, not bytes: a `max` of 3 keeps "äöü" whole although it takes six
  // bytes. Cutting by bytes could split a character and leave broken UTF-8.
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max && pos < text.size(); ++count) support::encoding::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

bool is_terminal(const sql::Row& order) {
  return orders::contains(orders::RED_TERMINAL_STATUSES, text_of(order, "status"));
}

// An empty number is handed on as no value at all, so "no number" and an empty text are not two
// different things to the records.
std::optional<std::string> text_or_null(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Without a number the event gets no metadata, rather than an object with an empty "number" in it.
std::optional<support::json::Value> number_metadata(const std::string& number) {
  if (number.empty()) return std::nullopt;
  support::json::Value metadata = support::json::Value::object();
  metadata["number"] = number;
  return metadata;
}

// Switches the order's card payment link off before a capture is stored.
// True when the link may leave the order: the provider confirmed the
// switch-off and knows no paid checkout of it. Without a key, or when the
// provider fails, the link stays, so the poller records a card payment
// made through it.
bool link_may_go(sql::Connection& db, const std::string& link) {
  // The switch-off comes first and the search for a paid checkout second. The other way round, a
  // customer could pay between the two calls and the link would leave the order with that payment
  // unseen. Exceptions other than the two caught here pass through and end the save before its
  // transaction begins.
  try {
    if (!stripe_client::deactivate_payment_link(db, link)) return false;
    return !stripe_client::find_paid_session(db, link).has_value();
  } catch (const stripe_client::NotConfiguredError&) {
    return false;
  } catch (const stripe_client::ProviderError& e) {
    // Status and code only: the provider's text can quote the key.
    logger().warning("Zahlungslink " + link + " bei Zahlungserfassung nicht geprueft (" + e.log_text() + ")");
    return false;
  }
}

}  // namespace

// White space goes before the cut, so leading blanks do not use up the permitted characters.
std::string outside_number(std::string_view typed) {
  return first_chars(support::text::strip(typed), OUTSIDE_NUMBER_MAX);
}

jinja::Dict outside_invoice_context(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer,
                                    const std::string& back_url, const jinja::Value& state) {
  const std::int64_t order_id = order["id"].as_int();
  // With several payments on the order the page gets the one with the lowest id.
  const std::optional<sql::Row> payment =
      db.query_one("SELECT * FROM payments WHERE order_id = ? ORDER BY id LIMIT 1", {order_id});
  jinja::List methods;
  for (const payment_methods::Method& m : payment_methods::active_methods(db)) {
    jinja::Dict d;
    d.set("key", m.key);
    d.set("label", m.label);
    methods.push_back(jinja::Value(std::move(d)));
  }
  jinja::Dict c;
  c.set("order", template_row(order));
  c.set("customer", customer ? template_row(*customer) : jinja::Value::none());
  c.set("payment", payment ? template_row(*payment) : jinja::Value::none());
  c.set("amount", order_editor::order_amount(db, order));
  // The same check the save makes, so the page can show beforehand the very reason a capture would
  // be refused with. "unpriced" is none when the check passes.
  const auto priced = order_editor::check_lines_priced(db, order, order_editor::PAYMENT_WAITS_FOR_PRICES);
  c.set("unpriced", priced ? jinja::Value::none() : jinja::Value(priced.error()));
  c.set("order_title", order_editor::order_title_of(order_editor::order_items(db, order_id)));
  c.set("back_url", back_url);
  c.set("methods", jinja::Value(std::move(methods)));
  c.set("state", state);
  return c;
}

// An empty `typed` is noted too: the order then counts as offered, without a number. The number
// returned is the trimmed and cut one, which can differ from what was typed.
support::Outcome<std::string> note_outside_offer(sql::Connection& db, const sql::Row& order, std::string_view typed) {
  const std::int64_t order_id = order["id"].as_int();
  if (packages::own_offers(db) || is_terminal(order))
    return support::Outcome<std::string>::refused("Das Angebot lässt sich hier nicht vermerken.");
  const std::string number = outside_number(typed);
  // The note and its event are stored together or not at all.
  db.transaction([&] {
    orders::records::note_outside_offer(db, order_id, text_or_null(number));
    workflow::log_status_event(db, order_id, "offer_external", std::nullopt, std::nullopt, number_metadata(number));
  });
  return support::Outcome<std::string>::ok(number);
}

// Applying this to its own result changes nothing while the day stays the same, so a caller may
// pass a post that was already worked out. An unknown method is replaced by "other" just when a
// payment would be captured; otherwise it stays as typed, since nothing is booked with it.
OutsideInvoicePost worked_out(sql::Connection& db, const sql::Row& order, const OutsideInvoicePost& post) {
  OutsideInvoicePost out = post;
  out.paid_date = post.paid_date.empty() ? today_iso() : post.paid_date;
  out.method = post.method.empty() ? std::string("other") : post.method;
  if (!workflow::order_has_payment(db, order["id"].as_int()) && post.box_ticked &&
      !payment_methods::known(db, out.method))
    out.method = "other";
  return out;
}

support::Outcome<OutsideInvoice> save_outside_invoice(sql::Connection& db, const sql::Row& order,
                                                      const OutsideInvoicePost& typed) {
  const std::int64_t order_id = order["id"].as_int();
  OutsideInvoice out;
  std::vector<std::string> errors;
  // Worked out even when nothing is captured, because the result reports the amount either way.
  out.amount = order_editor::order_amount(db, order);
  const OutsideInvoicePost post = worked_out(db, order, typed);
  const bool has_payment = workflow::order_has_payment(db, order_id);
  // A ticked box on an order that already has a payment is ignored, not refused; the number can
  // still be noted.
  bool capture = !has_payment && post.box_ticked;
  // Price and date are checked for a capture alone, so a post that just notes a number is not
  // refused here. Reasons are collected instead of returned one by one: a missing price and a bad
  // date are reported together.
  if (capture) {
    // The payment booked is what the shop priced, never the self costs of
    // a part nobody priced.
    if (const auto priced = order_editor::check_lines_priced(db, order, order_editor::PAYMENT_WAITS_FOR_PRICES);
        !priced)
      errors.push_back(priced.error());
    else if (!(out.amount > 0))
      errors.emplace_back("Der Auftrag hat noch keinen Preis – bitte zuerst den Preis eintragen.");
    // Only a real day: the year of the payment number and the receipt
    // folder are read from its first four characters.
    if (!support::is_iso_day(post.paid_date))
      errors.emplace_back("Bitte ein gültiges Zahlungsdatum angeben.");
    else if (const auto checked = invoices::booking_date_error(post.paid_date, today_iso(), "Das Zahlungsdatum");
             !checked)
      errors.push_back(checked.error());
  }
  if (!errors.empty()) return support::Outcome<OutsideInvoice>::refused(std::move(errors));

  // The provider is asked before the write transaction.
  const std::string link = text_of(order, "stripe_payment_link_id");
  // Stays false when there is no link or nothing is captured, and then the link columns are left
  // alone.
  bool clear_link = false;
  if (capture && !link.empty()) clear_link = link_may_go(db, link);

  db.transaction([&] {
    // Checked again under the write lock: of two overlapping posts only the
    // first captures.
    if (capture && workflow::order_has_payment(db, order_id)) capture = false;
    // Number, date and customer come from this fresh read, not from `order`, which another request
    // may have outdated since.
    const std::optional<sql::Row> now = db.query_one(
        "SELECT external_invoice_number, external_invoice_at, customer_id FROM orders WHERE id = ?", {order_id});
    if (!now) throw std::runtime_error("Auftrag " + std::to_string(order_id) + " gibt es nicht mehr");

    // The invoice is noted when the number differs from the stored one, or when a post without a
    // capture finds no invoice noted yet. So "R-7" posted again with a payment books just the
    // payment, while an empty number without a payment still marks a first outside invoice.
    const bool noted =
        post.number != text_of(*now, "external_invoice_number") || (!capture && !is_set(*now, "external_invoice_at"));
    if (noted) orders::records::note_outside_invoice(db, order_id, text_or_null(post.number));
    if (capture) {
      payment_records::record_booked_payment(db, {.order_id = order_id,
                                                  .customer_id = db::stored_id((*now)["customer_id"]),
                                                  .amount = app::Cents::from_real(out.amount),
                                                  .method = post.method,
                                                  .paid_at = post.paid_date});
      // The event is marked as manual, which tells a payment captured by hand from others in the
      // order's log.
      support::json::Value metadata = support::json::Value::object();
      metadata["manual"] = true;
      workflow::log_status_event(db, order_id, "payment_received", std::nullopt, std::nullopt, metadata);
    }
    if (noted)
      workflow::log_status_event(db, order_id, "invoice_external", std::nullopt, std::nullopt,
                                 number_metadata(post.number));
    // Part of the same transaction, so the columns go only together with the booked payment. If
    // the second look found a payment, they stay.
    if (capture && clear_link) orders::records::clear_payment_link_of(db, order_id, link);
  });
  // `capture` as the transaction left it: the later of two overlapping posts reports false here
  // although its box was ticked.
  out.captured = capture;
  out.link_kept = capture && !link.empty() && !clear_link;
  return support::Outcome<OutsideInvoice>::ok(out);
}

}  // namespace app::offers
