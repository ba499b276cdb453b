/*
 * Delivers the files of a paid digital order by e-mail, with invoice and legal texts attached, and
 * records that it happened. deliver_by_mail leads the way: under a lock per order it loads the
 * order, lets delivery_problem refuse what cannot go out, finds or creates the invoice and its
 * PDF, weighs the attachments, sends, and only then calls _mark_delivered. mark_delivered_manually
 * shares that last step for files sent by other means. The order's digital_delivered_at is what
 * stops a second delivery, so it has to be read inside the lock.
 */
#include "app/digital.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/articles/catalogue.h"
#include "app/core/formatting.h"
#include "app/core/numbers.h"
#include "app/packages.h"
#include "app/core/templating.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/invoices/pdf_file.h"
#include "app/invoices/records.h"
#include "app/mail/sending.h"
#include "app/mail/settings.h"
#include "app/mail/style.h"
#include "app/orders/digital_state.h"
#include "app/orders/loaders.h"
#include "app/payments/order_payments.h"
#include "app/readiness.h"
#include "app/db/settings.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "jinja/environment.h"
#include "sql/connection.h"
#include "support/iso_date.h"
#include "support/log.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"

namespace app::digital {
using detail::_consent_moment;
using detail::_delivery_mail;

namespace {
std::vector<DeliveryFile> _article_delivery_files(const sql::Row& order);
// The default arguments may stand only on this declaration; C++ does not allow the definition
// further down to repeat them.
void _mark_delivered(sql::Connection& db, const sql::Row& order, const std::string& recipient,
                     std::optional<std::int64_t> invoice_id = std::nullopt,
                     const std::vector<std::string>& file_names = {}, bool manual = false);
}  // namespace

namespace fs = std::filesystem;

namespace {

using db::text_only;

// Meant for columns that are either null or text. A number is not empty, not even 0.
bool is_empty(const sql::Value& value) {
  if (value.is_null()) return true;
  if (value.is_text()) return value.as_text().empty();
  return false;
}

// The address a delivery goes to: the order's own, else the customer's.
std::string recipient_of(const sql::Row& order, const sql::Row& customer) {
  // The result can still be empty when neither has an address. delivery_problem refuses that case,
  // while a manual mark records the empty address as it is.
  const std::string own = text_only(order["digital_delivery_email"]);
  return own.empty() ? text_only(customer["email"]) : own;
}

bool has_invoice(sql::Connection& db, std::int64_t order_id) {
  // Credit notes refer to another invoice and do not count. deliver_by_mail selects its invoice by
  // the same condition; the two have to stay alike, or the check and the delivery would disagree
  // about whether an invoice exists.
  return db.query_one("SELECT 1 FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL", {order_id})
      .has_value();
}

// Fetched at each use, so no logger object has to exist before the program starts.
support::log::Logger logger() {
  return support::log::get_logger("app.digital");
}

// One mutex per order id, so that the send button and the payment poller
// never run a delivery of the same order at once. Never destroyed: a worker
// thread may still hold one while the process ends.
std::mutex& order_lock(std::int64_t order_id) {
  struct Registry {
    std::mutex guard;
    std::map<std::int64_t, std::unique_ptr<std::mutex>> locks;
  };
  static Registry* registry = new Registry;
  // Guards only the lookup and is released on return, so a long delivery of one order does not
  // hold up the others. Entries are never removed, which keeps the returned reference valid
  // afterwards. The mutex is not recursive: code that holds it must not start another delivery of
  // the same order.
  std::lock_guard<std::mutex> hold(registry->guard);
  std::unique_ptr<std::mutex>& lock = registry->locks[order_id];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// The mail body's template. Values are escaped by the engine; the signature is markup.
constexpr const char* DELIVERY_EMAIL_TEMPLATE = "mails/digital_delivery.html";

// How the mail words each consent source.
std::string consent_via(std::string_view source) {
  // An order without a recorded source is worded like one paid through Stripe. An unknown source
  // gives empty text, which goes into the mail's values as it is.
  if (source.empty() || source == "stripe") return "beim Bezahlen per Häkchen";
  if (source == "email") return "per E-Mail";
  if (source == "nachricht") return "per Nachricht";
  if (source == "schriftlich") return "schriftlich";
  return "";
}

// Whether `text` holds only ASCII digits and has the given length.
bool digits(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view text) {
  // The caller has to check the text with digits() first: stoi throws on text without a number and
  // would accept a sign or leading blanks.
  return std::stoi(std::string(text));
}

// "%Y-%m-%d %H:%M:%S" read strictly, as a UTC moment.
std::optional<std::time_t> parse_utc(std::string_view text) {
  // The separators are checked at fixed positions, so "2025-03-14T08:12:00" is refused for its
  // "T". The length check comes first because the positions are read without a bounds check.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  if (!digits(text.substr(0, 4), 4) || !digits(text.substr(5, 2), 2) || !digits(text.substr(8, 2), 2) ||
      !digits(text.substr(11, 2), 2) || !digits(text.substr(14, 2), 2) || !digits(text.substr(17, 2), 2))
    return std::nullopt;
  // The day is checked here because timegm does not refuse an impossible one but rolls it over: 30
  // February would turn into a day in March.
  if (!support::is_iso_day(text.substr(0, 10))) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2025-03 is stored as 125 and 2.
  tm.tm_year = number(text.substr(0, 4)) - 1900;
  tm.tm_mon = number(text.substr(5, 2)) - 1;
  tm.tm_mday = number(text.substr(8, 2));
  tm.tm_hour = number(text.substr(11, 2));
  tm.tm_min = number(text.substr(14, 2));
  tm.tm_sec = number(text.substr(17, 2));
  // Upper limits are enough, since plain digits cannot give a negative number. Seconds of 60 and
  // 61 pass, and timegm carries them into the next minute.
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 61) return std::nullopt;
  // Reads the fields as UTC; mktime would take them as local time and shift the moment by the
  // zone's offset.
  return ::timegm(&tm);
}

std::string format_tm(const std::tm& tm, const char* format) {
  char buffer[64];
  // strftime returns 0 when the result does not fit the buffer, so a format that is too long gives
  // an empty string rather than a cut one.
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

}  // namespace

// ---------------------------------------------------------------- vocabulary

std::string_view consent_source_label(std::string_view key) {
  // A key that is not in the table falls through to an empty view, so callers need no separate
  // test for unknown sources.
  for (const ConsentSource& source : CONSENT_SOURCES)
    if (source.key == key) return source.label;
  return {};
}

// ---------------------------------------------------------------- files

std::vector<DeliveryFile> delivery_files(const sql::Row& customer, const sql::Row& order) {
  std::vector<DeliveryFile> out;
  // Two origins are put together: first the files in the order's own folder, then those chosen at
  // the digital articles it contains.
  const fs::path folder = files::digital_folder(customers::document_roots(), customer, order);
  for (const files::FileEntry& entry : files::list_files(folder)) {
    const files::AnnotatedFileEntry f = files::annotate_file(entry);
    // The last three fields (path, article id, download address) stay unset for a file of the
    // order itself. deliver_by_mail relies on this and joins such a name with the order's folder.
    out.push_back(DeliveryFile{f.name, f.size, f.size_label, f.is_image, f.is_3d_preview, {}, {}, {}});
  }
  for (DeliveryFile& f : _article_delivery_files(order)) out.push_back(std::move(f));
  return out;
}

namespace {
std::vector<DeliveryFile> _article_delivery_files(const sql::Row& order) {
  sql::Connection& db = db::get_db();
  std::vector<DeliveryFile> out;
  // DISTINCT keeps an article that stands in several positions of the order from adding its files
  // more than once. Positions without an article are left out, so the id below can be read as a
  // number.
  for (const sql::Row& item :
       db.query("SELECT DISTINCT article_id FROM order_items WHERE order_id = ? AND article_id IS NOT NULL",
                {order["id"].as_int()})) {
    const std::int64_t article_id = item["article_id"].as_int();
    const std::optional<sql::Row> article = articles::get(db, article_id);
    // Skips an article that no longer exists and one that is not digital; an order may contain
    // both kinds.
    if (!article || text_only((*article)["kind"]) != "digital") continue;
    const std::set<std::string> chosen = articles::delivery_names(*article);
    // With nothing chosen, nothing of the article is delivered. An empty choice does not mean all
    // of its files.
    if (chosen.empty()) continue;
    const fs::path folder = articles::folder(article_id, "dateien");
    for (const files::AnnotatedFileEntry& f : articles::files(article_id)) {
      // The loop runs over the files present in the folder, so a chosen name whose file is gone
      // drops out without a message.
      if (!chosen.count(f.name)) continue;
      std::string url;
      // The address comes from the route table, so it needs no request; the
      // delivery itself never uses it.
      if (web::has_app_context()) {
        try {
          url = web::url_for("articles.download_file", {{"article_id", article_id}, {"name", f.name}});
        } catch (const std::exception&) {
          // The file stays in the list even if no address could be built. Its address is then set
          // but empty, so to_json still writes the key.
          url.clear();
        }
      }
      out.push_back(
          DeliveryFile{f.name, f.size, f.size_label, f.is_image, f.is_3d_preview, folder / f.name, article_id, url});
    }
  }
  return out;
}
}  // namespace

// Adds up the sizes from the listing. delivery_problem uses this for an early answer, before an
// invoice PDF need exist.
std::int64_t files_size(const std::vector<DeliveryFile>& files) {
  std::int64_t total = 0;
  for (const DeliveryFile& f : files) total += f.size;
  return total;
}

nlohmann::ordered_json to_json(const DeliveryFile& f) {
  nlohmann::ordered_json out = {{"name", f.name},
                                {"size", f.size},
                                {"size_label", f.size_label},
                                {"is_image", f.is_image},
                                {"is_3d_preview", f.is_3d_preview}};
  // Set only for files of an article. For the others the keys are missing altogether, not null.
  if (f.path) out["path"] = f.path->string();
  if (f.article_id) out["article_id"] = *f.article_id;
  if (f.download_url) out["download_url"] = *f.download_url;
  return out;
}

// ---------------------------------------------------------------- consent

namespace detail {
std::pair<std::string, std::string> _consent_moment(std::optional<std::string_view> value) {
  // The first value is the day, the second the time. A missing value gives a dash, a plain day has
  // no time, and a text that cannot be read is shown as it stands, so the proof of consent never
  // disappears from the mail.
  if (!value || value->empty()) return {"–", ""};
  const std::string_view text = *value;
  if (text.size() == 10) {
    if (!support::is_iso_day(text)) return {std::string(text), ""};
    return {formatting::german_date(text), ""};
  }
  // Only the first 19 characters are read, so a fraction of a second behind them does no harm. A
  // text of 11 to 18 characters is not parsed at all and is returned as it is.
  const std::optional<std::time_t> moment = text.size() >= 19 ? parse_utc(text.substr(0, 19)) : std::nullopt;
  if (!moment) return {std::string(text), ""};
  // The stored moment is UTC but is shown in the server's time zone, which can change the day:
  // 2025-01-10 23:30:00 is 11 January, 00:30, in Berlin. localtime_r fills this local struct
  // instead of one shared between threads.
  std::tm local{};
  ::localtime_r(&*moment, &local);
  return {formatting::german_date(local), format_tm(local, "%H:%M")};
}
}  // namespace detail

// ---------------------------------------------------------------- delivery

support::Outcome<> delivery_problem(sql::Connection& db, const sql::Row& order, const sql::Row& customer) {
  // The first failing check decides the message, so the order runs from what rules a delivery out
  // altogether to what the shop can still put right. A caller sees one reason at a time.
  if (text_only(order["order_type"]) != "digital") return support::Outcome<>::refused("Kein digitaler Auftrag.");
  if (!is_empty(order["digital_delivered_at"]))
    return support::Outcome<>::refused("Die Dateien wurden bereits geliefert.");
  if (!orders::is_paid(db, order)) return support::Outcome<>::refused("Es liegt noch keine Zahlung vor.");
  if (is_empty(order["digital_consent_at"]))
    return support::Outcome<>::refused("Die Zustimmung des Kunden zur sofortigen Lieferung fehlt.");
  const std::vector<DeliveryFile> files = delivery_files(customer, order);
  if (files.empty()) return support::Outcome<>::refused("Es sind noch keine Dateien für den Kunden hinterlegt.");
  // Counts the customer's files only. Invoice and legal texts are added in deliver_by_mail, which
  // checks the full sum again, so passing here does not yet mean that the mail fits.
  if (files_size(files) > MAX_ATTACHMENT_BYTES)
    return support::Outcome<>::refused(
        "Die Dateien sind zusammen größer als 18 MB und passen nicht in eine E-Mail – bitte selbst senden "
        "(z. B. per Cloud-Link) und dann als geliefert markieren.");
  if (!app::mail::client::is_enabled(db))
    return support::Outcome<>::refused("Der E-Mail-Versand ist nicht eingerichtet (Einstellungen → Firma & E-Mail).");
  if (recipient_of(order, customer).empty())
    return support::Outcome<>::refused("Für den Kunden ist keine E-Mail-Adresse bekannt.");
  // The legal texts are chosen for a digital order's invoice. deliver_by_mail asks with the same
  // arguments and attaches the paths; the two calls have to be changed together.
  const settings::LegalAttachments legal = settings::resolve_legal_attachments(db, "digital", "invoice");
  if (legal.missing_label)
    return support::Outcome<>::refused(*legal.missing_label +
                                       " ist unter Einstellungen → Rechtliches nicht hinterlegt.");
  // An order that already has an invoice skips the check of the company data.
  if (!has_invoice(db, order["id"].as_int())) {
    if (support::Outcome<> company = readiness::invoice_company_error(db); !company) return company;
  }
  return support::Outcome<>::ok({});
}

namespace detail {
DeliveryMail _delivery_mail(sql::Connection& db, const sql::Row& order, const sql::Row& customer,
                            const std::vector<std::string>& files, const std::optional<std::string>& invoice_number,
                            bool legal) {
  // A consent that is not stored as text is passed on as missing and appears as a dash with no
  // time.
  const auto [consent_date, consent_time] = _consent_moment(
      order["digital_consent_at"].is_text() ? std::optional<std::string_view>(order["digital_consent_at"].as_text())
                                            : std::nullopt);
  jinja::Dict values = app::mail::style::mail_context(db);
  values.set("customer_name", template_value(customer["name"]));
  jinja::List names;
  for (const std::string& name : files) names.push_back(jinja::Value(name));
  values.set("files", jinja::Value(std::move(names)));
  // None instead of empty text lets the template tell an order without an invoice from one with a
  // number.
  values.set("invoice_number", invoice_number ? jinja::Value(*invoice_number) : jinja::Value::none());
  values.set("legal", legal);
  values.set("consent_date", jinja::Value(consent_date));
  values.set("consent_time", jinja::Value(consent_time));
  values.set("consent_via", jinja::Value(consent_via(text_only(order["digital_consent_source"]))));
  values.set("consent_text", jinja::Value(text_only(order["digital_consent_text"])));
  // Marked as safe so that its HTML is kept. The customer's name, the file names and the consent
  // text are passed as plain values and get escaped.
  values.set("signature", jinja::Value::safe(settings::get_email_signature_html(db)));

  const app::mail::style::MailStyle style = app::mail::style::get_mail_style(db);
  DeliveryMail mail;
  // "Deine" is the key under which the mail style's form of address is looked up. The count covers
  // the customer's files only, so one file with invoice and legal texts attached is still "Datei".
  mail.subject = app::mail::style::words(style.sie, style.wir).at("Deine") +
                 (files.size() == 1 ? " Datei" : " Dateien") + " zu Auftrag " +
                 formatting::order_label(order["order_number"]);
  mail.html = render_mail(DELIVERY_EMAIL_TEMPLATE, values);
  return mail;
}
}  // namespace detail

std::string deliver(sql::Connection& db, std::int64_t order_id) {
  return deliver_by_mail(db, order_id).recipient;
}

Delivered deliver_by_mail(sql::Connection& db, std::int64_t order_id) {
  // Held until the function returns, so it also covers sending and recording. A second caller for
  // the same order waits, then loads the order anew and is refused as already delivered.
  std::lock_guard<std::mutex> one_at_a_time(order_lock(order_id));
  // Read inside the lock: a delivery that finished meanwhile is seen by the
  // delivered check below.
  const orders::OrderAndCustomer found = orders::get_order_and_customer(db, order_id);
  if (!found.order || !found.customer) throw DeliveryError("Auftrag wurde nicht gefunden.");
  const sql::Row& order = *found.order;
  const sql::Row& customer = *found.customer;
  // Run here even if a page has asked before, because payment, files or settings may have changed
  // since. The refusal's text becomes the exception's message.
  if (const support::Outcome<> ready = delivery_problem(db, order, customer); !ready)
    throw DeliveryError(ready.error());

  const std::vector<DeliveryFile> files = delivery_files(customer, order);
  const std::vector<fs::path> legal = settings::resolve_legal_attachments(db, "digital", "invoice").paths;

  std::optional<sql::Row> invoice =
      db.query_one("SELECT * FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL", {order_id});
  // Where the shop does not write its own invoices, the invoice stays unset and the mail goes out
  // without a PDF. A repeated attempt finds an invoice stored by an earlier one in the query above
  // and does not create another.
  if (!invoice && packages::own_invoices(db)) {
    std::int64_t invoice_id = 0;
    try {
      invoice_id = payments::create_stripe_invoice(db, order).first;
    } catch (const payments::InvoiceCreateError& e) {
      throw DeliveryError(e.what());
    }
    // Creation returns only the id, while the steps below also need the invoice number, so the
    // whole row is loaded.
    invoice = db.query_one("SELECT * FROM invoices WHERE id = ?", {invoice_id});
  }

  std::optional<fs::path> invoice_pdf;
  if (invoice) {
    // A failed rendering must reach the user as a refusal: the payment
    // poller reports only DeliveryError and would drop anything else.
    try {
      invoice_pdf = invoices::ensure_invoice_pdf_file(db, (*invoice)["id"].as_int());
    } catch (const std::exception& e) {
      logger().error(std::string("Rechnungs-PDF fuer digitale Lieferung fehlgeschlagen: ") + e.what());
      throw DeliveryError(std::string("Die Rechnung konnte nicht als PDF erstellt werden: ") + e.what());
    } catch (...) {
      logger().error("Rechnungs-PDF fuer digitale Lieferung fehlgeschlagen");
      throw DeliveryError("Die Rechnung konnte nicht als PDF erstellt werden: unbekannter Fehler");
    }
  }

  const fs::path folder = files::digital_folder(customers::document_roots(), customer, order);
  std::vector<fs::path> attachments;
  std::vector<std::string> names;
  for (const DeliveryFile& f : files) {
    // Files of an article bring their full path; a file of the order has only its name and lies in
    // the folder above.
    attachments.push_back(f.path ? *f.path : folder / f.name);
    // Holds the customer's files only, not the invoice or legal texts. The same list goes into the
    // mail's text and into the delivery event.
    names.push_back(f.name);
  }
  if (invoice_pdf) attachments.push_back(*invoice_pdf);
  for (const fs::path& p : legal) attachments.push_back(p);

  std::uintmax_t total = 0;
  // Measures the files on disk, now including invoice and legal texts. With 17 MB of files and 2
  // MB of PDFs, delivery_problem lets the order pass, but the 19 MB are refused here.
  for (const fs::path& p : attachments) {
    std::error_code ec;
    // The overload with an error code does not throw, so a file that is missing or unreadable
    // becomes a DeliveryError that names it, before a mail has gone out.
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec) {
      logger().error("Anhang der digitalen Lieferung nicht lesbar: " + p.string() + ": " + ec.message());
      throw DeliveryError("Die Datei „" + p.filename().string() + "“ konnte nicht gelesen werden.");
    }
    total += size;
  }
  // The limit is cast to the unsigned type of the sum, so both sides are compared in one type.
  if (total > static_cast<std::uintmax_t>(MAX_ATTACHMENT_BYTES))
    throw DeliveryError(std::string(invoice_pdf ? "Dateien, Rechnung und Rechtstexte" : "Dateien und Rechtstexte") +
                        " sind zusammen größer als 18 MB und passen nicht in eine E-Mail – bitte die Dateien selbst "
                        "senden und dann als geliefert markieren.");

