/*
 * Builds the template values for the delivery panel of a digital order and records a consent
 * entered there by hand. The panel side takes the order and an optional customer row and fills a
 * dictionary, stopping after one key for another order type. The recording side checks the posted
 * form step by step, parses its date and time into a local moment, turns that into the stored text
 * and writes it with a log entry in one transaction. Both use the same list of consent sources,
 * and the choices offered leave out the one source the recording refuses by name.
 */
#include "app/order_pages/digital_panel.h"

#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "app/db/digital_texts.h"
#include "app/db/rows.h"
#include "app/digital.h"
#include "app/files.h"
#include "app/mail/settings.h"
#include "app/order_editor/amounts.h"
#include "app/orders/digital_state.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "sql/connection.h"
#include "support/iso_date.h"
#include "support/local_time.h"
#include "support/text.h"

namespace app::order_pages {

namespace {

using db::is_set;

using db::text_only;

bool is_digital(const sql::Row& order) {
  return text_only(order["order_type"]) == "digital";
}

// A consent moment as the form gives it: the date and, when given, the time.
struct ConsentMoment {
  std::tm local{};
  bool with_time = false;
};

// Reads one to `max` ASCII digits from the front of `text` into `out`.
bool read_number(std::string_view& text, std::size_t min, std::size_t max, int& out) {
  // Digits beyond `max` stay in `text`, so the caller's next separator check fails on them:
  // "20245-1-1" gives the year 2024 and then meets "5" instead of "-". With fewer than `min`
  // digits neither `text` nor `out` changes. The callers ask for at most four digits, which keeps
  // std::stoi within the range of an int.
  std::size_t n = 0;
  while (n < text.size() && n < max && text[n] >= '0' && text[n] <= '9') ++n;
  if (n < min) return false;
  out = std::stoi(std::string(text.substr(0, n)));
  text.remove_prefix(n);
  return true;
}

bool expect(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// "YYYY-M-D H:M" (month, day, hours and minutes of one or two digits), a
// real calendar day, hours 0 to 23 and minutes 0 to 59; none otherwise.
std::optional<ConsentMoment> parse_moment(const std::string& date, const std::string& time) {
  // Noon stands in for a missing time so that one grammar serves both cases. It is not stored:
  // `with_time` stays false and the caller then formats the day alone.
  const std::string whole = date + " " + (time.empty() ? std::string("12:00") : time);
  std::string_view text = whole;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  if (!read_number(text, 4, 4, year) || !expect(text, '-') || !read_number(text, 1, 2, month) || !expect(text, '-') ||
      !read_number(text, 1, 2, day) || !expect(text, ' ') || !read_number(text, 1, 2, hour) || !expect(text, ':') ||
      !read_number(text, 1, 2, minute) || !text.empty())
    return std::nullopt;
  if (hour > 23 || minute > 59) return std::nullopt;
  char iso[16];
  // Pads one-digit months and days before the calendar check, so "2024-3-7" is tested as
  // "2024-03-07".
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", year, month, day);
  if (!support::is_iso_day(iso)) return std::nullopt;
  ConsentMoment moment;
  // std::tm counts years from 1900 and months from 0: 2024-03-07 becomes 124, 2 and 7.
  moment.local.tm_year = year - 1900;
  moment.local.tm_mon = month - 1;
  moment.local.tm_mday = day;
  moment.local.tm_hour = hour;
  moment.local.tm_min = minute;
  // A negative value lets mktime work out whether summer time applies on that day; zero would
  // claim standard time and shift summer moments by an hour.
  moment.local.tm_isdst = -1;
  moment.with_time = !time.empty();
  return moment;
}

std::string format_tm(const std::tm& tm, const char* format) {
  char buffer[64];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &tm));
}

}  // namespace

