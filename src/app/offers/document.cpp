/*
 * Turns an order row into the offer PDF and tracks whether the offer that went out still matches
 * the order. Data runs from the row through _offer_pdf_context into the design's HTML, then
 * through the printer into bytes that are written under the offer number. offer_fingerprint
 * digests what the order puts on the offer; the newest offer_sent event keeps that digest, and
 * offer_standing compares the two. store_offer uses the result to keep or renew the number, which
 * must be settled before the path is built and the page printed. File writes share one
 * process-wide mutex.
 */
#include "app/offers/document.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/core/templating.h"
#include "app/customers/records.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/invoices/lines.h"
#include "app/invoices/templates.h"
#include "app/mail/style.h"
#include "app/offers/numbers.h"
#include "app/orders/event_log.h"
#include "app/order_editor/amounts.h"
#include "app/order_editor/delivery.h"
#include "app/order_editor/document_lines.h"
#include "app/pdf/designs.h"
#include "app/pdf/images.h"
#include "app/db/settings.h"
#include "app/stripe_client.h"
#include "sql/connection.h"
#include "support/encoding.h"
#include "support/files.h"

namespace app::offers {
using detail::_offer_pdf_context;

// Offers and invoices share one footer layout; the offer keeps its own name
// for it so that the two can part later.
const std::string& OFFER_FOOTER_TEMPLATE = invoices::INVOICE_FOOTER_TEMPLATE;

namespace {

namespace fs = std::filesystem;

using db::is_set;
using db::text_of;

// A setting without a value is passed as none rather than left out, so the template finds the key
// either way.
jinja::Value company_value(const settings::CompanySettings& company) {
  jinja::Dict d;
  for (const auto& [key, value] : company) d.set(key, value ? jinja::Value(*value) : jinja::Value::none());
  return jinja::Value(std::move(d));
}

// Stored offers one at a time in the process: two writes of one order go
// through the same temporary name. Never destroyed, so that no thread waits
// on a destroyed mutex at exit.
std::mutex& write_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

platform::PdfOptions offer_print_options(const std::string& footer_html) {
  platform::PdfOptions options;  // A4 by default
  options.margin_top_mm = 15;
  options.margin_bottom_mm = 18;
  options.margin_left_mm = 14;
  options.margin_right_mm = 14;
  options.print_background = true;
  options.display_header_footer = true;
  // Header and footer are switched on together, so the unwanted header gets an empty element
  // instead of text. The footer prints within the 18 mm bottom margin.
  options.header_template = "<span></span>";
  options.footer_template = footer_html;
  return options;
}

namespace {

// The payment part of the offer: the card payment link while card payment
// is the choice and the order is not paid by card, else the methods whose
// instruction blocks it prints.
struct OfferPayment {
  std::string choice;
  // Empty unless a card link is to be printed.
  std::string link;
  // Filled only while `link` is empty, so the offer shows either the card link or instruction
  // blocks.
  std::vector<std::string> methods;
};

// An unpaid card order with a stored link yields that link and no methods. Without a stored link,
// a preview gets the placeholder, while a real offer falls back to the methods for ALL. An order
// already paid by card gets no link, and any other choice gets the methods for that choice.
OfferPayment offer_payment(sql::Connection& db, const sql::Row& order, bool preview) {
  OfferPayment out;
  const payment_info::OrderFacts facts = payment_info::OrderFacts::of(order);
  out.choice = payment_info::order_choice(db, facts, stripe_client::links_enabled(db));
  const bool card = out.choice == payment_info::STRIPE;
  const bool paid_by_card = is_set(order, "stripe_paid_at");
  if (card && !paid_by_card) out.link = text_of(order, "stripe_payment_link_url");
  if (preview && out.link.empty() && !paid_by_card && card) out.link = std::string(PREVIEW_PAYMENT_LINK);
  if (out.link.empty())
    out.methods = payment_info::methods_for(db, card ? payment_info::ALL : std::string_view(out.choice), &facts);
  return out;
}

// Loads the customer afresh by id. The context and the fingerprint use this row, while the
// `customer` passed to the storing functions only determines the file's path.
std::optional<sql::Row> customer_of(sql::Connection& db, const sql::Row& order) {
  if (!is_set(order, "customer_id")) return std::nullopt;
  return db.query_one("SELECT * FROM customers WHERE id = ?", {order["customer_id"]});
}

// Goods made to the customer's wishes carry no right of withdrawal, and the
// offer mail of such an order says that the document repeats the notice. The
// mail counts every order that is neither standard nor digital goods as
// made to order; the document follows it.
bool without_withdrawal(const sql::Row& order) {
  // Anything but these two values counts as made to order, including a type added later.
  const std::string order_type = text_of(order, "order_type");
  return order_type != "standard" && order_type != "digital";
}

}  // namespace

namespace detail {
// Gathers all values before the template runs. Amounts, lines and payment come from the row as
// given, so a row without its new number would print without it.
jinja::Dict _offer_pdf_context(sql::Connection& db, const sql::Row& order, bool preview) {
  const std::optional<sql::Row> customer = customer_of(db, order);
  const invoices::OrderLines lines = invoices::order_lines(db, order);
  const double amount = order_editor::order_amount(db, order);

  const OfferPayment payment = offer_payment(db, order, preview);
  const std::string& payment_link = payment.link;
  const std::vector<std::string>& methods = payment.methods;
  // The subject with the offer number goes into the payment blocks; without a number it stays
  // empty.
  const std::string reference =
      is_set(order, "offer_number") ? app::pdf::designs::subject("Angebot", text_of(order, "offer_number")) : "";
  const jinja::Value blocks = methods.empty()
                                  ? jinja::Value(jinja::List{})
                                  : payment_info::blocks_value(payment_info::blocks(db, methods, reference, amount));

  const std::optional<std::string> logo = app::pdf::images::document_logo(settings::get_logo_path());
  const std::optional<std::string> valid_until = offer_valid_until_text(db, order);

  jinja::Dict ctx;
  // The shipping line prints to the cent, as the amount counts it.
  jinja::Dict order_value = template_row(order).dict();
  // Only a numeric cost is replaced; a missing or NULL one reaches the template as template_row
  // delivers it.
  if (order.contains("shipping_cost") && order["shipping_cost"].is_number())
    order_value.set("shipping_cost", Cents::from_real(order["shipping_cost"].as_double()).to_real());
  ctx.set("order", jinja::Value(std::move(order_value)));
  ctx.set("customer", customer ? template_row(*customer) : jinja::Value::none());
  ctx.set("company", company_value(settings::company_settings(db)));
  ctx.set("logo_data_uri", logo ? jinja::Value(*logo) : jinja::Value::none());
  ctx.set("items", invoices::lines_value(lines.parts));
  ctx.set("flat_price", lines.flat_price);
  ctx.set("amount", amount);
  ctx.set("today", today_iso());
  ctx.set("payment_link", payment_link.empty() ? jinja::Value::none() : jinja::Value(payment_link));
  ctx.set("payment_link_qr",
          payment_link.empty() ? jinja::Value::none() : jinja::Value(qr_code_data_uri(payment_link)));
  ctx.set("payment_blocks", blocks);
  ctx.set("offer_validity_days", static_cast<long long>(settings::get_offer_validity_days(db)));
  ctx.set("offer_valid_until", valid_until ? jinja::Value(*valid_until) : jinja::Value::none());
  ctx.set("delivery", order_editor::delivery_summary(order).display);
  ctx.set("preview", preview);
  ctx.set("no_withdrawal", without_withdrawal(order));
  const jinja::Dict words = app::mail::style::mail_context(db);
  // These words are set last, so one sharing its name with a key above would take that key's
  // place.
  for (const auto& [key, value] : words.entries()) ctx.set(key, value);
  return ctx;
}
}  // namespace detail

std::string render_offer_pdf_bytes(sql::Connection& db, const sql::Row& order, bool preview,
                                   platform::PdfPrinter* browser) {
  const jinja::Dict ctx = _offer_pdf_context(db, order, preview);
  const std::string html = app::pdf::designs::render(db, "offer", ctx);
  const std::string footer = app::pdf::designs::footer(db, settings::company_settings(db), OFFER_FOOTER_TEMPLATE);
  // The caller keeps ownership of a printer it passes; null selects the shared one.
  platform::PdfPrinter& printer = browser ? *browser : platform::PdfPrinter::shared();
  return printer.print(html, offer_print_options(footer));
}

// Builds a new row with its own column list and leaves the caller's untouched. Keys and values are
// parallel vectors: an existing column is overwritten at its index, and a missing one is appended
// to both, so they stay equally long.
sql::Row with_offer_number(const sql::Row& order, const std::string& number, const std::string& date) {
  std::vector<std::string> keys = order.keys();
  std::vector<sql::Value> values = order.values();
  const auto put = [&](const std::string& column, const std::string& value) {
    if (const auto index = order.index_of(column)) {
      values[*index] = sql::Value(value);
    } else {
      keys.push_back(column);
      values.emplace_back(value);
    }
  };
  put("offer_number", number);
  put("offer_created_at", date);
  return sql::Row(std::make_shared<const std::vector<std::string>>(std::move(keys)), std::move(values));
}

fs::path write_offer_pdf_file(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer,
                              platform::PdfPrinter* browser) {
  // Checked before numbering, so an order without a customer uses up no number.
  if (!customer) throw std::runtime_error("Auftrag ohne Kunden: kein Ordner für das Angebot");
  // The number is committed before anything is printed.
  const auto [number, date] = _ensure_offer_number(db, order);
  // The caller's row may predate the number, yet both the file name and the printed page need it.
  const sql::Row numbered = with_offer_number(order, number, date);
  const fs::path path = files::offer_pdf_path(customers::document_roots(), *customer, numbered);
  const std::string bytes = render_offer_pdf_bytes(db, numbered, false, browser);
  // Taken only after printing, so a slow print does not hold up other writers. Of two writes to
  // one path, the later one stays.
  std::lock_guard lock(write_mutex());
  files::ensure_folder(path.parent_path());
  support::files::write_atomic(path, bytes);
  return path;
}

// The digest is compared with digests stored in earlier events. Changing a key, a field or the way
// a value is written here would make offers already sent look outdated, even though their orders
// are the same.
std::string offer_fingerprint(sql::Connection& db, const sql::Row& order) {
  using support::json::Value;
  Value printed = Value::object();
  Value address = Value::object();
  // An order without a customer row contributes an empty address object instead of failing.
  if (const std::optional<sql::Row> customer = customer_of(db, order))
    for (const char* field : {"name", "street", "zip_code", "city", "customer_number"})
      address[field] = text_of(*customer, field);
  printed["customer"] = std::move(address);
  const invoices::OrderLines lines = invoices::order_lines(db, order);
  // Whole cents keep floating-point noise out of the digest: 3.50 enters as 350. A missing price
  // enters as null and so differs from a price of 0.
  const auto cents = [](const std::optional<Cents>& amount) {
    return amount ? Value(amount->cents()) : Value(nullptr);
  };
  // Lines enter in their printed order, so rearranging the parts changes the digest too.
  Value parts = Value::array();
  for (const invoices::DisplayLine& line : lines.parts)
    parts.push_back(Value::array({line.description, line.quantity ? Value(*line.quantity) : Value(nullptr),
                                  cents(line.unit_price), cents(line.price)}));
  printed["parts"] = std::move(parts);
  printed["flat_price"] = lines.flat_price;
  // A missing shipping cost counts as 0, so filling in an explicit 0 does not make a sent offer
  // outdated.
  printed["shipping"] = Value::array({text_of(order, "shipping_method"),
                                      Cents::from_real(db::number_of(order, "shipping_cost").value_or(0.0)).cents()});
  printed["amount"] = Cents::from_real(order_editor::order_amount(db, order)).cents();
  printed["delivery"] = order_editor::delivery_summary(order).display;
  printed["no_withdrawal"] = without_withdrawal(order);
  // Always taken as a real offer, never as a preview, so the placeholder link cannot enter the
  // digest.
  const OfferPayment payment = offer_payment(db, order, false);
  printed["payment"] = Value::array({payment.choice, payment.link});
  return support::encoding::sha256_hex(printed.dump());
}

support::Outcome<> check_offer_priced(sql::Connection& db, const sql::Row& order) {
  return order_editor::check_lines_priced(db, order, order_editor::OFFER_WAITS_FOR_PRICES);
}

std::optional<SentOffer> last_sent_offer(sql::Connection& db, std::int64_t order_id) {
  // The highest id is the newest sending; earlier ones under other numbers are ignored.
  const std::optional<sql::Row> event = db.query_one(
      "SELECT metadata_json FROM order_status_history WHERE order_id = ? AND event_type = 'offer_sent' "
      "ORDER BY id DESC LIMIT 1",
      {order_id});
  if (!event) return std::nullopt;
  SentOffer out;
  // Without metadata the result is still a SentOffer, with empty members: "sent, details unknown"
  // stays distinct from "never sent".
  if (const std::optional<support::json::Value> meta = workflow::event_metadata(*event)) {
    const auto text = [&](const char* key) {
      // A missing key or a value that is not a string reads as empty instead of throwing.
      return meta->contains(key) && (*meta)[key].is_string() ? (*meta)[key].get<std::string>() : std::string();
    };
    out.number = text("offer_number");
    out.fingerprint = text("fingerprint");
  }
  return out;
}

// Suppose A went out. If the order still has number A and the same digest, the offer is sent; with
// another digest it is sent and outdated. If the order now has number B, `sent` is false and
// `sent_number` is still A.
OfferStanding offer_standing(sql::Connection& db, const sql::Row& order) {
  OfferStanding out;
  if (!is_set(order, "offer_sent_at")) return out;
  const std::string number = text_of(order, "offer_number");
  const std::optional<SentOffer> sent = last_sent_offer(db, order["id"].as_int());
  // An offer sent before its sending recorded what went out is taken as the
  // current one, unchanged: there is nothing to compare it with.
  if (!sent || sent->number.empty()) {
    out.sent = true;
    out.sent_number = number;
    return out;
  }
  out.sent_number = sent->number;
  out.sent = sent->number == number;
  // The fingerprint costs several queries and is computed only when the numbers match and a digest
  // was recorded. A sending without a digest never counts as outdated.
  out.outdated = out.sent && !sent->fingerprint.empty() && sent->fingerprint != offer_fingerprint(db, order);
  return out;
}

support::json::Value sent_metadata(const std::string& number, const std::string& fingerprint, bool manual) {
  support::json::Value metadata = support::json::Value::object();
  // The key is present only for manual sendings. The other two names must match those
  // last_sent_offer reads.
  if (manual) metadata["manual"] = true;
  metadata["offer_number"] = number;
  metadata["fingerprint"] = fingerprint;
  return metadata;
}

support::Outcome<StoredOffer> store_offer(sql::Connection& db, const sql::Row& order,
                                          const std::optional<sql::Row>& customer, platform::PdfPrinter* browser) {
  // Both this check and the customer check come before a number is drawn, so neither failure uses
  // one up.
  if (auto priced = check_offer_priced(db, order); !priced)
    return support::Outcome<StoredOffer>::refused(priced.error());
  if (!customer) throw std::runtime_error("Auftrag ohne Kunden: kein Ordner für das Angebot");
  // The customer holds the offer that went out: one that changed since is a
  // new offer with a number of its own.
  const auto [number, date] =
      offer_standing(db, order).outdated ? renew_offer_number(db, order) : _ensure_offer_number(db, order);
  const sql::Row numbered = with_offer_number(order, number, date);
  StoredOffer out;
  out.path = files::offer_pdf_path(customers::document_roots(), *customer, numbered);
  out.number = number;
  // Returned so that the caller can record exactly what this file was printed from. The digest
  // leaves out number and date, so using the numbered row does not alter it.
  out.fingerprint = offer_fingerprint(db, numbered);
  const std::string bytes = render_offer_pdf_bytes(db, numbered, false, browser);
  // Covers creating the folder and replacing the file, not printing. A print that throws never
  // gets here, so a file already stored stays as it was, though the number remains assigned.
  std::lock_guard lock(write_mutex());
  files::ensure_folder(out.path.parent_path());
  support::files::write_atomic(out.path, bytes);
  return support::Outcome<StoredOffer>::ok(std::move(out));
}

}  // namespace app::offers
