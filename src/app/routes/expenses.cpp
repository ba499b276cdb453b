// Blueprint `expenses` under /ausgaben: the expense list with its year and
// category filters and sums, the create and edit forms, deletion, and the
// receipt of an expense (stored as ausgaben/<id>.<ext>, served inline).
#include <optional>
#include <string>
#include <vector>

#include "app/accounting/expenses.h"
#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/web_security.h"
#include "app/db/connection.h"
#include "app/routes/form_tokens.h"
#include "app/routes/blueprints.h"
#include "jinja/value.h"
#include "support/json.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::expenses {

namespace {

using Json = support::json::Value;

// The fallback handed to `resolve_back`, and the target when the expense to edit cannot be loaded.
std::string list_url() {
  return web::url_for("expenses.index");
}

jinja::Dict to_dict(const Json& context) {
  jinja::Dict dict;
  for (const auto& [key, value] : context.items()) dict.set(jinja::Value(key), jinja::Value(value));
  return dict;
}

web::Response index(web::Request& request) {
  const Json context = accounting::expense_list(db::get_db(), request.args.get("year"), request.args.get("category"));
  return render_page("expenses/list.html", to_dict(context));
}

// The values are matched by position, so their order must follow ExpenseInput. Only `amount` has
// no default, which keeps a missing amount distinct from an empty one.
accounting::ExpenseInput posted(const web::Request& request) {
  return {request.form.get("date", ""), request.form.get("category", ""), request.form.get("description", ""),
          request.form.get("amount")};
}

// `expense_id` is set only when editing; for a new expense the key is absent from the context, not
// null.
web::Response render_form(const std::string& mode, const accounting::ExpenseForm& form,
                          std::optional<std::int64_t> expense_id, const std::string& back_url) {
  Json context = Json::object();
  context["mode"] = mode;
  if (expense_id) context["expense_id"] = *expense_id;
  context["categories"] = form.categories;
  context["expense"] = form.expense;
  context["back_url"] = back_url;
  return render_page("expenses/form.html", to_dict(context));
}

void flash_errors(const std::vector<std::string>& errors) {
  for (const std::string& message : errors) web::flash(message, "error");
}

// Shows the form on GET and books on POST. Booking runs inside `book_once` under the form's token,
// and the outcome leaves the lambda in two ways: errors through the captured `errors`, success
// through the returned answer.
web::Response new_expense(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::string back = nav::resolve_back(list_url());
  if (request.method != "POST") return render_form("new", accounting::new_expense_form(db), std::nullopt, back);
  const accounting::ExpenseInput input = posted(request);
  std::vector<std::string> errors;
  const auto reply = form_tokens::book_once(db, form_tokens::posted_token(request), request.full_path(), [&] {
    const auto saved = accounting::create_expense(db, input, request.file("receipt"));
    if (!saved) {
      errors = saved.errors();
      // The empty optional tells `book_once` that nothing was booked, so there is no answer to
      // give.
      return std::optional<form_tokens::Answer>();
    }
    // The success message travels inside the answer together with the target address instead of
    // being flashed here.
    return std::optional<form_tokens::Answer>({back, {{"success", "Ausgabe wurde erfasst."}}});
  });
  // If the lambda did not run, `errors` is still empty and control falls through to `give` with
  // the reply's answer.
  if (!errors.empty()) {
    flash_errors(errors);
    // ExpenseInput carries no file, so the refilled form brings back the typed fields but not the
    // chosen receipt.
    return render_form("new", accounting::refill(accounting::new_expense_form(db), input), std::nullopt, back);
  }
  return form_tokens::give(reply.answer);
}

web::Response edit_expense(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t id = request.view_arg_int("expense_id");
  // Loaded before the method is looked at, so an id without a form is turned away on GET and POST
  // alike, before any update. The same form later serves as the base for `refill` when the update
  // is rejected.
  const auto form = accounting::edit_expense_form(db, id);
  if (!form) {
    web::flash(form.error(), "error");
    return web::redirect(list_url());
  }
  const std::string back = nav::resolve_back(list_url());
  if (request.method != "POST") return render_form("edit", form.value(), id, back);
  const accounting::ExpenseInput input = posted(request);
  const auto saved = accounting::update_expense(db, id, input, request.file("receipt"));
  if (!saved) {
    flash_errors(saved.errors());
    return render_form("edit", accounting::refill(form.value(), input), id, back);
  }
  web::flash("Ausgabe wurde aktualisiert.", "success");
  return web::redirect(back);
}

web::Response delete_expense(web::Request& request) {
  accounting::delete_expense(db::get_db(), request.view_arg_int("expense_id"));
  web::flash("Ausgabe wurde gelöscht.", "success");
  return web::redirect(nav::resolve_back(list_url()));
}

web::Response delete_receipt(web::Request& request) {
  // A false result becomes a 404; otherwise the empty 204 reply leaves the browser on its current
  // page.
  if (!accounting::remove_receipt(db::get_db(), request.view_arg_int("expense_id"))) web::abort(404);
  return web::Response("", 204);
}

web::Response download_receipt(web::Request& request) {
  const auto receipt = accounting::receipt_file(db::get_db(), request.view_arg_int("expense_id"));
  // The dereferences below rely on `abort` not returning.
  if (!receipt) web::abort(404);
  web::SendFileOptions options;
  options.download_name = receipt->name;
  // Both "jpg" and "jpeg" fall through to image/jpeg. The comparison is exact, so `ext` must be
  // lower case.
  options.mimetype = receipt->ext == "pdf" ? "application/pdf" : receipt->ext == "png" ? "image/png" : "image/jpeg";
  web::Response response = web::send_file(receipt->path, options);
  web_security::user_file(response);
  // A bare `sandbox` makes the browser open the uploaded PDF in an origin of its own with scripts
  // disabled. It is set after `user_file` so that this value stands for PDFs whatever that call
  // put in the header.
  if (receipt->ext == "pdf") response.headers.set("Content-Security-Policy", "sandbox");
  return response;
}

}  // namespace

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("expenses", "/ausgaben");
  static const bool built = [] {
    blueprint.route("/", "index", index);
    blueprint.route("/neu", "new", new_expense, {"GET", "POST"});
    blueprint.route("/<int:expense_id>/bearbeiten", "edit", edit_expense, {"GET", "POST"});
    // The deleting routes take POST only, so merely following or preloading a link cannot remove
    // anything.
    blueprint.route("/<int:expense_id>/loeschen", "delete", delete_expense, {"POST"});
    blueprint.route("/<int:expense_id>/beleg-loeschen", "delete_receipt", delete_receipt, {"POST"});
    blueprint.route("/<int:expense_id>/beleg", "download_receipt", download_receipt);
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::expenses
