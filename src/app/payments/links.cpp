/*
 * Runs the card payment links that belong to no order: it creates them at the provider, lists
 * them, looks for a paid checkout and switches them off. The rows of standalone_payment_links hold
 * the state these paths share, and a row's `active` column decides which call may record the
 * payment. Check and manual switch-off both end in record_paid_link, which claims the row and
 * records the payment in one transaction, then sees to receipt and fee. Creation turns the form
 * into items, asks the provider for a link and then stores the row. A form draft in JSON refills
 * the page's form.
 */
#include "app/payments/links.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/core/templating.h"
#include "app/db/rows.h"
#include "app/payments/checkout.h"
#include "app/payment_info.h"
#include "app/payments/fees.h"
#include "app/payments/receipts.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/json.h"
#include "support/local_time.h"
#include "support/log.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::payments {

namespace sc = app::stripe_client;
using Json = support::json::Value;

namespace {

const support::log::Logger logger("payment_links");

using db::text_only;

// NULL or text in the column counts as off, because the number test runs before as_int.
bool is_active(const sql::Row& link) {
  return link["active"].is_number() && link["active"].as_int() != 0;
}

// The items of a stored link; an unreadable list counts as empty.
Json stored_items(const sql::Value& items_json) {
  // NULL and other non-text values end here, so the parser only ever sees text.
  if (!items_json.is_text()) return Json::array();
  try {
    Json items = support::json::parse(items_json.as_text());
    // Valid JSON that is no list, such as an object or a number, also gives an empty list, so
    // callers can loop over the result without a further test.
    return items.is_array() ? items : Json::array();
  } catch (const support::json::ParseError&) {
    return Json::array();
  }
}

// Builds the payment's description from the link's items: two items described "Kabel" and
// "Versand" give "Kabel, Versand". An unreadable list gives an empty text.
std::string item_descriptions(const sql::Value& items_json) {
  std::string joined;
  for (const Json& item : stored_items(items_json)) {
    if (!joined.empty()) joined += ", ";
    if (item.is_object() && item.contains("description") && item["description"].is_string())
      joined += item["description"].get<std::string>();
  }
  return joined;
}

// Tells apart only text and no text: a missing field, an empty one and one of mere blanks all
// become none, which is stored as NULL instead of an empty string.
std::optional<std::string> trimmed_or_null(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string text(support::text::strip(*value));
  if (text.empty()) return std::nullopt;
  return text;
}

// Selects all columns because the row is handed on whole: the check and the recording read its
// amount, items, payer and provider id from it. An unknown id gives none.
std::optional<sql::Row> load_link(sql::Connection& db, std::int64_t id) {
  return db.query_one("SELECT * FROM standalone_payment_links WHERE id = ?", {id});
}

// Records the paid `session` of `link`. `switch_off` tells whether the
// provider still has to be told to switch the link off.
LinkCheckResult record_paid_link(sql::Connection& db, const sql::Row& link, const sc::Json& session, bool switch_off) {
  const std::int64_t link_id = link["id"].as_int();
  const sc::PaymentDetails details = sc::extract_payment_details(session);
  PaidCheckout checkout;
  // No order and no customer record stand behind such a payment. The link's id ties it to its
  // origin instead, and standalone_links_context joins on that id to show the payment beside its
  // link.
  checkout.order_id = nullptr;
  checkout.customer_id = nullptr;
  checkout.standalone_payment_link_id = link_id;
  // The amount comes from the stored row, not from the provider's session. It is the sum that
  // create_standalone_link saved for the items.
  checkout.amount = link["amount"];
  checkout.checkout_session_id =
      session.contains("id") && session["id"].is_string() ? session["id"].get<std::string>() : std::string();
  checkout.customer_name = link["customer_name"];
  checkout.customer_email = link["customer_email"];
  checkout.description = item_descriptions(link["items_json"]);
  // The provider's day of payment wins; without one, today's local date is used. The fee expense
  // below is given the same value, so payment and fee share one day.
  checkout.paid_date = details.paid_date.value_or(support::format_local_now("%Y-%m-%d"));

  // Stays empty unless the transaction below wins the row, which is how the code after it learns
  // whether this call recorded anything.
  std::optional<RecordedPayment> payment;
  // Immediate mode takes the write lock at the start, so two checks run one after the other. If
  // both saw the link active, the first changes one row and records; the second then matches no
  // row with active = 1, changes 0 and leaves without a payment.
  db.transaction(
      [&] {
        // The row's switch comes first: of two checks at once only the one
        // that turns it off records the payment.
        db.execute(
            "UPDATE standalone_payment_links SET active = 0, deactivated_at = datetime('now') "
            "WHERE id = ? AND active = 1",
            {link_id});
        // The count belongs to the UPDATE just run, so no other writing statement may come between
        // the two.
        if (db.changes() == 0) return;
        payment = record_paid_checkout(db, checkout, details);
      },
      sql::TransactionMode::Immediate);
  // Receipt, fee and provider call must be left to the call that won the row; going on here would
  // book the fee a second time.
  if (!payment) return LinkCheckResult::AlreadyInactive;

  // The link is paid and takes no second checkout: a failed switch-off changes nothing.
  if (switch_off) {
    try {
      sc::deactivate_payment_link(db, text_only(link["stripe_payment_link_id"]));
    } catch (const sc::NotConfiguredError&) {
    }
  }
  // The receipt is made again on the payment's first view; the fee is booked all the same.
  try {
    // Runs after the transaction, so a failure in making the file cannot undo the recorded
    // payment.
    _ensure_receipt_pdf_file(db, payment->id);
  } catch (const std::exception& error) {
    logger.error("Zahlungsbeleg zu " + payment->number + " konnte nicht erstellt werden: " + error.what());
  }
  _create_stripe_fee_expense(db, payment->id, payment->number, from_real(details.fee_amount), checkout.paid_date);
  return LinkCheckResult::Recorded;
}

}  // namespace

