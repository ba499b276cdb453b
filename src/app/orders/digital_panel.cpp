#include "app/orders/digital_panel.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "app/core/nav.h"
#include "app/core/web_security.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/digital.h"
#include "app/files.h"
#include "app/mail/settings.h"
#include "app/order_editor/amounts.h"
#include "app/orders/files.h"
#include "app/orders/loaders.h"
#include "app/orders/page.h"
#include "app/workflow/event_log.h"
#include "sql/connection.h"
#include "support/iso_date.h"
#include "support/local_time.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::orders {

namespace {

namespace fs = std::filesystem;

using db::is_set;

std::string text_of(const sql::Value& value) {
  return value.is_text() ? value.as_text() : std::string();
}

bool is_digital(const sql::Row& order) {
  return text_of(order["order_type"]) == "digital";
}

fs::path delivery_folder(const sql::Row& customer, const sql::Row& order) {
  return files::digital_folder(customers::document_roots(), customer, order);
}

std::string order_page(std::int64_t order_id) {
  return web::url_for("orders.show", {{"order_id", order_id}});
}

web::Response to_order_page(std::int64_t order_id) {
  return web::redirect(order_page(order_id));
}

// Whether `target` lies inside `folder` once every link is followed: a link
// inside the delivery folder must not lead out of it.
bool stays_inside(const fs::path& folder, const fs::path& target) {
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path real = fs::canonical(target, ec);
  if (ec) return false;
  auto b = base.begin();
  auto r = real.begin();
  for (; b != base.end(); ++b, ++r)
    if (r == real.end() || *b != *r) return false;
  return r != real.end();
}

// A consent moment as the form gives it: the date and, when given, the time.
struct ConsentMoment {
  std::tm local{};
  bool with_time = false;
};

// Reads one to `max` ASCII digits from the front of `text` into `out`.
bool read_number(std::string_view& text, std::size_t min, std::size_t max, int& out) {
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
  const std::string whole = date + " " + (time.empty() ? std::string("12:00") : time);
  std::string_view text = whole;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  if (!read_number(text, 4, 4, year) || !expect(text, '-') || !read_number(text, 1, 2, month) || !expect(text, '-') ||
      !read_number(text, 1, 2, day) || !expect(text, ' ') || !read_number(text, 1, 2, hour) || !expect(text, ':') ||
      !read_number(text, 1, 2, minute) || !text.empty())
    return std::nullopt;
  if (hour > 23 || minute > 59) return std::nullopt;
  char iso[16];
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", year, month, day);
  if (!support::is_iso_day(iso)) return std::nullopt;
  ConsentMoment moment;
  moment.local.tm_year = year - 1900;
  moment.local.tm_mon = month - 1;
  moment.local.tm_mday = day;
  moment.local.tm_hour = hour;
  moment.local.tm_min = minute;
  moment.local.tm_isdst = -1;
  moment.with_time = !time.empty();
  return moment;
}

std::string format_tm(const std::tm& tm, const char* format) {
  char buffer[64];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &tm));
}

}  // namespace

std::pair<sql::Row, sql::Row> _get_digital_order(sql::Connection& db, std::int64_t order_id) {
  OrderAndCustomer found = _get_order_and_customer(db, order_id);
  if (!found.order || !found.customer || !is_digital(*found.order)) web::abort(404);
  return {std::move(*found.order), std::move(*found.customer)};
}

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
  const bool paid = digital::is_paid(db, order);
  const bool too_big = size > digital::MAX_ATTACHMENT_BYTES;
  const bool has_address = is_set(order["digital_delivery_email"]) || (customer && is_set((*customer)["email"]));

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const digital::DeliveryFile& f : files) list.push_back(digital::to_json(f));
  d.set("is_digital", true);
  d.set("digital_files", jinja::Value(list));
  d.set("digital_size_label", files.empty() ? jinja::Value::none() : jinja::Value(files::format_size(size)));
  d.set("digital_too_big", too_big);
  d.set("digital_self_send", !files.empty() && (too_big || !email_client::is_enabled(db) || !has_address));
  d.set("digital_paid", paid);
  std::optional<std::string> problem;
  if (paid && customer) problem = digital::delivery_problem(db, order, *customer);
  d.set("digital_problem", problem ? jinja::Value(*problem) : jinja::Value::none());
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const digital::ConsentSource& source : digital::CONSENT_SOURCES)
    if (source.key != "stripe") sources.push_back({std::string(source.key), std::string(source.label)});
  d.set("consent_sources", jinja::Value(sources));
  d.set("consent_source_label", std::string(digital::consent_source_label(text_of(order["digital_consent_source"]))));
  d.set("consent_request_text", digital::get_consent_text(db));
  d.set("today_iso", support::format_local_now("%Y-%m-%d"));
  jinja::Value message = jinja::Value::none();
  if (customer && is_set(order["stripe_payment_link_url"]) && !paid && !is_set(order["offer_sent_at"])) {
    const std::int64_t order_id = order["id"].as_int();
    message =
        jinja::Value(digital::payment_message(db, order, *customer, order_editor::_order_amount(db, order),
                                              order_editor::_order_title(order_editor::_order_items(db, order_id))));
  }
  d.set("payment_message", message);
  return d;
}