  const std::optional<std::string> invoice_number =
      invoice ? std::optional<std::string>(text_only((*invoice)["invoice_number"])) : std::nullopt;
  const DeliveryMail mail = _delivery_mail(db, order, customer, names, invoice_number, !legal.empty());
  const std::string recipient = recipient_of(order, customer);
  // Whatever sending throws is turned into a DeliveryError, as with the PDF above, since that is
  // the type callers expect for a refusal.
  try {
    const app::mail::client::MailSender from =
        app::mail::client::mail_sender(db).value_or(app::mail::client::MailSender{});
    app::mail::client::send_mail(from.email, from.password, recipient, mail.subject, mail.html, attachments);
  } catch (const std::exception& e) {
    throw DeliveryError(std::string("E-Mail konnte nicht gesendet werden: ") + e.what());
  }

  // Comes after send_mail has returned: a failed sending leaves the order undelivered, and it can
  // be tried again.
  _mark_delivered(db, order, recipient, invoice ? std::optional<std::int64_t>((*invoice)["id"].as_int()) : std::nullopt,
                  names, false);
  // The second value tells the caller whether an invoice PDF was attached, which is not the case
  // for each delivery.
  return {recipient, invoice_pdf.has_value()};
}

namespace {
// Records a delivery (order "fertig", invoice sent, events) and commits.
void _mark_delivered(sql::Connection& db, const sql::Row& order, const std::string& recipient,
                     std::optional<std::int64_t> invoice_id, const std::vector<std::string>& file_names, bool manual) {
  const std::int64_t order_id = order["id"].as_int();
  // All records are written in one transaction, so an order is not left marked as delivered
  // without its events, or the other way round.
  db.transaction([&] {
    orders::records::mark_digital_delivered(db, order_id, recipient);
    // Skipped without an invoice id. A manual mark passes none, so it logs no "invoice_sent"
    // event.
    if (invoice_id) {
      invoices::records::mark_sent_once(db, *invoice_id);
      workflow::log_status_event(db, order_id, "invoice_sent");
    }
    support::json::Value names = support::json::Value::array();
    for (const std::string& name : file_names) names.push_back(name);
    workflow::log_status_event(db, order_id, "digital_delivered", std::nullopt, std::nullopt,
                               support::json::Value{{"email", recipient}, {"files", names}, {"manual", manual}});
    // Read from the row loaded before this transaction, so it still holds the status from before
    // the delivery, which the event needs as its starting point.
    const std::string status = text_only(order["status"]);
    // No status event is written when the order was already "fertig". A null status is logged as
    // having no previous status, not as empty text.
    if (status != "fertig")
      workflow::log_status_event(db, order_id, workflow::status_transition_event_type("fertig"),
                                 order["status"].is_null() ? std::nullopt : std::optional<std::string>(status),
                                 std::string("fertig"));
  });
}
}  // namespace

