/*
 * Gathers what the invoice pages show and carries out what their buttons do: delete, mark as paid,
 * sent or handed out, mail, and preview a form without saving it. Where a function takes an
 * invoice id and returns an optional, an empty result means there is no such invoice, while a
 * refusal inside it carries a message for the user. Deleting and marking as paid decide on a row
 * read inside the transaction, since one read earlier may be out of date. Payment methods and the
 * mail password can be replaced for the whole process through PageNeighbours, which is copied
 * under a mutex before each use.
 */
#include "app/invoices/pages.h"

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "app/core/id_links.h"
#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/core/templating.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/invoices/corrections.h"
#include "app/invoices/document.h"
#include "app/invoices/issue_dates.h"
#include "app/invoices/mail.h"
#include "app/invoices/pdf_file.h"
#include "app/invoices/records.h"
#include "app/invoices/lines.h"
#include "app/invoices/vocabulary.h"
#include "app/mail/settings.h"
#include "app/network.h"
#include "app/order_editor/amounts.h"
#include "app/payment_methods.h"
#include "app/payment_records.h"
#include "app/db/settings.h"
#include "app/orders/event_log.h"
#include "sql/connection.h"
#include "support/iso_date.h"
#include "support/json.h"
#include "support/text.h"
#include "web/form_data.h"

