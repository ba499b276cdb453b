/*
 * Guesses which row of the filaments table fits a print's profile, type, vendor and colour.
 * Material names are reduced to bare capitals and digits and then tried in six attempts, from the
 * exact profile name down to the start of the plain type. The first attempt that finds rows ends
 * the search, and its rows are scored by colour distance, vendor, material name and id, with the
 * smallest score winning. Colour and vendor therefore choose only among rows whose material
 * already fits. The full result keeps the attempt, candidates and scores, while the short form
 * hands on just the winning row.
 */
#include "app/print_data/matching.h"

#include <algorithm>

#include "app/print_data/util.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::print_data {
using detail::_norm;
using detail::_rgb;

namespace {

// Compares whole words exactly, so the caller must pass the word through _norm first.
bool is_vendor_word(std::string_view normalised) {
  return std::find(VENDOR_WORDS.begin(), VENDOR_WORDS.end(), normalised) != VENDOR_WORDS.end();
}

// The text of a column; whole numbers in digits, reals in their shortest
// text, null and blobs as null.
std::optional<std::string> column_text(const sql::Row& row, std::string_view name) {
  // A column the row does not have counts as null instead of failing.
  if (!row.contains(name)) return std::nullopt;
  const sql::Value& v = row[name];
  switch (v.type()) {
    case sql::Value::Type::Text:
      return v.as_text();
    case sql::Value::Type::Integer:
      return std::to_string(v.as_int());
    case sql::Value::Type::Real:
      return support::float_str(v.as_double());
    default:
      return std::nullopt;
  }
}

int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// An empty prefix fits every text, so callers for whom that matters must rule it out first.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Eq wants the row's material equal to the key, In wants it somewhere inside the key, and Prefix
// wants it to begin with the key.
enum class Mode { Eq, In, Prefix };

}  // namespace

namespace detail {
// Upper-casing comes first because only A-Z and 0-9 are kept: "Pla-Silk +" becomes "PLASILK". Text
// without such characters gives an empty key.
std::string _norm(std::optional<std::string_view> text) {
  if (!text || text->empty()) return {};
  const std::string upper = support::text::upper(*text);
  std::string out;
  for (char c : upper) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}
}  // namespace detail

// Drops vendor words from the front only and keeps the spelling of the rest. With vendor "Acme
// Labs" (key ACMELABS), "Acme PLA Basic" loses "Acme" because ACME starts that key, and "PLA
// Basic" remains as long as PLA is no vendor word. If every word is dropped, the result is empty.
std::string profile_material(std::optional<std::string_view> profile, std::optional<std::string_view> vendor) {
  const auto words = support::text::split_whitespace(profile.value_or(std::string_view()));
  const std::string vendor_key = _norm(vendor);
  std::size_t first = 0;
  while (first < words.size()) {
    const std::string w = _norm(words[first]);
    if (is_vendor_word(w) || (!vendor_key.empty() && starts_with(vendor_key, w))) {
      ++first;
    } else {
      break;
    }
  }
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (i > first) out += ' ';
    out += words[i];
  }
  return out;
}

