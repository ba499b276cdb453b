#pragma once
// The helpers the article pages share: the reading of typed numbers, the
// article card of the list (also the core of the search answer), the cost
// rates of the article form, the target margin, the sales figures of the
// article page and the rule of manual stock bookings. All of them need the
// request's connection; none of them commits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/costing/filaments.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/json.h"
#include "web/request.h"
#include "web/response.h"

namespace app::routes::articles {

// A number typed into a form, with a decimal comma or point; nullopt for
// nothing, unreadable text, infinity and not-a-number.
std::optional<double> _float(std::optional<std::string_view> value);

// The article row; ends the request with the 404 page when there is none.
sql::Row _get_or_404(sql::Connection& db, std::int64_t article_id);

// The article card: the 21 keys of the list, every value plain JSON.
support::json::Value _card(sql::Connection& db, const sql::Row& a);

// The six cost rates for the article form's own price calculation (watt,
// kwh, machine, buffer, labor, pack): the stored number, or the integer 0
// when the setting is missing, no number or 0.
support::json::Value _calc_context(sql::Connection& db);

// The target margin in percent of the selling price: the stored percentage in
// the mode "marge"; the margin a markup yields in the mode "aufschlag";
// nullopt for a markup of 0 or none.
std::optional<double> _target_margin(sql::Connection& db);

// The sales of an article from the order items that refer to it, newest order first.
struct Sales {
  std::vector<sql::Row> rows;  // all of them, cancelled orders included
  double sold_qty = 0;         // pieces of the active sales; no or 0 quantity counts 1
  double revenue = 0;          // item prices of the active sales
  // (combination label, pieces) of the most sold combinations, at most 5.
  std::vector<std::pair<std::string, double>> popular;
};
Sales _sales(sql::Connection& db, std::int64_t article_id);

// The pieces of a typed booking: the number cut toward zero, 0 for no
// number; nullopt when it does not fit a 64-bit whole number.
std::optional<std::int64_t> _whole_pieces(std::optional<double> value);

// ---------------------------------------------------------------------------
// The article form and its save
// ---------------------------------------------------------------------------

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
using FilamentOptions = std::map<std::string, app::filaments::PickerEntry>;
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
FilamentValues _filament_values(const FilamentRow& row, const FilamentOptions& options);

// Everything articles/form.html needs (17 keys); `a` none for a new article.
support::json::Value _form_context(sql::Connection& db, const std::optional<sql::Row>& a = std::nullopt);

// Rewrites the article's filament slots, print hours and plates from the
// sliced files among `counted` (kept form choices by slot key), or from the
// rows when none counts. Returns the summary message, or empty text when
// nothing came from print files. Does not commit.
std::string _apply_print_files(sql::Connection& db, std::int64_t article_id, const std::vector<std::string>& counted,
                               const std::vector<FilamentRow>& rows, bool legacy = false);

// The article's stored slots as form rows, in slot order.
std::vector<FilamentRow> _stored_rows(sql::Connection& db, std::int64_t article_id);

// Writes the uploads into `folder` under their safe names (created when
// needed), each replacing a file of that name; uploads without a usable name
// are skipped. Returns how many were written.
int _save_uploads(const std::filesystem::path& folder, const std::vector<const web::FileStorage*>& uploads);

// The uploads of the new-article form (new_files, new_images), the delivery
// list of a digital article, the hidden pictures (hide_image) and the
// automatic thumbnail. Returns (files stored, images stored). Does not commit.
std::pair<int, int> _save_new_uploads(sql::Connection& db, const web::Request& request, std::int64_t article_id,
                                      std::string_view kind);

// Views of the form (article_form.cpp).
web::Response new_article(web::Request& request);
web::Response edit(web::Request& request);
web::Response read_upload(web::Request& request);

// Views of files, pictures and thumbnails (article_files.cpp).
web::Response upload_files(web::Request& request);
web::Response download_file(web::Request& request);
web::Response delete_file(web::Request& request);
web::Response upload_images(web::Request& request);
web::Response image(web::Request& request);
web::Response delete_image(web::Request& request);
web::Response hide_threemf_image(web::Request& request);
web::Response set_thumb(web::Request& request);
web::Response thumb(web::Request& request);
web::Response threemf_preview(web::Request& request);

// ---------------------------------------------------------------------------
// Import and export (article_import.cpp)
// ---------------------------------------------------------------------------

// The image download of an import run for one new article: the stored
// names. The catalogue's download_images (public addresses only); tests
// replace it to reach a loopback image server.
using ImageLoader = std::function<std::vector<std::string>(std::int64_t, const std::vector<std::string>&)>;
ImageLoader& _import_image_loader();

// The stored import file of a token ("tmp/artikelimport-<token>.csv"), or
// nullopt for an invalid token or a missing file.
std::optional<std::filesystem::path> _import_path(const std::string& token);
// Deletes import files older than a day.
void _cleanup_import_files();

web::Response import_start(web::Request& request);
web::Response import_preview(web::Request& request);
web::Response import_run(web::Request& request);
web::Response export_articles(web::Request& request);

}  // namespace app::routes::articles
