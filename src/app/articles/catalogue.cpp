/*
 * Turns article records and their filament and accessory rows into forms the callers can use, and
 * lists what lies in an article's folders. The functions ending in _in take the data folder as an
 * argument; their short forms pass the running application's folder, and CatalogueFiles hands the
 * same listings on as bare names. Child rows pass through row_to_json, either for one article or
 * for the whole table grouped by article id. Both article_type overloads end in type_of, so a
 * database row and a JSON record are judged by one rule.
 */
#include "app/articles/catalogue.h"

#include <algorithm>
#include <map>

#include "app/db/rows.h"
#include "app/print_data/util.h"
#include "app/db/settings.h"

namespace app::articles {

namespace fs = std::filesystem;
using support::json::Value;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // the bytes of an umlaut can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Digital is tested first, so an article that is both digital and individual counts as "digital".
std::string type_of(bool digital, bool individual) {
  if (digital) return "digital";
  if (individual) return "individuell";
  return "standard";
}

// The statement needs exactly one placeholder, which receives the article id; the order of the
// result is that of its ORDER BY.
std::vector<Value> rows_as_json(sql::Connection& db, std::string_view statement, std::int64_t article_id) {
  std::vector<Value> out;
  for (const sql::Row& row : db.query(statement, {article_id})) out.push_back(row_to_json(row));
  return out;
}

// Every row of `statement` (ordered by article, then as the reader of one
// article orders them) as a JSON object, under its article id. Rows without
// a whole-number article id belong to no article.
std::map<std::int64_t, std::vector<Value>> rows_by_article(sql::Connection& db, std::string_view statement) {
  std::map<std::int64_t, std::vector<Value>> out;
  for (const sql::Row& row : db.query(statement)) {
    const sql::Value& article_id = row["article_id"];
    // The first row of an article creates its list, later ones are appended, so each list keeps
    // the order of the statement.
    if (article_id.is_int()) out[article_id.as_int()].push_back(row_to_json(row));
  }
  return out;
}

}  // namespace

// For an unknown type the result views the caller's own text, which therefore has to outlive it.
std::string_view type_label(std::string_view type) {
  for (const auto& [key, label] : TYPE_LABELS) {
    if (key == type) return label;
  }
  return type;
}

// The comparison is exact: "storniert" matches, "Storniert" does not.
bool is_cancelled(std::string_view status) {
  return std::find(CANCELLED.begin(), CANCELLED.end(), status) != CANCELLED.end();
}

bool is_consumed(std::string_view status) {
  return std::find(CONSUMED.begin(), CONSUMED.end(), status) != CONSUMED.end();
}

// Article 12 with "dateien" gives data_dir/artikel/12/dateien. An absolute sub would replace
// everything before it, as operator/ of std::filesystem does, so pass a relative folder name.
fs::path folder_in(const fs::path& data_dir, std::int64_t article_id, std::string_view sub) {
  return data_dir / "artikel" / std::to_string(article_id) / fs::path(std::string(sub));
}

fs::path folder(std::int64_t article_id, std::string_view sub) {
  return folder_in(settings::current_data_dir(), article_id, sub);
}

bool is_image_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // "foto.alt.PNG" gives "png" and counts; "foto." gives an empty extension and does not.
  const std::string ext = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  return std::find(IMAGE_EXT.begin(), IMAGE_EXT.end(), ext) != IMAGE_EXT.end();
}

bool is_3mf_name(std::string_view name) {
  // The length test must come first: for a shorter name size() - 4 would wrap around and substr
  // would throw.
  return name.size() >= 4 && ascii_lower(name.substr(name.size() - 4)) == ".3mf";
}

std::vector<AnnotatedFileEntry> files_in(const fs::path& data_dir, std::int64_t article_id) {
  std::vector<AnnotatedFileEntry> out;
  for (const FileEntry& f : app::files::list_files(folder_in(data_dir, article_id, app::print_data::FILES_FOLDER))) {
    out.push_back(app::files::annotate_file(f));
  }
  return out;
}

std::vector<FileEntry> images_in(const fs::path& data_dir, std::int64_t article_id) {
  std::vector<FileEntry> out;
  for (FileEntry& f : app::files::list_files(folder_in(data_dir, article_id, app::print_data::IMAGES_FOLDER))) {
    if (is_image_name(f.name)) out.push_back(std::move(f));
  }
  return out;
}

std::vector<AnnotatedFileEntry> threemf_files_in(const fs::path& data_dir, std::int64_t article_id) {
  std::vector<AnnotatedFileEntry> out;
  for (AnnotatedFileEntry& f : files_in(data_dir, article_id)) {
    // files_in returns its list by value, so the entries can be moved out of it instead of copied.
    if (is_3mf_name(f.name)) out.push_back(std::move(f));
  }
  return out;
}

std::vector<AnnotatedFileEntry> files(std::int64_t article_id) {
  return files_in(settings::current_data_dir(), article_id);
}

