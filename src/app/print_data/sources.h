#pragma once
// Form-ready print data of 3MF files: one PrintSource per file with a
// material label, a slot key and a guessed stored filament per slot, and the
// merged print data of several sliced files (hours summed, plates listed one
// after the other, slots of equal material type and colour merged). Only
// sliced files count; project files and unreadable files are left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/print_data/reader.h"
#include "app/print_data/article_files.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/json.h"

namespace app::print_data {

// One filament slot of a PrintSource: the slot with three keys added.
struct SourceSlot {
  PrintSlot slot;
  std::optional<std::string> label;    // material label (profile material, else the slicer type)
  std::string key;                     // fil_key of type and colour
  std::optional<std::int64_t> fil_id;  // id of the guessed stored filament

  bool operator==(const SourceSlot&) const = default;
};

// Form-ready print data of one 3MF file.
struct PrintSource {
  std::string name;
  std::string source;
  std::optional<double> hours;
  std::vector<PrintPlate> plates;
  std::vector<SourceSlot> filaments;
  std::optional<std::string> thumb;

  bool operator==(const PrintSource&) const = default;
};

struct MergedPlate {
  PrintPlate plate;
  std::string file;  // name of the file the plate came from

  bool operator==(const MergedPlate&) const = default;
};

struct MergedSlot {
  std::string key;
  std::optional<std::string> type;  // the material label
  std::optional<std::string> hex;
  std::optional<double> grams;
  std::optional<std::string> usage;
  std::int64_t slot = 0;

  bool operator==(const MergedSlot&) const = default;
};

struct MergedPrintData {
  std::optional<double> hours;
  std::vector<MergedPlate> plates;
  std::vector<MergedSlot> filaments;

  bool operator==(const MergedPrintData&) const = default;
};

// "type|colour": both trimmed and lower-cased, the colour cut to 7
// characters; "pla|#ff8800" for PLA and #FF8800FF.
std::string fil_key(std::optional<std::string_view> typ, std::optional<std::string_view> hex_code);

// The material label of a slot: profile_material of its parent (or its
// profile when the parent is empty) with its vendor; the slot's type when
// that is empty.
std::optional<std::string> slot_label(const PrintSlot& slot);

// The PrintSource of one file's print data; reads the filament table once
// per slot. `data` is not changed. Database errors pass on.
PrintSource source_json(sql::Connection& db, std::string_view name, const PrintData& data,
                        std::optional<std::string> thumb = std::nullopt);

// The merged print data of (file name, print data) pairs; pairs that are not
// sliced are skipped. Sums are rounded after every addition.
MergedPrintData merge_print_data(const std::vector<std::pair<std::string, PrintData>>& items);

// The article's list of print files (column "print_files", a JSON array as
// text); nullopt when the column is missing or null, the value is not text,
// not JSON, or not an array.
std::optional<std::vector<support::json::Value>> print_files(const sql::Row& article);

// Names of the article's sliced 3MF files, in listing order.
std::vector<std::string> sliced_files(const ArticleFiles& catalogue, std::int64_t article_id);

// One PrintSource (without thumbnail) per sliced 3MF file of the article.
std::vector<PrintSource> file_sources(sql::Connection& db, const ArticleFiles& catalogue, std::int64_t article_id);

// JSON forms with the keys in the documented order; a source slot carries
// the slot's keys followed by "label", "key" and "fil_id".
support::json::Value to_json(const SourceSlot& slot);
support::json::Value to_json(const PrintSource& source);
support::json::Value to_json(const MergedPrintData& merged);

}  // namespace app::print_data
