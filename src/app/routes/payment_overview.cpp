// Blueprint `payment_overview` under /zahlungen: the payments ledger with the
// list, the page of one payment, payments entered by hand, the refund of a
// payment without order, the receipt PDF of a direct sale and the opening of
// the receipts folder on the server PC.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/routes/form_tokens.h"
#include "app/payments/ledger.h"
#include "app/payments/manual.h"
#include "app/payments/receipt_pdf.h"
#include "app/routes/blueprints.h"
#include "app/routes/this_pc.h"
#include "app/routes/route_table.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::payment_overview {

namespace fs = std::filesystem;
namespace pay = app::payments;

namespace {

std::string list_url() {
  return web::url_for("payment_overview.index");
}
std::string show_url(std::int64_t id) {
  return web::url_for("payment_overview.show", {{"payment_id", support::int_str(id)}});
}

void flash_all(const std::vector<std::string>& messages, const std::string& category) {
  for (const std::string& message : messages) web::flash(message, category);
}

// The folder opens only on a POST from this PC (open_folder_on_server checks
// both): a link on another site must not open windows on the server PC.
web::Response open_folder(web::Request&) {
  this_pc::flash_refusal(pay::open_receipt_folder(this_pc::asker()));
  return web::redirect(list_url());
}

web::Response index(web::Request&) {
  return render_page("payments/list.html", pay::payment_list_context(db::get_db(), nav::here()));
}

web::Response show(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::optional<jinja::Dict> ctx =
      pay::payment_detail_context(db, request.view_arg_int("payment_id"), nav::resolve_back(list_url()));
  if (!ctx) {
    web::flash(pay::MSG_NOT_FOUND, "error");
    return web::redirect(list_url());
  }
  return render_page("payments/detail.html", *ctx);
}

web::Response new_payment(web::Request&) {
  return render_page("payments/form.html", pay::manual_form_context(db::get_db()));
}

web::Response create_manual(web::Request& request) {
  sql::Connection& db = db::get_db();
  pay::ManualPaymentForm form;
  form.amount = request.form.get("amount");
  form.payment_method_type = request.form.get("payment_method_type");
  form.description = request.form.get("description");
  form.customer_name = request.form.get("customer_name");
  form.customer_email = request.form.get("customer_email");
  form.provider_reference = request.form.get("provider_reference");
  form.paid_at = request.form.get("paid_at");
  const std::string form_url = web::url_for("payment_overview.new");
  std::optional<support::Outcome<pay::RecordedManualPayment>> outcome;
  const auto reply = form_tokens::book_once(db, form_tokens::posted_token(request), form_url, [&] {
    outcome = pay::record_manual_payment(db, form, support::format_local_now("%Y-%m-%d"));
    if (!outcome->ok()) return std::optional<form_tokens::Answer>();
    return std::optional<form_tokens::Answer>(
        {show_url(outcome->value().payment_id),
         {{"success", "Zahlung „" + outcome->value().payment_number + "“ wurde erfasst."}}});
  });
  if (reply.repeated) return form_tokens::give(reply.answer);
  if (!outcome->ok()) {
    flash_all(outcome->errors(), "error");
    return web::redirect(form_url);
  }
  // A print failure ends the request with the error page; the payment stays
  // stored and its receipt is printed on its first request.
  pay::ensure_receipt_pdf_file(db, outcome->value().payment_id);
  return form_tokens::give(reply.answer);
}

web::Response create_refund(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t id = request.view_arg_int("payment_id");
  pay::RefundForm form;
  form.refunded_amount = request.form.get("refunded_amount");
  form.refund_reason = request.form.get("refund_reason");
  form.refund_note = request.form.get("refund_note");
  form.stripe_refund_id = request.form.get("stripe_refund_id");
  std::optional<support::Outcome<>> outcome;
  const auto reply = form_tokens::book_once(db, form_tokens::posted_token(request), show_url(id), [&] {
    outcome = pay::record_refund(db, id, form);
    if (!outcome || !outcome->ok()) return std::optional<form_tokens::Answer>();
    return std::optional<form_tokens::Answer>({show_url(id), {{"success", "Erstattung wurde erfasst."}}});
  });
  if (reply.repeated) return form_tokens::give(reply.answer);
  if (!outcome) {
    web::flash(pay::MSG_NOT_FOUND, "error");
    return web::redirect(list_url());
  }
  if (!outcome->ok()) {
    flash_all(outcome->errors(), "error");
    return web::redirect(show_url(id));
  }
  return form_tokens::give(reply.answer);
}

// The stored receipt, printed at its first request; an attachment with
// `download=1`, else shown in place. Payments of orders or invoices have none.
web::Response receipt_pdf(web::Request& request) {
  const std::optional<fs::path> path = pay::ensure_receipt_pdf_file(db::get_db(), request.view_arg_int("payment_id"));
  if (!path) web::abort(404);
  web::SendFileOptions options;
  options.mimetype = "application/pdf";
  options.download_name = path->filename().string();
  options.as_attachment = request.args.get("download", "") == "1";
  return web::send_file(*path, options);
}

const std::vector<Route>& route_table() {
  static const std::vector<Route> table = {
      {"/ordner-oeffnen", POST, "open_folder", open_folder},
      {"/", GET, "index", index},
      {"/<int:payment_id>", GET, "show", show},
      {"/neu", GET, "new", new_payment},
      {"/erfassen", POST, "create_manual", create_manual},
      {"/<int:payment_id>/erstattung", POST, "create_refund", create_refund},
      {"/<int:payment_id>/beleg", GET, "receipt_pdf", receipt_pdf},
  };
  return table;
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint& blueprint = []() -> web::Blueprint& {
    static web::Blueprint b("payment_overview", "/zahlungen");
    add_routes(b, route_table());
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::payment_overview
