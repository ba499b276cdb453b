/*
 * Finds preview pictures in 3MF archives by entry name and picks a thumbnail for an article. Entry
 * names yield plate numbers, and file name plus plate number yield the image key under which a
 * picture is listed, hidden and chosen. threemf_image_keys lists these keys for an article, and
 * auto_thumb takes the first one that the set it is given, such as the result of hidden_images,
 * does not contain. No archive stays open between calls: each function given a path opens the file
 * itself and answers with an empty result when that fails.
 */
#include "app/print_data/plate_images.h"

#include <algorithm>

#include "app/print_data/util.h"
#include "app/print_data/zip.h"
#include "support/files.h"
#include "support/json.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::print_data {

namespace {

// The digits of a plate preview's name ("metadata/plate_" digits ".png" as
// the whole name, letter case ignored, any Unicode decimal digits), or
// nullopt for any other name.
std::optional<std::string> plate_digits(std::string_view name) {
  // Matching runs on code points, so a decimal digit outside ASCII takes one position like any
  // other.
  const std::u32string u = util::to_u32(name);
  std::size_t pos = 0;
  if (!util::ci_literal(u, pos, "metadata/plate_")) return std::nullopt;
  const std::size_t start = pos;
  while (pos < u.size() && util::is_decimal_digit(u[pos])) ++pos;
  // A name such as "metadata/plate_.png" has no digits and is turned down here.
  if (pos == start) return std::nullopt;
  const std::size_t end = pos;
  // Both conditions are needed: "metadata/plate_1_small.png" fails at "_", and
  // "metadata/plate_1.png.bak" fails because text is left over.
  if (!util::ci_literal(u, pos, ".png") || pos != u.size()) return std::nullopt;
  return util::to_utf8(u.substr(start, end - start));
}

// The plate number of a plate preview; nullopt for other names and for a
// number beyond 64 bits.
std::optional<std::int64_t> plate_number(std::string_view name) {
  const auto digits = plate_digits(name);
  if (!digits) return std::nullopt;
  return support::parse_int(*digits);
}

// The thumbnail patterns, tried in this order.
bool pattern_plate_1(std::string_view name) {
  return util::ci_equals(util::to_u32(name), "metadata/plate_1.png");
}
bool pattern_any_plate(std::string_view name) {
  return plate_digits(name).has_value();
}
bool pattern_thumbnail(std::string_view name) {
  return util::ci_equals(util::to_u32(name), "metadata/thumbnail.png");
}
bool pattern_middle(std::string_view name) {
  return util::ci_equals(util::to_u32(name), "auxiliaries/.thumbnails/thumbnail_middle.png");
}
bool pattern_any_png(std::string_view name) {
  // ".*" stops at a line break.
  return name.find('\n') == std::string_view::npos && util::ci_ends_with(util::to_u32(name), ".png");
}

std::optional<std::string> text_column(const sql::Row& row, std::string_view name) {
  // A row selected without this column counts as having no value, the same as null or a value that
  // is not text.
  if (!row.contains(name)) return std::nullopt;
  const sql::Value& v = row[name];
  if (!v.is_text()) return std::nullopt;
  return v.as_text();
}

}  // namespace

std::vector<std::int64_t> threemf_plate_images(const std::filesystem::path& path) {
  std::vector<std::int64_t> out;
  const auto archive = zip::Archive::open(path);
  if (!archive) return out;
  for (const std::string& name : archive->names()) {
    if (const auto n = plate_number(name)) out.push_back(*n);
  }
  // Numbers are sorted, not names, so plate 2 comes before plate 10.
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> threemf_plate_png(const std::filesystem::path& path, std::int64_t plate) {
  const auto archive = zip::Archive::open(path);
  if (!archive) return std::nullopt;
  // The expected name is lower case because it is compared with lower-cased entry names. The first
  // match in archive order decides, and its read result is returned even when it is empty-handed.
  const std::string expected = "metadata/plate_" + std::to_string(plate) + ".png";
  const auto& names = archive->names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (support::text::lower(names[i]) == expected) return archive->read(i);
  }
  return std::nullopt;
}

std::optional<std::string> threemf_plate_png(const std::filesystem::path& path, std::string_view plate) {
  const auto n = support::parse_int(plate);
  if (!n) return std::nullopt;
  return threemf_plate_png(path, *n);
}

