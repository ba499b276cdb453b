#pragma once
// What the developer preview pages under /dev show: made-up printers with
// their AMS slots, a sample lock of another PC, the open print parts of the
// shop's orders, the preview images of two sample projects, and the contexts
// the previews fill the program's own page templates with. Only a development
// run registers those pages. Nothing here writes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace sql {
class Connection;
}

namespace app::dev_playground {

// One AMS slot: `grams` is `weight` × `remain` ÷ 100 to the
// nearest gram (a half to the even neighbour), none when `remain` is none.
support::json::Value tray(int slot, const std::string& material, const std::string& name, const std::string& color,
                          std::optional<int> remain, int weight = 1000, bool active = false);
// A slot without a spool.
support::json::Value empty_slot(int slot);
// A made-up printer in the shape of the printers page's view record, with
// `model` and `simulated`; `fields` replace defaults or
// are added behind them.
support::json::Value simulated_printer(std::int64_t pid, const std::string& name, const std::string& model,
                                       const support::json::Value& fields = support::json::Value::object());

// The six made-up printers, ids 2 to 7, built anew at every call.
std::vector<support::json::Value> simulated_printers();

// The view records of the configured printers as the printers page shows
// them, in table order. The previews ask for them only when they show them.
using ConfiguredPrinters = std::function<std::vector<support::json::Value>()>;

// The printers of the printer previews for a value of the query parameter
// `anzahl` (nullopt: not given). A whole number other than 0 cuts the
// simulated printers like a list slice [:anzahl]; otherwise the record of the
// first configured printer, with id 1, leads the six.
std::vector<support::json::Value> printer_list(const std::optional<std::string>& anzahl,
                                               const ConfiguredPrinters& configured);

// The print parts of requested and in-work orders that are not standard
// goods, with a print time, oldest order first, for the planning preview.
// Order links lead back to `back`.
support::json::Value open_parts(sql::Connection& db, const std::string& back);

// "digital" for exactly that path segment, else "druck".
std::string article_kind(std::string_view segment);

// The folders a sample project is looked for in:
// the data folder (left out when empty), then the folder of the database file.
std::vector<std::filesystem::path> sample_bases(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& database);
// The preview image of the first base folder whose project at `parts` has one,
// as a PNG data address; null otherwise.
support::json::Value sample_thumb(const std::vector<std::filesystem::path>& bases,
                                  const std::vector<std::string>& parts);
// The same with the current application's DATA_DIR and DATABASE.
support::json::Value sample_thumb(const std::vector<std::string>& parts);

// The sample lock the block-page preview shows; `ohne_netz` is the query
// parameter (a non-empty value hides the other PC's address).
support::json::Value sample_lock(const std::optional<std::string>& ohne_netz);

// The contexts of the previews, each for the template named.
// bambu/index.html with the printers of `anzahl`.
support::json::Value printers_page(const std::optional<std::string>& anzahl, const ConfiguredPrinters& configured);
// dashboard.html: the start page's own context `dashboard` with the printers
// of `anzahl` in its printer card.
support::json::Value dashboard_page(support::json::Value dashboard, const std::optional<std::string>& anzahl,
                                    const ConfiguredPrinters& configured);
// planning/index.html: the printers of `anzahl` and the open print parts,
// whose order links lead back to `back`.
support::json::Value planning_page(sql::Connection& db, const std::string& back,
                                   const std::optional<std::string>& anzahl, const ConfiguredPrinters& configured);
// dev_playground/katalog_entwurf.html: the images of both sample projects.
support::json::Value catalogue_draft();
// dev_playground/artikel_seite.html: the article kind of the path segment and
// the images of both sample projects.
support::json::Value article_page_draft(std::string_view segment);
// dev_playground/artikel_bearbeiten.html: the article kind of the path segment
// and the image of the second sample project.
support::json::Value article_form_draft(std::string_view segment);
// dev_playground/individual_kachel.html: the filaments of the form, the
// article form's cost rates `calc` and the pricing settings.
support::json::Value costing_tile(sql::Connection& db, support::json::Value calc);

}  // namespace app::dev_playground