namespace app::invoices {
using detail::_invoice_list;

namespace {

using db::id_set;

std::mutex neighbours_mutex;

// Takes no lock itself: both callers hold neighbours_mutex while they use the reference.
PageNeighbours& neighbours() {
  static PageNeighbours current;
  return current;
}

// Returns a copy, so that the functions in it run without the lock and a replacement made
// meanwhile does not change them under the caller.
PageNeighbours current_neighbours() {
  std::lock_guard lock(neighbours_mutex);
  return neighbours();
}

// The braces below fill PaymentMethod by position, so their order has to follow the order of its
// fields.
std::vector<PaymentMethod> from_list(const std::vector<payment_methods::Method>& list) {
  std::vector<PaymentMethod> methods;
  for (const payment_methods::Method& m : list)
    methods.push_back({m.key, m.label, m.active, m.custom, m.pickup, m.note});
  return methods;
}

using db::text_of;

// Accepts the characters 0 to 9 alone: empty text, a sign, a space or a decimal comma makes it
// false.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits as a number; none when there are too many for one.
std::optional<std::int64_t> digits_value(std::string_view text) {
  // Eighteen digits fit into 64 bits, whose largest value has nineteen, so stoll cannot overflow.
  // Leading zeros do no harm: "0042" gives 42.
  if (!all_digits(text) || text.size() > 18) return std::nullopt;
  return std::stoll(std::string(text));
}

struct NumberParts {
  std::string year;
  std::string number;
};

// The invoice number split at its last "-": year part and number part.
std::optional<NumberParts> split_number(const std::string& invoice_number) {
  // The last dash counts, so earlier ones stay in the year part: "2024-0042" gives "2024" and
  // "0042", "A-2024-7" gives "A-2024" and "7". Neither part is checked here; callers test for
  // digits themselves.
  const auto dash = invoice_number.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  return NumberParts{invoice_number.substr(0, dash), invoice_number.substr(dash + 1)};
}

std::optional<sql::Row> read_invoice(sql::Connection& db, std::int64_t invoice_id) {
  return db.query_one("SELECT * FROM invoices WHERE id = ?", {invoice_id});
}

// A whole number from a query text; none when it is no whole number.
std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t(*text);
  bool negative = false;
  // At most one sign is taken off: "-12" gives -12 and "+5" gives 5, while "-", "--3" and " 3"
  // leave something that is not all digits and give nothing.
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  const auto value = digits_value(t);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

// Each status becomes a list of two, key and label, in the order of STATUSES.
jinja::Value statuses() {
  jinja::List list;
  for (const auto& [key, label] : STATUSES)
    list.push_back(jinja::Value(jinja::List{jinja::Value(std::string(key)), jinja::Value(std::string(label))}));
  return jinja::Value(std::move(list));
}

jinja::Value status_dots() {
  jinja::Dict d;
  for (const auto& [key, classes] : STATUS_DOTS) d.set(std::string(key), std::string(classes));
  return jinja::Value(std::move(d));
}

// A key value that points somewhere: an integer or real other than 0, or a
// text other than "" and "0".
bool points_somewhere(const sql::Value& v) {
  if (v.is_null()) return false;
  if (v.is_int()) return v.as_int() != 0;
  if (v.is_text()) return !v.as_text().empty() && v.as_text() != "0";
  return v.is_double() && v.as_double() != 0;
}

// The file's time in UTC, in the form the database writes its timestamps.
std::string file_time_utc(const std::filesystem::path& path) {
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it becomes a time_t. last_write_time throws when the file does not exist.
  const auto written = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(path));
  const std::time_t t = std::chrono::system_clock::to_time_t(written);
  std::tm tm{};
  // gmtime_r writes into the caller's own tm, so that requests on several threads do not share one
  // result as with gmtime.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace

// Replaces the whole set at once. A member left empty makes its caller below fall back to the
// program's own function.
void set_page_neighbours(PageNeighbours n) {
  std::lock_guard lock(neighbours_mutex);
  neighbours() = std::move(n);
}

std::vector<PaymentMethod> active_methods(sql::Connection& db) {
  const PageNeighbours n = current_neighbours();
  return n.active_methods ? n.active_methods(db) : from_list(payment_methods::active_methods(db));
}

bool known(sql::Connection& db, std::string_view key) {
  const PageNeighbours n = current_neighbours();
  return n.known ? n.known(db, key) : payment_methods::known(db, key);
}

jinja::Value methods_value(const std::vector<PaymentMethod>& methods) {
  jinja::List list;
  for (const PaymentMethod& m : methods) {
    jinja::Dict d;
    d.set("key", m.key);
    d.set("label", m.label);
    d.set("active", m.active);
    d.set("custom", m.custom);
    d.set("pickup", m.pickup);
    d.set("note", m.note);
    list.push_back(jinja::Value(std::move(d)));
  }
  return jinja::Value(std::move(list));
}

bool mail_ready(sql::Connection& db) {
  const std::string sender = db::get_setting(db, app::settings::CONFIRMATION_SENDER_EMAIL_KEY).value_or("");
  // Without a sender address the password is not even looked up.
  if (sender.empty()) return false;
  const PageNeighbours n = current_neighbours();
  // A replacement decides alone: when it returns nothing, the program's own lookup is not tried.
  const std::optional<std::string> password =
      n.mail_password ? n.mail_password(db) : app::mail::client::mail_password(db);
  return password && !password->empty();
}

namespace detail {
// Both filters are optional and are joined with AND. Because of the inner join an invoice whose
// customer row is missing does not appear. The id has to stay the first column: invoice_list_page
// reads it by position.
std::vector<sql::Row> _invoice_list(sql::Connection& db, const std::optional<std::string>& status,
                                    const std::optional<std::string>& customer) {
  // Only the columns the list shows: reading every column of every invoice
  // cost a good part of the page.
  std::string query =
      "SELECT i.id, i.invoice_number, i.credit_for_invoice_id, i.invoice_sent_at, i.issue_date, i.due_date, i.status, "
      "i.amount, c.name AS customer_name FROM invoices i JOIN customers c ON c.id = i.customer_id WHERE 1=1 ";
  std::vector<sql::Value> params;
  // "offen_faellig" is a value of the filter that covers two stored statuses. A status that is
  // neither this nor in STATUS_VALUES sets no condition, so the list shows invoices of every
  // status.
  if (status && *status == "offen_faellig") {
    query += "AND i.status IN ('offen', 'ueberfaellig') ";
  } else if (status && STATUS_VALUES().count(*status)) {
    query += "AND i.status = ? ";
    params.emplace_back(*status);
  }
  if (customer) {
    // Case-folded on both sides: "MÜLLER" finds "Müller".
    query += "AND casefold(c.name) LIKE ? ";
    // The percent signs let the text match anywhere in the name; an empty filter becomes "%%" and
    // matches any name. The values are bound in the order of their question marks, so status has
    // to be added before customer.
    params.emplace_back(support::text::casefold("%" + *customer + "%"));
  }
  query += "ORDER BY i.issue_date DESC, i.invoice_number DESC";
  return db.query(query, sql::Params(std::move(params)));
}
}  // namespace detail

// Two groups of checks run in turn: first whether the invoice counts as issued, then whether it
// holds the newest number of its series. The first refusal ends the check, so an issued invoice
// gets that reason even when it is not the newest either.
support::Outcome<> invoice_delete_block(sql::Connection& db, const sql::Row& invoice) {
  const std::string issued(DELETE_BLOCK_ISSUED);
  if (id_set(invoice["credit_for_invoice_id"])) return support::Outcome<>::refused(issued);
  if (!text_of(invoice["invoice_sent_at"]).empty()) return support::Outcome<>::refused(issued);
  // A downloaded file may have reached the customer just as a mailed one.
  if (invoice.contains("handed_out_at") && !text_of(invoice["handed_out_at"]).empty())
    return support::Outcome<>::refused(issued);
  if (text_of(invoice["status"]) == "bezahlt") return support::Outcome<>::refused(issued);
  const sql::Value id = invoice["id"];
  // A recorded payment blocks deletion even while the status is not "bezahlt".
  if (db.query_one("SELECT 1 FROM payments WHERE invoice_id = ?", {id})) return support::Outcome<>::refused(issued);
  if (db.query_one("SELECT 1 FROM invoices WHERE credit_for_invoice_id = ?", {id}))
    return support::Outcome<>::refused(issued);

  const std::string not_newest(DELETE_BLOCK_NOT_NEWEST);
  const auto parts = split_number(text_of(invoice["invoice_number"]));
  if (!parts) return support::Outcome<>::refused(not_newest);
  // Each year part has a counter of its own in settings, which holds the next number to give out.
  const auto counter = db.query_one("SELECT value FROM settings WHERE key = ?", {"next_invoice_number_" + parts->year});
  const auto number = digits_value(parts->number);
  // Only decimal text compares with the number; anything else keeps it.
  const auto next = counter ? digits_value(text_of((*counter)["value"])) : std::nullopt;
  // With the counter for 2024 at 43, invoice 2024-0042 passes because 43 is 42 + 1, and 2024-0041
  // is refused: deleting it would leave a gap. A missing counter or one that is not all digits
  // refuses as well.
  if (!number || !next || *next != *number + 1) return support::Outcome<>::refused(not_newest);
  return support::Outcome<>::ok({});
}

// On success the outcome carries the number of the deleted invoice.
std::optional<support::Outcome<std::string>> delete_invoice(sql::Connection& db, std::int64_t invoice_id) {
  std::optional<sql::Row> invoice = read_invoice(db, invoice_id);
  if (!invoice) return std::nullopt;
  if (const auto deletable = invoice_delete_block(db, *invoice); !deletable)
    return support::Outcome<std::string>::refused(deletable.errors());

  // An invoice made between the first look and the deletes would be left
  // below the counter: look again with the write lock held.
  std::optional<support::Outcome<std::string>> refused;
  // `invoice` and `refused` are declared outside because they carry the result out: after a
  // rollback the code below tells from them whether the invoice was gone or may not be deleted.
  db.transaction([&] {
    invoice = read_invoice(db, invoice_id);
    if (!invoice) throw sql::Rollback{};
    if (const auto deletable = invoice_delete_block(db, *invoice); !deletable) {
      refused = support::Outcome<std::string>::refused(deletable.errors());
      throw sql::Rollback{};
    }
    const std::string number = text_of((*invoice)["invoice_number"]);
    // The file goes before the rows: the next invoice with this number must
    // never find it.
    remove_invoice_file(db, *invoice);
    records::delete_invoice(db, invoice_id);
    const auto parts = split_number(number);
    if (parts && all_digits(parts->year)) {
      if (const auto n = digits_value(parts->number)) {
        // Gives the number back: deleting 2024-0042 sets the counter from 43 to 42, so the next
        // invoice of 2024 gets 42 again. The condition on the old value leaves a counter alone
        // that does not stand right after this number.
        db.execute("UPDATE settings SET value = ? WHERE key = ? AND CAST(value AS INTEGER) = ?",
                   {std::to_string(*n), "next_invoice_number_" + parts->year, *n + 1});
      }
    }
    // The invoice's row is gone by now, so the log entry carries the number itself.
    if (id_set((*invoice)["order_id"])) {
      support::json::Value metadata = support::json::Value::object();
      metadata["invoice_number"] = number;
      workflow::log_status_event(db, (*invoice)["order_id"].as_int(), "invoice_deleted", std::nullopt, std::nullopt,
                                 metadata);
    }
  });
  // Order matters: `invoice` is empty only when the second read found nothing, while a refusal
  // leaves it filled.
  if (!invoice) return std::nullopt;
  if (refused) return *refused;
  // A page that printed the file again between its removal and the commit
  // wrote it for a number that is free now.
  remove_invoice_file(db, *invoice);
  return support::Outcome<std::string>::ok(text_of((*invoice)["invoice_number"]));
}

// Sets the invoice to paid and, where it is due, books the payment and logs it on the order, all
// in one transaction. An empty date field means `today`. A refused date changes nothing.
std::optional<support::Outcome<PaidMark>> mark_invoice_paid(sql::Connection& db, std::int64_t invoice_id,
                                                            const std::string& paid_date_field,
                                                            const std::string& method_field, const std::string& today) {
  // A double click must book one payment: read the invoice and its payments
  // only with the write lock held.
  std::optional<support::Outcome<PaidMark>> result;
  db.transaction([&] {
    const std::optional<sql::Row> invoice = read_invoice(db, invoice_id);
    if (!invoice) throw sql::Rollback{};
    const std::string number = text_of((*invoice)["invoice_number"]);
    // Its first four characters pick the payment counter: only a real date.
    const std::string paid_date = paid_date_field.empty() ? today : paid_date_field;
    if (!support::is_iso_day(paid_date)) {
      result = support::Outcome<PaidMark>::refused(std::string(BAD_PAID_DATE_MESSAGE));
      throw sql::Rollback{};
    }
    // Needs a valid ISO day, so it has to follow the check above.
    if (const auto checked = booking_date_error(paid_date, today, "Das Zahlungsdatum"); !checked) {
      result = support::Outcome<PaidMark>::refused(checked.errors());
      throw sql::Rollback{};
    }
    std::string method = method_field.empty() ? "other" : method_field;
    // A missing or unknown method is booked as "other" and does not stop the booking.
    if (!known(db, method)) method = "other";

    const bool was_paid = text_of((*invoice)["status"]) == "bezahlt";
    const bool credit = id_set((*invoice)["credit_for_invoice_id"]);
    // Runs for corrections and for invoices already paid as well; for those just the payment and
    // the log entry below are left out.
    records::mark_paid(db, invoice_id, paid_date);
    const bool has_payment = db.query_one("SELECT 1 FROM payments WHERE invoice_id = ?", {invoice_id}).has_value();
    PaidMark outcome{number};
    // A correction brings in no payment, and an invoice that was paid or already has a payment
    // must not get a second one. In these cases payment_number stays unset.
    if (!credit && !was_paid && !has_payment) {
      outcome.payment_number =
          payment_records::record_booked_payment(db, {.order_id = db::stored_id((*invoice)["order_id"]),
                                                      .invoice_id = invoice_id,
                                                      .customer_id = db::stored_id((*invoice)["customer_id"]),
                                                      .amount = db::stored_cents((*invoice)["amount"]),
                                                      .method = method,
                                                      .paid_at = paid_date})
              .number;
    }
    // This does not ask for has_payment: an open invoice that already had a payment gets its log
    // entry now, though no new payment is booked.
    if (id_set((*invoice)["order_id"]) && !credit && !was_paid) {
      support::json::Value metadata = support::json::Value::object();
      metadata["manual"] = true;
      workflow::log_status_event(db, (*invoice)["order_id"].as_int(), "payment_received", std::nullopt, std::nullopt,
                                 metadata);
    }
    result = support::Outcome<PaidMark>::ok(std::move(outcome));
  });
  return result;
}

// Builds the row an invoice would have from the form fields, without writing to the database. The
// result is empty when neither the form nor the order leads to an existing customer.
std::optional<PreviewRecord> form_preview_record(sql::Connection& db, const web::MultiDict& args,
                                                 const std::string& today) {
  auto arg = [&](const char* name) { return args.get(name).value_or(""); };
  const std::optional<std::int64_t> order_id = whole_number(args.get("order_id"));
  std::optional<sql::Row> order;
  // An order id of 0 or one that is no whole number counts as no order.
  if (order_id && *order_id != 0) order = db.query_one("SELECT * FROM orders WHERE id = ?", {*order_id});

  // The typed customer, else the order's.
  const std::optional<std::int64_t> customer_id = [&]() -> std::optional<std::int64_t> {
    const std::optional<std::int64_t> typed = whole_number(args.get("customer_id"));
    if (typed && *typed != 0) return typed;
    if (order && (*order)["customer_id"].is_int()) return (*order)["customer_id"].as_int();
    return std::nullopt;
  }();
  // A typed customer who does not exist ends the preview; the order's customer is not tried in his
  // place.
  if (!customer_id || !db.query_one("SELECT 1 FROM customers WHERE id = ?", {*customer_id})) return std::nullopt;

  Cents amount;
  std::optional<jinja::Value> items;
  // With an order the amount comes from the order and `items` stays unset. Without one both come
  // from the typed lines.
  if (order) {
    amount = Cents::from_real(order_editor::order_amount(db, *order));
  } else {
    jinja::List lines;
    for (const FormLine& line : _read_items_form(args)) {
      // A line without a description is left out together with its price. A line whose price is
      // missing or refused stays in and adds nothing: lines of 10,00, -2,00 and one without a
      // price make 8,00.
      if (line.description.empty()) continue;
      jinja::Dict d;
      d.set("description", line.description);
      d.set("price", line.price ? jinja::Value(line.price->to_real()) : jinja::Value::none());
      amount += line.price.value_or(Cents());
      lines.push_back(jinja::Value(std::move(d)));
    }
    items = jinja::Value(std::move(lines));
  }

  const bool paid = arg("already_paid") == "on";
  const std::string issue_date = arg("issue_date").empty() ? today : arg("issue_date");
  std::string due_date;
  // A paid invoice has no due date. Otherwise an empty field counts the term from today. The step
  // below counts it from the issue date instead when the field still holds the offered value; it
  // tests the issue date first because add_days does not check its input.
  if (!paid) due_date = arg("due_date").empty() ? add_days(today, DEFAULT_PAYMENT_TERM_DAYS) : arg("due_date");
  // A due date still as the form offered it follows the issue date, as the saved invoice's does.
  if (!paid && args.get("due_date_auto") && arg("due_date") == arg("due_date_auto") && support::is_iso_day(issue_date))
    due_date = add_days(issue_date, DEFAULT_PAYMENT_TERM_DAYS);
  sql::Value paid_date = nullptr;
  // An empty paid date falls back to the issue date, not to today.
  if (paid) paid_date = arg("paid_date").empty() ? issue_date : arg("paid_date");
  const std::string payment_way = arg("payment_way");

  // Built once and shared by the previews. The values in the row below are matched to these names
  // by position, so a column added here needs its value at the same place there.
  static const auto columns = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      "id", "invoice_number", "order_id", "customer_id", "issue_date", "due_date", "status", "amount", "paid_date",
      "note", "credit_for_invoice_id", "retained_amount", "payment_way"});
  // The null id marks the record as unsaved; _invoice_display_items then looks up no stored lines
  // for it.
  sql::Row record(columns, {nullptr, std::string(PREVIEW_NUMBER),
                            order_id && *order_id != 0 ? sql::Value(*order_id) : sql::Value(nullptr), *customer_id,
                            issue_date, due_date, paid ? "bezahlt" : "offen", amount.to_real(), paid_date, "", nullptr,
                            nullptr, payment_way.empty() ? sql::Value(nullptr) : sql::Value(payment_way)});
  return PreviewRecord{std::move(record), std::move(items)};
}