// The test on the caller's row spares a provider request for a link already known to be off. That
// row may be out of date by the time the answer arrives, so record_paid_link decides again on the
// stored one. An unpaid link stays active and can be checked again later.
LinkCheckResult check_standalone_link(sql::Connection& db, const sql::Row& link) {
  if (!is_active(link)) return LinkCheckResult::AlreadyInactive;
  const auto session = sc::find_paid_session(db, text_only(link["stripe_payment_link_id"]));
  if (!session) return LinkCheckResult::NotPaid;
  return record_paid_link(db, link, *session, true);
}

// False covers both an unpaid link and one that was already off, so it must not be read as "still
// open".
bool check_standalone_link_payment(sql::Connection& db, const sql::Row& link) {
  return check_standalone_link(db, link) == LinkCheckResult::Recorded;
}

constexpr const char* NOT_CREATED = "Zahlungslink konnte nicht erstellt werden: ";

// Pairs the two lists by position and stops at the first amount that is refused. Descriptions "A",
// "", "C" with the amounts 5 and 7 give one item: A at 5. The second row has no description, and
// the third has no amount.
support::Outcome<std::vector<sc::LineItem>> read_link_items(const std::vector<std::string>& descriptions,
                                                            const std::vector<std::string>& amounts) {
  using Result = support::Outcome<std::vector<sc::LineItem>>;
  std::vector<sc::LineItem> items;
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    const std::string description(support::text::strip(descriptions[i]));
    // A row without a description is skipped before its amount is read, so an unreadable amount
    // there does not refuse the form.
    if (description.empty() || i >= amounts.size()) continue;
    // The provider refuses a negative price itself, with its own message.
    const auto amount = app::numbers::read_money(std::string_view(amounts[i]), {nullptr, true});
    if (!amount) return Result::refused("Position \u201e" + description + "\u201c: " + amount.error());
    // A successful read can still hold no value, namely for an empty amount field; such a row is
    // dropped without a message.
    if (amount.value()) items.push_back({description, amount.value()->to_real()});
  }
  return Result::ok(std::move(items));
}

// The keys must match those that form_context reads. A missing name or e-mail is kept as an empty
// text.
nlohmann::json link_form_draft(const LinkForm& form) {
  return nlohmann::json{{"descriptions", form.descriptions},
                        {"amounts", form.amounts},
                        {"customer_name", form.customer_name.value_or("")},
                        {"customer_email", form.customer_email.value_or("")}};
}

