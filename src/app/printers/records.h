#pragma once
// The writers of the `printers` table: every form that adds, changes or
// removes a printer goes through these (the printer settings, the cloud
// printer lookup and the settings import). One row per physical
// printer: a Bambu Lab printer is found by its serial (`device_id`), a
// network printer by its row id with its kind, or else by kind and address.
// New rows take the next place of the display order; a blank name, access
// code or API key keeps the stored one. None of them commits: their caller
// ends the transaction once after all of its writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sql {
class Connection;
}

namespace app::printers::records {

// The next place of the display order: the largest stored one plus 1, or 0.
std::int64_t next_sort_order(sql::Connection& db);

// Adds a cloud printer for `device_id` (named `name`, or the device id when
// none or empty), or, when the device id is stored already, only renames
// that row when a name is given. True when a row was inserted.
bool add_printer(sql::Connection& db, std::string_view device_id, const std::optional<std::string>& name);

// Stores a Bambu Lab printer in LAN mode: an existing row of that serial
// becomes a LAN printer in place (address replaced, empty code or name
// kept); otherwise a new row. True when a row was inserted.
bool store_lan_printer(sql::Connection& db, std::string_view device_id, std::string_view name, std::string_view ip,
                       std::string_view code);

// Stores a network printer of `kind` (an HTTP kind) with its normalised
// base address `url`: the row `printer_id` when it has that kind, else the
// row of that kind and address, else a new row. (row id, inserted).
// `keep_blank_key` false makes an empty key clear the stored one: a key
// stored for another address must not follow the printer to a new one.
std::pair<std::int64_t, bool> save_http_printer(sql::Connection& db, std::string_view kind,
                                                std::optional<std::int64_t> printer_id, std::string_view name,
                                                std::string_view url, std::string_view key, bool keep_blank_key = true);

// Names the printer `printer_id` `name`; an unknown id changes nothing.
void rename_printer(sql::Connection& db, std::int64_t printer_id, std::string_view name);

// Lets the printer `printer_id` use the connection `mode` ("cloud" or "lan").
void set_connection(sql::Connection& db, std::int64_t printer_id, std::string_view mode);

// Takes the printer off every part planned on it (the planned start stays)
// and deletes its row. Blocked times naming it are left alone. An unknown
// id changes nothing.
void _remove_printer(sql::Connection& db, std::int64_t printer_id);

}  // namespace app::printers::records
