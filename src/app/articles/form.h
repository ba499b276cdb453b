#pragma once
// The writing side of the article pages: the article form (new and edit)
// with its context and its one save routine, the print files that fill an
// article's filament slots, the uploads of a new article, and the reading of
// a 3MF upload for the form's script.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/costing/filaments.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/json.h"
#include "support/outcome.h"
#include "web/form_data.h"

namespace app::articles {

// One filament slot of the article form, as posted or rebuilt from a stored slot.
struct FilamentRow {
  std::optional<std::string> key;  // print-data slot key; none or empty for a row typed by hand
  std::string usage;               // what the slot prints; may be empty
  std::optional<double> grams;
  std::optional<std::string> fil_id;  // id of the chosen stored filament as text; none or empty: none chosen
  std::optional<std::string> type;    // material when no stored filament is chosen
  std::optional<std::string> hex;     // colour code when no stored filament is chosen
};

// The stored filaments by their id as text.
using FilamentOptions = std::map<std::string, app::costing::filaments::PickerEntry>;
FilamentOptions filament_options_by_id(sql::Connection& db);

// The five filament columns of a slot, in the order of article_filaments.
struct FilamentValues {
  std::optional<std::string> manufacturer;
  std::optional<std::string> material;
  std::optional<std::string> color;
  std::optional<std::string> color_hex;
  std::optional<double> price_per_kg;
  bool operator==(const FilamentValues&) const = default;
};
// Those of the chosen stored filament; without one: the row's type and the
// first 7 characters of its colour code, the rest none.
FilamentValues filament_values(const FilamentRow& row, const FilamentOptions& options);

// Everything articles/form.html needs (17 keys); `a` none for a new article.
support::json::Value form_context(sql::Connection& db, const std::optional<sql::Row>& a = std::nullopt);
// The same as template values.
jinja::Dict form_page_context(sql::Connection& db, const std::optional<sql::Row>& a = std::nullopt);
// The session key under which a refused save's draft waits for the next view
// of its page.
inline constexpr const char* FORM_DRAFT_KEY = "article_form_draft";
// The posted form of a refused save as it is kept for the next view of the
// same page (`path`), so that nothing typed is lost.
nlohmann::json refused_form_draft(const std::string& path, const web::MultiDict& form);
// The form page's values for `path`: form_page_context, and after a refused
// save (`draft` as refused_form_draft made it, null when there is none) what
// was typed there (`typed`: the article's own fields; the accessories and the
// filament grams as posted). A draft of another page is left unused.
jinja::Dict form_page_context(sql::Connection& db, const std::optional<sql::Row>& a, const std::string& path,
                              const nlohmann::json& draft);

// Refused with why a number typed into the article form cannot be read (the
// price and the accessories' prices as money, the hours, minutes, grams and
// quantities as numbers), naming the field.
support::Outcome<> number_refusal(const web::MultiDict& form);

// Rewrites the article's filament slots, print hours and plates from the
// sliced files among `counted` (kept form choices by slot key), or from the
// rows when none counts. Returns the summary message, or empty text when
// nothing came from print files. Does not commit.
std::string apply_print_files(sql::Connection& db, std::int64_t article_id, const std::vector<std::string>& counted,
                              const std::vector<FilamentRow>& rows, bool legacy = false);

// The article's stored slots as form rows, in slot order.
std::vector<FilamentRow> stored_rows(sql::Connection& db, std::int64_t article_id);

// Writes the uploads into `folder` under their safe names (created when
// needed), each replacing a file of that name (its name added to `replaced`
// when given); uploads without a usable name are skipped. Returns how many
// were written.
int save_uploads(const std::filesystem::path& folder, const std::vector<const web::FileStorage*>& uploads,
                 std::vector<std::string>* replaced = nullptr);

// The files sent with the article form: `new_files` and `new_images`.
struct ArticleUploads {
  std::vector<const web::FileStorage*> files;
  std::vector<const web::FileStorage*> images;
};

// Whether an upload is taken as a picture of an article; refused naming the
// file and the kinds that are: a name outside IMAGE_EXT, or content that is
// not of the kind its name says.
support::Outcome<> check_image(const web::FileStorage& upload);
// Whether an upload is taken as a file of an article; refused for a name
// ending in ".3mf" (read for print data and pictures) whose content is no
// ZIP archive. Every other file is taken.
support::Outcome<> check_file(const web::FileStorage& upload);
// The refusals of every upload with a file name, files first.
std::vector<std::string> upload_refusals(const ArticleUploads& uploads);

// The uploads of the new-article form (new_files, new_images; the caller
// refused the form on any upload_refusals first), the delivery
// list of a digital article, the hidden pictures (hide_image) and the
// automatic thumbnail. Returns (files stored, images stored). Does not
// commit.
std::pair<int, int> save_new_uploads(sql::Connection& db, const web::MultiDict& form, const ArticleUploads& uploads,
                                     std::int64_t article_id, std::string_view kind);

// A saved article: its id and the message that says so.
struct SavedArticle {
  std::int64_t id = 0;
  std::string message;
};

// Saves the posted article form: a new article when `a` is none (with its
// number and uploads), else the changes of `a`; then its filament slots and
// accessories. The SKU check, the number and the writes happen in one write
// transaction, so two saves at the same moment never share a SKU or an
// article number. Refused with the German reason when the name is missing or
// the SKU belongs to another article; nothing is written then. A failing save
// writes nothing and removes the folder it created for a new article.
support::Outcome<SavedArticle> save_article(sql::Connection& db, const web::MultiDict& form,
                                            const ArticleUploads& uploads, const std::optional<sql::Row>& a);

// The answer for the form's script to a 3MF upload (`upload` none: nothing
// sent): the print data with the thumbnails of its plates, or why there are
// none. The upload is read from a copy in the import folder that goes in
// every case.
nlohmann::json read_upload_answer(const web::FileStorage* upload);

}  // namespace app::articles
