// Blueprint `payment_links` under /zahlungslinks: the list of open and done
// links with the creation form, the payment check and the switch-off by hand.
#include "app/routes/payment_links.h"

#include <string>

#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/payments/details.h"
#include "app/payments/fees.h"
#include "app/payments/receipts.h"
#include "app/routes/blueprints.h"
#include "app/settings/store.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/json.h"
#include "support/local_time.h"
#include "support/log.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "web/request.h"
#include "web/session.h"

namespace app::routes::payment_links {

namespace sc = app::stripe_client;
using Json = support::json::Value;

namespace {

const support::log::Logger logger("payment_links");

std::string text_of(const sql::Value& value) {
  return value.is_text() ? value.as_text() : std::string();
}

// The items of a stored link; an unreadable list counts as empty.
Json stored_items(const sql::Value& items_json) {
  if (!items_json.is_text()) return Json::array();
  try {
    Json items = support::json::parse(items_json.as_text());
    return items.is_array() ? items : Json::array();
  } catch (const support::json::ParseError&) {
    return Json::array();
  }
}

std::string item_descriptions(const sql::Value& items_json) {
  std::string joined;
  for (const Json& item : stored_items(items_json)) {
    if (!joined.empty()) joined += ", ";
    if (item.is_object() && item.contains("description") && item["description"].is_string())
      joined += item["description"].get<std::string>();
  }
  return joined;
}

std::optional<std::string> trimmed_or_null(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string text(support::text::strip(*value));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<sql::Row> load_link(sql::Connection& db, std::int64_t id) {
  return db.query_one("SELECT * FROM standalone_payment_links WHERE id = ?", {id});
}

web::Response to_index() {
  return web::redirect(web::url_for("payment_links.index"));
}

// Records the paid `session` of `link`. `switch_off` tells whether the
// provider still has to be told to switch the link off.
CheckResult record_paid_link(sql::Connection& db, const sql::Row& link, const sc::Json& session, bool switch_off) {
  const std::int64_t link_id = link["id"].as_int();
  const sc::PaymentDetails details = sc::extract_payment_details(session);
  const std::string paid_date = details.paid_date.value_or(support::format_local_now("%Y-%m-%d"));
  const std::string description = item_descriptions(link["items_json"]);
  const std::string session_id =
      session.contains("id") && session["id"].is_string() ? session["id"].get<std::string>() : std::string();

  std::optional<std::int64_t> payment_id;
  std::string payment_number;
  db.transaction(
      [&] {
        // The row's switch comes first: of two checks at once only the one
        // that turns it off records the payment.
        db.execute(
            "UPDATE standalone_payment_links SET active = 0, deactivated_at = datetime('now') "
            "WHERE id = ? AND active = 1",
            {link_id});
        if (db.changes() == 0) return;
        payment_number = db::_next_payment_number(db, std::string_view(paid_date).substr(0, 4));
        auto cursor = db.execute(
            "INSERT INTO payments (order_id, invoice_id, customer_id, standalone_payment_link_id, payment_number, "
            "amount, fee_amount, payment_method_type, payment_method_brand, payment_method_last4, "
            "payment_method_wallet, stripe_checkout_session_id, stripe_payment_intent_id, stripe_charge_id, "
            "customer_name, customer_email, description, paid_at) "
            "VALUES (NULL, NULL, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {link_id, payment_number, link["amount"], sql::Value(details.fee_amount),
             sql::Value(details.payment_method_type), sql::Value(details.payment_method_brand),
             sql::Value(details.payment_method_last4), sql::Value(details.payment_method_wallet), session_id,
             sql::Value(details.stripe_payment_intent_id), sql::Value(details.stripe_charge_id), link["customer_name"],
             link["customer_email"], description, paid_date});
        payment_id = cursor.lastrowid();
      },
      sql::TransactionMode::Immediate);
  if (!payment_id) return CheckResult::AlreadyInactive;

  // The link is paid and takes no second checkout: a failed switch-off changes nothing.
  if (switch_off) {
    try {
      sc::deactivate_payment_link(db, text_of(link["stripe_payment_link_id"]));
    } catch (const sc::NotConfiguredError&) {
    }
  }
  // The receipt is made again on the payment's first view; the fee is booked all the same.
  try {
    app::payments::_ensure_receipt_pdf_file(db, *payment_id);
  } catch (const std::exception& error) {
    logger.error("Zahlungsbeleg zu " + payment_number + " konnte nicht erstellt werden: " + error.what());
  }
  app::payments::_create_stripe_fee_expense(db, *payment_id, payment_number, details.fee_amount, paid_date);
  return CheckResult::Recorded;
}

web::Response index(web::Request&) {
  sql::Connection& db = db::get_db();
  jinja::List open_links;
  jinja::List done_links;
  for (const sql::Row& row :
       db.query("SELECT l.*, p.id AS payment_id, p.payment_number FROM standalone_payment_links l "
                "LEFT JOIN payments p ON p.standalone_payment_link_id = l.id ORDER BY l.created_at DESC")) {
    jinja::Dict entry;
    entry.set(jinja::Value("id"), template_value(row["id"]));
    entry.set(jinja::Value("items"), jinja::Value(stored_items(row["items_json"])));
    entry.set(jinja::Value("amount"), template_value(row["amount"]));
    entry.set(jinja::Value("url"), template_value(row["stripe_payment_link_url"]));
    entry.set(jinja::Value("created_at"), template_value(row["created_at"]));
    entry.set(jinja::Value("customer_name"), template_value(row["customer_name"]));
    entry.set(jinja::Value("customer_email"), template_value(row["customer_email"]));
    entry.set(jinja::Value("payment_id"), template_value(row["payment_id"]));
    entry.set(jinja::Value("payment_number"), template_value(row["payment_number"]));
    const bool active = row["active"].is_number() && row["active"].as_int() != 0;
    if (active) {
      entry.set(jinja::Value("qr"),
                jinja::Value(payment_info::_qr_code_data_uri(text_of(row["stripe_payment_link_url"]))));
      open_links.push_back(jinja::Value(std::move(entry)));
    } else {
      done_links.push_back(jinja::Value(std::move(entry)));
    }
  }
  jinja::List customers;
  for (const sql::Row& row :
       db.query("SELECT id, name, email, city FROM customers WHERE internal = 0 ORDER BY name COLLATE NOCASE"))
    customers.push_back(template_row(row));
  jinja::Dict context;
  context.set(jinja::Value("open_links"), jinja::Value(std::move(open_links)));
  context.set(jinja::Value("done_links"), jinja::Value(std::move(done_links)));
  context.set(jinja::Value("customers"), jinja::Value(std::move(customers)));
  context.set(jinja::Value("stripe_configured"), jinja::Value(sc::is_enabled(db)));
  return render_page("payment_links/index.html", context);
}

web::Response create(web::Request& request) {
  sql::Connection& db = db::get_db();
  if (!sc::is_enabled(db)) {
    web::flash(std::string(sc::NOT_CONFIGURED_MESSAGE), "error");
    return to_index();
  }
  const std::vector<sc::LineItem> items = _read_items_form(request);
  if (items.empty()) {
    web::flash("Bitte mindestens eine Position mit Beschreibung und Betrag angeben.", "error");
    return to_index();
  }
  const std::optional<std::string> name = trimmed_or_null(request.form.get("customer_name"));
  const std::optional<std::string> email = trimmed_or_null(request.form.get("customer_email"));
  double sum = 0.0;
  Json stored = Json::array();
  for (const sc::LineItem& item : items) {
    sum += item.amount;
    stored.push_back(Json{{"description", item.description}, {"amount", item.amount}});
  }
  const double total = support::round_to(sum, 2);

  sc::Json link;
  try {
    link = sc::create_payment_link(db, items, {{"source", "standalone"}});
  } catch (const sc::ProviderError& error) {
    web::flash("Zahlungslink konnte nicht erstellt werden: " + error.display_text(), "error");
    return to_index();
  } catch (const sc::NotConfiguredError& error) {
    web::flash(std::string("Zahlungslink konnte nicht erstellt werden: ") + error.what(), "error");
    return to_index();
  }
  db.execute(
      "INSERT INTO standalone_payment_links (items_json, amount, stripe_payment_link_id, stripe_payment_link_url, "
      "customer_name, customer_email) VALUES (?, ?, ?, ?, ?, ?)",
      {support::json::dumps(stored, support::json::DumpOptions::unicode()), total, link.value("id", std::string()),
       link.value("url", std::string()), sql::Value(name), sql::Value(email)});
  db.commit();
  web::flash("Zahlungslink wurde erstellt.", "success");
  return to_index();
}

web::Response check(web::Request& request) {
  sql::Connection& db = db::get_db();
  const auto link = load_link(db, request.view_arg_int("link_id"));
  if (!link) {
    web::flash("Zahlungslink wurde nicht gefunden.", "error");
    return to_index();
  }
  CheckResult result = CheckResult::AlreadyInactive;
  try {
    result = check_link(db, *link);
  } catch (const sc::ProviderError& error) {
    web::flash("Stripe-Fehler: " + error.display_text(), "error");
    return to_index();
  } catch (const sc::NotConfiguredError& error) {
    web::flash(error.what(), "error");
    return to_index();
  }
  switch (result) {
    case CheckResult::Recorded:
      web::flash("Zahlung eingegangen - Link wurde deaktiviert.", "success");
      break;
    case CheckResult::NotPaid:
      web::flash("Noch keine Zahlung eingegangen.", "success");
      break;
    case CheckResult::AlreadyInactive:
      web::flash("Zahlungslink ist bereits deaktiviert.", "success");
      break;
  }
  return to_index();
}

web::Response deactivate(web::Request& request) {
  sql::Connection& db = db::get_db();
  const auto link = load_link(db, request.view_arg_int("link_id"));
  if (!link) {
    web::flash("Zahlungslink wurde nicht gefunden.", "error");
    return to_index();
  }
  if (!((*link)["active"].is_number() && (*link)["active"].as_int() != 0)) return to_index();
  const std::string provider_id = text_of((*link)["stripe_payment_link_id"]);
  try {
    // Dropped only once the provider confirmed that nobody can pay any
    // more; a payment made before is then found and recorded.
    sc::switch_off_payment_link(db, provider_id);
    if (const auto session = sc::find_paid_session(db, provider_id)) {
      const CheckResult result = record_paid_link(db, *link, *session, false);
      web::flash(result == CheckResult::Recorded ? "Zahlung eingegangen - Link wurde deaktiviert."
                                                 : "Zahlungslink ist bereits deaktiviert.",
                 "success");
      return to_index();
    }
  } catch (const sc::ProviderError& error) {
    web::flash("Stripe-Fehler: " + error.display_text(), "error");
    return to_index();
  } catch (const sc::NotConfiguredError& error) {
    web::flash(error.what(), "error");
    return to_index();
  }
  db.execute(
      "UPDATE standalone_payment_links SET active = 0, deactivated_at = datetime('now') WHERE id = ? AND active = 1",
      {(*link)["id"]});
  db.commit();
  web::flash("Zahlungslink wurde deaktiviert.", "success");
  return to_index();
}

}  // namespace

CheckResult check_link(sql::Connection& db, const sql::Row& link) {
  if (!(link["active"].is_number() && link["active"].as_int() != 0)) return CheckResult::AlreadyInactive;
  const auto session = sc::find_paid_session(db, text_of(link["stripe_payment_link_id"]));
  if (!session) return CheckResult::NotPaid;
  return record_paid_link(db, link, *session, true);
}

bool check_link_payment(sql::Connection& db, const sql::Row& link) {
  return check_link(db, link) == CheckResult::Recorded;
}

std::vector<sc::LineItem> _read_items_form(const web::Request& request) {
  const std::vector<std::string> descriptions = request.form.getlist("item_description");
  const std::vector<std::string> amounts = request.form.getlist("item_amount");
  std::vector<sc::LineItem> items;
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    const std::string description(support::text::strip(descriptions[i]));
    const std::optional<double> amount =
        i < amounts.size() ? app::settings::_to_float(std::string_view(amounts[i])) : std::nullopt;
    if (!description.empty() && amount) items.push_back({description, *amount});
  }
  return items;
}

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("payment_links", "/zahlungslinks");
  static const bool built = [] {
    blueprint.route("/", "index", index);
    blueprint.route("/erstellen", "create", create, {"POST"});
    blueprint.route("/<int:link_id>/pruefen", "check", check, {"POST"});
    blueprint.route("/<int:link_id>/deaktivieren", "deactivate", deactivate, {"POST"});
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::payment_links