jinja::Dict invoice_list_page(sql::Connection& db, const std::optional<std::string>& status,
                              const std::optional<std::string>& customer, const std::string& back_url) {
  // Has to run before the list is read, because the list filters by the stored status and shows
  // it.
  mark_overdue(db);
  jinja::Dict filters;
  filters.set("status", status ? jinja::Value(*status) : jinja::Value::none());
  filters.set("customer", customer ? jinja::Value(*customer) : jinja::Value::none());
  std::vector<sql::Row> invoices = _invoice_list(db, status, customer);
  jinja::List rows;
  rows.reserve(invoices.size());
  // Records of the columns by name, the names shared by every row.
  // With each its page (leading back to the list) and its PDF.
  if (!invoices.empty()) {
    // Names and values are matched by position: the columns in the order of the query, then the
    // two links. The values of each row are added below in this same order.
    std::vector<std::string> names = invoices.front().keys();
    names.emplace_back("url");
    names.emplace_back("pdf_url");
    const auto keys = std::make_shared<const RecordKeys>(std::move(names));
    const IdLinks invoice_page("invoices.show", "invoice_id", {{"back", back_url}});
    const IdLinks invoice_pdf("invoices.pdf", "invoice_id");
    for (sql::Row& row : invoices) {
      std::vector<jinja::Value> values;
      values.reserve(row.size() + 2);
      for (const sql::Value& value : row.values()) values.push_back(template_value(value));
      // Position 0 is the id because _invoice_list selects it first.
      const std::int64_t id = row[0].as_int();
      values.emplace_back(invoice_page(id));
      values.emplace_back(invoice_pdf(id));
      rows.push_back(template_record(keys, std::move(values)));
      // Made into its record: the row goes, so that the list is not held twice.
      row = sql::Row();
    }
  }
  jinja::Dict ctx;
  ctx.set("invoices", jinja::Value(std::move(rows)));
  ctx.set("statuses", statuses());
  jinja::Dict labels;
  for (const auto& [key, label] : STATUSES) labels.set(std::string(key), jinja::Value(std::string(label)));
  ctx.set("status_labels", jinja::Value(std::move(labels)));
  ctx.set("status_dots", status_dots());
  ctx.set("filters", jinja::Value(std::move(filters)));
  return ctx;
}

