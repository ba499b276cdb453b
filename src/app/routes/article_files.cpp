// The files, pictures and thumbnail of an article in the blueprint
// `articles`: uploads, downloads and deletions in its folders "dateien" and
// "bilder", hiding 3MF pictures, choosing and serving the thumbnail,
// previews from 3MF files. The changes are in app/articles/file_actions.
//
// Every name from an address or a thumbnail setting passes through
// stored_file (safe_file_name) before it meets a folder, so no request
// reaches a sub-folder or anything outside the article's own folders.
#include <filesystem>
#include <optional>
#include <string>

#include "app/articles/catalogue.h"
#include "app/articles/file_actions.h"
#include "app/articles/pages.h"
#include "app/web_security.h"
#include "app/db/connection.h"
#include "app/files.h"
#include "app/print_data/plate_images.h"
#include "app/routes/articles.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::articles {

namespace cat = app::articles;
using app::db::get_db;

namespace {

// Browsers may keep pictures this long; they are read from disk (and from
// the 3MF archives) again on every request.
constexpr const char* PICTURE_CACHE = "max-age=60";

// The id comes from the `<int:article_id>` part of the rule, so a view that calls this has to be
// registered on a rule with that placeholder.
std::int64_t article_id_of(const web::Request& request) {
  return request.view_arg_int("article_id");
}

// The anchor picks the section of the edit page: `to_edit(7, "bilder")` leads to the edit page of
// article 7 at "#bilder". Every posting view below ends here unless it aborts.
web::Response to_edit(std::int64_t id, const char* anchor) {
  return web::redirect(web::url_for("articles.edit", {{"article_id", id}, {"_anchor", anchor}}));
}

// For pictures that exist only as bytes taken from a 3MF archive and so have no file to send. The
// bytes come in by value so that a caller done with them can move them in.
web::Response png_answer(std::string bytes) {
  web::Response response(std::move(bytes), 200, "image/png");
  response.headers.set("Cache-Control", PICTURE_CACHE);
  return response;
}

}  // namespace

// An empty result from the catalogue becomes a 404; otherwise each part of the result turns into
// its own flash message. One upload can both store and refuse files, so several messages may
// appear together.
web::Response upload_files(web::Request& request) {
  const std::int64_t id = article_id_of(request);
  const std::optional<cat::FilesUpload> found = cat::upload_files(get_db(), id, request.getlist_files("files"));
  if (!found) web::abort(404);
  const cat::FilesUpload& upload = *found;
  if (upload.print_note) web::flash(*upload.print_note, "success");
  for (const std::string& refusal : upload.refused) web::flash(refusal, "error");
  // "Keine Datei ausgewählt." is left for the case where nothing was stored and nothing refused.
  // With two files stored and one refused, the refusal and "2 Datei(en)" both show; with a single
  // refused file, only the refusal does.
  if (upload.stored > 0)
    web::flash(std::to_string(upload.stored) + " Datei(en) hochgeladen.", "success");
  else if (upload.refused.empty())
    web::flash("Keine Datei ausgewählt.", "error");
  if (!upload.replaced.empty()) web::flash(app::files::replaced_message(upload.replaced), "info");
  return to_edit(id, "dateien");
}

web::Response download_file(web::Request& request) {
  const std::int64_t id = article_id_of(request);
  const auto path = cat::stored_file(id, app::print_data::FILES_FOLDER, request.view_arg("name"));
  if (!path) web::abort(404);
  web::SendFileOptions options;
  // Exactly "download=1" asks for an attachment; a missing parameter or another value leaves the
  // option false.
  options.as_attachment = request.args.get("download", "") == "1";
  // The name offered is that of the file found, not the text from the address.
  options.download_name = path->filename().string();
  web::Response response = web::send_file(*path, options);
  app::web_security::user_file(response);
  return response;
}

// A deletion that yields no message is not an error here: the user lands on the edit page without
// a flash and without a 404.
web::Response delete_file(web::Request& request) {
  const std::int64_t id = article_id_of(request);
  if (const auto message = cat::delete_file(get_db(), id, request.view_arg("name"))) web::flash(*message, "success");
  return to_edit(id, "dateien");
}