namespace detail {
// Skips any leading # signs and reads the next six characters, ignoring what follows: "#FF8000FF"
// gives 255, 128, 0. Fewer than six characters or a non-hex one gives nullopt.
std::optional<Rgb> _rgb(std::optional<std::string_view> hex_code) {
  std::u32string code = util::to_u32(hex_code.value_or(std::string_view()));
  const auto start = code.find_first_not_of(U'#');
  code = start == std::u32string::npos ? std::u32string() : code.substr(start, 6);
  if (code.size() != 6) return std::nullopt;
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(code[2 * i]);
    const int lo = hex_digit(code[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    parts[i] = hi * 16 + lo;
  }
  return Rgb{parts[0], parts[1], parts[2]};
}
}  // namespace detail

FilamentGuess explain_guess(sql::Connection& db, std::optional<std::string_view> hex_code,
                            std::optional<std::string_view> typ, std::optional<std::string_view> profile,
                            std::optional<std::string_view> vendor, std::optional<std::string_view> parent) {
  const std::vector<sql::Row> rows = db.execute("SELECT * FROM filaments ORDER BY id").fetchall();
  std::vector<std::string> materials;
  materials.reserve(rows.size());
  // Runs parallel to rows: materials[i] is the key of rows[i], and candidates hold these shared
  // indexes.
  for (const sql::Row& r : rows) materials.push_back(_norm(column_text(r, "material")));

  // These strings must stay alive through the loop, since attempts only holds views of them.
  const std::string from_profile = profile_material(profile, vendor);
  const std::string from_parent = profile_material(parent, vendor);
  const std::string type_text(typ.value_or(std::string_view()));
  const std::pair<std::string_view, Mode> attempts[] = {
      {from_profile, Mode::Eq}, {from_profile, Mode::In}, {from_parent, Mode::Eq},
      {from_parent, Mode::In},  {type_text, Mode::Eq},    {type_text, Mode::Prefix},
  };

  FilamentGuess out;
  std::vector<std::size_t> candidates;
  for (int a = 0; a < 6 && candidates.empty(); ++a) {
    const std::string k = _norm(attempts[a].first);
    // An empty key would equal every row without a material and, as a prefix, fit all rows.
    if (k.empty()) continue;
    switch (attempts[a].second) {
      case Mode::Eq:
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (materials[i] == k) candidates.push_back(i);
        }
        break;
      case Mode::In: {
        std::size_t longest = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
          // Keys under three characters are passed over, as they would turn up inside unrelated
          // names.
          if (materials[i].size() >= 3 && k.find(materials[i]) != std::string::npos) {
            candidates.push_back(i);
            longest = std::max(longest, materials[i].size());
          }
        }
        // Keeps only the most specific hits: for PLASILKRED, a row PLASILK (7) removes a row PLA
        // (3), while rows of equal length stay.
        std::erase_if(candidates, [&](std::size_t i) { return materials[i].size() != longest; });
        break;
      }
      case Mode::Prefix:
        for (std::size_t i = 0; i < rows.size(); ++i) {
          // Here the row may say more than the key: type PLA also finds PLABASIC.
          if (starts_with(materials[i], k)) candidates.push_back(i);
        }
        break;
    }
    if (!candidates.empty()) out.attempt = a + 1;
  }
  if (candidates.empty()) return out;

  const auto target = _rgb(hex_code);
  const std::string vendor_key = _norm(vendor);
  auto score = [&](std::size_t i) {
    const sql::Row& r = rows[i];
    const auto colour = column_text(r, "color_hex");
    const auto rgb = _rgb(colour ? std::optional<std::string_view>(*colour) : std::nullopt);
    // Stays the same for every candidate when the wanted colour is missing or unreadable, so
    // colour then decides nothing.
    std::int64_t distance = NO_COLOUR_DISTANCE;
    if (rgb && target) {
      const std::int64_t dr = rgb->r - target->r, dg = rgb->g - target->g, db_ = rgb->b - target->b;
      // Squared distance without a root, which keeps the order: FF0000 against F00000 is 15 * 15 =
      // 225.
      distance = dr * dr + dg * dg + db_ * db_;
    }
    const std::string maker = _norm(column_text(r, "manufacturer"));
    // Either name may be the shorter one, so ACME and ACMELABS fit both ways. Both must be
    // non-empty, or a row without a maker would fit every vendor.
    const bool vendor_fits =
        !vendor_key.empty() && !maker.empty() && (starts_with(vendor_key, maker) || starts_with(maker, vendor_key));
    const bool basic = materials[i].find("BASIC") != std::string::npos;
    const auto material = column_text(r, "material");
    const auto length = static_cast<std::int64_t>(material ? util::char_count(*material) : 0);
    // Smaller is better, so a fitting vendor and a "basic" material count as 0.
    return FilamentScore{distance, vendor_fits ? 0 : 1, basic ? 0 : 1, length, r["id"].as_int()};
  };
  std::size_t best = candidates.front();
  FilamentScore best_score{};
  for (std::size_t n = 0; n < candidates.size(); ++n) {
    const std::size_t i = candidates[n];
    const FilamentScore s = score(i);
    out.candidates.push_back(rows[i]["id"].as_int());
    out.scores.push_back(s);
    // The first candidate is taken unconditionally, because the zeroed best_score is only a
    // placeholder and could beat real scores.
    if (n == 0 || s < best_score) {
      best = i;
      best_score = s;
    }
  }
  out.best = rows[best];
  return out;
}

std::optional<sql::Row> guess_filament(sql::Connection& db, std::optional<std::string_view> hex_code,
                                       std::optional<std::string_view> typ, std::optional<std::string_view> profile,
                                       std::optional<std::string_view> vendor, std::optional<std::string_view> parent) {
  return explain_guess(db, hex_code, typ, profile, vendor, parent).best;
}

}  // namespace app::print_data
