/*
 * Stores, deletes and hides the files and pictures of an article and keeps its database row in
 * step with the folder. The thumb column holds "bild:" plus an image name or "3mf:" plus a key
 * that starts with a file name, and the functions choose a new one when the old goes away. The
 * disk is changed first and the row afterwards in a transaction, so a failed update does not bring
 * a deleted file back. Print figures are recalculated from the sliced files when one is added or a
 * counted one is deleted.
 */
#include "app/articles/file_actions.h"

#include <set>
#include <system_error>

#include "app/articles/catalogue.h"
#include "app/articles/form.h"
#include "app/articles/pages.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/print_data/plate_images.h"
#include "app/print_data/sources.h"
#include "support/json.h"

namespace app::articles {

namespace fs = std::filesystem;
using Json = support::json::Value;

namespace {

using db::text_only;

std::optional<std::string> auto_thumb_of(std::int64_t id, const std::set<std::string>& hidden) {
  return app::print_data::auto_thumb(CatalogueFiles(), id, hidden);
}

// Missing and empty text both become NULL, so "no thumbnail" is stored in one form.
sql::Value opt_or_null(const std::optional<std::string>& v) {
  return v && !v->empty() ? sql::Value(*v) : sql::Value();
}

}  // namespace

std::optional<fs::path> stored_file(std::int64_t article_id, std::string_view sub, std::string_view name) {
  // The cleaned name is what gets looked up, so the returned path may end in another name than the
  // one asked for. A name with nothing left after cleaning finds no file.
  const std::string safe = app::files::safe_file_name(name);
  if (safe.empty()) return std::nullopt;
  const auto path = app::files::file_in_folder(folder(article_id, sub), safe);
  std::error_code ec;
  // With the error code a path that cannot be examined counts as not found instead of throwing;
  // folders are turned away too.
  if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
  return path;
}

std::optional<FilesUpload> upload_files(sql::Connection& db, std::int64_t article_id,
                                        const std::vector<const web::FileStorage*>& uploads) {
  const std::int64_t id = article_id;
  const std::optional<sql::Row> found = get(db, id);
  if (!found) return std::nullopt;
  const sql::Row& a = *found;
  // The names have to be collected before save_uploads runs; afterwards new files could not be
  // told from old ones.
  std::set<std::string> before;
  for (const auto& f : files(id)) before.insert(f.name);

  FilesUpload result;
  std::vector<const web::FileStorage*> taken;
  for (const web::FileStorage* f : uploads) {
    if (f && !f->filename().empty())
      if (const auto taken = check_file(*f); !taken) {
        result.refused.push_back(taken.error());
        continue;
      }
    taken.push_back(f);
  }
  result.stored = save_uploads(folder(id, app::print_data::FILES_FOLDER), taken, &result.replaced);

  if (text_only(a["kind"]) == "druck") {
    const CatalogueFiles catalogue;
    const std::vector<std::string> sliced = app::print_data::sliced_files(catalogue, id);
    bool new_sliced = false;
    // With a.3mf present before, a sliced b.3mf sets the flag; sliced files that were already
    // there do not. The recalculation then takes the full list, not just the new names.
    for (const std::string& name : sliced) new_sliced = new_sliced || !before.count(name);
    if (new_sliced) db.transaction([&] { result.print_note = apply_print_files(db, id, sliced, stored_rows(db, id)); });
  }
  // A thumbnail the article had before the upload is kept. Otherwise the first .3mf file in
  // listing order that yields a picture is taken, and the search ends there.
  if (result.stored > 0 && text_only(a["thumb"]).empty()) {
    for (const auto& f : threemf_files(id)) {
      if (!app::print_data::threemf_thumb(folder(id, app::print_data::FILES_FOLDER) / f.name)) continue;
      db.transaction([&] { db.execute("UPDATE articles SET thumb = ? WHERE id = ?", {"3mf:" + f.name, id}); });
      break;
    }
  }
  return result;
}

std::optional<std::string> delete_file(sql::Connection& db, std::int64_t article_id, std::string_view name) {
  const std::int64_t id = article_id;
  const auto path = stored_file(id, app::print_data::FILES_FOLDER, name);
  if (!path) return std::nullopt;
  // Taken from the path found on disk, because thumb and the list of counted files are compared
  // with the stored name, not with the requested one.
  const std::string file_name = path->filename().string();
  // This form of remove throws on failure, so the row stays untouched when the file could not be
  // deleted.
  fs::remove(*path);

  std::string message = "\u201e" + file_name + "\u201c wurde gelöscht.";
  // A folder may outlive its article: the file is gone, nothing else to update.
  if (const auto a = get(db, id)) {
    db.transaction([&] {
      const std::string thumb = text_only((*a)["thumb"]);
      // split_plate cuts a plate off the key, so a thumbnail showing one plate of the deleted file
      // is recognised as well. The replacement is sought after the removal, when the file is no
      // longer in the folder.
      if (thumb.rfind("3mf:", 0) == 0 &&
          app::print_data::split_plate(std::string_view(thumb).substr(4)).first == file_name) {
        db.execute("UPDATE articles SET thumb = ? WHERE id = ?",
                   {opt_or_null(auto_thumb_of(id, app::print_data::hidden_images(*a))), id});
      }
      // Only a file listed among those behind the current print figures calls for new ones;
      // deleting another file leaves them as they are.
      bool counted = false;
      if (const auto listed = app::print_data::print_files(*a))
        for (const Json& entry : *listed)
          counted = counted || (entry.is_string() && entry.get<std::string>() == file_name);
      if (counted) {
        apply_print_files(db, id, app::print_data::sliced_files(CatalogueFiles(), id), stored_rows(db, id));
        message += " Druckdaten wurden neu berechnet.";
      }
    });
  }
  return message;
}

std::optional<ImagesUpload> upload_images(sql::Connection& db, std::int64_t article_id,
                                          const std::vector<const web::FileStorage*>& uploads) {
  const std::int64_t id = article_id;
  const std::optional<sql::Row> found = get(db, id);
  if (!found) return std::nullopt;
  const sql::Row& a = *found;
  ImagesUpload result;
  std::vector<const web::FileStorage*> pictures;
  for (const web::FileStorage* f : uploads) {
    if (!f || f->filename().empty()) continue;
    if (const auto taken = check_image(*f); !taken)
      result.refused.push_back(taken.error());
    else
      pictures.push_back(f);
  }
  const int n = result.stored = save_uploads(folder(id, app::print_data::IMAGES_FOLDER), pictures);
  if (n > 0 && text_only(a["thumb"]).empty()) {
    // The folder is listed again after saving, and its first picture becomes the thumbnail; this
    // can be one that was there before the upload.
    const auto stored = images(id);
    if (!stored.empty())
      db.transaction([&] {
        db.execute("UPDATE articles SET thumb = ? WHERE id = ?", {"bild:" + stored.front().name, id});
      });
  }
  return result;
}

void delete_image(sql::Connection& db, std::int64_t article_id, std::string_view name) {
  const std::int64_t id = article_id;
  const auto path = stored_file(id, app::print_data::IMAGES_FOLDER, name);
  // An unknown name ends quietly, without any message to the caller.
  if (!path) return;
  const std::string file_name = path->filename().string();
  fs::remove(*path);
  const auto a = get(db, id);
  // An image reference carries no plate, so the whole text is compared.
  if (a && text_only((*a)["thumb"]) == "bild:" + file_name) {
    db.transaction([&] {
      db.execute("UPDATE articles SET thumb = ? WHERE id = ?",
                 {opt_or_null(auto_thumb_of(id, app::print_data::hidden_images(*a))), id});
    });
  }
}

bool hide_threemf_image(sql::Connection& db, std::int64_t article_id, const std::string& key, bool show_all) {
  const std::int64_t id = article_id;
  const std::optional<sql::Row> found = get(db, id);
  if (!found) return false;
  const sql::Row& a = *found;
  // show_all wins over key and empties the set. With neither, the set stays as it was, but a
  // missing thumbnail is still filled in below.
  std::set<std::string> hidden = app::print_data::hidden_images(a);
  if (show_all)
    hidden.clear();
  else if (!key.empty())
    hidden.insert(key);

  std::string thumb = text_only(a["thumb"]);
  // With thumb "3mf:box.3mf" and box.3mf now hidden, another picture is chosen from what is still
  // visible. A "bild:" thumbnail is not affected by hiding.
  if (thumb.rfind("3mf:", 0) == 0 && hidden.count(thumb.substr(4))) thumb = auto_thumb_of(id, hidden).value_or("");
  if (thumb.empty()) thumb = auto_thumb_of(id, hidden).value_or("");

  // Stored sorted, as the new-article form stores them.
  Json keys = Json::array();
  for (const std::string& k : hidden) keys.push_back(k);
  db.transaction([&] {
    // Hidden keys and thumbnail change in one statement, so the row does not point to a picture it
    // hides. An empty set is stored as NULL, not as an empty list.
    db.execute("UPDATE articles SET hidden_images = ?, thumb = ? WHERE id = ?",
               {hidden.empty() ? sql::Value() : sql::Value(support::json::dumps(keys, {.ensure_ascii = false})),
                opt_or_null(thumb), id});
  });
  return true;
}

// The result only says whether the article exists: a value of another kind than "bild" or "3mf"
// also returns true but changes nothing.
bool set_thumb(sql::Connection& db, std::int64_t article_id, const std::string& value) {
  if (!get(db, article_id)) return false;
  const std::string kind = value.substr(0, value.find(':'));
  if (kind == "bild" || kind == "3mf")
    db.transaction([&] { db.execute("UPDATE articles SET thumb = ? WHERE id = ?", {value, article_id}); });
  return true;
}

}  // namespace app::articles
