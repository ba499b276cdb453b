// Blueprint `invoices` under /rechnungen: the invoice list, the invoice page
// with its paid marking and deletion, the stored PDF and the previews. The
// endpoint names are an interface of their own: links are built from them,
// and the own-order guard and the document-mode guard refuse requests by them.
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/nav.h"
#include "app/core/numbers.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/routes/form_tokens.h"
#include "app/invoices/correction_mail.h"
#include "app/invoices/corrections.h"
#include "app/invoices/creation.h"
#include "app/invoices/document.h"
#include "app/invoices/mail.h"
#include "app/invoices/pages.h"
#include "app/invoices/pdf_file.h"
#include "app/invoices/vocabulary.h"
#include "app/pdf/designs.h"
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

namespace app::routes::invoices {

namespace fs = std::filesystem;
namespace inv = app::invoices;

namespace {

std::string today() {
  return support::format_local_now("%Y-%m-%d");
}

std::string list_url() {
  return web::url_for("invoices.index");
}
std::string show_url(std::int64_t id) {
  return web::url_for("invoices.show", {{"invoice_id", support::int_str(id)}});
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

web::Response index(web::Request& request) {
  sql::Connection& db = app::db::get_db();
  return render_page("invoices/list.html",
                     inv::invoice_list_page(db, non_empty(request.args.get("status")),
                                            non_empty(request.args.get("customer")), nav::here()));
}

web::Response show(web::Request& request) {
  sql::Connection& db = app::db::get_db();
  const auto page =
      inv::invoice_page(db, request.view_arg_int("invoice_id"), today(), app::nav::resolve_back(list_url()));
  if (!page) {
    web::flash("Rechnung wurde nicht gefunden.", "error");
    return web::redirect(list_url());
  }
  return render_page("invoices/show.html", *page);
}

web::Response mark_paid(web::Request& request) {
  sql::Connection& db = app::db::get_db();
  const std::int64_t id = request.view_arg_int("invoice_id");
  std::optional<support::Outcome<inv::PaidMark>> outcome;
  const auto reply = form_tokens::book_once(db, form_tokens::posted_token(request), show_url(id), [&] {
    outcome = inv::mark_invoice_paid(db, id, request.form.get("paid_date", ""), request.form.get("payment_method", ""),
                                     today());
    if (!outcome || !outcome->ok()) return std::optional<form_tokens::Answer>();
    return std::optional<form_tokens::Answer>(
        {show_url(id),
         {{"success", "Rechnung „" + outcome->value().invoice_number + "“ wurde als bezahlt markiert."}}});
  });
  if (reply.repeated) return form_tokens::give(reply.answer);
  if (!outcome) {
    web::flash("Rechnung wurde nicht gefunden.", "error");
    return web::redirect(list_url());
  }
  if (!outcome->ok()) {
    web::flash(outcome->error().empty() ? std::string(inv::BAD_PAID_DATE_MESSAGE) : outcome->error(), "error");
    return web::redirect(show_url(id));
  }
  return form_tokens::give(reply.answer);
}

// The set-aside correction invoice of an invoice made without an order; the
// customer gets it by mail only when the form asks for it.
web::Response set_aside(web::Request& request) {
  sql::Connection& db = app::db::get_db();
  const std::int64_t id = request.view_arg_int("invoice_id");
  const std::string token = form_tokens::posted_token(request);
  std::optional<inv::SetAside> made;
  std::vector<std::string> refusals;
  const auto reply = form_tokens::book_once(db, token, show_url(id), [&] {
    const support::Outcome<inv::SetAside> outcome = inv::set_aside_free_invoice(db, id, request.form.get("reason", ""));
    if (!outcome) {
      refusals = outcome.errors();
      return std::optional<form_tokens::Answer>();
    }
    made = outcome.value();
    std::string text = "Rechnung " + made->invoice_number + " ist mit der Korrekturrechnung " +
                       made->credit_note_number + " aufgehoben.";
    if (made->refunded > app::Cents())
      text += " Bei der Zahlung ist eine Erstattung von " + numbers::format_money_de(made->refunded) +
              " € vermerkt – das Geld zahlst du selbst zurück, an den Zahlungsanbieter geht nichts.";
    return std::optional<form_tokens::Answer>({show_url(made->credit_note_id), {{"success", text}}});
  });
  if (reply.repeated) return form_tokens::give(reply.answer);
  if (!made) {
    for (const std::string& message : refusals) web::flash(message, "error");
    return web::redirect(show_url(id));
  }
  form_tokens::Answer answer = reply.answer;
  if (request.form.get("send_mail", "") == "1") {
    try {
      const std::string recipient = inv::send_set_aside_credit_note_email(db, made->credit_note_id);
      answer.messages.push_back({"success", "Die Korrekturrechnung wurde an " + recipient + " gesendet."});
    } catch (const inv::InvoiceSendError& error) {
      answer.messages.push_back({"error", std::string("Die Korrekturrechnung wurde nicht versendet: ") + error.what()});
    }
    form_tokens::update_answer(db, token, answer);
  }
  return form_tokens::give(answer);
}

web::Response delete_invoice(web::Request& request) {
  sql::Connection& db = app::db::get_db();
  const std::int64_t id = request.view_arg_int("invoice_id");
  const auto outcome = inv::delete_invoice(db, id);
  if (!outcome) web::abort(404);
  if (!outcome->ok()) {
    web::flash(outcome->error(), "error");
    return web::redirect(show_url(id));
  }
  web::flash("Rechnung „" + outcome->value() + "“ wurde gelöscht.", "success");
  return web::redirect(list_url());
}

// The stored file, printed at its first request; an attachment with
// `download=1` (from then on the invoice counts as handed out), else shown
// in place.
web::Response pdf(web::Request& request) {
  sql::Connection& db = app::db::get_db();
  const std::int64_t invoice_id = request.view_arg_int("invoice_id");
  const std::optional<fs::path> found = inv::invoice_pdf_file(db, invoice_id);
  if (!found) web::abort(404);
  const fs::path& path = *found;
  web::SendFileOptions options;
  options.mimetype = "application/pdf";
  options.download_name = path.filename().string();
  options.as_attachment = request.args.get("download", "") == "1";
  if (options.as_attachment) inv::mark_invoice_handed_out(db, invoice_id);
  return web::send_file(path, options);
}

// The invoice document as HTML in the design named by `design` (none or an
// unknown one: the stored design), without page footer and print margins.
// The stored choice is not changed.
web::Response pdf_preview(web::Request& request) {
  sql::Connection& db = app::db::get_db();
  const std::int64_t id = request.view_arg_int("invoice_id");
  const std::optional<jinja::Dict> ctx = inv::pdf_context(db, id);
  if (!ctx) web::abort(404);
  return web::Response(app::pdf::designs::render(db, "invoice", *ctx, request.args.get("design")), 200,
                       "text/html; charset=utf-8");
}

// The invoice of the form as it would be printed, before anything is saved:
// no number is taken, nothing is stored.
web::Response form_preview(web::Request& request) {
  sql::Connection& db = app::db::get_db();
  const std::optional<inv::PreviewRecord> record = inv::form_preview_record(db, request.args, today());
  if (!record) return web::Response("Bitte zuerst einen Kunden auswählen.", 400, "text/plain; charset=utf-8");
  // A record of its own always prints.
  const std::string bytes = inv::render_invoice_pdf_bytes(db, 0, record->invoice, true, record->items).value();
  web::Response response(bytes, 200, "application/pdf");
  response.headers.set("Content-Disposition", "inline; filename=\"Rechnung-Vorschau.pdf\"");
  return response;
}

std::string order_url(std::int64_t id) {
  return web::url_for("orders.show", {{"order_id", support::int_str(id)}});
}

// A whole number other than 0; none for anything else.
std::optional<std::int64_t> usable_id(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  for (std::size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (!((c >= '0' && c <= '9') || (i == 0 && (c == '-' || c == '+') && text->size() > 1))) return std::nullopt;
  }
  const std::int64_t id = std::stoll(*text);
  if (id == 0) return std::nullopt;
  return id;
}

// The order the request names: the query string wins when it holds a usable
// id, else the posted form.
std::optional<std::int64_t> requested_order_id(web::Request& request) {
  if (auto id = usable_id(request.args.get("order_id"))) return id;
  return usable_id(request.form.get("order_id"));
}

web::Response _render_invoice_form(sql::Connection& db, const std::optional<sql::Row>& order,
                                   const std::string& back_url, const jinja::Dict& state) {
  web::UrlValues values;
  if (order) values = {{"order_id", support::int_str((*order)["id"].as_int())}};
  const std::string action = web::url_for("invoices.new", values);
  return render_page("invoices/form.html", inv::invoice_form_context(db, order, back_url, state, action));
}

web::Response new_invoice(web::Request& request) {
  sql::Connection& db = app::db::get_db();
  const std::string now = today();
  const std::string token = form_tokens::posted_token(request);
  std::optional<sql::Row> order;
  if (const auto order_id = requested_order_id(request)) {
    const auto found = inv::order_for_invoice(db, *order_id);
    if (!found || !*found || found->value().invoice_id) {
      // A repeat of a form that made the order's invoice gets the first
      // answer, not the refusal of a second invoice. Asked only now: the
      // answer is stored with the invoice, so once the invoice is seen, so
      // is the answer of the post that made it.
      if (request.method == "POST")
        if (const auto earlier = form_tokens::earlier_answer(db, token)) return form_tokens::give(*earlier);
      if (!found) {
        web::flash(inv::ORDER_NOT_FOUND_MESSAGE, "error");
        return web::redirect(web::url_for("orders.index"));
      }
      if (!*found) {
        web::flash(found->error(), "error");
        return web::redirect(order_url(*order_id));
      }
      web::flash(inv::ALREADY_INVOICED_MESSAGE, "error");
      return web::redirect(show_url(*found->value().invoice_id));
    }
    order = found->value().order;
  }
  const std::string back = app::nav::resolve_back(order ? order_url((*order)["id"].as_int()) : list_url());
  if (request.method != "POST") return _render_invoice_form(db, order, back, inv::fresh_form_state(db, order, now));

  const inv::CreationForm form = inv::read_creation_form(request.form);
  const std::string target = order ? order_url((*order)["id"].as_int()) : list_url();
  std::optional<support::Outcome<inv::CreatedInvoice>> outcome;
  const auto reply = form_tokens::book_once(db, token, request.full_path(), [&] {
    outcome = inv::create_invoice(db, order, form, now);
    if (!outcome->ok() || outcome->value().kind != inv::CreatedInvoice::Created)
      return std::optional<form_tokens::Answer>();
    return std::optional<form_tokens::Answer>(
        {target, {{"success", "Rechnung „" + outcome->value().invoice_number + "“ wurde erstellt."}}});
  });
  if (reply.repeated) return form_tokens::give(reply.answer);
  if (!outcome->ok()) {
    for (const std::string& message : outcome->errors()) web::flash(message, "error");
    return _render_invoice_form(db, order, back, inv::refused_form_state(order, form, now));
  }
  const inv::CreatedInvoice& created = outcome->value();
  if (created.kind == inv::CreatedInvoice::AlreadyInvoiced) {
    web::flash(inv::ALREADY_INVOICED_MESSAGE, "error");
    return web::redirect(show_url(created.invoice_id));
  }
  const std::string head = "Rechnung „" + created.invoice_number + "“";
  // The invoice is stored: a file that could not be printed is told beside
  // that, never as a failed creation.
  const std::optional<support::Outcome<>> printed = inv::print_new_invoice_file(db, created.invoice_id);
  if (!printed) web::abort(404);
  if (!*printed) {
    form_tokens::Answer answer{target, {{"success", head + " wurde erstellt."}}};
    answer.messages.push_back({"error", "Die PDF-Datei der " + head + " fehlt noch: " + printed->error() +
                                            " Sie wird beim nächsten Öffnen der PDF erneut erstellt." +
                                            (form.send_mail ? " Die Rechnung wurde deshalb nicht versendet." : "")});
    form_tokens::update_answer(db, token, answer);
    return form_tokens::give(answer);
  }
  if (form.send_mail && inv::mail_ready(db)) {
    form_tokens::Answer answer{target, {}};
    try {
      const std::string recipient = inv::send_invoice_email(db, created.invoice_id);
      answer.messages.push_back({"success", head + " wurde erstellt und an " + recipient + " gesendet."});
    } catch (const inv::InvoiceSendError& error) {
      answer.messages.push_back({"error", head + " wurde erstellt, aber nicht versendet: " + error.what()});
    }
    form_tokens::update_answer(db, token, answer);
    return form_tokens::give(answer);
  }
  return form_tokens::give(reply.answer);
}

// Mails an invoice or correction invoice; the mail records the sending itself.
web::Response send_invoice(web::Request& request) {
  const std::int64_t id = request.view_arg_int("invoice_id");
  const auto outcome = inv::mail_invoice(app::db::get_db(), id);
  if (!outcome) {
    web::flash("Rechnung wurde nicht gefunden.", "error");
    return web::redirect(list_url());
  }
  if (outcome->ok())
    web::flash("Rechnung wurde an " + outcome->value() + " gesendet.", "success");
  else
    web::flash(outcome->error(), "error");
  return web::redirect(show_url(id));
}

// Records once that the invoice went out without the program's mail.
web::Response mark_sent(web::Request& request) {
  const std::int64_t id = request.view_arg_int("invoice_id");
  const auto mark = inv::mark_invoice_sent(app::db::get_db(), id);
  if (!mark) web::abort(404);
  if (mark->marked) web::flash("Rechnung „" + mark->invoice_number + "“ als verschickt markiert.", "success");
  const std::string back = request.form.get("back", "");
  return web::redirect(app::nav::is_local_target(back) ? back : show_url(id));
}

// A POST, so that a link on another site cannot open windows on the server
// PC; the folder opens only for a request from this PC itself.
web::Response open_folder(web::Request&) {
  this_pc::flash_refusal(inv::open_invoice_folder(this_pc::asker()));
  return web::redirect(list_url());
}

const std::vector<Route>& route_table() {
  static const std::vector<Route> table = {
      {"/", GET, "index", index},
      {"/neu", GET_POST, "new", new_invoice},
      {"/vorschau", GET, "form_preview", form_preview},
      {"/<int:invoice_id>", GET, "show", show},
      {"/<int:invoice_id>/bezahlt", POST, "mark_paid", mark_paid},
      {"/<int:invoice_id>/loeschen", POST, "delete", delete_invoice},
      {"/<int:invoice_id>/aufheben", POST, "set_aside", set_aside},
      {"/<int:invoice_id>/pdf-vorschau", GET, "pdf_preview", pdf_preview},
      {"/<int:invoice_id>/pdf", GET, "pdf", pdf},
      {"/<int:invoice_id>/verschickt", POST, "mark_sent", mark_sent},
      {"/<int:invoice_id>/senden", POST, "send_invoice", send_invoice},
      {"/ordner-oeffnen", POST, "open_folder", open_folder},
  };
  return table;
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint& blueprint = []() -> web::Blueprint& {
    static web::Blueprint b("invoices", "/rechnungen");
    add_routes(b, route_table());
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::invoices