// Collects the values for one invoice's page. Opening the page also writes: it updates overdue
// statuses and makes sure the PDF exists.
std::optional<jinja::Dict> invoice_page(sql::Connection& db, std::int64_t invoice_id, const std::string& today,
                                        const std::string& back_url) {
  mark_overdue(db);
  const std::optional<sql::Row> invoice = read_invoice(db, invoice_id);
  if (!invoice) return std::nullopt;
  const std::optional<sql::Row> customer =
      db.query_one("SELECT * FROM customers WHERE id = ?", {(*invoice)["customer_id"]});
  std::optional<sql::Row> order;
  jinja::Value order_title = jinja::Value::none();
  if (points_somewhere((*invoice)["order_id"])) {
    order = db.query_one("SELECT * FROM orders WHERE id = ?", {(*invoice)["order_id"]});
    if (order)
      order_title = app::order_editor::order_title_of(app::order_editor::order_items(db, (*order)["id"].as_int()));
  }
  // Comes before the file's time is read, which would throw without a file.
  const std::filesystem::path pdf = ensure_invoice_pdf_file(db, invoice_id);
  const std::string pdf_saved_at = file_time_utc(pdf);
  const support::Outcome<> deletable = invoice_delete_block(db, *invoice);
  const bool block = !deletable;
  const bool paid = (*invoice)["status"].is_text() && (*invoice)["status"].as_text() == "bezahlt";

  jinja::Dict ctx;
  ctx.set("invoice", template_row(*invoice));
  // Named and addressed as invoiced; linked and mailed as the customer is now.
  ctx.set("customer", invoiced_customer(*invoice, customer));
  ctx.set("order", row_value(order));
  ctx.set("order_title", order_title);
  ctx.set("items", lines_value(_invoice_display_items(db, *invoice, order)));
  const bool credit = (*invoice)["credit_for_invoice_id"].is_int();
  // A correction shows its stored lines with their prices, so the order's fixed price does not
  // apply to it.
  ctx.set("flat_price", order && !credit && order_lines(db, *order).flat_price);
  ctx.set("status_dots", status_dots());
  ctx.set("today", today);
  ctx.set("pdf_saved_at", pdf_saved_at);
  ctx.set("payment_methods", methods_value(active_methods(db)));
  ctx.set("back_url", back_url);
  // Setting aside is considered only for an invoice that cannot be deleted.
  const bool set_aside = block && set_aside_block(db, *invoice).ok();
  ctx.set("set_aside", set_aside);
  // Should there be several corrections, the one with the lowest id is shown.
  const std::optional<sql::Row> correction = db.query_one(
      "SELECT id, invoice_number FROM invoices WHERE credit_for_invoice_id = ? ORDER BY id LIMIT 1", {invoice_id});
  // Without an order there is no order page to send the owner to.
  const bool without_order = !points_somewhere((*invoice)["order_id"]);
  // The first case that fits picks the wording: an invoice that can be set aside, a correction
  // without an order, an invoice without an order that has been corrected, and last the plain
  // reason, or none when it can be deleted.
  if (set_aside) {
    ctx.set("delete_block", std::string(DELETE_BLOCK_SET_ASIDE));
  } else if (block && without_order && points_somewhere((*invoice)["credit_for_invoice_id"])) {
    ctx.set("delete_block",
            std::string("Korrekturrechnungen werden nicht gelöscht: Sie bleiben, wie sie ausgestellt wurden."));
  } else if (block && without_order && correction) {
    ctx.set("delete_block", "Ausgestellte Rechnungen werden nicht gelöscht. Diese ist durch die Korrekturrechnung " +
                                (*correction)["invoice_number"].as_text() + " aufgehoben.");
  } else {
    ctx.set("delete_block", block ? jinja::Value(deletable.error()) : jinja::Value::none());
  }
  // A correction invoice's page names the invoice it corrects.
  std::optional<sql::Row> corrected;
  if (points_somewhere((*invoice)["credit_for_invoice_id"]))
    corrected =
        db.query_one("SELECT id, invoice_number FROM invoices WHERE id = ?", {(*invoice)["credit_for_invoice_id"]});
  ctx.set("corrected_invoice", row_value(corrected));
  ctx.set("correction", row_value(correction));
  ctx.set("mail_ready", mail_ready(db));
  // A payment way is suggested only while the invoice is still to be paid.
  ctx.set("paid_method", paid ? jinja::Value::none() : jinja::Value(_invoice_payment_way(db, invoice, order)));
  return ctx;
}