web::Response upload_digital_file(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto [order, customer] = _get_digital_order(db, order_id);
  if (is_set(order["digital_delivered_at"])) {
    web::flash("Die Dateien wurden bereits geliefert.", "error");
    return to_order_page(order_id);
  }
  std::vector<std::string> replaced;
  std::vector<RenamedUpload> renamed;
  const int saved = _save_uploaded_files(delivery_folder(customer, order), request.getlist_files("files"), false,
                                         &replaced, &renamed);
  if (saved > 0)
    web::flash(std::to_string(saved) + " Datei(en) hinzugefügt.", "success");
  else
    web::flash("Keine Datei ausgewählt.", "error");
  for (const RenamedUpload& upload : renamed) web::flash(renamed_message(upload), "info");
  if (!replaced.empty()) web::flash(files::replaced_message(replaced), "info");
  return to_order_page(order_id);
}

web::Response download_digital_file(web::Request& request) {
  sql::Connection& db = db::get_db();
  const auto [order, customer] = _get_digital_order(db, request.view_arg_int("order_id"));
  const fs::path folder = delivery_folder(customer, order);
  const std::string& name = request.view_arg("filename");
  // The name may hold sub-folder parts, but neither it nor a link inside the
  // folder may lead anywhere else.
  std::error_code ec;
  const fs::path relative(name);
  if (name.empty() || relative.is_absolute() || !stays_inside(folder, folder / relative) ||
      !fs::is_regular_file(folder / relative, ec))
    web::abort(404);
  web::SendFileOptions options;
  options.as_attachment = request.args.get("download", "") == "1";
  web::Response response = web::send_from_directory(folder, name, options);
  web_security::user_file(response);
  return response;
}

web::Response delete_digital_file(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto [order, customer] = _get_digital_order(db, order_id);
  // Files are stored under their safe name, so that is the one to delete; a
  // folder part of the address can therefore never reach outside.
  const std::string name = files::safe_file_name(request.view_arg("filename"));
  if (const auto path = files::file_in_folder(delivery_folder(customer, order), name)) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(*path, ec)) && fs::remove(*path, ec))
      web::flash("Datei „" + name + "“ wurde entfernt.", "success");
  }
  if (request.headers.get("X-Requested-With") == std::optional<std::string>("fetch")) return web::Response("", 204);
  return web::redirect(nav::resolve_back(order_page(order_id)));
}

web::Response record_digital_consent(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto [order, customer] = _get_digital_order(db, order_id);
  const auto refuse = [&](const char* message) {
    web::flash(message, "error");
    return to_order_page(order_id);
  };
  if (is_set(order["digital_consent_at"])) return refuse("Die Zustimmung ist bereits eingetragen.");
  const std::string source = request.form.get("source", "");
  if (source == "stripe" || digital::consent_source_label(source).empty())
    return refuse("Bitte angeben, wie der Kunde zugestimmt hat.");
  const std::string time(support::text::strip(request.form.get("time", "")));
  std::optional<ConsentMoment> moment = parse_moment(request.form.get("date", ""), time);
  if (!moment) return refuse("Bitte ein gültiges Datum angeben.");

  std::string stored;
  if (moment->with_time) {
    std::tm local = moment->local;
    const std::time_t when = std::mktime(&local);
    if (when > std::time(nullptr)) return refuse("Das Datum der Zustimmung liegt in der Zukunft.");
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    stored = format_tm(utc, "%Y-%m-%d %H:%M:%S");
  } else {
    stored = format_tm(moment->local, "%Y-%m-%d");
    if (stored > support::format_local_now("%Y-%m-%d")) return refuse("Das Datum der Zustimmung liegt in der Zukunft.");
  }
  const std::string note(support::text::strip(request.form.get("note", "")));
  db.transaction([&] {
    db.execute(
        "UPDATE orders SET digital_consent_at = ?, digital_consent_text = ?, digital_consent_source = ?, "
        "digital_consent_note = ? WHERE id = ?",
        {stored, digital::get_consent_text(db), source, note.empty() ? sql::Value() : sql::Value(note), order_id});
    workflow::_log_status_event(db, order_id, "digital_consent", std::nullopt, std::nullopt,
                                support::json::Value{{"source", source}});
  });
  web::flash("Die Zustimmung wurde eingetragen.", "success");
  return to_order_page(order_id);
}

web::Response deliver_digital(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  _get_digital_order(db, order_id);
  try {
    const std::string address = digital::deliver(db, order_id);
    web::flash("Dateien und Rechnung wurden an " + address + " gesendet.", "success");
  } catch (const digital::DeliveryError& e) {
    web::flash(std::string("Dateien wurden nicht gesendet: ") + e.what(), "error");
  }
  return to_order_page(order_id);
}

web::Response mark_digital_delivered(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto [order, customer] = _get_digital_order(db, order_id);
  try {
    digital::mark_delivered_manually(db, order, customer);
    web::flash("Die Lieferung wurde vermerkt, der Auftrag ist abgeschlossen.", "success");
  } catch (const digital::DeliveryError& e) {
    web::flash(e.what(), "error");
  }
  return to_order_page(order_id);
}

}  // namespace app::orders
