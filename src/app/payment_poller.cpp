#include "app/payment_poller.h"

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/notifications.h"
#include "app/core/formatting.h"
#include "app/db/connection.h"
#include "app/digital.h"
#include "app/instance_lock.h"
#include "app/order_editor/amounts.h"
#include "app/offers/numbers.h"
#include "app/orders/loaders.h"
#include "app/payments/links.h"
#include "app/stripe_client.h"
#include "app/workflow/provider_refunds.h"
#include "sql/connection.h"
#include "support/log.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/context.h"
#include "support/json_depth.h"

namespace app::payment_poller {
using detail::_poll_once;

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger log("app.payment_poller");
  return log;
}

// Raised after an item's error has been logged with its id: ends the pass
// without a second log entry.
struct PassEnded {};

// What the log may say about an error. A provider error is named by its kind
// and HTTP status only: its text is the provider's answer, which may quote
// what was sent.
std::string error_text(const std::exception& error) {
  if (const auto* provider = dynamic_cast<const stripe_client::ProviderError*>(&error)) {
    if (dynamic_cast<const stripe_client::ProviderConnectionError*>(&error)) return "keine Antwort von Stripe";
    return "Stripe-Fehler (" + provider->log_text() + ")";
  }
  return error.what();
}

// The link of an order in the notifications: by its id, not its number.
std::string order_link(std::int64_t order_id) {
  return "/auftraege/" + support::int_str(order_id);
}

Steps with_defaults(Steps steps) {
  if (!steps.check_offer_expiry) steps.check_offer_expiry = offers::check_and_apply_offer_expiry;
  if (!steps.check_order_payment) steps.check_order_payment = payments::check_order_payment;
  if (!steps.deliver) steps.deliver = digital::deliver;
  if (!steps.check_link_payment) steps.check_link_payment = payments::check_standalone_link_payment;
  if (!steps.check_refund_reference) steps.check_refund_reference = workflow::check_and_apply_refund_reference;
  return steps;
}

// Runs `work` for one item of a provider step. A provider error is logged
// with `what` (the item named by its id; the writes of a transaction it
// ended are undone with that transaction), and the answer is false: the next item follows. Any other error is
// logged the same way and ends the pass.
template <class Work>
bool provider_item(const std::string& what, Work&& work) {
  try {
    work();
    return true;
  } catch (const stripe_client::ProviderError& error) {
    logger().warning(what + ": " + error_text(error));
    return false;
  } catch (const std::exception& error) {
    logger().error(what + ", Durchlauf abgebrochen: " + error_text(error));
    throw PassEnded{};
  } catch (...) {
    logger().error(what + ", Durchlauf abgebrochen: unbekannter Fehler");
    throw PassEnded{};
  }
}

void expire_offers(sql::Connection& db, const Steps& steps) {
  const std::vector<sql::Row> rows =
      db.query("SELECT * FROM orders WHERE status NOT IN ('storniert', 'abgelaufen', 'fertig')");
  for (const sql::Row& row : rows) {
    const std::int64_t id = row["id"].as_int();
    try {
      steps.check_offer_expiry(db, row);
    } catch (const std::exception& error) {
      logger().warning("Angebotsablauf von Auftrag " + support::int_str(id) + " nicht geprueft: " + error_text(error));
    } catch (...) {
      logger().warning("Angebotsablauf von Auftrag " + support::int_str(id) + " nicht geprueft: unbekannter Fehler");
    }
  }
}

void announce_paid_order(sql::Connection& db, const Steps& steps, const sql::Row& order,
                         payments::OrderPaymentResult result) {
  const std::int64_t id = order["id"].as_int();
  const std::string title = order_editor::order_title_of(order_editor::order_items(db, id));
  const std::string number = display_number(order["order_number"]);
  const std::string link = order_link(id);
  if (result == payments::OrderPaymentResult::after_expiry) {
    // The user decides about a late payment; nothing is delivered before.
    notifications::push(number + ": Zahlung nach Fristablauf eingegangen (" + title + ") – bitte entscheiden.", "error",
                        link);
    return;
  }
  const sql::Value& type = order["order_type"];
  if (type.is_text() && type.as_text() == "digital") {
    std::string address;
    std::optional<std::string> failure;
    try {
      address = steps.deliver(db, id);
    } catch (const digital::DeliveryError& error) {
      failure = error.what();
    } catch (const std::exception& error) {
      // Any failure leaves the paid order undelivered: the user must hear of it.
      logger().error("Lieferung von Auftrag " + support::int_str(id) + " fehlgeschlagen: " + error_text(error));
      failure = error_text(error);
    } catch (...) {
      logger().error("Lieferung von Auftrag " + support::int_str(id) + " fehlgeschlagen: unbekannter Fehler");
      failure = "unbekannter Fehler";
    }
    if (failure) {
      // Nothing half-done of the failed delivery is committed with the notification:
      // its writes were undone with their transaction.
      notifications::push(number + ": Zahlung eingegangen (" + title + "), Dateien nicht gesendet: " + *failure,
                          "error", link);
    } else {
      notifications::push(number + ": Zahlung eingegangen (" + title + ") – Dateien an " + address + " gesendet.",
                          "success", link);
    }
    return;
  }
  const std::string ending = payments::paid_order_next_step(db, id);
  notifications::push(number + ": Zahlung eingegangen (" + title + ") – " + ending, "success", link);
}