namespace {

// The texts of a list in a kept form; anything else counts as none.
std::vector<std::string> kept_texts(const nlohmann::json& draft, const char* key) {
  // A list entry that is no text becomes an empty one instead of being left out, because
  // form_context pairs descriptions and amounts by index and a gap would shift the later rows. The
  // key is looked up before it is read, since reading a missing key of a const JSON object is
  // undefined.
  std::vector<std::string> texts;
  if (!draft.is_object() || !draft.contains(key) || !draft[key].is_array()) return texts;
  for (const nlohmann::json& text : draft[key]) texts.push_back(text.is_string() ? text.get<std::string>() : "");
  return texts;
}

std::string kept_text(const nlohmann::json& draft, const char* key) {
  return draft.is_object() && draft.contains(key) && draft[key].is_string() ? draft[key].get<std::string>() : "";
}

// The creation form: the kept rows as typed (a row for each description or
// amount posted), else one empty row.
jinja::Dict form_context(const nlohmann::json& draft) {
  const std::vector<std::string> descriptions = kept_texts(draft, "descriptions");
  const std::vector<std::string> amounts = kept_texts(draft, "amounts");
  jinja::List rows;
  // The longer list sets the number of rows, and the 1 guarantees a row to type in. Three
  // descriptions with two amounts give three rows, the last with an empty amount; a null draft
  // gives a single empty row.
  for (std::size_t i = 0; i < std::max<std::size_t>({descriptions.size(), amounts.size(), 1}); ++i) {
    jinja::Dict row;
    row.set(jinja::Value("description"), jinja::Value(i < descriptions.size() ? descriptions[i] : ""));
    row.set(jinja::Value("amount"), jinja::Value(i < amounts.size() ? amounts[i] : ""));
    rows.push_back(jinja::Value(std::move(row)));
  }
  jinja::Dict form;
  form.set(jinja::Value("rows"), jinja::Value(std::move(rows)));
  form.set(jinja::Value("customer_name"), jinja::Value(kept_text(draft, "customer_name")));
  form.set(jinja::Value("customer_email"), jinja::Value(kept_text(draft, "customer_email")));
  return form;
}

}  // namespace

jinja::Dict standalone_links_context(sql::Connection& db, const nlohmann::json& draft) {
  jinja::List open_links;
  jinja::List done_links;
  // The left join keeps links without a payment, whose payment_id and payment_number are then
  // NULL.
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
    // A link that is off gets no `qr` entry at all, so the template can expect that key only among
    // the open links.
    if (is_active(row)) {
      entry.set(jinja::Value("qr"),
                jinja::Value(payment_info::qr_code_data_uri(text_only(row["stripe_payment_link_url"]))));
      open_links.push_back(jinja::Value(std::move(entry)));
    } else {
      done_links.push_back(jinja::Value(std::move(entry)));
    }
  }
  jinja::List customers;
  // Offers customers with internal = 0, which leaves out a NULL there too. NOCASE folds ASCII
  // letters only, so a name starting with "Ä" sorts after those starting with "Z".
  for (const sql::Row& row :
       db.query("SELECT id, name, email, city FROM customers WHERE internal = 0 ORDER BY name COLLATE NOCASE"))
    customers.push_back(template_row(row));
  jinja::Dict context;
  context.set(jinja::Value("open_links"), jinja::Value(std::move(open_links)));
  context.set(jinja::Value("done_links"), jinja::Value(std::move(done_links)));
  context.set(jinja::Value("customers"), jinja::Value(std::move(customers)));
  context.set(jinja::Value("stripe_configured"), jinja::Value(sc::is_enabled(db)));
  context.set(jinja::Value("form"), jinja::Value(form_context(draft)));
  return context;
}

