// Blueprint `articles` under /artikel: the article list, the page of one
// article, the active switch, manual stock bookings and the article search
// of the order forms, in one route table with the article form
// (article_form.cpp), the files and pictures (article_files.cpp) and the
// import and export (article_import.cpp). What they show and change is in
// app/articles.
#include "app/routes/articles.h"

#include <cmath>
#include <functional>

#include "app/articles/numbers.h"
#include "app/articles/pages.h"
#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/orders/payment_state.h"
#include "app/routes/form_tokens.h"
#include "app/routes/blueprints.h"
#include "app/routes/route_table.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::articles {

namespace cat = app::articles;
using app::db::get_db;

namespace {

// Carries no fragment; callers that want the stock section append "#lager" themselves.
std::string show_url(std::int64_t id) {
  return web::url_for("articles.show", {{"article_id", id}});
}

// Lets a template call a global with too few arguments: an index past the end gives an undefined
// value instead of reading outside the list. That value is static because a reference to it is
// returned.
const jinja::Value& arg(const jinja::CallArgs& a, std::size_t i) {
  static const jinja::Value undefined;
  return i < a.args.size() ? a.args[i] : undefined;
}

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------

web::Response index(web::Request&) {
  return render_page("articles/index.html", cat::index_context(get_db()));
}

// The order status labels are handed over as a function, so the article code gets them from the
// caller. An empty context means 404.
web::Response show(web::Request& request) {
  const auto context = cat::show_context(get_db(), request.view_arg_int("article_id"), app::orders::status_label);
  if (!context) web::abort(404);
  return render_page("articles/show.html", *context);
}

// The value returned is the state before the switch: true means the article was active and is now
// hidden, hence the message that seems reversed. An empty value means 404, which is not the same
// as false.
web::Response toggle_active(web::Request& request) {
  const std::int64_t id = request.view_arg_int("article_id");
  const std::optional<bool> was_active = cat::toggle_active(get_db(), id);
  if (!was_active) web::abort(404);
  web::flash(*was_active ? "Artikel wurde ausgeblendet." : "Artikel ist wieder aktiv.", "success");
  return web::redirect(show_url(id));
}

// The outcome has two layers: an empty optional is a 404, while a filled one holds either the
// success message or the list of refusals.
web::Response stock_move(web::Request& request) {
  const std::int64_t id = request.view_arg_int("article_id");
  // The article's own stock section is passed in as the default target. Success and refusal both
  // return to the target resolved here.
  const std::string target = app::nav::resolve_back(show_url(id) + "#lager");
  const auto outcome = cat::book_stock(get_db(), id, request.form);
  if (!outcome) web::abort(404);
  if (outcome->ok())
    web::flash(outcome->value(), "success");
  else
    for (const std::string& message : outcome->errors()) web::flash(message, "error");
  return web::redirect(target);
}

// Article id and booking id are both passed on, so the deletion knows which article the address
// named. Unlike stock_move, it returns to the article's stock section without consulting
// resolve_back.
web::Response stock_move_delete(web::Request& request) {
  const std::int64_t id = request.view_arg_int("article_id");
  const auto outcome = cat::delete_stock_booking(get_db(), id, request.view_arg_int("move_id"));
  if (!outcome) web::abort(404);
  if (outcome->ok())
    web::flash(outcome->value(), "success");
  else
    for (const std::string& message : outcome->errors()) web::flash(message, "error");
  return web::redirect(show_url(id) + "#lager");
}

// No search term is read from the request; the answer depends on the database alone.
web::Response search(web::Request&) {
  return web::jsonify(nlohmann::json(cat::search_answer(get_db())));
}

// In registration order. Matching goes by rule weight, not by this order.
const std::vector<Route>& route_table() {
  // Built once, on the first call. The third column is the endpoint name that url_for uses behind
  // the blueprint's prefix, as in "articles.show", so renaming one breaks its links.
  // "/<int:article_id>/miniatur" stands here twice, told apart by method: POST sets the thumbnail,
  // GET serves it. Of the two form views, only new_article is wrapped in once_view.
  static const std::vector<Route> table = {
      {"/", GET, "index", index},
      {"/<int:article_id>", GET, "show", show},
      {"/neu", GET_POST, "new", app::routes::form_tokens::once_view(new_article)},
      {"/druckdaten-lesen", POST, "read_upload", read_upload},
      {"/<int:article_id>/bearbeiten", GET_POST, "edit", edit},
      {"/<int:article_id>/aktiv", POST, "toggle_active", toggle_active},
      {"/<int:article_id>/dateien", POST, "upload_files", upload_files},
      {"/<int:article_id>/dateien/<path:name>", GET, "download_file", download_file},
      {"/<int:article_id>/dateien/<path:name>/loeschen", POST, "delete_file", delete_file},
      {"/<int:article_id>/bilder", POST, "upload_images", upload_images},
      {"/<int:article_id>/bilder/<path:name>", GET, "image", image},
      {"/<int:article_id>/bilder/<path:name>/loeschen", POST, "delete_image", delete_image},
      {"/<int:article_id>/3mf-bild", POST, "hide_threemf_image", hide_threemf_image},
      {"/<int:article_id>/miniatur", POST, "set_thumb", set_thumb},
      {"/<int:article_id>/miniatur", GET, "thumb", thumb},
      {"/<int:article_id>/3mf-vorschau/<path:name>", GET, "threemf_preview", threemf_preview},
      {"/<int:article_id>/lager", POST, "stock_move", stock_move},
      {"/<int:article_id>/lager/<int:move_id>/loeschen", POST, "stock_move_delete", stock_move_delete},
      {"/import", GET, "import_start", import_start},
      {"/import/vorschau", POST, "import_preview", import_preview},
      {"/import/ausfuehren", POST, "import_run", import_run},
      {"/export", GET, "export", export_articles},
      {"/suche", GET, "search", search},
  };
  return table;
}

}  // namespace

web::Blueprint& bp() {
  // The initialiser runs once, so repeated calls to bp() neither add the routes again nor register
  // the template global twice. The blueprint is itself static and is handed out by reference, so
  // all callers share one object.
  static web::Blueprint& blueprint = []() -> web::Blueprint& {
    static web::Blueprint b("articles", "/artikel");
    add_routes(b, route_table());
    // Makes number_label callable from templates and turns the template's loosely typed argument
    // into the optional integer that the C++ function takes.
    b.app_template_global("number_label",
                          std::function<jinja::Value(const jinja::CallArgs&)>([](const jinja::CallArgs& a) {
                            const jinja::Value& v = arg(a, 0);
                            // Stays empty for an argument that is missing or not a number. Floats
                            // lose their fraction towards zero: 12.7 becomes 12 and -3.9 becomes
                            // -3. The bound of 9.0e18 lies just below the largest 64-bit integer,
                            // about 9.22e18, because casting a larger float is undefined; 1e19 and
                            // NaN fail the comparison and leave this empty.
                            std::optional<std::int64_t> n;
                            if (v.is_int())
                              n = v.as_int();
                            else if (v.is_float() && std::fabs(v.as_float()) < 9.0e18)
                              n = static_cast<std::int64_t>(v.as_float());
                            return jinja::Value(cat::number_label(n));
                          }));
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::articles
