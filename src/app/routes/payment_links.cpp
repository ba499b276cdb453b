// Blueprint `payment_links` under /zahlungslinks: the list of open and done
// links with the creation form, the payment check and the switch-off by hand.
#include <string>

#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/routes/form_tokens.h"
#include "app/payments/links.h"
#include "app/routes/blueprints.h"
#include "web/app.h"
#include "web/request.h"
#include "web/session.h"

namespace app::routes::payment_links {

namespace pay = app::payments;

namespace {

web::Response to_index() {
  return web::redirect(web::url_for("payment_links.index"));
}

template <class T>
web::Response refused(const support::Outcome<T>& outcome) {
  web::flash(outcome.error(), "error");
  return to_index();
}

// The creation form of a refused post, kept until the list page shows it again.
constexpr const char* FORM_DRAFT_KEY = "payment_link_form_draft";

web::Response index(web::Request&) {
  return render_page("payment_links/index.html",
                     pay::standalone_links_context(db::get_db(), web::session().pop(FORM_DRAFT_KEY)));
}

// The link is made at the payment provider outside the write lock; a
// second post of the same form waits for the first one's answer.
web::Response create(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::string index_url = web::url_for("payment_links.index");
  const pay::LinkForm form{request.form.getlist("item_description"), request.form.getlist("item_amount"),
                           request.form.get("customer_name"), request.form.get("customer_email")};
  support::Outcome<> outcome = support::Outcome<>::ok({});
  const auto reply = form_tokens::book_once(
      db, form_tokens::posted_token(request), index_url,
      [&] {
        outcome = pay::create_standalone_link(db, form);
        if (!outcome) return std::optional<form_tokens::Answer>();
        return std::optional<form_tokens::Answer>({index_url, {{"success", "Zahlungslink wurde erstellt."}}});
      },
      form_tokens::Lock::BeforeBooking);
  if (!reply.repeated && !outcome) {
    // The form comes back with what was typed.
    web::session().set(FORM_DRAFT_KEY, pay::link_form_draft(form));
    return refused(outcome);
  }
  return form_tokens::give(reply.answer);
}

web::Response check(web::Request& request) {
  const auto outcome = pay::check_standalone_link_now(db::get_db(), request.view_arg_int("link_id"));
  if (!outcome) return refused(outcome);
  switch (outcome.value()) {
    case pay::LinkCheckResult::Recorded:
      web::flash("Zahlung eingegangen - Link wurde deaktiviert.", "success");
      break;
    case pay::LinkCheckResult::NotPaid:
      web::flash("Noch keine Zahlung eingegangen.", "success");
      break;
    case pay::LinkCheckResult::AlreadyInactive:
      web::flash("Zahlungslink ist bereits deaktiviert.", "success");
      break;
  }
  return to_index();
}

web::Response deactivate(web::Request& request) {
  const auto outcome = pay::switch_off_standalone_link(db::get_db(), request.view_arg_int("link_id"));
  if (!outcome) return refused(outcome);
  switch (outcome.value()) {
    case pay::LinkSwitchOff::WasInactive:
      break;
    case pay::LinkSwitchOff::SwitchedOff:
      web::flash("Zahlungslink wurde deaktiviert.", "success");
      break;
    case pay::LinkSwitchOff::PaymentRecorded:
      web::flash("Zahlung eingegangen - Link wurde deaktiviert.", "success");
      break;
    case pay::LinkSwitchOff::RecordedMeanwhile:
      web::flash("Zahlungslink ist bereits deaktiviert.", "success");
      break;
  }
  return to_index();
}

}  // namespace

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("payment_links", "/zahlungslinks");
  static const bool built = [] {
    blueprint.route("/", "index", index);
    blueprint.route("/erstellen", "create", create, {"POST"});
    blueprint.route("/<int:link_id>/pruefen", "check", check, {"POST"});
    blueprint.route("/<int:link_id>/deaktivieren", "deactivate", deactivate, {"POST"});
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::payment_links
