/*
 * Builds the tracking and pickup mails, sends them through the shop's mail account and records on
 * the order what went out. The mail builders in `detail` fill a template from shared values plus
 * their own. The two senders check the preconditions, deliver, and only then write the time stamp
 * and the event. `mark_shipped` is separate from sending: it commits the new status by itself, and
 * `send_shipped_mail` can follow. The functions work on the order and customer rows they are
 * handed and do not read them again, so the caller has to pass current ones.
 */
#include "app/workflow/shipping.h"

#include <vector>

#include "app/core/templating.h"
#include "app/core/formatting.h"
#include "app/db/rows.h"
#include "app/mail/sending.h"
#include "app/mail/settings.h"
#include "app/mail/style.h"
#include "app/db/settings.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "jinja/environment.h"
#include "sql/connection.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"

namespace app::workflow {
using detail::_pickup_mail;
using detail::_tracking_mail;

namespace {

// The mail bodies under the templates folder.
constexpr const char* TRACKING_EMAIL_TEMPLATE = "mails/tracking.html";
constexpr const char* PICKUP_EMAIL_TEMPLATE = "mails/pickup.html";

using db::text_only;

// The senders use this to check the mail address, and `send_shipped_mail` to choose the kind of
// mail.
bool has_text(const sql::Row& row, const char* column) {
  return !text_only(row[column]).empty();
}

std::string order_label(const sql::Row& order) {
  return formatting::order_label(order["order_number"]);
}

// The values both mails share: the customer, the order, the signature and
// the salutation and voice words.
jinja::Dict common_values(sql::Connection& db, const sql::Row& order, const sql::Row& customer) {
  // The signature is HTML already, so it is marked safe; the name and the order label go in as
  // ordinary values.
  jinja::Dict values = app::mail::style::mail_context(db);
  values.set("customer_name", template_value(customer["name"]));
  values.set("order_label", jinja::Value(order_label(order)));
  values.set("signature", jinja::Value::safe(settings::get_email_signature_html(db)));
  return values;
}

// The shop's address for pickup as HTML: owner, company, street and
// "zip city", each escaped, the empty ones left out, joined by <br>.
std::string pickup_address(sql::Connection& db) {
  const settings::CompanySettings company = settings::company_settings(db);
  // A key that is missing and a key stored without a value both give an empty string, which the
  // loops below leave out.
  const auto field = [&](std::string_view key) {
    for (const auto& [k, v] : company)
      if (k == key) return v.value_or("");
    return std::string();
  };
  // Zip code and city are joined first, so that a missing one leaves no stray space: "12345"
  // without a city gives "12345". With both missing the joined line is empty and is dropped like
  // any other.
  std::vector<std::string> zip_city;
  for (const std::string& part : {field("company_zip_code"), field("company_city")})
    if (!part.empty()) zip_city.push_back(part);
  std::vector<std::string> lines;
  for (const std::string& part : {field("company_owner_name"), field("company_name"), field("company_street"),
                                  support::text::join(zip_city, " ")})
    if (!part.empty()) lines.push_back(jinja::escape_html(part));
  // The lines are escaped one by one before this join, because the result is passed to the
  // template as safe HTML and the <br> has to stay markup.
  return support::text::join(lines, "<br>");
}

using Sender = app::mail::client::MailSender;

// Sends a rendered mail to the customer; refused with the error text when it failed.
support::Outcome<> deliver(const Sender& sender, const sql::Row& customer, const CustomerMail& mail) {
  // An exception from the mail client becomes a refusal here, so the senders can return before
  // they record anything.
  try {
    app::mail::client::send_mail(sender.email, sender.password, text_only(customer["email"]), mail.subject, mail.html);
  } catch (const std::exception& e) {
    return support::Outcome<>::refused(std::string(e.what()));
  }
  return support::Outcome<>::ok({});
}

}  // namespace

namespace detail {
CustomerMail _tracking_mail(sql::Connection& db, const sql::Row& order, const sql::Row& customer,
                            const std::optional<std::string>& tracking_number) {
  jinja::Dict values = common_values(db, order, customer);
  // The key is set even without a number, so the template sees an explicit none.
  values.set("tracking_number", tracking_number ? jinja::Value(*tracking_number) : jinja::Value::none());
  values.set("shipping_provider", template_value(order["shipping_provider"]));
  const app::mail::style::MailStyle style = app::mail::style::get_mail_style(db);
  // The word is looked up by its "Deine" form; the two style flags decide what the customer reads
  // in its place.
  const std::string deine = app::mail::style::words(style.sie, style.wir).at("Deine");
  return {deine + " Sendung ist unterwegs – Auftrag " + order_label(order),
          render_mail(TRACKING_EMAIL_TEMPLATE, values)};
}

CustomerMail _pickup_mail(sql::Connection& db, const sql::Row& order, const sql::Row& customer) {
  jinja::Dict values = common_values(db, order, customer);
  // `pickup_address` has escaped its parts, so its HTML may go in as safe.
  values.set("pickup_address", jinja::Value::safe(pickup_address(db)));
  const app::mail::style::MailStyle style = app::mail::style::get_mail_style(db);
  const std::string dein = app::mail::style::words(style.sie, style.wir).at("Dein");
  return {dein + " Auftrag ist abholbereit – Auftrag " + order_label(order),
          render_mail(PICKUP_EMAIL_TEMPLATE, values)};
}
}  // namespace detail

namespace {
// Send the mail; on success set its time and log its event (tracking_sent
// with the number, pickup_notified) in one transaction. Refused with why it
// was not sent.
support::Outcome<> _send_tracking_mail(sql::Connection& db, const sql::Row& order, const sql::Row& customer,
                                       const std::optional<std::string>& tracking_number) {
  // The sender is checked before the customer's address, so MAIL_NOT_SET_UP is the answer when
  // both are missing. Both checks come before the template is rendered.
  const std::optional<Sender> sender = app::mail::client::mail_sender(db);
  if (!sender) return support::Outcome<>::refused(MAIL_NOT_SET_UP);
  if (!has_text(customer, "email")) return support::Outcome<>::refused(NO_CUSTOMER_EMAIL);
  // A failed delivery returns here, ahead of the transaction, so the order gets neither a sent
  // time nor an event.
  if (auto sent = deliver(*sender, customer, _tracking_mail(db, order, customer, tracking_number)); !sent) return sent;
  const std::int64_t order_id = order["id"].as_int();
  support::json::Value metadata = support::json::Value::object();
  // Without a number the metadata still has the key, with an empty JSON value.
  metadata["tracking_number"] = tracking_number ? support::json::Value(*tracking_number) : support::json::Value();
  db.transaction([&] {
    orders::records::mark_tracking_sent(db, order_id);
    log_status_event(db, order_id, "tracking_sent", std::nullopt, std::nullopt, metadata);
  });
  return support::Outcome<>::ok({});
}

// Follows the same steps as `_send_tracking_mail`: check, deliver, then record. Its event carries
// no metadata.
support::Outcome<> _send_pickup_mail(sql::Connection& db, const sql::Row& order, const sql::Row& customer) {
  const std::optional<Sender> sender = app::mail::client::mail_sender(db);
  if (!sender) return support::Outcome<>::refused(MAIL_NOT_SET_UP);
  if (!has_text(customer, "email")) return support::Outcome<>::refused(NO_CUSTOMER_EMAIL);
  if (auto sent = deliver(*sender, customer, _pickup_mail(db, order, customer)); !sent) return sent;
  const std::int64_t order_id = order["id"].as_int();
  db.transaction([&] {
    orders::records::mark_pickup_notified(db, order_id);
    log_status_event(db, order_id, "pickup_notified");
  });
  return support::Outcome<>::ok({});
}
}  // namespace

std::int64_t mark_shipped(sql::Connection& db, const sql::Row& order,
                          const std::optional<std::string>& tracking_number) {
  const std::int64_t order_id = order["id"].as_int();
  // The event's old status comes from the row the caller passed in, so that row must have been
  // loaded before the change.
  const std::string old_status = text_only(order["status"]);
  std::int64_t event_id = 0;
  db.transaction([&] {
    orders::records::mark_shipped(db, order_id, tracking_number);
    event_id = log_status_event(db, order_id, "shipped", old_status, std::string("versendet"));
  });
  return event_id;
}

support::Outcome<> send_shipped_mail(sql::Connection& db, const sql::Row& order, const sql::Row& customer,
                                     const std::optional<std::string>& tracking_number) {
  // An order without a shipping method gets the pickup mail, and `tracking_number` is then not
  // used.
  return has_text(order, "shipping_method") ? _send_tracking_mail(db, order, customer, tracking_number)
                                            : _send_pickup_mail(db, order, customer);
}

support::Outcome<> send_tracking_update(sql::Connection& db, const sql::Row& order, const sql::Row& customer,
                                        const std::optional<std::string>& tracking_number) {
  // The number is committed before the mail is tried, so it stays stored when the sending is
  // refused. The mail takes the number from the parameter, since `order` was loaded before this
  // write.
  db.transaction([&] { orders::records::set_tracking_number(db, order["id"].as_int(), tracking_number); });
  return _send_tracking_mail(db, order, customer, tracking_number);
}

// Sends the pickup mail whatever the order's shipping method is; the choice between the two mails
// is made only in `send_shipped_mail`.
support::Outcome<> send_pickup_notice(sql::Connection& db, const sql::Row& order, const sql::Row& customer) {
  return _send_pickup_mail(db, order, customer);
}

}  // namespace app::workflow
