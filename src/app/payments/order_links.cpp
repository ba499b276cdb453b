#include "app/payments/order_links.h"

#include <algorithm>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/packages.h"
#include "app/db/digital_texts.h"
#include "app/db/rows.h"
#include "app/order_editor/amounts.h"
#include "app/order_editor/document_lines.h"
#include "app/orders/vocabulary.h"
#include "app/payments/order_payments.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "web/form_data.h"

namespace app::payments {
using detail::_order_line_items;
using detail::_payment_link_url;

namespace sc = app::stripe_client;

namespace {

using db::text_of;

// A stored amount as a number; none for NULL, empty or unreadable text.
using db::number_of;

bool is_locked(const sql::Row& order) {
  return orders::contains(orders::LOCKED_STATUSES, text_of(order, "status"));
}

// A payment of the order is on record: its card payment, any payment row,
// or a paid invoice that is no correction invoice.
bool payment_captured(sql::Connection& db, const sql::Row& order) {
  if (!text_of(order, "stripe_paid_at").empty()) return true;
  const sql::Value id = order["id"];
  if (db.query_one("SELECT 1 FROM payments WHERE order_id = ? LIMIT 1", {id})) return true;
  return db
      .query_one(
          "SELECT 1 FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL AND status = 'bezahlt' "
          "LIMIT 1",
          {id})
      .has_value();
}

bool paid_now(sql::Connection& db, std::int64_t order_id) {
  const auto row = db.query_one("SELECT stripe_paid_at FROM orders WHERE id = ?", {order_id});
  return row && !(*row)["stripe_paid_at"].is_null();
}

Flash error(std::string message) {
  return {std::move(message), "error"};
}
Flash success(std::string message) {
  return {std::move(message), "success"};
}

}  // namespace

namespace {
LinkOptions _link_options(sql::Connection& db, const sql::Row& order) {
  if (text_of(order, "order_type") != "digital") return {};
  // Read afresh each time: the shop may have changed its texts or name.
  return {app::db::digital_texts::get_consent_text(db), app::db::digital_texts::checkout_notice(db)};
}
}  // namespace

namespace detail {
std::optional<std::vector<sc::LineItem>> _order_line_items(sql::Connection& db, const sql::Row& order) {
  const std::vector<sql::Row> parts = order_editor::order_items(db, order["id"].as_int());
  if (parts.empty()) return std::nullopt;
  std::vector<sc::LineItem> items;
  for (const sql::Row& part : parts) {
    const std::optional<double> price = number_of(part["item_price"]);
    if (!price || *price == 0) return std::nullopt;
    // Charged to the cent as the documents print the line.
    items.push_back({text_of(part, "description"), Cents::from_real(*price).to_real()});
  }
  const Cents shipping = Cents::from_real(number_of(order["shipping_cost"]).value_or(0));
  if (shipping != Cents()) {
    const std::string method = text_of(order, "shipping_method");
    items.push_back({method.empty() ? std::string("Versand") : "Versand (" + method + ")", shipping.to_real()});
  }
  Cents sum;
  for (const sc::LineItem& item : items) sum += Cents::from_real(item.amount);
  if (sum != Cents::from_real(order_editor::order_amount(db, order))) return std::nullopt;
  return items;
}

std::string _payment_link_url(std::string_view url, std::string_view email) {
  if (email.empty()) return std::string(url);
  return std::string(url) + "?prefilled_email=" + web::percent_encode(email, "/");
}
}  // namespace detail

std::vector<sc::LineItem> link_items(sql::Connection& db, const sql::Row& order) {
  if (auto items = _order_line_items(db, order); items && !items->empty()) return *items;
  return {{order_editor::order_title_of(order_editor::order_items(db, order["id"].as_int())),
           order_editor::order_amount(db, order)}};
}

std::pair<std::string, std::string> make_order_link(sql::Connection& db, const sql::Row& order,
                                                    const std::optional<sql::Row>& customer) {
  const LinkOptions options = _link_options(db, order);
  const sc::Json link = sc::create_payment_link(db, link_items(db, order), {{"order_id", text_of(order, "id")}},
                                                options.consent_text, options.notice);
  const std::string id = link.value("id", std::string());
  const std::string url = link.value("url", std::string());
  return {id, _payment_link_url(url, customer ? text_of(*customer, "email") : std::string())};
}

std::string stripe_error_message(const sc::ProviderError& error) {
  return "Stripe-Fehler: " + error.display_text();
}

std::optional<Flash> retire_link(sql::Connection& db, const sql::Row& order, const std::string& paid_message) {
  const std::string link_id = text_of(order, "stripe_payment_link_id");
  try {
    // Only a link the provider confirms switched off can take no payment
    // after the look below.
    sc::switch_off_payment_link(db, link_id);
    if (check_order_payment(db, order) != OrderPaymentResult::none || paid_now(db, order["id"].as_int()))
      return error(paid_message);
  } catch (const sc::NotConfiguredError& e) {
    return error(e.what());
  } catch (const sc::ProviderError& e) {
    return error(stripe_error_message(e));
  }
  return std::nullopt;
}

Flash cancel_link(sql::Connection& db, const sql::Row& order) {
  if (!text_of(order, "stripe_paid_at").empty()) return error(ALREADY_PAID_CANCEL_MESSAGE);
  if (!text_of(order, "stripe_payment_link_id").empty())
    if (auto stop = retire_link(db, order, ALREADY_PAID_CANCEL_MESSAGE)) return *stop;
  bool changed = false;
  db.transaction([&] { changed = orders::records::clear_unpaid_payment_link(db, order["id"].as_int()); });
  if (!changed) return error(ALREADY_PAID_CANCEL_MESSAGE);
  return success("Zahlungslink wurde entfernt.");
}

Flash create_link(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer) {
  if (is_locked(order)) return error("Auftrag ist abgelaufen - Zahlungslink kann nicht erneut erstellt werden.");
  if (!sc::links_enabled(db))
    return error(
        "Stripe-Zahlungslinks sind nicht eingerichtet oder unter Einstellungen → Zahlungsarten ausgeschaltet.");
  if (payment_captured(db, order)) return error(ALREADY_CAPTURED_MESSAGE);
  // A link charges what the shop priced, never the self costs of a part
  // nobody priced.
  if (const auto priced = order_editor::check_lines_priced(db, order, order_editor::LINK_WAITS_FOR_PRICES); !priced)
    return error(priced.error());
  if (!(order_editor::order_amount(db, order) > 0)) return error("Für diesen Auftrag ist noch kein Betrag hinterlegt.");

  const std::string old_link = text_of(order, "stripe_payment_link_id");
  if (!old_link.empty())
    if (auto stop = retire_link(db, order, ALREADY_CAPTURED_MESSAGE)) return *stop;

  std::pair<std::string, std::string> link;
  try {
    link = make_order_link(db, order, customer);
  } catch (const sc::NotConfiguredError& e) {
    return error(e.what());
  } catch (const sc::ProviderError& e) {
    return error(stripe_error_message(e));
  }
  const std::int64_t order_id = order["id"].as_int();
  bool stored = false;
  db.transaction([&] {
    stored = orders::records::replace_payment_link(
        db, order_id, link.first, link.second, old_link.empty() ? std::nullopt : std::optional<std::string>(old_link));
    if (stored) workflow::log_status_event(db, order_id, "payment_pending");
  });
  if (!stored) {
    // Paid, or given another link, since the order was read: the new link
    // is not needed and must not take a second payment.
    sc::deactivate_payment_link(db, link.first);
    return error(ALREADY_CAPTURED_MESSAGE);
  }
  std::string message = "Zahlungslink wurde erstellt.";
  if (text_of(order, "order_type") == "digital") message += " Die Nachricht mit dem Link kannst du jetzt kopieren.";
  return success(message);
}

Flash check_link(sql::Connection& db, const sql::Row& order, const DeliverFiles& deliver) {
  if (text_of(order, "stripe_payment_link_id").empty())
    return error("Für diesen Auftrag gibt es noch keinen Zahlungslink.");
  if (!text_of(order, "stripe_paid_at").empty()) return success("Zahlung wurde bereits erfasst.");
  const std::int64_t order_id = order["id"].as_int();
  OrderPaymentResult result = OrderPaymentResult::none;
  try {
    result = check_order_payment(db, order);
  } catch (const sc::NotConfiguredError& e) {
    // The key was removed after the link was made: the link stays, and the
    // check can be asked again once a key is stored.
    return error(e.what());
  } catch (const sc::ProviderError& e) {
    return error(stripe_error_message(e));
  }
  if (result == OrderPaymentResult::none) {
    // Another check (the poller) may have recorded it a moment ago.
    if (paid_now(db, order_id)) return success("Zahlung wurde bereits erfasst.");
    return success("Noch keine Zahlung eingegangen.");
  }
  // A payment after the offer expired waits for the user's decision, as the
  // poller announces it.
  if (result == OrderPaymentResult::after_expiry)
    return error("Zahlung nach Fristablauf eingegangen – bitte entscheiden.");
  const bool own_invoices = packages::own_invoices(db);
  if (text_of(order, "order_type") == "digital") {
    try {
      const std::string recipient = deliver(db, order_id);
      return success(std::string("Zahlung eingegangen – Dateien") + (own_invoices ? " und Rechnung" : "") +
                     " wurden an " + recipient + " gesendet.");
    } catch (const std::exception& e) {
      // The payment is committed; the delivery's writes are its own transaction's.
      return error(std::string("Zahlung eingegangen, die Dateien wurden aber nicht gesendet: ") + e.what());
    }
  }
  return success("Zahlung eingegangen – " + paid_order_next_step(db, order_id));
}

}  // namespace app::payments
