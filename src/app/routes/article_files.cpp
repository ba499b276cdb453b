// The files, pictures and thumbnail of an article: uploads, downloads and
// deletions in its folders "dateien" and "bilder", hiding 3MF pictures,
// choosing and serving the thumbnail, previews from 3MF files.
//
// Every name from an address or a thumbnail setting passes through
// safe_file_name before it meets a folder, so no request reaches a
// sub-folder or anything outside the article's own folders.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/articles/catalogue.h"
#include "app/core/web_security.h"
#include "app/db/connection.h"
#include "app/files.h"
#include "app/print_data/plate_images.h"
#include "app/print_data/sources.h"
#include "app/routes/articles.h"
#include "support/json.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::articles {

namespace cat = app::articles;
namespace fs = std::filesystem;
using app::db::get_db;
using Json = support::json::Value;

namespace {

// Browsers may keep pictures this long; they are read from disk (and from
// the 3MF archives) again on every request.
constexpr const char* PICTURE_CACHE = "max-age=60";

std::string text_of(const sql::Value& v) {
  return v.is_text() ? v.as_text() : std::string();
}

std::int64_t article_id_of(const web::Request& request) {
  return request.view_arg_int("article_id");
}

web::Response to_edit(std::int64_t id, const char* anchor) {
  return web::redirect(web::url_for("articles.edit", {{"article_id", id}, {"_anchor", anchor}}));
}

// The plain file `name` (cleaned) in the article's sub-folder, or none.
std::optional<fs::path> stored_file(std::int64_t id, std::string_view sub, std::string_view name) {
  const std::string safe = app::files::safe_file_name(name);
  if (safe.empty()) return std::nullopt;
  const auto path = app::files::file_in_folder(cat::folder(id, sub), safe);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
  return path;
}

web::Response png_answer(std::string bytes) {
  web::Response response(std::move(bytes), 200, "image/png");
  response.headers.set("Cache-Control", PICTURE_CACHE);
  return response;
}

std::optional<std::string> auto_thumb_of(std::int64_t id, const std::set<std::string>& hidden) {
  return cat::auto_thumb(cat::CatalogueFiles(), id, hidden);
}

sql::Value opt_or_null(const std::optional<std::string>& v) {
  return v && !v->empty() ? sql::Value(*v) : sql::Value();
}

}  // namespace

web::Response upload_files(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = article_id_of(request);
  const sql::Row a = _get_or_404(db, id);
  std::set<std::string> before;
  for (const auto& f : cat::files(id)) before.insert(f.name);

  const int n = _save_uploads(cat::folder(id, cat::FILES_FOLDER), request.getlist_files("files"));

  if (text_of(a["kind"]) == "druck") {
    const cat::CatalogueFiles catalogue;
    const std::vector<std::string> sliced = cat::sliced_files(catalogue, id);
    bool new_sliced = false;
    for (const std::string& name : sliced) new_sliced = new_sliced || !before.count(name);
    if (new_sliced) {
      const std::string note = _apply_print_files(db, id, sliced, _stored_rows(db, id));
      web::flash(note, "success");
      db.commit();
    }
  }
  if (n > 0 && text_of(a["thumb"]).empty()) {
    for (const auto& f : cat::threemf_files(id)) {
      if (!cat::threemf_thumb(cat::folder(id, cat::FILES_FOLDER) / f.name)) continue;
      db.execute("UPDATE articles SET thumb = ? WHERE id = ?", {"3mf:" + f.name, id});
      db.commit();
      break;
    }
  }
  if (n > 0)
    web::flash(std::to_string(n) + " Datei(en) hochgeladen.", "success");
  else
    web::flash("Keine Datei ausgewählt.", "error");
  return to_edit(id, "dateien");
}

web::Response download_file(web::Request& request) {
  const std::int64_t id = article_id_of(request);
  const auto path = stored_file(id, cat::FILES_FOLDER, request.view_arg("name"));
  if (!path) web::abort(404);
  web::SendFileOptions options;
  options.as_attachment = request.args.get("download", "") == "1";
  options.download_name = path->filename().string();
  web::Response response = web::send_file(*path, options);
  app::web_security::user_file(response);
  return response;
}

web::Response delete_file(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = article_id_of(request);
  const auto path = stored_file(id, cat::FILES_FOLDER, request.view_arg("name"));
  if (!path) return to_edit(id, "dateien");
  const std::string name = path->filename().string();
  fs::remove(*path);

  std::string message = "\u201e" + name + "\u201c wurde gelöscht.";
  // A folder may outlive its article: the file is gone, nothing else to update.
  if (const auto a = cat::get(db, id)) {
    const std::string thumb = text_of((*a)["thumb"]);
    if (thumb.rfind("3mf:", 0) == 0 && cat::split_plate(std::string_view(thumb).substr(4)).first == name) {
      db.execute("UPDATE articles SET thumb = ? WHERE id = ?",
                 {opt_or_null(auto_thumb_of(id, cat::hidden_images(*a))), id});
    }
    bool counted = false;
    if (const auto listed = cat::print_files(*a))
      for (const Json& entry : *listed) counted = counted || (entry.is_string() && entry.get<std::string>() == name);
    if (counted) {
      _apply_print_files(db, id, cat::sliced_files(cat::CatalogueFiles(), id), _stored_rows(db, id));
      message += " Druckdaten wurden neu berechnet.";
    }
    db.commit();
  }
  web::flash(message, "success");
  return to_edit(id, "dateien");
}

