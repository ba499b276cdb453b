// The company and document settings of the settings page: here the payment
// methods section of the tab "zahlungen" (method list, methods offered to
// customers, payment details, default choice, the card-payment key and its
// offer switch) with its form posts, and the installation of the module's
// other sections (company_data, document_settings, mail_settings,
// legal_contexts).
#include "app/routes/company_settings.h"

#include <string>

#include "app/packages.h"
#include "app/db/connection.h"
#include "app/pdf/designs.h"
#include "app/routes/company_settings_internal.h"
#include "app/routes/settings.h"
#include "app/routes/this_pc.h"
#include "app/settings/legal_tab.h"
#include "app/settings/mail_form.h"
#include "app/settings/page_frame.h"
#include "app/settings/payment_form.h"
#include "app/db/settings.h"
#include "app/settings/storno_form.h"
#include "web/context.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::company_settings {

namespace {

// Both form posts below end here, whether they succeed or are refused, so a reload of the page
// does not post the form again.
web::Response to_section() {
  return web::redirect(app::settings::settings_url("zahlungen", "zahlungsarten"));
}

// The save fills the drafts it is given. They matter only on refusal, when they are kept for the
// page that the redirect loads.
web::Response payment_methods_settings(web::Request& request) {
  app::settings::Drafts drafts;
  const auto outcome =
      app::settings::save_payment_methods(db::get_db(), request.form, this_pc::is_local_request(), drafts);
  // The drafts have to be stored before the redirect, since the local object ends with this
  // request and the form is drawn by the next one.
  if (!outcome) {
    routes::settings::keep_drafts(drafts);
    for (const std::string& message : outcome.errors()) web::flash(message, "error");
    return to_section();
  }
  web::flash("Zahlungsarten wurden gespeichert.", "success");
  return to_section();
}

// Setting, replacing and removing the provider key: only this PC.
web::Response stripe_settings(web::Request& request) {
  // The view does not refuse by itself; it passes the flag to the removal and to the save, which
  // return the refusal as an error text.
  const bool from_this_pc = this_pc::is_local_request();
  // Only the exact value "clear" removes the key. A missing or different action is treated as a
  // save.
  if (request.form.get("action", "") == "clear") {
    const auto removed = app::settings::remove_stripe_key(db::get_db(), from_this_pc);
    if (!removed) {
      web::flash(removed.error(), "error");
      return to_section();
    }
    web::flash("Stripe-API-Key wurde entfernt. Schon verschickte Zahlungslinks werden nicht mehr geprüft.", "success");
    return to_section();
  }
  // The field is passed on without a default, unlike "action" above, so that save_stripe_key
  // itself decides what an absent field means.
  const auto outcome =
      app::settings::save_stripe_key(db::get_db(), request.form.get("stripe_secret_key"), from_this_pc);
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return to_section();
  }
  web::flash("Stripe-Einstellungen wurden gespeichert.", "success");
  return to_section();
}

// A section whose values all come from one reader.
void add_values_of(app::settings::page::Part part, jinja::Dict (*read)(sql::Connection&)) {
  // The callback outlives this call, so it captures the function pointer by value; a reference to
  // the parameter would dangle by the time the page is drawn.
  app::settings::page::set_context_part(
      part, [read](sql::Connection& db, const app::settings::Drafts&, jinja::Dict& context) {
        // Values go straight into the page's shared context rather than under a name of their own,
        // so a reader's keys must not clash with those of other sections.
        for (auto& [key, value] : read(db)) context.set(key, value);
      });
}

// A section whose values come from one reader that shows its form's draft.
void add_values_of(app::settings::page::Part part, app::settings::DraftForm form,
                   jinja::Dict (*read)(sql::Connection&, const nlohmann::json&)) {
  // The form is captured along with the reader so that, at drawing time, the reader gets the draft
  // of its own form and not that of another.
  app::settings::page::set_context_part(
      part, [read, form](sql::Connection& db, const app::settings::Drafts& drafts, jinja::Dict& context) {
        for (auto& [key, value] : read(db, drafts.of(form))) context.set(key, value);
      });
}

}  // namespace

