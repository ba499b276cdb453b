// What the order page does with an offer made in the program: the customer's
// confirmation of an offer paid at pickup, the payment way of an unsent
// offer, the sent mark by hand, making the offer, its preview and the stored
// offer PDF. The own-order guard and the document-mode guard answer before
// these views.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/nav.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/offers/answers.h"
#include "app/offers/document.h"
#include "app/offers/numbers.h"
#include "app/orders/loaders.h"
#include "app/routes/orders/common.h"
#include "app/routes/orders/views.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
using namespace app::offers;

namespace {

using db::is_set;

struct Loaded {
  std::int64_t id = 0;
  sql::Row order;
  std::optional<sql::Row> customer;
};

// The request's order and customer; an unknown order answers 404.
Loaded load(web::Request& request, sql::Connection& db) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  auto [order, customer] = orders::get_order_and_customer(db, order_id);
  if (!order) web::abort(404);
  return {order_id, std::move(*order), std::move(customer)};
}

// The posted `back` when it is a local path, else the order page.
std::string posted_back(const web::Request& request, std::int64_t order_id) {
  const std::string back = request.form.get("back", "");
  return nav::is_local_target(back) ? back : order_page(order_id);
}

}  // namespace

// POST /auftraege/<id>/angebot/bestaetigt (form field `back`).
web::Response accept_offer(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  const std::string target = posted_back(request, l.id);
  if (record_offer_accepted(db, l.order))
    web::flash("Angebot als bestätigt vermerkt – die Fertigung läuft, bezahlt wird bei der Abholung.", "success");
  return web::redirect(target);
}

// POST /auftraege/<id>/zahlungsart (form fields `offer_payment_choice`, `back`).
web::Response set_payment_choice(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  const std::string target = posted_back(request, l.id);
  const auto chosen = set_offer_payment_choice(db, l.order, request.form.get("offer_payment_choice", ""));
  if (!chosen) {
    web::flash(chosen.error(), "error");
    return web::redirect(target);
  }
  web::flash("Zahlungsart im Angebot: " + chosen.value() + ".", "success");
  return web::redirect(target);
}

// POST /auftraege/<id>/angebot/verschickt (query parameter `back`, handed on
// to the order page).
web::Response mark_offer_sent(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  const auto marked = mark_offer_sent_by_hand(db, l.order, l.customer);
  if (!marked) {
    web::flash(marked.error(), "error");
    return web::redirect(order_page(l.id));
  }
  if (marked.value()) web::flash("Angebot als verschickt markiert.", "success");
  web::UrlValues values{{"order_id", l.id}};
  if (const auto back = request.args.get("back")) values.add("back", *back);
  return web::redirect(web::url_for("orders.show", values));
}

// GET /auftraege/<id>/angebot/vorschau: the offer as it would go out, inline.
web::Response offer_preview(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  // No offer of self costs, not even as a preview.
  if (const auto priced = check_offer_priced(db, l.order); !priced) {
    web::flash(priced.error(), "error");
    return web::redirect(order_page(l.id));
  }
  // An offer that changed since it went out goes out under a new number.
  const bool numbered = is_set(l.order, "offer_number") && !offer_standing(db, l.order).outdated;
  const sql::Row shown =
      numbered ? l.order : with_offer_number(l.order, std::string(PREVIEW_OFFER_NUMBER), today_iso());
  web::Response response(render_offer_pdf_bytes(db, shown, true), 200, "application/pdf");
  response.headers.set("Content-Disposition", "inline; filename=\"Angebot-Vorschau.pdf\"");
  return response;
}

// POST /auftraege/<id>/angebot/erstellen: numbers the offer when it has no
// number yet (not for an ended order), prints and stores it, then sends the
// browser to its download.
web::Response create_offer(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  if (const auto made = make_offer(db, l.order, l.customer); !made) {
    web::flash(made.error(), "error");
    return web::redirect(order_page(l.id));
  }
  return web::redirect(web::url_for("orders.offer_pdf", {{"order_id", l.id}, {"download", "1"}}));
}

// GET /auftraege/<id>/angebot/pdf (query parameter `download` "1": as an
// attachment): the stored offer; for an order without offer number the
// preview. A GET may come from any page that links here (an image on a
// foreign site too), so it writes nothing: no number, no event, no file.
web::Response offer_pdf(web::Request& request) {
  sql::Connection& db = db::get_db();
  const Loaded l = load(request, db);
  const bool download = request.args.get("download") == std::optional<std::string>("1");
  const auto answer = [&](std::string bytes, const std::string& name) {
    web::Response response(std::move(bytes), 200, "application/pdf");
    response.headers.set("Content-Disposition", web::content_disposition(download, name));
    return response;
  };
  const auto refuse = [&](const std::string& message) {
    web::flash(message, "error");
    return web::redirect(order_page(l.id));
  };
  if (!is_set(l.order, "offer_number")) {
    if (const auto priced = check_offer_priced(db, l.order); !priced) return refuse(priced.error());
    return answer(
        render_offer_pdf_bytes(db, with_offer_number(l.order, std::string(PREVIEW_OFFER_NUMBER), today_iso()), true),
        "Angebot-Vorschau.pdf");
  }
  if (!l.customer) web::abort(404);
  // The file that went out is handed out only while it matches the order
  // (the order page makes a new offer then, under a new number).
  if (const OfferStanding standing = offer_standing(db, l.order); standing.outdated)
    return refuse(outdated_offer_message(standing.sent_number));
  const std::filesystem::path path = files::offer_pdf_path(customers::document_roots(), *l.customer, l.order);
  std::error_code ec;
  // A stored offer that went missing is printed again from its number, not stored.
  if (!std::filesystem::is_regular_file(path, ec)) {
    if (const auto priced = check_offer_priced(db, l.order); !priced) return refuse(priced.error());
    return answer(render_offer_pdf_bytes(db, l.order, false), path.filename().string());
  }
  web::SendFileOptions options;
  options.mimetype = "application/pdf";
  options.as_attachment = download;
  options.download_name = path.filename().string();
  options.conditional = false;
  return web::send_file(path, options);
}

}  // namespace app::routes::order_pages