web::Response upload_images(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = article_id_of(request);
  const sql::Row a = _get_or_404(db, id);
  std::vector<const web::FileStorage*> pictures;
  for (const web::FileStorage* f : request.getlist_files("images"))
    if (f && !f->filename().empty() && cat::is_image_name(f->filename())) pictures.push_back(f);
  const int n = _save_uploads(cat::folder(id, cat::IMAGES_FOLDER), pictures);
  if (n > 0 && text_of(a["thumb"]).empty()) {
    const auto images = cat::images(id);
    if (!images.empty()) {
      db.execute("UPDATE articles SET thumb = ? WHERE id = ?", {"bild:" + images.front().name, id});
      db.commit();
    }
  }
  if (n > 0)
    web::flash(std::to_string(n) + " Bild(er) hochgeladen.", "success");
  else
    web::flash("Bitte ein Bild wählen (JPG, PNG oder WebP).", "error");
  return to_edit(id, "bilder");
}

web::Response image(web::Request& request) {
  const auto path = stored_file(article_id_of(request), cat::IMAGES_FOLDER, request.view_arg("name"));
  if (!path) web::abort(404);
  web::Response response = web::send_file(*path);
  app::web_security::user_file(response);
  return response;
}

web::Response delete_image(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = article_id_of(request);
  const auto path = stored_file(id, cat::IMAGES_FOLDER, request.view_arg("name"));
  if (!path) return to_edit(id, "bilder");
  const std::string name = path->filename().string();
  fs::remove(*path);
  const auto a = cat::get(db, id);
  if (a && text_of((*a)["thumb"]) == "bild:" + name) {
    db.execute("UPDATE articles SET thumb = ? WHERE id = ?",
               {opt_or_null(auto_thumb_of(id, cat::hidden_images(*a))), id});
    db.commit();
  }
  return to_edit(id, "bilder");
}

web::Response hide_threemf_image(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = article_id_of(request);
  const sql::Row a = _get_or_404(db, id);
  std::set<std::string> hidden = cat::hidden_images(a);
  const std::string key = request.form.get("key", "");
  if (!request.form.get("alle_zeigen", "").empty())
    hidden.clear();
  else if (!key.empty())
    hidden.insert(key);

  std::string thumb = text_of(a["thumb"]);
  if (thumb.rfind("3mf:", 0) == 0 && hidden.count(thumb.substr(4))) thumb = auto_thumb_of(id, hidden).value_or("");
  if (thumb.empty()) thumb = auto_thumb_of(id, hidden).value_or("");

  // Stored sorted, as the new-article form stores them.
  Json keys = Json::array();
  for (const std::string& k : hidden) keys.push_back(k);
  db.execute("UPDATE articles SET hidden_images = ?, thumb = ? WHERE id = ?",
             {hidden.empty() ? sql::Value() : sql::Value(support::json::dumps(keys, {.ensure_ascii = false})),
              opt_or_null(thumb), id});
  db.commit();
  return to_edit(id, "bilder");
}

web::Response set_thumb(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = article_id_of(request);
  _get_or_404(db, id);
  const std::string value = request.form.get("thumb", "");
  const std::string kind = value.substr(0, value.find(':'));
  if (kind == "bild" || kind == "3mf") {
    db.execute("UPDATE articles SET thumb = ? WHERE id = ?", {value, id});
    db.commit();
  }
  return to_edit(id, "bilder");
}

web::Response thumb(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = article_id_of(request);
  const sql::Row a = _get_or_404(db, id);
  const auto source = cat::thumb_source(a);
  if (!source) web::abort(404);
  const auto& [kind, name] = *source;
  if (kind == "bild") {
    const auto path = stored_file(id, cat::IMAGES_FOLDER, name);
    if (!path) web::abort(404);
    web::SendFileOptions options;
    options.mimetype = web::guess_mimetype(path->filename().string());
    if (options.mimetype == "application/octet-stream") options.mimetype = "image/png";
    web::Response response = web::send_file(*path, options);
    response.headers.set("Cache-Control", PICTURE_CACHE);
    app::web_security::user_file(response);
    return response;
  }
  if (kind == "3mf") {
    const auto [file, plate] = cat::split_plate(name);
    const auto path = stored_file(id, cat::FILES_FOLDER, file);
    if (!path) web::abort(404);
    std::optional<std::string> bytes;
    if (plate && *plate != 0) bytes = cat::threemf_plate_png(*path, *plate);
    if (!bytes) bytes = cat::threemf_thumb(*path);
    if (bytes && !bytes->empty()) return png_answer(std::move(*bytes));
  }
  web::abort(404);
}

web::Response threemf_preview(web::Request& request) {
  const auto path = stored_file(article_id_of(request), cat::FILES_FOLDER, request.view_arg("name"));
  if (!path) web::abort(404);
  const std::optional<std::int64_t> plate = support::parse_int(request.args.get("platte", ""));
  const std::optional<std::string> bytes =
      plate && *plate != 0 ? cat::threemf_plate_png(*path, *plate) : cat::threemf_thumb(*path);
  if (!bytes || bytes->empty()) web::abort(404);
  return png_answer(*bytes);
}

}  // namespace app::routes::articles
