#pragma once
// The article catalogue's model layer: the article record and its two child
// lists (filament slots, accessories), the article folder with its file and
// image folders, the article type and the delivery files of a digital
// article. Plain functions without state; nothing here writes.
//
// Colour combinations and stock (articles/stock.h), self cost
// (articles/cost.h), article numbers and shop SKUs (articles/numbers.h) and
// the image download (articles/image_download.h) build on this header.
//
// Records: an article is an sql::Row (columns by name). Filament slots and
// accessories are plain JSON objects holding every column, so callers may add
// keys without touching the database.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/print_data/article_files.h"
#include "app/files.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/json.h"

namespace app::articles {

using FileEntry = app::files::FileEntry;
using AnnotatedFileEntry = app::files::AnnotatedFileEntry;

// Order statuses whose parts neither consume nor reserve stock.
inline constexpr std::array<std::string_view, 3> CANCELLED = {"storniert", "abgebrochen", "abgelaufen"};
// Order statuses in which the pieces of an order have left the shelf.
inline constexpr std::array<std::string_view, 4> CONSUMED = {"versendet", "fertig", "widerruf_offen", "widerrufen"};
// Lower-case extensions (no dot) that make a file of the image folder an image.
inline constexpr std::array<std::string_view, 5> IMAGE_EXT = {"png", "gif", "jpeg", "jpg", "webp"};
// Display label of each article type, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> TYPE_LABELS = {{
    {"standard", "Standardware"},
    {"individuell", "Individuell"},
    {"digital", "Digital"},
}};
// Media type of a downloaded image -> extension of the stored file.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> IMAGE_TYPES = {{
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"image/webp", "webp"},
    {"image/gif", "gif"},
}};

// The label of an article type ("standard" -> "Standardware"); the type
// itself when it is none of the three.
std::string_view type_label(std::string_view type);

// Whether a status word is in CANCELLED / CONSUMED.
bool is_cancelled(std::string_view status);
bool is_consumed(std::string_view status);

// Data folder / "artikel" / id / sub; only built, never created or tested.
// The data folder is the running application's DATA_DIR.
std::filesystem::path folder(std::int64_t article_id, std::string_view sub);
// The same below an explicit data folder.
std::filesystem::path folder_in(const std::filesystem::path& data_dir, std::int64_t article_id, std::string_view sub);

// Annotated entries of the plain files directly in the file folder ("dateien"),
// in listing order; empty when the folder is missing.
std::vector<AnnotatedFileEntry> files(std::int64_t article_id);
// Entries of the image folder's plain files whose extension is in IMAGE_EXT.
std::vector<FileEntry> images(std::int64_t article_id);
// The entries of files() whose name ends in ".3mf" (any letter case).
std::vector<AnnotatedFileEntry> threemf_files(std::int64_t article_id);

// The same below an explicit data folder.
std::vector<AnnotatedFileEntry> files_in(const std::filesystem::path& data_dir, std::int64_t article_id);
std::vector<FileEntry> images_in(const std::filesystem::path& data_dir, std::int64_t article_id);
std::vector<AnnotatedFileEntry> threemf_files_in(const std::filesystem::path& data_dir, std::int64_t article_id);

// Whether a file name counts as an image: the text after its last dot (the
// whole name without a dot), lower-cased, is in IMAGE_EXT.
bool is_image_name(std::string_view name);
// Whether a file name ends in ".3mf", any letter case.
bool is_3mf_name(std::string_view name);

// The catalogue's files as the print-data operations read them: folders of
// one data folder (the running application's, or a fixed one).
class CatalogueFiles final : public app::print_data::ArticleFiles {
 public:
  // Reads the running application's DATA_DIR at every call.
  CatalogueFiles() = default;
  explicit CatalogueFiles(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  std::filesystem::path folder(std::int64_t article_id, std::string_view sub) const override;
  std::vector<std::string> threemf_files(std::int64_t article_id) const override;
  std::vector<std::string> images(std::int64_t article_id) const override;

 private:
  std::filesystem::path data_dir() const;
  std::optional<std::filesystem::path> data_dir_;
};

// "SELECT * FROM articles WHERE id = ?"; nullopt when there is none.
std::optional<sql::Row> get(sql::Connection& db, std::int64_t article_id);
// The article's filament slots by slot number, each a JSON object of all columns.
std::vector<support::json::Value> filaments(sql::Connection& db, std::int64_t article_id);
// The article's accessories by sort_order, then id, each a JSON object of all columns.
std::vector<support::json::Value> accessories(sql::Connection& db, std::int64_t article_id);

// The same for every article at once, by article id: one reading of each
// table for pages that show many articles. Articles without slots or
// accessories have no entry.
std::map<std::int64_t, std::vector<support::json::Value>> filaments_by_article(sql::Connection& db);
std::map<std::int64_t, std::vector<support::json::Value>> accessories_by_article(sql::Connection& db);

// A database value as JSON: integers and reals as numbers, text as a
// string, NULL (and a blob, which no article column holds) as null.
support::json::Value to_json(const sql::Value& value);
// A row as a JSON object with its columns in order.
support::json::Value row_to_json(const sql::Row& row);

// "digital" when kind is "digital" (exactly), else "individuell" when
// individual is set (non-zero), else "standard".
std::string article_type(const sql::Row& article);
std::string article_type(const support::json::Value& article);

// The delivery file names of a digital article: the JSON list in
// delivery_files as a set; NULL, empty or invalid JSON give the empty set.
// Entries that are not text are left out.
std::set<std::string> delivery_names(const sql::Row& article);
std::set<std::string> delivery_names(std::optional<std::string_view> delivery_files);

}  // namespace app::articles
