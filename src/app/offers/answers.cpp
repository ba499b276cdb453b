#include "app/offers/answers.h"

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/nav.h"
#include "app/customers/records.h"
#include "app/files.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/offers/document.h"
#include "app/offers/numbers.h"
#include "app/orders/loaders.h"
#include "app/orders/vocabulary.h"
#include "app/payments/details.h"
#include "app/payments/stripe.h"
#include "app/workflow/event_log.h"
#include "sql/connection.h"
#include "support/json.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::offers {

namespace {

using db::is_set;
using db::text_of;

constexpr const char* SENT_MESSAGE = "Das Angebot ist schon verschickt – die Zahlungsart lässt sich nicht mehr ändern.";

struct Loaded {
  std::int64_t id = 0;
  sql::Row order;
  std::optional<sql::Row> customer;
};

// The request's order and customer; an unknown order answers 404.
Loaded load(web::Request& request, sql::Connection& db) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  auto [order, customer] = orders::_get_order_and_customer(db, order_id);
  if (!order) web::abort(404);
  return {order_id, std::move(*order), std::move(customer)};
}

std::string order_page(std::int64_t order_id) {
  return web::url_for("orders.show", {{"order_id", order_id}});
}

// The posted `back` when it is a local path, else the order page.
std::string posted_back(const web::Request& request, std::int64_t order_id) {
  const std::string back = request.form.get("back", "");
  return nav::is_local_target(back) ? back : order_page(order_id);
}

bool is_terminal(const sql::Row& order) {
  return orders::contains(orders::RED_TERMINAL_STATUSES, text_of(order, "status"));
}

}  // namespace

web::Response accept_offer(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  const std::string target = posted_back(request, l.id);
  if (is_terminal(l.order) || is_set(l.order, "offer_accepted_at")) return web::redirect(target);

  // Only the first of two overlapping confirmations changes the row.
  bool accepted_now = false;
  db.transaction([&] {
    const std::int64_t accepted =
        db.execute(
              "UPDATE orders SET offer_accepted_at = datetime('now'), updated_at = datetime('now') "
              "WHERE id = ? AND (offer_accepted_at IS NULL OR offer_accepted_at = '')",
              {l.id})
            .rowcount();
    if (accepted == 0) return;
    accepted_now = true;
    workflow::_log_status_event(db, l.id, "offer_accepted");
    if (text_of(l.order, "status") == "angefragt") {
      const std::int64_t started = db.execute(
                                         "UPDATE orders SET status = 'in_arbeit', updated_at = datetime('now') "
                                         "WHERE id = ? AND status = 'angefragt'",
                                         {l.id})
                                       .rowcount();
      if (started != 0)
        workflow::_log_status_event(db, l.id, "production_started", std::string("angefragt"), std::string("in_arbeit"));
    }
  });
  if (!accepted_now) return web::redirect(target);
  web::flash("Angebot als bestätigt vermerkt – die Fertigung läuft, bezahlt wird bei der Abholung.", "success");
  return web::redirect(target);
}

web::Response set_payment_choice(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  const std::string target = posted_back(request, l.id);
  if (is_set(l.order, "offer_sent_at")) {
    web::flash(SENT_MESSAGE, "error");
    return web::redirect(target);
  }
  const std::string choice = request.form.get("offer_payment_choice", "");
  const payment_info::OrderFacts facts = payment_info::OrderFacts::of(l.order);
  std::optional<std::string> label;
  const bool links_on = stripe_client::links_enabled(db);
  for (const auto& [key, text] : payment_info::choices(db, links_on, &facts))
    if (key == choice) label = text;
  // "All offered methods" is offered while it is the order's choice.
  if (choice == payment_info::ALL && payment_info::order_choice(db, facts, links_on) == payment_info::ALL)
    label = std::string(payment_info::ALL_LABEL);
  if (choice.empty() || !label) {
    web::flash("Unbekannte Zahlungsart.", "error");
    return web::redirect(target);
  }
  // An offer sent in the meantime keeps the way it went out with.
  std::int64_t changed = 0;
  db.transaction([&] {
    changed = db.execute(
                    "UPDATE orders SET offer_payment_choice = ?, updated_at = datetime('now') "
                    "WHERE id = ? AND (offer_sent_at IS NULL OR offer_sent_at = '')",
                    {choice, l.id})
                  .rowcount();
  });
  if (changed == 0) {
    web::flash(SENT_MESSAGE, "error");
    return web::redirect(target);
  }
  web::flash("Zahlungsart im Angebot: " + *label + ".", "success");
  return web::redirect(target);
}