void check_order_links(sql::Connection& db, const Steps& steps) {
  const std::vector<sql::Row> ids =
      db.query("SELECT id FROM orders WHERE stripe_payment_link_id IS NOT NULL AND stripe_paid_at IS NULL");
  for (const sql::Row& row : ids) {
    const std::int64_t id = row["id"].as_int();
    const std::string what = "Zahlungslink von Auftrag " + support::int_str(id);
    provider_item(what, [&] {
      const auto found = orders::get_order_and_customer(db, id);
      if (!found.order) return;
      const payments::OrderPaymentResult result = steps.check_order_payment(db, *found.order);
      if (result == payments::OrderPaymentResult::none) return;
      announce_paid_order(db, steps, *found.order, result);
    });
  }
}

void check_standalone_links(sql::Connection& db, const Steps& steps) {
  const std::vector<sql::Row> links = db.query("SELECT * FROM standalone_payment_links WHERE active = 1");
  for (const sql::Row& row : links) {
    const std::string what = "Zahlungslink " + support::int_str(row["id"].as_int());
    provider_item(what, [&] {
      if (!steps.check_link_payment(db, row)) return;
      notifications::push("Zahlung eingegangen (Zahlungslink: " + link_label(row["items_json"]) + ").", "success",
                          "/zahlungslinks/");
    });
  }
}

void take_over_refund_references(sql::Connection& db, const Steps& steps) {
  const std::vector<sql::Row> rows = db.query(
      "SELECT * FROM orders WHERE status IN ('storniert', 'widerrufen', 'abgelaufen') "
      "AND erstattung_betrag > 0 AND stripe_refund_id IS NULL");
  for (const sql::Row& row : rows) {
    const std::int64_t id = row["id"].as_int();
    const std::string what = "Rueckerstattung von Auftrag " + support::int_str(id);
    provider_item(what, [&] {
      const std::optional<std::string> reference = steps.check_refund_reference(db, row);
      if (!reference) return;
      const std::string title = order_editor::order_title_of(order_editor::order_items(db, id));
      notifications::push(
          display_number(row["order_number"]) + ": Rückerstattungsreferenz übernommen (" + title + "): " + *reference,
          "info", order_link(id));
    });
  }
}

}  // namespace

std::string display_number(const sql::Value& order_number) {
  return formatting::order_label(order_number);
}

std::string link_label(const sql::Value& items_json) {
  std::string label;
  if (items_json.is_text()) {
    const nlohmann::json items = support::json::parse_or_discarded<nlohmann::json>(items_json.as_text());
    if (items.is_array()) {
      for (const nlohmann::json& item : items) {
        if (!item.is_object()) continue;
        const auto description = item.find("description");
        if (description == item.end() || !description->is_string()) continue;
        if (!label.empty()) label += ", ";
        label += description->get<std::string>();
      }
    }
  }
  return label.empty() ? std::string("Zahlungslink") : label;
}

namespace detail {
void _poll_once(web::Application& app, const Steps& given) {
  const Steps steps = with_defaults(given);
  web::AppContext ctx(app);
  sql::Connection& db = db::get_db();
  expire_offers(db, steps);
  if (!stripe_client::is_configured(db)) return;
  check_order_links(db, steps);
  check_standalone_links(db, steps);
  take_over_refund_references(db, steps);
}
}  // namespace detail

PaymentPoller::PaymentPoller(web::Application& app, WorkerOptions options)
    : app_(app),
      options_(std::move(options)),
      thread_(options_.interval, support::PeriodicWorker::First::after_interval, [this] { run_pass(); }) {
  if (!options_.is_active) options_.is_active = [] { return true; };
}

PaymentPoller::~PaymentPoller() {
  stop();
}

void PaymentPoller::run_pass() {
  bool active = false;
  try {
    active = options_.is_active();
  } catch (...) {
    active = false;
  }
  if (!active) return;
  try {
    _poll_once(app_, options_.steps);
  } catch (const PassEnded&) {
    // Logged with the item's id where it happened.
  } catch (const std::exception& error) {
    logger().error("Zahlungsabfrage abgebrochen: " + error_text(error));
  } catch (...) {
    logger().error("Zahlungsabfrage abgebrochen: unbekannter Fehler");
  }
  ++passes_;
}

void start(web::Application& app) {
  static std::mutex start_mutex;
  static PaymentPoller* poller = nullptr;
  std::lock_guard lock(start_mutex);
  if (poller) return;
  WorkerOptions options;
  options.is_active = [] { return instance_lock::is_active(); };
  // Lives as long as the process, like a daemon thread: never stopped, never joined.
  poller = new PaymentPoller(app, std::move(options));
  poller->start();
}

}  // namespace app::payment_poller