web::Response upload_images(web::Request& request) {
  const std::int64_t id = article_id_of(request);
  const std::optional<cat::ImagesUpload> found = cat::upload_images(get_db(), id, request.getlist_files("images"));
  if (!found) web::abort(404);
  const cat::ImagesUpload& upload = *found;
  for (const std::string& refusal : upload.refused) web::flash(refusal, "error");
  // Same rule as in upload_files: the hint to choose a picture appears only if there is neither a
  // stored picture nor a refusal.
  if (upload.stored > 0)
    web::flash(std::to_string(upload.stored) + " Bild(er) hochgeladen.", "success");
  else if (upload.refused.empty())
    web::flash("Bitte ein Bild wählen (JPG, PNG oder WebP).", "error");
  return to_edit(id, "bilder");
}

web::Response image(web::Request& request) {
  const auto path = cat::stored_file(article_id_of(request), app::print_data::IMAGES_FOLDER, request.view_arg("name"));
  if (!path) web::abort(404);
  web::Response response = web::send_file(*path);
  app::web_security::user_file(response);
  return response;
}

// The result of the deletion is not looked at, so the answer is the same redirect whether or not
// there was a picture to delete.
web::Response delete_image(web::Request& request) {
  const std::int64_t id = article_id_of(request);
  cat::delete_image(get_db(), id, request.view_arg("name"));
  return to_edit(id, "bilder");
}

// Serves two forms: one names a picture in "key", the other sends a non-empty "alle_zeigen",
// whatever its text. A missing "key" arrives as an empty string.
web::Response hide_threemf_image(web::Request& request) {
  const std::int64_t id = article_id_of(request);
  if (!cat::hide_threemf_image(get_db(), id, request.form.get("key", ""), !request.form.get("alle_zeigen", "").empty()))
    web::abort(404);
  return to_edit(id, "bilder");
}

web::Response set_thumb(web::Request& request) {
  const std::int64_t id = article_id_of(request);
  if (!cat::set_thumb(get_db(), id, request.form.get("thumb", ""))) web::abort(404);
  return to_edit(id, "bilder");
}

// The article's row decides the source as a pair of kind and name: "bild" is looked up in the
// picture folder, "3mf" in the file folder. An unknown kind, a missing file or an empty picture
// ends in a 404.
web::Response thumb(web::Request& request) {
  const std::int64_t id = article_id_of(request);
  const std::optional<sql::Row> found = cat::get(get_db(), id);
  if (!found) web::abort(404);
  const sql::Row& a = *found;
  const auto source = app::print_data::thumb_source(a);
  if (!source) web::abort(404);
  const auto& [kind, name] = *source;
  if (kind == "bild") {
    const auto path = cat::stored_file(id, app::print_data::IMAGES_FOLDER, name);
    if (!path) web::abort(404);
    web::SendFileOptions options;
    options.mimetype = web::guess_mimetype(path->filename().string());
    // The generic type would not tell the browser that this is a picture, so an unrecognised
    // extension is sent as PNG.
    if (options.mimetype == "application/octet-stream") options.mimetype = "image/png";
    web::Response response = web::send_file(*path, options);
    response.headers.set("Cache-Control", PICTURE_CACHE);
    app::web_security::user_file(response);
    return response;
  }
  if (kind == "3mf") {
    const auto [file, plate] = app::print_data::split_plate(name);
    const auto path = cat::stored_file(id, app::print_data::FILES_FOLDER, file);
    if (!path) web::abort(404);
    std::optional<std::string> bytes;
    // Plate 0 counts as no plate. For plate 3 its own picture is tried first, and if there is none
    // the next line falls back to the thumbnail of the whole file.
    if (plate && *plate != 0) bytes = app::print_data::threemf_plate_png(*path, *plate);
    if (!bytes) bytes = app::print_data::threemf_thumb(*path);
    if (bytes && !bytes->empty()) return png_answer(std::move(*bytes));
  }
  // Reached for an unknown kind and for a 3MF file without a usable picture. There is no return
  // after it because abort does not come back.
  web::abort(404);
}

// Stricter than thumb: "platte=2" shows plate 2 or answers 404, with no fallback to the file's
// thumbnail. Without a plate number, or with "platte=0", the thumbnail itself is shown.
web::Response threemf_preview(web::Request& request) {
  const auto path = cat::stored_file(article_id_of(request), app::print_data::FILES_FOLDER, request.view_arg("name"));
  if (!path) web::abort(404);
  const std::optional<std::int64_t> plate = support::parse_int(request.args.get("platte", ""));
  const std::optional<std::string> bytes =
      plate && *plate != 0 ? app::print_data::threemf_plate_png(*path, *plate) : app::print_data::threemf_thumb(*path);
  if (!bytes || bytes->empty()) web::abort(404);
  return png_answer(*bytes);
}

}  // namespace app::routes::articles
