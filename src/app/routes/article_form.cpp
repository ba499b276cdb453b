// The article form of the blueprint `articles` (new and edit) and the
// endpoint that reads a 3MF upload for the form's script. The save, the
// form's context and the reading are in app/articles/form.
#include <optional>
#include <string>

#include "app/articles/catalogue.h"
#include "app/articles/form.h"
#include "app/articles/pages.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/routes/articles.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::articles {

namespace cat = app::articles;
using app::db::get_db;

namespace {

// Saves the posted form and answers: back to the form with the refusal, or
// to the article page with the success message.
web::Response save(web::Request& request, const std::optional<sql::Row>& a) {
  const auto outcome = cat::save_article(get_db(), request.form,
                                         {request.getlist_files("new_files"), request.getlist_files("new_images")}, a);
  if (!outcome.ok()) {
    for (const std::string& message : outcome.errors()) web::flash(message, "error");
    // The form comes back with what was typed.
    web::session().set(cat::FORM_DRAFT_KEY, cat::refused_form_draft(request.path, request.form));
    return web::redirect(request.path + (request.query_string.empty() ? "" : "?" + request.query_string));
  }
  web::flash(outcome.value().message, "success");
  return web::redirect(web::url_for("articles.show", {{"article_id", outcome.value().id}}));
}

}  // namespace

web::Response new_article(web::Request& request) {
  if (request.method == "POST") return save(request, std::nullopt);
  return render_page("articles/form.html", cat::form_page_context(get_db(), std::nullopt, request.path,
                                                                  web::session().pop(cat::FORM_DRAFT_KEY)));
}

web::Response edit(web::Request& request) {
  const std::optional<sql::Row> found = cat::get(get_db(), request.view_arg_int("article_id"));
  if (!found) web::abort(404);
  const sql::Row& a = *found;
  if (request.method == "POST") return save(request, a);
  return render_page("articles/form.html",
                     cat::form_page_context(get_db(), a, request.path, web::session().pop(cat::FORM_DRAFT_KEY)));
}

web::Response read_upload(web::Request& request) {
  return web::jsonify(cat::read_upload_answer(request.file("file")));
}

}  // namespace app::routes::articles