// Only InvoiceSendError becomes a refusal with its message; other errors pass through to the
// caller.
std::optional<support::Outcome<std::string>> mail_invoice(sql::Connection& db, std::int64_t invoice_id) {
  const std::optional<sql::Row> invoice = read_invoice(db, invoice_id);
  if (!invoice) return std::nullopt;
  try {
    return support::Outcome<std::string>::ok(send_any_invoice(db, *invoice));
  } catch (const InvoiceSendError& error) {
    return support::Outcome<std::string>::refused(error.what());
  }
}

std::optional<SentMark> mark_invoice_sent(sql::Connection& db, std::int64_t invoice_id) {
  const std::optional<sql::Row> invoice = read_invoice(db, invoice_id);
  if (!invoice) return std::nullopt;
  const sql::Value& sent_at = (*invoice)["invoice_sent_at"];
  // An invoice already marked as sent keeps its first time and gets no second log entry; the
  // caller sees this from the default SentMark.
  if (!sent_at.is_null() && !(sent_at.is_text() && sent_at.as_text().empty())) return SentMark{};
  db.transaction([&] {
    records::mark_sent(db, invoice_id);
    if (points_somewhere((*invoice)["order_id"])) {
      support::json::Value metadata = support::json::Value::object();
      // Sets this entry apart from the one send_invoice_email logs after a real delivery.
      metadata["manual"] = true;
      app::workflow::log_status_event(db, (*invoice)["order_id"].as_int(), "invoice_sent", std::nullopt, std::nullopt,
                                      metadata);
    }
  });
  return SentMark{true, (*invoice)["invoice_number"].as_text()};
}

