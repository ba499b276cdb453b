#pragma once
// The developer preview pages under /dev: the program's own page templates
// filled with made-up printers, a sample lock of another PC, sample article
// pages and the open print parts of the shop's orders. Only a development run
// registers the blueprint; the delivered program answers 404 there. Nothing
// here writes, except the overdue marking the start page's context does.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace sql {
class Connection;
}

namespace app::routes::dev_playground {

// One AMS slot: `grams` is `weight` × `remain` ÷ 100 to the nearest gram
// (a half to the even neighbour), none when `remain` is none.
support::json::Value _tray(int slot, const std::string& material, const std::string& name, const std::string& color,
                           std::optional<int> remain, int weight = 1000, bool active = false);
// A slot without a spool.
support::json::Value _empty(int slot);
// A made-up printer in the shape of the printers page's view record, with
// `model` and `simulated`; `fields` replace defaults or are added behind them.
support::json::Value _printer(std::int64_t pid, const std::string& name, const std::string& model,
                              const support::json::Value& fields = support::json::Value::object());

// The six made-up printers, ids 2 to 7, built anew at every call.
std::vector<support::json::Value> simulated_printers();

// The printers of the printer previews for a value of the query parameter
// `anzahl` (nullopt: not given). A whole number other than 0 cuts the
// simulated printers like a list slice [:anzahl]; otherwise the view record
// of the first configured printer (with id 1) leads the six. `db` as for
// printers_context: none is the current context's connection.
std::vector<support::json::Value> printer_list(const std::optional<std::string>& anzahl, sql::Connection* db = nullptr);
// The same for the current request's `anzahl`.
std::vector<support::json::Value> printer_list();

// The print parts of requested and in-work orders that are not standard
// goods, with a print time, oldest order first, for the planning preview.
// Order links lead back to `back`.
support::json::Value _open_parts(sql::Connection& db, const std::string& back);
// The same on the request's connection, leading back to the current page.
support::json::Value _open_parts();

// "digital" for exactly that path segment, else "druck".
std::string article_kind(std::string_view segment);

// The folders a sample project is looked for in: the data folder (left out
// when empty), then the folder of the database file.
std::vector<std::filesystem::path> _sample_bases(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& database);
// The preview image of the first base folder whose project at `parts` has one,
// as a PNG data address; null otherwise.
support::json::Value _sample_thumb(const std::vector<std::filesystem::path>& bases,
                                   const std::vector<std::string>& parts);
// The same with the current application's DATA_DIR and DATABASE.
support::json::Value _sample_thumb(const std::vector<std::string>& parts);

// The sample lock the block-page preview shows; `ohne_netz` is the query
// parameter (a non-empty value hides the other PC's address).
support::json::Value sample_lock(const std::optional<std::string>& ohne_netz);

}  // namespace app::routes::dev_playground