// Registers templates, context parts and routes; nothing is read from the database here. The
// callbacks receive their connection and drafts when the context is filled.
void add_settings_views() {
  // The first argument is the section's name, the same one settings_url takes as its second:
  // to_section uses "zahlungsarten" to reach the section registered under that name below.
  app::settings::page::set_section_template("firma", "settings/_firma_form.html");
  app::settings::page::set_section_template("email", "settings/_email.html");
  app::settings::page::set_section_template("zahlungsarten", "settings/_zahlungsarten.html");
  app::settings::page::set_section_template("belege", "settings/_belege.html");
  app::settings::page::set_section_template("pdfdesign", "settings/_pdfdesign.html");
  app::settings::page::set_section_template("ausgaben", "settings/_ausgaben_form.html");
  app::settings::page::set_section_template("versand", "settings/_versand_form.html");
  app::settings::page::set_section_template("rechtstexte", "settings/_rechtstexte.html");
  app::settings::page::set_section_template("digitale-inhalte", "settings/_digitale_inhalte.html");
  app::settings::page::set_section_template("storno", "settings/_storno.html");
  // Passing a DraftForm selects the overload whose reader also takes the draft. The legal texts
  // further down use the one without it, so their reader sees stored values only.
  add_values_of(app::settings::page::Part::storno, app::settings::DraftForm::storno, app::settings::storno_context);
  app::settings::page::set_context_part(
      app::settings::page::Part::payment_methods,
      [](sql::Connection& db, const app::settings::Drafts& drafts, jinja::Dict& context) {
        // The context may also be built outside a request, where there is no client to check. The
        // test for a request comes first and short-circuits, so such a context counts as not
        // coming from this PC.
        const bool from_this_pc = web::has_request_context() && this_pc::is_local_request();
        // The whole view goes under the single key "pm", unlike the sections above that spread
        // their values over the context.
        context.set(std::string("pm"), app::settings::payment_methods_view(
                                           db, from_this_pc, drafts.of(app::settings::DraftForm::payment_methods)));
      });
  add_values_of(app::settings::page::Part::email, app::settings::DraftForm::mail, app::settings::email_context);
  add_values_of(app::settings::page::Part::rechtstexte, app::settings::rechtstexte_context);
  // This part feeds two sections: the design choice with its accent colour, and the document modes
  // with the small trader note for "belege". Removing or renaming it therefore affects both
  // templates.
  app::settings::page::set_context_part(
      app::settings::page::Part::pdf_designs,
      [](sql::Connection& db, const app::settings::Drafts&, jinja::Dict& context) {
        // Each design becomes a small dictionary, because templates read values by key and cannot
        // use the C++ option type. The order given by the designs module is kept.
        jinja::List options;
        for (const app::pdf::designs::Option& option : app::pdf::designs::options(db)) {
          jinja::Dict o;
          o.set("key", jinja::Value(option.key));
          o.set("label", jinja::Value(option.label));
          o.set("description", jinja::Value(option.description));
          o.set("selected", jinja::Value(option.selected));
          options.emplace_back(std::move(o));
        }
        // The list is moved into the context, so `options` must not be used after this line.
        context.set(std::string("pdf_design_options"), jinja::Value(std::move(options)));
        context.set(std::string("pdf_accent"), jinja::Value(app::pdf::designs::get_accent(db)));
        // The document modes for the section "belege".
        context.set(std::string("own_offers"), jinja::Value(packages::own_offers(db)));
        context.set(std::string("own_invoices"), jinja::Value(packages::own_invoices(db)));
        context.set(std::string("small_trader_note"), jinja::Value(app::settings::get_small_trader_note(db)));
      });
  // The callback receives the blueprint to extend, so these routes share it with the other
  // settings views. The two handlers of this section are registered for POST only; the other
  // sections add their own routes through the calls that follow.
  routes::settings::add_views("company_settings", [](web::Blueprint& bp) {
    bp.route("/zahlungsarten", "payment_methods_settings", payment_methods_settings, {"POST"});
    bp.route("/stripe", "stripe_settings", stripe_settings, {"POST"});
    add_company_data_routes(bp);
    add_document_routes(bp);
    add_mail_routes(bp);
    add_legal_tab_routes(bp);
    add_storno_routes(bp);
  });
}

}  // namespace app::routes::company_settings
