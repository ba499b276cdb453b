// The article import and export pages of the blueprint `articles`: the
// upload, the preview with its column mapping, the run and the CSV
// download. The two import steps are in app/article_import/pages.
#include "app/article_import/export.h"
#include "app/article_import/pages.h"
#include "app/core/templating.h"
#include "app/core/version.h"
#include "app/db/connection.h"
#include "app/routes/articles.h"
#include "support/local_time.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::articles {

namespace ai = app::article_import;
using app::db::get_db;

namespace {

web::Response to_start() {
  return web::redirect(web::url_for("articles.import_start"));
}

}  // namespace

web::Response import_start(web::Request&) {
  jinja::Dict context;
  context.set("step", "upload");
  return render_page("articles/import.html", context);
}

web::Response import_preview(web::Request& request) {
  const auto outcome = ai::preview_import(get_db(), request.form, request.file("file"));
  if (!outcome.ok()) {
    web::flash(outcome.error(), "error");
    return to_start();
  }
  return render_page("articles/import.html", outcome.value());
}

web::Response import_run(web::Request& request) {
  const auto outcome = ai::run_import(get_db(), request.form);
  if (!outcome.ok()) {
    web::flash(outcome.error(), "error");
    return to_start();
  }
  web::flash(outcome.value(), "success");
  return web::redirect(web::url_for("articles.index"));
}

web::Response export_articles(web::Request&) {
  const std::string body = ai::export_csv(get_db());
  const std::string name =
      std::string(version::APP_NAME) + "-Artikel-" + support::format_local_now("%Y-%m-%d") + ".csv";
  web::Response response(body, 200, "text/csv; charset=utf-8");
  response.headers.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return response;
}

}  // namespace app::routes::articles
