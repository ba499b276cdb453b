/*
 * Turns print data read from 3MF files into one source per file or one merged record, and writes
 * both as JSON. For an article, the listed file names go through sliced_data, which lets only
 * sliced data pass, and source_json then adds a label, a key and a filament id to each slot.
 * merge_print_data works on data already read and checks the source itself. Both paths build keys
 * with fil_key and labels with slot_label, so a slot is named alike in either. Nothing is kept
 * between calls, so the files are read again each time.
 */
#include "app/print_data/sources.h"

#include <map>
#include <set>

#include "app/print_data/matching.h"
#include "app/print_data/util.h"
#include "support/files.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::print_data {

namespace {

using support::json::Value;

// Print hours keep two decimals, as the slicer's summary shows them.
constexpr int HOURS_DECIMALS = 2;

// The view points into the string held by `s`, so it must not outlive it; the callers here pass
// fields of a slot that stays alive during the call.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

Value opt(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value(nullptr);
}
Value opt(const std::optional<double>& v) {
  return v ? Value(*v) : Value(nullptr);
}
Value opt(const std::optional<std::int64_t>& v) {
  return v ? Value(*v) : Value(nullptr);
}

// Splits at every ", ".
std::vector<std::string> split_usage(std::string_view text) {
  // "Lid, Foot" gives "Lid" and "Foot"; empty text gives one empty piece, which the merge has to
  // skip.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(", ", start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 2;
  }
}

// The print data of the article's 3MF file `name` when it is sliced.
std::optional<PrintData> sliced_data(const ArticleFiles& catalogue, std::int64_t article_id, const std::string& name) {
  // Names come from the folder listing; one that would leave the folder is skipped.
  const auto path = support::files::safe_join(catalogue.folder(article_id, FILES_FOLDER), name);
  if (!path) return std::nullopt;
  auto data = read_print_data(*path);
  // sliced_files and file_sources both filter here, so they agree on which files count.
  if (!data || data->source != SOURCE_SLICE) return std::nullopt;
  return data;
}

}  // namespace

std::string fil_key(std::optional<std::string_view> typ, std::optional<std::string_view> hex_code) {
  const std::string t = support::text::lower(support::text::strip(typ.value_or(std::string_view())));
  const std::string c = support::text::lower(support::text::strip(hex_code.value_or(std::string_view())));
  // Seven characters hold "#" and six hex digits, so colours that differ only in a trailing alpha
  // pair share a key. A missing type or colour counts as empty text: a slot with neither gets "|".
  return t + "|" + util::first_chars(c, 7);
}

std::optional<std::string> slot_label(const PrintSlot& slot) {
  // Both branches are fields of `slot`, so `base` refers to one of them without a copy and the
  // view made from it stays valid.
  const auto& base = (slot.parent && !slot.parent->empty()) ? slot.parent : slot.profile;
  std::string label = profile_material(view(base), view(slot.vendor));
  if (label.empty()) return slot.type;
  return label;
}

PrintSource source_json(sql::Connection& db, std::string_view name, const PrintData& data,
                        std::optional<std::string> thumb) {
  PrintSource out;
  out.name = std::string(name);
  out.source = data.source;
  out.hours = data.hours;
  out.plates = data.plates;
  for (const PrintSlot& slot : data.filaments) {
    const auto guess =
        guess_filament(db, view(slot.hex), view(slot.type), view(slot.profile), view(slot.vendor), view(slot.parent));
    SourceSlot s;
    s.slot = slot;
    s.label = slot_label(slot);
    s.key = fil_key(view(slot.type), view(slot.hex));
    // Without a guess fil_id stays unset and is written as null.
    if (guess) s.fil_id = (*guess)["id"].as_int();
    out.filaments.push_back(std::move(s));
  }
  out.thumb = std::move(thumb);
  return out;
}