void mark_invoice_handed_out(sql::Connection& db, std::int64_t invoice_id) {
  db.transaction([&] { records::mark_handed_out(db, invoice_id); });
}

support::Outcome<> open_invoice_folder(const app::network::Asker& asker) {
  const std::filesystem::path folder = app::files::ensure_folder(app::customers::document_roots().invoice);
  return app::network::open_folder_on_server(folder, asker);
}

// Expects YYYY-MM-DD and reads year, month and day at fixed places; stoi throws where there are no
// digits. Going through sys_days takes care of month ends and leap years: 2024-02-20 plus 14 days
// gives 2024-03-05, since that February has 29 days. A negative count goes back in time.
std::string add_days(const std::string& iso_date, int days) {
  using namespace std::chrono;
  const year_month_day start{year(std::stoi(iso_date.substr(0, 4))),
                             month(static_cast<unsigned>(std::stoi(iso_date.substr(5, 2)))),
                             day(static_cast<unsigned>(std::stoi(iso_date.substr(8, 2))))};
  const year_month_day end{sys_days(start) + std::chrono::days(days)};
  // A date with a four-digit year takes ten characters and the closing zero, which fits.
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(end.year()), static_cast<unsigned>(end.month()),
                static_cast<unsigned>(end.day()));
  return text;
}

}  // namespace app::invoices