web::Response mark_offer_sent(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  if (is_terminal(l.order)) {
    web::flash("Der Auftrag ist beendet – ein Angebot lässt sich nicht mehr verschicken.", "error");
    return web::redirect(order_page(l.id));
  }
  if (!is_set(l.order, "offer_sent_at")) {
    _write_offer_pdf_file(db, l.order, l.customer);
    // Of two overlapping marks only the first writes and logs.
    std::int64_t changed = 0;
    db.transaction([&] {
      changed = db.execute(
                      "UPDATE orders SET offer_sent_at = datetime('now') "
                      "WHERE id = ? AND (offer_sent_at IS NULL OR offer_sent_at = '')",
                      {l.id})
                    .rowcount();
      if (changed != 0) {
        support::json::Value metadata = support::json::Value::object();
        metadata["manual"] = true;
        workflow::_log_status_event(db, l.id, "offer_sent", std::nullopt, std::nullopt, metadata);
      }
    });
    if (changed != 0) web::flash("Angebot als verschickt markiert.", "success");
  }
  web::UrlValues values{{"order_id", l.id}};
  if (const auto back = request.args.get("back")) values.add("back", *back);
  return web::redirect(web::url_for("orders.show", values));
}

web::Response offer_preview(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  const sql::Row shown = is_set(l.order, "offer_number")
                             ? l.order
                             : with_offer_number(l.order, std::string(PREVIEW_OFFER_NUMBER), _today());
  web::Response response(_render_offer_pdf_bytes(db, shown, true), 200, "application/pdf");
  response.headers.set("Content-Disposition", "inline; filename=\"Angebot-Vorschau.pdf\"");
  return response;
}

web::Response create_offer(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  if (is_terminal(l.order) && !is_set(l.order, "offer_number")) {
    web::flash("Der Auftrag ist beendet – ein neues Angebot lässt sich nicht mehr erstellen.", "error");
    return web::redirect(order_page(l.id));
  }
  // An offer that went out stays as it was sent.
  if (!(is_set(l.order, "offer_sent_at") && is_set(l.order, "offer_number")))
    _write_offer_pdf_file(db, l.order, l.customer);
  return web::redirect(web::url_for("orders.offer_pdf", {{"order_id", l.id}, {"download", "1"}}));
}

// A GET may come from any page that links here (an image on a foreign site
// too), so it writes nothing: no number, no event, no file.
web::Response offer_pdf(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  const bool download = request.args.get("download") == std::optional<std::string>("1");
  const auto answer = [&](std::string bytes, const std::string& name) {
    web::Response response(std::move(bytes), 200, "application/pdf");
    response.headers.set("Content-Disposition", web::content_disposition(download, name));
    return response;
  };
  if (!is_set(l.order, "offer_number"))
    return answer(
        _render_offer_pdf_bytes(db, with_offer_number(l.order, std::string(PREVIEW_OFFER_NUMBER), _today()), true),
        "Angebot-Vorschau.pdf");
  if (!l.customer) web::abort(404);
  const std::filesystem::path path = files::offer_pdf_path(customers::document_roots(), *l.customer, l.order);
  std::error_code ec;
  // A stored offer that went missing is printed again from its number, not stored.
  if (!std::filesystem::is_regular_file(path, ec))
    return answer(_render_offer_pdf_bytes(db, l.order, false), path.filename().string());
  web::SendFileOptions options;
  options.mimetype = "application/pdf";
  options.as_attachment = download;
  options.download_name = path.filename().string();
  options.conditional = false;
  return web::send_file(path, options);
}

}  // namespace app::offers