jinja::Dict _digital_context(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer) {
  jinja::Dict d;
  if (!is_digital(order)) {
    d.set("is_digital", false);
    return d;
  }
  // A digital order without its customer row has no delivery folder.
  const std::vector<digital::DeliveryFile> files =
      customer ? digital::delivery_files(*customer, order) : std::vector<digital::DeliveryFile>{};
  const std::int64_t size = digital::files_size(files);
  const bool paid = orders::is_paid(db, order);
  const bool too_big = size > digital::MAX_ATTACHMENT_BYTES;
  const bool has_address = is_set(order["digital_delivery_email"]) || (customer && is_set((*customer)["email"]));

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const digital::DeliveryFile& f : files) list.push_back(digital::to_json(f));
  d.set("is_digital", true);
  d.set("digital_files", jinja::Value(list));
  d.set("digital_size_label", files.empty() ? jinja::Value::none() : jinja::Value(files::format_size(size)));
  d.set("digital_too_big", too_big);
  // True only when there are files to deliver and mailing them is ruled out: they are too big
  // together, mail is not enabled, or neither the order nor the customer has an address.
  d.set("digital_self_send", !files.empty() && (too_big || !app::mail::client::is_enabled(db) || !has_address));
  d.set("digital_paid", paid);
  std::optional<std::string> problem;
  // Asked only once the order is paid, so an unpaid order shows no delivery problem here.
  if (paid && customer)
    if (const support::Outcome<> ready = digital::delivery_problem(db, order, *customer); !ready)
      problem = ready.error();
  d.set("digital_problem", problem ? jinja::Value(*problem) : jinja::Value::none());
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const digital::ConsentSource& source : digital::CONSENT_SOURCES)
    if (source.key != "stripe") sources.push_back({std::string(source.key), std::string(source.label)});
  d.set("consent_sources", jinja::Value(sources));
  d.set("consent_source_label", std::string(digital::consent_source_label(text_only(order["digital_consent_source"]))));
  d.set("consent_request_text", app::db::digital_texts::get_consent_text(db));
  d.set("today_iso", support::format_local_now("%Y-%m-%d"));
  jinja::Value message = jinja::Value::none();
  // Offered only while the payment is still open: a link exists, the order is unpaid and no offer
  // was sent. Otherwise the key is set to none.
  if (customer && is_set(order["stripe_payment_link_url"]) && !paid && !is_set(order["offer_sent_at"])) {
    const std::int64_t order_id = order["id"].as_int();
    message =
        jinja::Value(digital::payment_message(db, order, *customer, order_editor::order_amount(db, order),
                                              order_editor::order_title_of(order_editor::order_items(db, order_id))));
  }
  d.set("payment_message", message);
  return d;
}

support::Outcome<> record_digital_consent(sql::Connection& db, const sql::Row& order, const ConsentForm& form) {
  const std::int64_t order_id = order["id"].as_int();
  const auto refuse = [](const char* message) { return support::Outcome<>::refused(message); };
  if (is_set(order["digital_consent_at"])) return refuse("Die Zustimmung ist bereits eingetragen.");
  const std::string& source = form.source;
  if (source == "stripe" || digital::consent_source_label(source).empty())
    return refuse("Bitte angeben, wie der Kunde zugestimmt hat.");
  const std::string time(support::text::strip(form.time));
  std::optional<ConsentMoment> moment = parse_moment(form.date, time);
  if (!moment) return refuse("Bitte ein gültiges Datum angeben.");

  std::string stored;
  if (moment->with_time) {
    // mktime may adjust the struct it is given, so it works on a copy. The future check compares
    // instants, and the text is then written in UTC: 14:30 in a zone two hours ahead is stored as
    // "12:30:00" of that day.
    std::tm local = moment->local;
    const std::time_t when = std::mktime(&local);
    if (when > std::time(nullptr)) return refuse("Das Datum der Zustimmung liegt in der Zukunft.");
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    stored = format_tm(utc, "%Y-%m-%d %H:%M:%S");
  } else {
    // A day without a time keeps its local date, since converting it to UTC could move it to a
    // neighbouring day. Zero-padded ISO dates sort as text, so a plain string comparison finds a
    // future day; today is accepted.
    stored = format_tm(moment->local, "%Y-%m-%d");
    if (stored > support::format_local_now("%Y-%m-%d")) return refuse("Das Datum der Zustimmung liegt in der Zukunft.");
  }
  const std::string note(support::text::strip(form.note));
  // The consent and its log entry belong together: in one transaction, neither remains without the
  // other if a write throws.
  db.transaction([&] {
    orders::records::record_consent(db, order_id, stored, app::db::digital_texts::get_consent_text(db), source,
                                    note.empty() ? std::nullopt : std::optional<std::string>(note));
    workflow::log_status_event(db, order_id, "digital_consent", std::nullopt, std::nullopt,
                               support::json::Value{{"source", source}});
  });
  return support::Outcome<>::ok({});
}

}  // namespace app::order_pages
