// Blueprint `customers` under /kunden: the customer list, the customer page,
// the forms that create, quick-create, edit and delete customers, opening a
// customer's folder, the two-step CSV import and the CSV export. What they
// change is in app/customers/pages.

#include <ctime>
#include <variant>

#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/core/version.h"
#include "app/customers/import.h"
#include "app/customer_pages.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/routes/form_tokens.h"
#include "app/routes/blueprints.h"
#include "app/routes/this_pc.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::customers {

namespace cust = app::customers;
namespace pages = app::customer_pages;
namespace imp = app::customers::csv_import;
using app::db::get_db;

namespace {

// Used both as a flashed notice and as the error text in quick_create's JSON answer.
const char* const NOT_FOUND = "Kunde wurde nicht gefunden.";
std::string index_url() {
  return web::url_for("customers.index");
}
// quick_create reads the id back from the end of this URL, so the customer's route must keep the
// id as its last part, with no slash after it.
std::string show_url(std::int64_t id) {
  return web::url_for("customers.show", {{"customer_id", id}});
}

// A null or non-integer column counts as not internal, so such a row is treated as an ordinary
// customer.
bool is_internal(const sql::Row& row) {
  const sql::Value& v = row["internal"];
  return !v.is_null() && v.is_int() && v.as_int() != 0;
}

// Whether a page may be about the internal customer (the shop's own orders).
enum class Internal { Refused, Allowed };

// The customer a page is about, or the answer to give instead: back to the
// list with a notice when there is none; the internal customer's own page
// when the page refuses it.
std::variant<sql::Row, web::Response> customer_or_answer(sql::Connection& db, std::int64_t id, Internal internal) {
  // Callers must test the result for a Response first and return it; only then does it hold the
  // row. This keeps the checks for a missing and an internal customer the same in show, edit and
  // open_folder.
  auto customer = pages::find_customer(db, id);
  if (!customer) {
    web::flash(NOT_FOUND, "error");
    return web::redirect(index_url());
  }
  if (internal == Internal::Refused && is_internal(*customer)) return cust::internal_customer_redirect();
  return std::move(*customer);
}

// The six address fields of a typed form or an imported row.
template <class Fields>
jinja::Value form_value(const Fields& d) {
  // The keys must equal the column names of a customer row, because edit lays this dict over the
  // stored row. Any type with these six members will do.
  jinja::Dict c;
  c.set("name", d.name);
  c.set("street", d.street);
  c.set("zip_code", d.zip_code);
  c.set("city", d.city);
  c.set("email", d.email);
  c.set("phone", d.phone);
  return jinja::Value(std::move(c));
}

jinja::Value others_value(const std::vector<cust::OtherCustomerEntry>& others) {
  jinja::List list;
  for (const auto& o : others) {
    jinja::Dict d;
    d.set("id", static_cast<long long>(o.id));
    d.set("name", o.name);
    d.set("email", o.email);
    d.set("label", o.label);
    list.push_back(jinja::Value(std::move(d)));
  }
  return jinja::Value(std::move(list));
}

// A customer without a number gets none here, whereas quick_created reports 0 to its caller.
jinja::Value duplicate_value(const cust::DuplicateCustomer& dup) {
  jinja::Dict d;
  d.set("id", static_cast<long long>(dup.id));
  d.set("name", dup.name);
  d.set("email", dup.email);
  d.set("customer_number",
        dup.customer_number ? jinja::Value(static_cast<long long>(*dup.customer_number)) : jinja::Value::none());
  return jinja::Value(std::move(d));
}

// ---------------------------------------------------------------------------
// List and page
// ---------------------------------------------------------------------------

web::Response index(web::Request& request) {
  sql::Connection& db = get_db();
  cust::CustomerListFilters filters;
  // White space around the search text is dropped, so a search for blanks is the same as no
  // search. has_orders is taken as it comes.
  const std::string q(support::text::strip(request.args.get("q", "")));
  if (!q.empty()) filters.q = q;
  const std::string has_orders = request.args.get("has_orders", "");
  if (!has_orders.empty()) filters.has_orders = has_orders;
  jinja::List rows;
  for (const sql::Row& row : cust::list_customers(db, filters)) rows.push_back(app::template_row(row));
  // The filters in force go back to the template, with none for an unset one, so the page can show
  // what the list was narrowed by.
  jinja::Dict f;
  f.set("q", filters.q ? jinja::Value(*filters.q) : jinja::Value::none());
  f.set("has_orders", filters.has_orders ? jinja::Value(*filters.has_orders) : jinja::Value::none());
  jinja::Dict context;
  context.set("customers", jinja::Value(std::move(rows)));
  context.set("filters", jinja::Value(std::move(f)));
  return render_page("customers/list.html", context);
}

web::Response show(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = request.view_arg_int("customer_id");
  // The internal customer has no page here; customer_or_answer supplies the redirect that is
  // returned instead.
  auto found = customer_or_answer(db, id, Internal::Refused);
  if (auto* answer = std::get_if<web::Response>(&found)) return std::move(*answer);
  return render_page("customers/show.html", pages::customer_page(db, std::get<sql::Row>(found)));
}

// ---------------------------------------------------------------------------
// Forms
// ---------------------------------------------------------------------------

web::Response new_customer(web::Request& request) {
  // Shows the empty form on GET. A POST goes through the field checks, then the search for another
  // customer with the same email, and creates the customer only when both pass. Both refusals
  // render the form in place instead of redirecting, which keeps what was typed.
  sql::Connection& db = get_db();
  jinja::Dict context;
  context.set("mode", "new");
  // Filled before the method is looked at, since all renderings of the form below use it.
  context.set("other_customers", others_value(cust::form_customers(db)));
  if (request.method != "POST") {
    context.set("customer", jinja::Value::none());
    return render_page("customers/form.html", context);
  }
  const cust::CustomerFormData data = cust::read_form(request.form);
  // Set before the checks, so either refusal shows the typed values again.
  context.set("customer", form_value(data));
  const auto errors = cust::validate(data);
  if (!errors.empty()) {
    for (const auto& message : errors) web::flash(message, "error");
    return render_page("customers/form.html", context);
  }
  // Runs after the field checks, so the lookup sees only an email that validate has accepted. The
  // match goes into the context with its id and name, not into a flashed text, so the form can
  // refer to that customer.
  if (const auto dup = cust::email_owner(db, data.email)) {
    context.set("duplicate", duplicate_value(*dup));
    context.set("duplicate_message", cust::duplicate_message(*dup));
    return render_page("customers/form.html", context);
  }
  pages::create_customer(db, data);
  web::flash("Kunde „" + data.name + "“ wurde angelegt.", "success");
  return web::redirect(index_url());
}

using db::text_only;

// The quick form's answer for the customer it created: what the order form
// needs to list and choose it, and the token for its next creation.
web::Response quick_created(const sql::Row& c) {
  // All three parts are needed: a street and a city without a postcode do not count as an address.
  const bool has_address =
      !text_only(c, "street").empty() && !text_only(c, "zip_code").empty() && !text_only(c, "city").empty();
  // The number may be null; the JSON then carries 0.
  const sql::Value& number = c["customer_number"];
  return web::jsonify({{"ok", true},
                       {"customer",
                        {{"id", c["id"].as_int()},
                         {"name", text_only(c, "name")},
                         {"email", text_only(c, "email")},
                         {"city", text_only(c, "city")},
                         {"has_address", has_address},
                         {"number", number.is_int() ? number.as_int() : 0},
                         {"recent", 0}}},
                       {"form_token", app::form_tokens::new_token()}});
}

// The short customer form of the order form posts here with a token of its
// own: a double press creates one customer, and the repeat is answered with
// the customer the first press created.
web::Response quick_create(web::Request& request) {
  namespace ft = app::routes::form_tokens;
  sql::Connection& db = get_db();
  // Read before booking, because the callback uses it by reference.
  const cust::CustomerFormData data = cust::read_form(request.form);
  // Carries a refusal out of the callback, which can itself return only an answer to be kept or
  // nothing.
  std::optional<web::Response> refusal;
  // The callback does the checks and the creation. For a repeated token the reply holds the first
  // press's answer, so the code after this call must work from the reply alone and not from
  // anything the callback created.
  const ft::Reply reply = ft::book_once(db, ft::posted_token(request), "", [&]() -> std::optional<ft::Answer> {
    const auto errors = cust::validate(data);
    if (!errors.empty()) {
      // Returning no answer leaves nothing to keep for this token. Invalid fields are answered
      // with 400; an email already in use gets 409 and the id of its customer, so the caller can
      // offer that one.
      refusal = web::jsonify({{"ok", false}, {"errors", errors}}, 400);
      return std::nullopt;
    }
    if (const auto dup = cust::email_owner(db, data.email)) {
      refusal = web::jsonify({{"ok", false},
                              {"errors", std::vector<std::string>{cust::duplicate_message(*dup)}},
                              {"existing_id", dup->id}},
                             409);
      return std::nullopt;
    }
    // Only the new customer's URL is kept, not the row, which is why the id is taken out of the
    // URL again below.
    return ft::Answer{show_url(pages::create_customer(db, data).id), {}};
  });
  // Must be looked at before the reply, since the callback gave no answer in that case.
  if (refusal) return std::move(*refusal);
  // No refusal from the callback, yet messages: these come with the booked reply itself and are
  // passed on as errors.
  if (!reply.answer.messages.empty()) {
    std::vector<std::string> texts;
    for (const ft::Message& m : reply.answer.messages) texts.push_back(m.text);
    return web::jsonify({{"ok", false}, {"errors", texts}}, 400);
  }
  const std::string& location = reply.answer.location;
  // Takes the text after the last slash: "/kunden/12" gives 12. Without a slash rfind returns
  // npos, and adding 1 wraps to 0, so the whole text is parsed.
  const auto id = support::parse_int(location.substr(location.rfind('/') + 1));
  // The row is read anew for a first press and a repeat alike. If the customer was deleted in
  // between, or the URL held no number, the answer is 404.
  const auto created = id ? pages::find_customer(db, *id) : std::nullopt;
  if (!created) return web::jsonify({{"ok", false}, {"errors", std::vector<std::string>{NOT_FOUND}}}, 404);
  return quick_created(*created);
}

web::Response edit(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = request.view_arg_int("customer_id");
  auto found = customer_or_answer(db, id, Internal::Refused);
  if (auto* answer = std::get_if<web::Response>(&found)) return std::move(*answer);
  const sql::Row& customer = std::get<sql::Row>(found);
  // Worked out for GET and POST alike: the form gets it through the context, and a successful save
  // redirects to it.
  const std::string back_url = nav::resolve_back(show_url(id));

  jinja::Dict context;
  context.set("mode", "edit");
  context.set("customer_id", static_cast<long long>(id));
  context.set("back_url", back_url);
  // Here the id of the edited customer is passed along, unlike in new_customer, as there is no
  // such customer yet.
  context.set("other_customers", others_value(cust::form_customers(db, id)));
  if (request.method != "POST") {
    context.set("customer", app::template_row(customer));
    return render_page("customers/form.html", context);
  }

  const cust::CustomerFormData data = cust::read_form(request.form);
  const auto errors = cust::validate(data);
  std::optional<cust::DuplicateCustomer> dup;
  // The email is looked up only if it changed, ignoring case and white space around the stored
  // text: stored " Abc " and typed "abc" count as equal. Customers who already share an email can
  // therefore still have their other fields edited. A null column counts as empty.
  const sql::Value& stored = customer["email"];
  const std::string stored_email = stored.is_text() ? stored.as_text() : std::string();
  if (support::text::lower(data.email) != support::text::lower(support::text::strip(stored_email)))
    dup = cust::email_owner(db, data.email, id);
  // Field errors and a duplicate are reported together here, while new_customer stops at the first
  // kind.
  if (!errors.empty() || dup) {
    for (const auto& message : errors) web::flash(message, "error");
    const jinja::Value stored_row = app::template_row(customer);
    const jinja::Value typed = form_value(data);
    jinja::Dict values;
    // The order matters: the stored row goes in first, then the six typed fields replace theirs.
    // The form thus shows what was typed and still has the columns it does not edit. Reversed, the
    // stored values would wipe out the input.
    for (const auto& [k, v] : stored_row.dict()) values.set(k, v);
    for (const auto& [k, v] : typed.dict()) values.set(k, v);
    context.set("customer", jinja::Value(std::move(values)));
    context.set("duplicate", dup ? duplicate_value(*dup) : jinja::Value::none());
    context.set("duplicate_message", dup ? jinja::Value(cust::duplicate_message(*dup)) : jinja::Value::none());
    return render_page("customers/form.html", context);
  }
  pages::update_customer(db, id, data);
  web::flash("Kunde „" + data.name + "“ wurde aktualisiert.", "success");
  return web::redirect(back_url);
}

// Does not look the customer up first; pages::delete_customer decides and its error text is shown.
// Both outcomes lead to the list, because the customer's page is gone after a success.
web::Response delete_customer(web::Request& request) {
  const auto outcome = pages::delete_customer(get_db(), request.view_arg_int("customer_id"));
  if (outcome.ok())
    web::flash("Kunde wurde gelöscht.", "success");
  else
    web::flash(outcome.error(), "error");
  return web::redirect(index_url());
}

// A POST from the customer page; the folder opens only for a request from
// this PC itself (other devices get the host-name message).
web::Response open_folder(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = request.view_arg_int("customer_id");
  // The internal customer is allowed here, unlike in show and edit, so the folder for the shop's
  // own orders can be opened too.
  auto found = customer_or_answer(db, id, Internal::Allowed);
  if (auto* answer = std::get_if<web::Response>(&found)) return std::move(*answer);
  this_pc::flash_refusal(pages::open_customer_folder(std::get<sql::Row>(found), this_pc::asker()));
  // For the internal customer this redirect reaches show, which refuses that customer and sends
  // the browser on to the internal page.
  return web::redirect(show_url(id));
}

// ---------------------------------------------------------------------------
// Import and export
// ---------------------------------------------------------------------------

web::Response import_start(web::Request&) {
  // The first of the steps that share one template; "step" tells it which one to draw. The later
  // contexts come from pages::preview_import.
  jinja::Dict context;
  context.set("step", "upload");
  return render_page("customers/import.html", context);
}

// Renders its result directly when the file could be read. On failure it goes back to the upload
// step, where the flashed reason appears.
web::Response import_preview(web::Request& request) {
  const auto outcome = pages::preview_import(get_db(), request.form, request.file("file"));
  if (!outcome.ok()) {
    web::flash(outcome.error(), "error");
    return web::redirect(web::url_for("customers.import_start"));
  }
  return render_page("customers/import.html", outcome.value());
}

web::Response import_run(web::Request& request) {
  // Gets the form alone and no file, so the upload is not sent a second time; the data must be
  // reachable through what the preview's form posts.
  const auto outcome = pages::run_import(get_db(), request.form);
  if (!outcome.ok()) {
    web::flash(outcome.error(), "error");
    return web::redirect(web::url_for("customers.import_start"));
  }
  web::flash(outcome.value(), "success");
  return web::redirect(index_url());
}

web::Response export_csv(web::Request&) {
  const std::string body = imp::export_csv(get_db());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a buffer of the caller's own, whereas localtime shares a static one between
  // threads. The date in the file name is thus the server's local day, not the UTC one.
  localtime_r(&now, &local);
  // The date takes ten characters plus the closing zero, 11 of the 16 bytes; a longer format has
  // to fit as well, or strftime returns 0 and leaves the content undefined.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  const std::string name = std::string(version::APP_NAME) + "-Kunden-" + date + ".csv";
  web::Response response(body, 200, "text/csv; charset=utf-8");
  // The quotes keep a name with spaces in one piece; a quote character inside APP_NAME would end
  // it early. "attachment" makes the browser save the file instead of showing it.
  response.headers.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return response;
}

// The second argument is the endpoint name that url_for uses after "customers.", so renaming
// "index", "show" or "import_start" breaks the redirects above. The int converter keeps paths such
// as "/neu" and "/import" from being taken for a customer id.
void register_routes(web::Blueprint& b) {
  b.route("/", "index", index);
  b.route("/<int:customer_id>", "show", show);
  // once_view wraps the whole view with the form token handling. quick_create is registered bare
  // because it calls book_once itself and answers in JSON.
  b.route("/neu", "new", app::routes::form_tokens::once_view(new_customer), {"GET", "POST"});
  b.route("/schnell-anlegen", "quick_create", quick_create, {"POST"});
  b.route("/<int:customer_id>/bearbeiten", "edit", edit, {"GET", "POST"});
  b.route("/<int:customer_id>/loeschen", "delete", delete_customer, {"POST"});
  b.route("/<int:customer_id>/ordner-oeffnen", "open_folder", open_folder, {"POST"});
  b.route("/import", "import_start", import_start);
  b.route("/import/vorschau", "import_preview", import_preview, {"POST"});
  b.route("/import/ausfuehren", "import_run", import_run, {"POST"});
  b.route("/export", "export", export_csv);
}

}  // namespace

web::Blueprint& bp() {
  // A static local is built on the first call, and the language guards this against concurrent
  // first calls. Later calls return the same object.
  static web::Blueprint blueprint("customers", "/kunden");
  // The comma expression adds the routes and then yields true, so the static's one-time
  // initialization also makes the registration happen once. It must stand after the blueprint it
  // fills.
  static const bool registered = (register_routes(blueprint), true);
  (void)registered;
  return blueprint;
}

}  // namespace app::routes::customers
