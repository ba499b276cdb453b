// The document and shipping sections of the settings page: whether offers
// and invoices are made in the program, the PDF design with its accent
// colour, the expense categories (tab "zahlungen") and the shipping tab
// (providers with methods and prices, offer validity and delivery days).
#include <set>
#include <string>

#include "app/db/connection.h"
#include "app/routes/company_settings_internal.h"
#include "app/settings/documents.h"
#include "app/db/settings.h"
#include "app/routes/settings.h"
#include "web/blueprint.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::company_settings {

namespace {

namespace s = app::settings;

// The fields are read without a default, so one missing from the form reaches the save as absent
// rather than as empty text. Success and failure both end in a redirect to the same section, so
// reloading the page afterwards does not post the form again.
web::Response document_modes(web::Request& request) {
  const auto outcome = s::save_document_modes(db::get_db(), request.form.get("offer_mode"),
                                              request.form.get("invoice_mode"), request.form.get("small_trader_note"));
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return web::redirect(s::settings_url("zahlungen", "belege"));
  }
  web::flash("Einstellung für Angebote und Rechnungen wurde gespeichert.", "success");
  return web::redirect(s::settings_url("zahlungen", "belege"));
}

// Here a missing field becomes "", so the save always receives text and has to judge the empty
// case itself.
web::Response pdf_design(web::Request& request) {
  const auto outcome =
      s::save_pdf_design(db::get_db(), request.form.get("pdf_design", ""), request.form.get("pdf_accent", ""));
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return web::redirect(s::settings_url("zahlungen", "pdfdesign"));
  }
  // The name in the message is the one the save returned, not the posted field.
  web::flash("PDF-Design „" + outcome.value() + "“ ist aktiv – es gilt für alle neuen Angebote und Rechnungen.",
             "success");
  return web::redirect(s::settings_url("zahlungen", "pdfdesign"));
}

web::Response expense_categories(web::Request& request) {
  // `getlist` collects the values of all fields named `expense_category`; `get` would yield just
  // one of them.
  const auto outcome = s::save_expense_categories(db::get_db(), request.form.getlist("expense_category"));
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return web::redirect(s::settings_url("zahlungen", "ausgaben"));
  }
  web::flash("Ausgaben-Kategorien wurden gespeichert.", "success");
  return web::redirect(s::settings_url("zahlungen", "ausgaben"));
}

web::Response shipping_options(web::Request& request) {
  s::Drafts drafts;
  const auto outcome = s::save_shipping_options(db::get_db(), request.form, drafts);
  if (!outcome) {
    // A failed save can report several errors at once, and its redirect would lose what was typed.
    // The drafts filled by the save are therefore kept before the redirect; a successful save
    // drops them.
    routes::settings::keep_drafts(drafts);
    for (const std::string& message : outcome.errors()) web::flash(message, "error");
    return web::redirect(s::settings_url("versand"));
  }
  web::flash("Versandoptionen wurden gespeichert.", "success");
  return web::redirect(s::settings_url("versand"));
}

}  // namespace

// Adds to a blueprint the caller owns, so the address prefix and the first part of the endpoint
// names come from there. The handlers only save, which is why POST is the sole method listed.
void add_document_routes(web::Blueprint& bp) {
  const std::set<std::string> post = {"POST"};
  bp.route("/belege", "document_modes", document_modes, post);
  bp.route("/pdf-design", "pdf_design", pdf_design, post);
  bp.route("/ausgaben-kategorien", "expense_categories", expense_categories, post);
  bp.route("/versandoptionen", "shipping_options", shipping_options, post);
}

}  // namespace app::routes::company_settings