std::optional<std::string> threemf_thumb(const std::filesystem::path& path) {
  const auto archive = zip::Archive::open(path);
  if (!archive) return std::nullopt;
  // Each name carries its archive index, because reading goes by index and sorting changes the
  // positions.
  std::vector<std::pair<std::string, std::size_t>> sorted;
  for (std::size_t i = 0; i < archive->names().size(); ++i) sorted.emplace_back(archive->names()[i], i);
  // Text order by code point (UTF-8 byte order); equal names keep archive order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  using Pattern = bool (*)(std::string_view);
  // The pattern loop is the outer one, so a better pattern beats an earlier name:
  // "metadata/thumbnail.png" wins over "a.png". Within one pattern text order decides, so with
  // previews of plates 2 and 10 only, "metadata/plate_10.png" is taken.
  for (Pattern pattern : {Pattern(pattern_plate_1), Pattern(pattern_any_plate), Pattern(pattern_thumbnail),
                          Pattern(pattern_middle), Pattern(pattern_any_png)}) {
    for (const auto& [name, index] : sorted) {
      if (pattern(name)) return archive->read(index);
    }
  }
  return std::nullopt;
}

std::string plate_key(std::string_view name, std::optional<std::int64_t> plate) {
  // Plate 2 of "box.3mf" becomes "box.3mf|2", plate 1 just "box.3mf". split_plate therefore
  // returns no plate number for a key made from plate 0 or 1.
  if (!plate || *plate == 0 || *plate == 1) return std::string(name);
  return std::string(name) + "|" + std::to_string(*plate);
}

std::pair<std::string, std::optional<std::int64_t>> split_plate(std::optional<std::string_view> name) {
  const std::string_view text = name.value_or(std::string_view());
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return {std::string(text), std::nullopt};
  const std::string_view rest = text.substr(bar + 1);
  std::optional<std::int64_t> plate;
  // Only plain ASCII digits count, so "box.3mf|2" gives plate 2, while "box.3mf|-2" and "box.3mf|"
  // give the file name without a plate.
  if (!rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    plate = support::parse_int(rest);  // nullopt beyond 64 bits
  }
  return {std::string(text.substr(0, bar)), plate};
}

std::vector<ImageEntry> threemf_image_keys(const ArticleFiles& catalogue, std::int64_t article_id) {
  std::vector<ImageEntry> out;
  const std::filesystem::path folder = catalogue.folder(article_id, FILES_FOLDER);
  for (const std::string& name : catalogue.threemf_files(article_id)) {
    const auto path = support::files::safe_join(folder, name);
    // A name for which safe_join yields no path is skipped, and the article's other files still
    // contribute.
    if (!path) continue;
    const auto plates = threemf_plate_images(*path);
    if (!plates.empty()) {
      // A file with previews of plates 1 and 2 gives the keys "box.3mf" and "box.3mf|2". Previews
      // are listed by entry name alone, without reading their bytes.
      for (std::int64_t n : plates) out.push_back({name, n, plate_key(name, n)});
      continue;
    }
    // Reached only by files without plate previews. The picture is read in full, so that a key is
    // listed only when there are bytes to show.
    const auto thumb = threemf_thumb(*path);
    if (thumb && !thumb->empty()) out.push_back({name, std::nullopt, name});
  }
  return out;
}

std::set<std::string> hidden_images(const sql::Row& article) {
  std::set<std::string> out;
  if (!article.contains("hidden_images")) return out;
  const sql::Value& v = article["hidden_images"];
  if (v.is_null()) return out;
  if (!v.is_text()) return out;
  if (v.as_text().empty()) return out;
  support::json::Value parsed;
  try {
    parsed = support::json::parse(v.as_text());
  } catch (const support::json::ParseError&) {
    // A damaged value hides nothing, just like an empty column or JSON that is not an array.
    return out;
  }
  if (!parsed.is_array()) return out;
  // Only texts can equal an image key; other elements change nothing.
  for (const auto& e : parsed) {
    if (e.is_string()) out.insert(e.get<std::string>());
  }
  return out;
}

std::optional<std::string> auto_thumb(const ArticleFiles& catalogue, std::int64_t article_id,
                                      const std::set<std::string>& hidden) {
  // The article's own image files come first, and the hidden set is not consulted for them.
  // Without any, the keys are tried file by file in ascending plate order: with "box.3mf" hidden,
  // "box.3mf|2" can still be chosen.
  const auto images = catalogue.images(article_id);
  if (!images.empty()) return "bild:" + images.front();
  for (const ImageEntry& e : threemf_image_keys(catalogue, article_id)) {
    if (!hidden.count(e.key)) return "3mf:" + e.key;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> thumb_source(const sql::Row& article) {
  const std::string text = text_column(article, "thumb").value_or(std::string());
  // Only the first colon separates, so "bild:a:b.png" gives "bild" and "a:b.png". An absent column
  // reads as empty text, which has no colon and ends as nullopt.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(text.substr(0, colon), text.substr(colon + 1));
}

}  // namespace app::print_data