void mark_delivered_manually(sql::Connection& db, const sql::Row& order, const sql::Row& customer) {
  // Repeats only the checks on delivery, payment and consent. File size, mail settings and
  // recipient do not matter here, because the files have already reached the customer some other
  // way.
  if (!is_empty(order["digital_delivered_at"])) throw DeliveryError("Die Dateien wurden bereits geliefert.");
  if (!orders::is_paid(db, order)) throw DeliveryError("Es liegt noch keine Zahlung vor.");
  if (is_empty(order["digital_consent_at"]))
    throw DeliveryError("Die Zustimmung des Kunden zur sofortigen Lieferung fehlt.");
  // An invoice is demanded only where the shop writes its own and no external invoice is recorded
  // on the order; either exception lets the mark through.
  if (!has_invoice(db, order["id"].as_int()) && packages::own_invoices(db) && is_empty(order["external_invoice_at"]))
    throw DeliveryError("Bitte zuerst die Rechnung erstellen.");
  // Passes no invoice and no file names, so the event holds an empty file list and is told apart
  // by its manual flag.
  _mark_delivered(db, order, recipient_of(order, customer), std::nullopt, {}, true);
}

std::string payment_message(sql::Connection& db, const sql::Row& order, const sql::Row& customer, double amount,
                            const std::string& title) {
  // Builds plain text, not HTML; the same style setting as in the mails decides between the formal
  // and the familiar address.
  const app::mail::style::MailStyle style = app::mail::style::get_mail_style(db);
  const std::map<std::string, std::string> w = app::mail::style::words(style.sie, style.wir);
  std::vector<std::string> lines;
  lines.push_back(w.at("hallo") + " " + text_only(customer["name"]) + ",");
  lines.push_back("");
  lines.push_back(std::string("hier ist ") + (style.sie ? "Ihr" : "dein") + " Zahlungslink für " + title + " (" +
                  numbers::format_money_de(amount) + " €):");
  // The payment link has to be stored on the order before this is called; without it the line
  // would be empty.
  lines.push_back(text_only(order["stripe_payment_link_url"]));
  lines.push_back("");
  lines.push_back(std::string("Vor dem Bezahlen ") + (style.sie ? "bestätigen Sie" : "bestätigst du") +
                  ", dass die digitalen Inhalte direkt nach erfolgreicher Zahlung per E-Mail bereitgestellt werden "
                  "dürfen.");
  const settings::FooterLinks links = settings::get_legal_footer_links(db);
  std::vector<std::string> legal;
  // With separate documents each link gets its own line if it is set. Otherwise one line stands
  // for both texts and uses the terms address; a withdrawal address is not looked at then.
  if (links.separate) {
    if (!links.terms_url.empty()) legal.push_back("AGB: " + links.terms_url);
    if (!links.withdrawal_url.empty()) legal.push_back("Widerrufsbelehrung: " + links.withdrawal_url);
  } else if (!links.terms_url.empty()) {
    legal.push_back("AGB und Widerrufsbelehrung: " + links.terms_url);
  }
  // The blank line belongs to the legal links, so a message without links ends right after the
  // consent sentence.
  if (!legal.empty()) {
    lines.push_back("");
    for (std::string& line : legal) lines.push_back(std::move(line));
  }
  return support::text::join(lines, "\n");
}

}  // namespace app::digital
