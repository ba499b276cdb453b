#pragma once
// Pictures inside 3MF files (plate previews "metadata/plate_N.png" and the
// file's main picture) and the choice of an article's thumbnail among its own
// image files and the visible pictures of its 3MF files. Everything here only
// reads; every failure to read a picture ends as no picture.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/print_data/article_files.h"
#include "sql/row.h"

namespace app::print_data {

// Plate numbers of the file's plate previews, ascending (repeats kept);
// empty when the file cannot be read.
std::vector<std::int64_t> threemf_plate_images(const std::filesystem::path& path);

// The bytes of the preview of one plate, or nullopt. `plate` may be decimal
// text; text that is no whole number gives nullopt.
std::optional<std::string> threemf_plate_png(const std::filesystem::path& path, std::int64_t plate);
std::optional<std::string> threemf_plate_png(const std::filesystem::path& path, std::string_view plate);

// The bytes of the file's main picture: plate 1's preview, any plate
// preview, the project thumbnail, the middle thumbnail of the auxiliaries
// folder, any PNG entry (first in text order for each); nullopt when none.
std::optional<std::string> threemf_thumb(const std::filesystem::path& path);

// Image key of a file's plate: the bare name for plates absent, 0 and 1,
// otherwise "name|plate".
std::string plate_key(std::string_view name, std::optional<std::int64_t> plate);
// The file name and plate number of an image key.
std::pair<std::string, std::optional<std::int64_t>> split_plate(std::optional<std::string_view> name);

struct ImageEntry {
  std::string file;
  std::optional<std::int64_t> plate;  // absent for the main picture of a file without plate previews
  std::string key;

  bool operator==(const ImageEntry&) const = default;
};

// All pictures of the article's 3MF files, hidden ones included.
std::vector<ImageEntry> threemf_image_keys(const ArticleFiles& catalogue, std::int64_t article_id);

// The image keys the article hides (column "hidden_images", a JSON array).
std::set<std::string> hidden_images(const sql::Row& article);

// The thumbnail the system picks itself: "bild:" and the first image file,
// else "3mf:" and the first image key not hidden; nullopt when none.
std::optional<std::string> auto_thumb(const ArticleFiles& catalogue, std::int64_t article_id,
                                      const std::set<std::string>& hidden = {});

// Kind and referenced name of the article's thumbnail reference (column
// "thumb", "kind:name"); nullopt when it holds no ":".
std::optional<std::pair<std::string, std::string>> thumb_source(const sql::Row& article);

}  // namespace app::print_data