// Everything that can be refused locally is tested before the provider is asked, so a bad form
// creates no link there. The row is inserted only after the provider has answered, and no
// transaction is open during the request.
support::Outcome<> create_standalone_link(sql::Connection& db, const LinkForm& form) {
  if (!sc::is_enabled(db)) return support::Outcome<>::refused(std::string(sc::NOT_CONFIGURED_MESSAGE));
  const auto read = read_link_items(form.descriptions, form.amounts);
  if (!read) return support::Outcome<>::refused(read.error());
  const std::vector<sc::LineItem>& items = read.value();
  if (items.empty())
    return support::Outcome<>::refused("Bitte mindestens eine Position mit Beschreibung und Betrag angeben.");
  const std::optional<std::string> name = trimmed_or_null(form.customer_name);
  const std::optional<std::string> email = trimmed_or_null(form.customer_email);
  Cents sum;
  Json stored = Json::array();
  for (const sc::LineItem& item : items) {
    // Adds in whole cents rather than in floating point, so 0.10 and 0.20 make exactly 30 cents.
    sum += Cents::from_real(item.amount);
    stored.push_back(Json{{"description", item.description}, {"amount", item.amount}});
  }
  // Each amount was checked on its own in read_link_items, but several permitted amounts can still
  // add up to a sum beyond the bounds.
  if (!app::numbers::within_money_bounds(sum.to_real()))
    return support::Outcome<>::refused(std::string(NOT_CREATED) + app::numbers::MONEY_TOO_LARGE_MESSAGE);

  sc::Json link;
  try {
    link = sc::create_payment_link(db, items, {{"source", "standalone"}});
  } catch (const sc::ProviderError& error) {
    return support::Outcome<>::refused("Zahlungslink konnte nicht erstellt werden: " + error.display_text());
  } catch (const sc::NotConfiguredError& error) {
    return support::Outcome<>::refused(std::string("Zahlungslink konnte nicht erstellt werden: ") + error.what());
  } catch (const std::domain_error&) {
    // An amount beyond whole cents in 64 bits cannot be sent at all.
    return support::Outcome<>::refused("Zahlungslink konnte nicht erstellt werden: Der Betrag ist zu groß.");
  }
  db.transaction([&] {
    db.execute(
        "INSERT INTO standalone_payment_links (items_json, amount, stripe_payment_link_id, stripe_payment_link_url, "
        "customer_name, customer_email) VALUES (?, ?, ?, ?, ?, ?)",
        {support::json::dumps(stored, support::json::DumpOptions::unicode()), sum.to_real(),
         link.value("id", std::string()), link.value("url", std::string()), sql::Value(name), sql::Value(email)});
  });
  return support::Outcome<>::ok(std::monostate{});
}

// Turns provider errors, which check_standalone_link lets through, into messages for the page. A
// link that is unpaid or already off is a successful answer, not a refusal.
support::Outcome<LinkCheckResult> check_standalone_link_now(sql::Connection& db, std::int64_t link_id) {
  using Result = support::Outcome<LinkCheckResult>;
  const auto link = load_link(db, link_id);
  if (!link) return Result::refused("Zahlungslink wurde nicht gefunden.");
  try {
    return Result::ok(check_standalone_link(db, *link));
  } catch (const sc::ProviderError& error) {
    return Result::refused("Stripe-Fehler: " + error.display_text());
  } catch (const sc::NotConfiguredError& error) {
    return Result::refused(error.what());
  }
}

support::Outcome<LinkSwitchOff> switch_off_standalone_link(sql::Connection& db, std::int64_t link_id) {
  using Result = support::Outcome<LinkSwitchOff>;
  const auto link = load_link(db, link_id);
  if (!link) return Result::refused("Zahlungslink wurde nicht gefunden.");
  if (!is_active(*link)) return Result::ok(LinkSwitchOff::WasInactive);
  const std::string provider_id = text_only((*link)["stripe_payment_link_id"]);
  try {
    // Dropped only once the provider confirmed that nobody can pay any
    // more; a payment made before is then found and recorded.
    sc::switch_off_payment_link(db, provider_id);
    // The search has to follow the switch-off: a payer could otherwise finish between the search
    // and the switch-off, and the row would be closed without that payment. The `false` spares
    // telling the provider again.
    if (const auto session = sc::find_paid_session(db, provider_id)) {
      const LinkCheckResult result = record_paid_link(db, *link, *session, false);
      return Result::ok(result == LinkCheckResult::Recorded ? LinkSwitchOff::PaymentRecorded
                                                            : LinkSwitchOff::RecordedMeanwhile);
    }
  } catch (const sc::ProviderError& error) {
    // The row is still active after an error from either provider request, so the same button can
    // be used again and repeats both steps.
    return Result::refused("Stripe-Fehler: " + error.display_text());
  } catch (const sc::NotConfiguredError& error) {
    return Result::refused(error.what());
  }
  // Reached when no paid session was found. The condition on `active` keeps the first
  // deactivated_at if another call closed the row in the meantime.
  db.transaction([&] {
    db.execute(
        "UPDATE standalone_payment_links SET active = 0, deactivated_at = datetime('now') WHERE id = ? AND active = "
        "1",
        {link_id});
  });
  return Result::ok(LinkSwitchOff::SwitchedOff);
}

}  // namespace app::payments