MergedPrintData merge_print_data(const std::vector<std::pair<std::string, PrintData>>& items) {
  MergedPrintData out;
  // Holds positions in out.filaments instead of pointers, because a growing vector moves its
  // elements.
  std::map<std::string, std::size_t> index_of_key;
  for (const auto& [name, data] : items) {
    if (data.source != SOURCE_SLICE) continue;
    // Missing hours count as 0, so one sliced file is enough to set the total; with no sliced file
    // it stays null. 1.25 and 2.5 give 3.75.
    out.hours = support::round_to(out.hours.value_or(0.0) + data.hours.value_or(0.0), HOURS_DECIMALS);
    for (const PrintPlate& p : data.plates) out.plates.push_back({p, name});
    for (const PrintSlot& slot : data.filaments) {
      const std::string key = fil_key(view(slot.type), view(slot.hex));
      // The size before the push is the index the new slot will get; for a known key try_emplace
      // leaves the stored index alone.
      auto [it, inserted] = index_of_key.try_emplace(key, out.filaments.size());
      // The first slot with a key decides label and colour. A later "#FF8800" joins an earlier
      // "#FF8800FF" and the longer text stays.
      if (inserted) {
        MergedSlot m;
        m.key = key;
        m.type = slot_label(slot);
        m.hex = slot.hex;
        out.filaments.push_back(std::move(m));
      }
      // Taken only after the push above, which could have left an earlier reference dangling.
      MergedSlot& merged = out.filaments[it->second];
      if (slot.usage && !slot.usage->empty()) {
        // Old and new part names are joined again without repeats, in order of first appearance:
        // "Body, Lid" and "Lid, Foot" become "Body, Lid, Foot".
        std::vector<std::string> pieces = split_usage(merged.usage.value_or(std::string()));
        for (auto& p : split_usage(*slot.usage)) pieces.push_back(std::move(p));
        std::set<std::string> seen;
        std::string joined;
        for (const auto& p : pieces) {
          // Also drops the empty piece that comes from splitting a usage not set so far.
          if (p.empty() || !seen.insert(p).second) continue;
          if (!joined.empty()) joined += ", ";
          joined += p;
        }
        merged.usage = std::move(joined);
      }
      // A slot without grams leaves the sum as it is, so the merged value is null only when no
      // slot of this key states a weight.
      if (slot.grams) merged.grams = support::round_to(merged.grams.value_or(0.0) + *slot.grams, 1);
    }
  }
  // Slots are numbered afresh from 1 in order of first appearance, since slot numbers of different
  // files can coincide.
  std::int64_t n = 0;
  for (MergedSlot& m : out.filaments) m.slot = ++n;
  return out;
}

std::optional<std::vector<Value>> print_files(const sql::Row& article) {
  if (!article.contains("print_files")) return std::nullopt;
  const sql::Value& v = article["print_files"];
  if (!v.is_text()) return std::nullopt;
  Value parsed;
  try {
    parsed = support::json::parse(v.as_text());
  } catch (const support::json::ParseError&) {
    return std::nullopt;
  }
  // Valid JSON such as an object or a number is refused too; the elements of an array are passed
  // on unchecked.
  if (!parsed.is_array()) return std::nullopt;
  return std::vector<Value>(parsed.begin(), parsed.end());
}

std::vector<std::string> sliced_files(const ArticleFiles& catalogue, std::int64_t article_id) {
  std::vector<std::string> out;
  for (const std::string& name : catalogue.threemf_files(article_id)) {
    // The whole print data is read just to decide whether the name belongs in the list.
    if (sliced_data(catalogue, article_id, name)) out.push_back(name);
  }
  return out;
}

std::vector<PrintSource> file_sources(sql::Connection& db, const ArticleFiles& catalogue, std::int64_t article_id) {
  std::vector<PrintSource> out;
  for (const std::string& name : catalogue.threemf_files(article_id)) {
    if (const auto data = sliced_data(catalogue, article_id, name)) out.push_back(source_json(db, name, *data));
  }
  return out;
}

Value to_json(const SourceSlot& slot) {
  // Starts from the PrintSlot form, so the three added keys come last. They are present even when
  // null, unlike the optional slot keys.
  Value v = to_json(slot.slot);
  v["label"] = opt(slot.label);
  v["key"] = slot.key;
  v["fil_id"] = opt(slot.fil_id);
  return v;
}

Value to_json(const PrintSource& source) {
  Value v = Value::object();
  v["name"] = source.name;
  v["source"] = source.source;
  v["hours"] = opt(source.hours);
  Value plates = Value::array();
  for (const auto& p : source.plates) plates.push_back(to_json(p));
  v["plates"] = std::move(plates);
  Value slots = Value::array();
  for (const auto& s : source.filaments) slots.push_back(to_json(s));
  v["filaments"] = std::move(slots);
  v["thumb"] = opt(source.thumb);
  return v;
}

Value to_json(const MergedPrintData& merged) {
  Value v = Value::object();
  v["hours"] = opt(merged.hours);
  Value plates = Value::array();
  for (const auto& p : merged.plates) {
    Value pv = to_json(p.plate);
    // The plate's own number can repeat between files; the file name tells such plates apart.
    pv["file"] = p.file;
    plates.push_back(std::move(pv));
  }
  v["plates"] = std::move(plates);
  Value slots = Value::array();
  for (const auto& s : merged.filaments) {
    Value sv = Value::object();
    sv["key"] = s.key;
    sv["type"] = opt(s.type);
    sv["hex"] = opt(s.hex);
    sv["grams"] = opt(s.grams);
    sv["usage"] = opt(s.usage);
    sv["slot"] = s.slot;
    slots.push_back(std::move(sv));
  }
  v["filaments"] = std::move(slots);
  return v;
}

}  // namespace app::print_data
