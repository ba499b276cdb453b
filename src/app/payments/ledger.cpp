/*
 * Turns stored payments into the template values of the payment list and of the page for one
 * payment. Both contexts take payer name, kind and method from the same helpers, so a payment
 * reads alike in either place. The helpers read columns by name, so a query that feeds them has to
 * select those columns. The list adds totals and refund badges, while the single page looks up the
 * linked invoice, order and credit note.
 */
#include "app/payments/ledger.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <vector>

#include "app/core/id_links.h"
#include "app/core/numbers.h"
#include "app/core/templating.h"
#include "app/db/rows.h"
#include "app/payment_methods.h"
#include "app/payments/texts.h"
#include "sql/connection.h"

namespace app::payments {
using detail::_is_full_refund;
using detail::_payment_display_name;
using detail::_payment_kind;
using detail::_payment_refund_badge;

namespace {

using db::id_set;
using db::stored_cents;
using db::text_only;

// NULL gives nullopt, while a stored value that is not text gives an empty string, so a caller can
// still tell the two apart.
std::optional<std::string> optional_text(const sql::Row& row, std::string_view column) {
  const sql::Value& v = row[column];
  if (v.is_null()) return std::nullopt;
  return v.is_text() ? v.as_text() : std::string();
}

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char of UTF-8 text can
  // be, hence the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// First letter upper, the others lower (ASCII: brands are ASCII words).
std::string capitalize(const std::string& text) {
  std::string out = lower(text);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::optional<std::string_view> bank_label(std::string_view type) {
  for (const auto& [key, label] : BANK_METHOD_LABELS)
    if (key == type) return label;
  return std::nullopt;
}

jinja::Value method_value(const MethodDisplay& display) {
  jinja::Dict d;
  d.set("icon", jinja::Value(display.icon));
  d.set("label", jinja::Value(display.label));
  return jinja::Value(std::move(d));
}

jinja::Value optional_value(const std::optional<std::string>& text) {
  return text ? jinja::Value(*text) : jinja::Value::none();
}

}  // namespace

std::optional<std::string_view> refund_reason_label(std::string_view key) {
  for (const auto& [k, label] : REFUND_REASON_LABELS)
    if (k == key) return label;
  return std::nullopt;
}

// Goes from the most specific source to the least: wallet, card brand, fixed provider types, bank
// labels, the known payment methods, and last the raw type. A card used through Apple Pay thus
// shows the wallet and not its brand. Moving the payment_methods lookup up would let it override
// the fixed names.
MethodDisplay _payment_method_display(sql::Connection& db, const sql::Row& payment) {
  const std::string wallet = text_only(payment, "payment_method_wallet");
  if (wallet == "apple_pay") return {"apple_pay", "Apple Pay"};
  if (wallet == "google_pay") return {"google_pay", "Google Pay"};
  const std::string type = text_only(payment, "payment_method_type");
  if (type == "card") {
    const std::string brand = lower(text_only(payment, "payment_method_brand"));
    const std::string last4 = text_only(payment, "payment_method_last4");
    const std::string suffix = last4.empty() ? std::string() : " \u2022\u2022\u2022\u2022 " + last4;
    // Brand "visa" with last4 "4242" gives the icon "visa" and the label "Visa •••• 4242". Another
    // brand such as "amex" keeps the general card icon under the label "Amex".
    if (brand == "visa" || brand == "mastercard") return {brand, capitalize(brand) + suffix};
    return {"card", (brand.empty() ? std::string("Karte") : capitalize(brand)) + suffix};
  }
  if (type == "paypal") return {"paypal", "PayPal"};
  if (type == "klarna") return {"klarna", "Klarna"};
  if (type == "sepa_debit") return {"sepa", "SEPA-Lastschrift"};
  if (const auto label = bank_label(type)) return {"bank", std::string(*label)};
  if (!type.empty() && payment_methods::known(db, type))
    return {std::string(payment_methods::icon(type)), payment_methods::label(db, type)};
  // A type that no list knows is shown as stored; only an empty one reads "Unbekannt".
  return {"card", type.empty() ? std::string("Unbekannt") : type};
}

namespace {

// A stored amount as a template shows it: read to the cent when it is a
// number, else as it is (NULL as none).
jinja::Value booked_value(const sql::Value& stored, Cents amount) {
  return stored.is_number() ? jinja::Value(amount.to_real()) : template_value(stored);
}

}  // namespace

namespace detail {
// The linked customer's name comes before the name kept on the payment. The row must carry
// linked_customer_name, which the list query takes from customers.
std::string _payment_display_name(const sql::Row& payment) {
  const std::string linked = text_only(payment, "linked_customer_name");
  if (!linked.empty()) return linked;
  const std::string name = text_only(payment, "customer_name");
  if (!name.empty()) return name;
  return "Endverbraucher";
}

// One of the two ids is enough for "Auftragszahlung". A payment through a standalone link has
// neither when it is recorded and so counts as "Direktverkauf".
std::string _payment_kind(const sql::Row& payment) {
  if (payment["order_id"].is_null() && payment["invoice_id"].is_null()) return "Direktverkauf";
  return "Auftragszahlung";
}

bool _is_full_refund(const sql::Row& payment) {
  // One cent of tolerance: of 50.00, a refund of 49.99 counts as full and 49.98 as partial.
  return stored_cents(payment, "refunded_amount") >= stored_cents(payment, "amount") - Cents::of(1);
}

std::optional<std::string> _payment_refund_badge(const sql::Row& payment) {
  const Cents refunded = stored_cents(payment, "refunded_amount");
  // Zero has to be ruled out before the full-refund test, which a payment of 0.01 would pass with
  // nothing refunded.
  if (refunded == Cents()) return std::nullopt;
  if (_is_full_refund(payment)) return "Vollständig erstattet";
  return "Teilweise erstattet: " + numbers::format_money_de(refunded) + " €";
}
}  // namespace detail

// Builds one record per payment, four mappings by payment id and two totals. Rows are partly read
// by index, so the column order of the SELECT matters: 0 is the id, 4 the amount, 5 the fee.
// Sorting uses the first ten characters of paid_at, so payments of one day stand highest id first
// whatever time follows the date.
jinja::Dict payment_list_context(sql::Connection& db, const std::string& back_url) {
  // Only the columns the list shows and decides by: a payment has many more.
  std::vector<sql::Row> rows = db.query(
      "SELECT p.id, p.payment_number, p.paid_at, o.order_number AS order_number, p.amount, p.fee_amount, "
      "p.refunded_amount, p.order_id, p.invoice_id, p.customer_name, c.name AS linked_customer_name, "
      "p.payment_method_wallet, p.payment_method_type, p.payment_method_brand, p.payment_method_last4 "
      "FROM payments p LEFT JOIN customers c ON c.id = p.customer_id LEFT JOIN orders o ON o.id = p.order_id "
      "ORDER BY substr(p.paid_at, 1, 10) DESC, p.id DESC");
  // Each payment as the page shows it, made as template values at once,
  // with its payer, kind, method and refund note beside its columns. The
  // method of many payments is the same: worked out once per method (which
  // may read the shop's method list) and shared.
  std::unordered_map<std::string, jinja::Value> method_values;
  // Built once and shared by the records of every call. The values passed to template_record
  // follow this order, so a new key needs its value at the same place.
  static const auto keys = std::make_shared<const RecordKeys>(
      std::vector<std::string>{"id", "payment_number", "paid_at", "order_number", "amount", "fee_amount", "name",
                               "kind", "method", "refund_badge", "url"});
  const IdLinks payment_page("payment_overview.show", "payment_id", {{"back", back_url}});
  jinja::List payments;
  payments.reserve(rows.size());
  // The four mappings by payment id share the values of the records.
  jinja::Dict methods, names, kinds, badges;
  Cents total_amount, total_fees;
  for (sql::Row& row : rows) {
    std::string method_key_text = text_only(row, "payment_method_wallet");
    // The separator keeps neighbouring fields apart: without it "ab" and "c" would give the same
    // key as "a" and "bc".
    for (const char* column : {"payment_method_type", "payment_method_brand", "payment_method_last4"})
      method_key_text.append(1, '\x1f').append(text_only(row, column));
    auto method = method_values.find(method_key_text);
    if (method == method_values.end())
      method = method_values.emplace(std::move(method_key_text), method_value(_payment_method_display(db, row))).first;

    const jinja::Value id = template_value(row[0]);
    const jinja::Value name(_payment_display_name(row));
    const jinja::Value kind(_payment_kind(row));
    const jinja::Value badge = optional_value(_payment_refund_badge(row));
    methods.set(id, method->second);
    names.set(id, name);
    kinds.set(id, kind);
    badges.set(id, badge);
    // Each amount as it is booked, to the cent: the list's sums add what its rows show.
    const Cents amount = stored_cents(row[4]);
    const Cents fee = stored_cents(row[5]);
    payments.push_back(template_record(
        keys,
        {id, template_value(row[1]), template_value(row[2]), template_value(row[3]), booked_value(row[4], amount),
         booked_value(row[5], fee), name, kind, method->second, badge, jinja::Value(payment_page(row[0].as_int()))}));
    // Summed as Cents and turned into a real number once at the end, so no rounding adds up over
    // the rows.
    total_amount += amount;
    total_fees += fee;
    // Made into its record: the row goes, so that the list is not held twice.
    row = sql::Row();
  }
  jinja::Dict ctx;
  ctx.set("payments", jinja::Value(std::move(payments)));
  ctx.set("payment_method_display", jinja::Value(std::move(methods)));
  ctx.set("payment_display_name", jinja::Value(std::move(names)));
  ctx.set("payment_kind", jinja::Value(std::move(kinds)));
  ctx.set("payment_refund_badge", jinja::Value(std::move(badges)));
  ctx.set("total_amount", jinja::Value(total_amount.to_real()));
  ctx.set("total_fees", jinja::Value(total_fees.to_real()));
  return ctx;
}

std::optional<jinja::Dict> payment_detail_context(sql::Connection& db, std::int64_t payment_id,
                                                  const std::string& back_url) {
  // The condition is appended to the shared query text, which therefore has to name the table p
  // and end before any WHERE.
  const std::optional<sql::Row> payment = db.query_one(std::string(PAYMENTS_LIST_SQL) + "WHERE p.id = ?", {payment_id});
  if (!payment) return std::nullopt;
  auto linked = [&](const char* column, const char* sql) -> jinja::Value {
    const sql::Value& key = (*payment)[column];
    // An unset id and an id whose row is gone both give none, so the template needs one test for
    // either case.
    if (!id_set(key)) return jinja::Value::none();
    const std::optional<sql::Row> row = db.query_one(sql, {key});
    return row ? template_row(*row) : jinja::Value::none();
  };
  const jinja::Value invoice = linked("invoice_id", "SELECT id, invoice_number FROM invoices WHERE id = ?");
  const jinja::Value order =
      linked("order_id", "SELECT id, order_number, external_invoice_number FROM orders WHERE id = ?");
  // Credit notes are rows of the invoices table too.
  const jinja::Value credit_note = linked("credit_note_id", "SELECT id, invoice_number FROM invoices WHERE id = ?");

  jinja::Dict ctx;
  ctx.set("payment", template_row(*payment));
  ctx.set("description", optional_value(payment_description(db, *payment)));
  ctx.set("paid_at_display", jinja::Value(format_paid_at(optional_text(*payment, "paid_at"))));
  ctx.set("display_name", jinja::Value(_payment_display_name(*payment)));
  ctx.set("method_display", method_value(_payment_method_display(db, *payment)));
  ctx.set("kind", jinja::Value(_payment_kind(*payment)));
  ctx.set("invoice", invoice);
  ctx.set("order", order);
  ctx.set("credit_note", credit_note);
  jinja::Value reason = jinja::Value::none();
  if (const std::optional<std::string> stored = optional_text(*payment, "refund_reason")) {
    // A reason without a label is shown as stored, and a NULL reason stays none.
    const auto label = refund_reason_label(*stored);
    reason = jinja::Value(label ? std::string(*label) : *stored);
  }
  ctx.set("refund_reason_label", reason);
  ctx.set("is_full_refund", jinja::Value(_is_full_refund(*payment)));
  ctx.set("back_url", jinja::Value(back_url));
  return ctx;
}

}  // namespace app::payments
