#pragma once
// What the article pages change in an article's folders "dateien" and
// "bilder": uploads and deletions of files and pictures, hiding 3MF
// pictures and choosing the thumbnail, each with the article columns it
// touches (print data, thumbnail, hidden pictures) committed at once.
//
// Every name from an address or a thumbnail setting passes through
// safe_file_name before it meets a folder, so no request reaches a
// sub-folder or anything outside the article's own folders.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.h"
#include "web/form_data.h"

namespace app::articles {

// The plain file `name` (cleaned) in the article's sub-folder, or none.
std::optional<std::filesystem::path> stored_file(std::int64_t article_id, std::string_view sub, std::string_view name);

// What an upload of files did.
struct FilesUpload {
  int stored = 0;
  // The names of stored files the upload replaced.
  std::vector<std::string> replaced;
  // The summary of the print data taken over from newly uploaded sliced
  // files; none when no new sliced file came.
  std::optional<std::string> print_note;
  // Why uploads were not stored (file_refusal), one sentence each.
  std::vector<std::string> refused;
};

// Stores the files of an existing article (none when there is no such
// article) but those
// file_refusal refuses; a new sliced file of a print article refills its
// print data, and the first 3MF file with a picture becomes the thumbnail
// of an article without one.
std::optional<FilesUpload> upload_files(sql::Connection& db, std::int64_t article_id,
                                        const std::vector<const web::FileStorage*>& uploads);

// Deletes the file `name` of the article. None when there is no such file;
// else the message: the file is gone, a thumbnail taken from it is chosen
// anew and print data it counted in are computed again (a folder may
// outlive its article: then only the file goes).
std::optional<std::string> delete_file(sql::Connection& db, std::int64_t article_id, std::string_view name);

// What an upload of pictures did.
struct ImagesUpload {
  int stored = 0;
  // Why uploads were not stored (image_refusal), one sentence each.
  std::vector<std::string> refused;
};

// Stores the pictures (JPG, PNG, GIF or WebP, by name and content) of an
// existing article (none when there is no such article); the first picture becomes the
// thumbnail of an article without one. Other uploads are refused.
std::optional<ImagesUpload> upload_images(sql::Connection& db, std::int64_t article_id,
                                          const std::vector<const web::FileStorage*>& uploads);

// Deletes the picture `name` of the article, if there is one; a thumbnail
// taken from it is chosen anew.
void delete_image(sql::Connection& db, std::int64_t article_id, std::string_view name);

// Hides the 3MF picture `key` of an existing article, or shows them all
// again with `show_all`; a hidden thumbnail, or none, is chosen anew. False
// when there is no such article.
bool hide_threemf_image(sql::Connection& db, std::int64_t article_id, const std::string& key, bool show_all);

// Sets the thumbnail of an existing article to a "bild:..." or "3mf:..."
// value; anything else is ignored. False when there is no such article.
bool set_thumb(sql::Connection& db, std::int64_t article_id, const std::string& value);

}  // namespace app::articles