std::vector<FileEntry> images(std::int64_t article_id) {
  return images_in(settings::current_data_dir(), article_id);
}

std::vector<AnnotatedFileEntry> threemf_files(std::int64_t article_id) {
  return threemf_files_in(settings::current_data_dir(), article_id);
}

fs::path CatalogueFiles::data_dir() const {
  // The members of this class reach their folders through this choice, so a fixed data folder also
  // holds for the listings below.
  return data_dir_ ? *data_dir_ : settings::current_data_dir();
}

fs::path CatalogueFiles::folder(std::int64_t article_id, std::string_view sub) const {
  return folder_in(data_dir(), article_id, sub);
}

std::vector<std::string> CatalogueFiles::threemf_files(std::int64_t article_id) const {
  std::vector<std::string> names;
  // Calls the _in form with this object's folder; the free threemf_files would look in the running
  // application's.
  for (const auto& f : threemf_files_in(data_dir(), article_id)) names.push_back(f.name);
  return names;
}

std::vector<std::string> CatalogueFiles::images(std::int64_t article_id) const {
  std::vector<std::string> names;
  for (const auto& f : images_in(data_dir(), article_id)) names.push_back(f.name);
  return names;
}

std::optional<sql::Row> get(sql::Connection& db, std::int64_t article_id) {
  return db.query_one("SELECT * FROM articles WHERE id = ?", {article_id});
}

std::vector<Value> filaments(sql::Connection& db, std::int64_t article_id) {
  return rows_as_json(db, "SELECT * FROM article_filaments WHERE article_id = ? ORDER BY slot", article_id);
}

std::vector<Value> accessories(sql::Connection& db, std::int64_t article_id) {
  // Accessories that share a sort_order are ordered by id, which keeps the list the same from one
  // reading to the next.
  return rows_as_json(db, "SELECT * FROM article_accessories WHERE article_id = ? ORDER BY sort_order, id", article_id);
}

std::map<std::int64_t, std::vector<Value>> filaments_by_article(sql::Connection& db) {
  // Slots of the same number keep the order in which they were stored, as
  // the article's index gives them to filaments().
  return rows_by_article(db, "SELECT * FROM article_filaments ORDER BY article_id, slot, rowid");
}

std::map<std::int64_t, std::vector<Value>> accessories_by_article(sql::Connection& db) {
  // After the article id this sorts as accessories() does, so both ways of reading give an article
  // the same list.
  return rows_by_article(db, "SELECT * FROM article_accessories ORDER BY article_id, sort_order, id");
}

Value to_json(const sql::Value& value) {
  switch (value.type()) {
    case sql::Value::Type::Integer:
      return Value(value.as_int());
    case sql::Value::Type::Real:
      return Value(value.as_double());
    case sql::Value::Type::Text:
      return Value(value.as_text());
    case sql::Value::Type::Null:
    case sql::Value::Type::Blob:
      break;
  }
  return Value(nullptr);
}

Value row_to_json(const sql::Row& row) {
  // Starting from an object makes a row without columns an empty object rather than null. If a
  // statement yields a column name twice, the later value wins.
  Value out = Value::object();
  const auto& keys = row.keys();
  for (std::size_t i = 0; i < keys.size(); ++i) out[keys[i]] = to_json(row[i]);
  return out;
}

std::string article_type(const sql::Row& article) {
  const sql::Value& kind = article["kind"];
  const bool digital = kind.is_text() && kind.as_text() == "digital";
  return type_of(digital, db::truthy(article["individual"]));
}

std::string article_type(const Value& article) {
  // A value that is no object, or lacks both keys, stays "standard".
  bool digital = false;
  bool individual = false;
  if (article.is_object()) {
    const auto kind = article.find("kind");
    digital = kind != article.end() && kind->is_string() && kind->get_ref<const std::string&>() == "digital";
    const auto ind = article.find("individual");
    individual = ind != article.end() && app::print_data::util::truthy(*ind);
  }
  return type_of(digital, individual);
}

std::set<std::string> delivery_names(std::optional<std::string_view> delivery_files) {
  std::set<std::string> names;
  // Missing and empty text are read as an empty list, so they take the same path as stored JSON.
  // The text ["a.pdf", 3, "a.pdf"] ends as the single name a.pdf: the number is left out and the
  // set drops the repeat.
  const std::string_view text = delivery_files && !delivery_files->empty() ? *delivery_files : "[]";
  Value parsed;
  try {
    parsed = support::json::parse(text);
  } catch (const support::json::ParseError&) {
    return names;
  }
  // Only a list of names is ever stored; anything else names no file.
  if (!parsed.is_array()) return names;
  for (const Value& entry : parsed) {
    if (entry.is_string()) names.insert(entry.get<std::string>());
  }
  return names;
}

std::set<std::string> delivery_names(const sql::Row& article) {
  const sql::Value& v = article["delivery_files"];
  if (v.is_text()) return delivery_names(std::optional<std::string_view>(v.as_text()));
  return delivery_names(std::nullopt);
}

}  // namespace app::articles
