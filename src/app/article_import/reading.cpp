/*
 * Supplies the reading side of the article import, from raw CSV to products whose cells can be
 * interpreted. A file is split into header and body, the header alone decides the format and the
 * suggested column mapping, and the mapping then drives how rows are grouped into products.
 * Columns are recognised by the normalised key of their heading, not by its exact spelling. The
 * small cell readers at the end turn single texts into numbers, flags or clean text and report
 * unreadable input as an empty result instead of throwing. The tables are constants built on first
 * use, so no call changes what a later one sees.
 */
#include "app/article_import/reading.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "app/customers/import.h"
#include "app/import_columns.h"
#include "support/errors.h"
#include "support/html_entities.h"
#include "support/numbers.h"
#include "support/regex.h"
#include "support/text.h"

namespace app::article_import {

namespace text = support::text;
using import_columns::key_for;

// A vector of pairs, because the order of the fields counts; the label map built from it sorts by
// key and cannot stand in for it.
const std::vector<std::pair<std::string, std::string>>& FIELDS() {
  static const std::vector<std::pair<std::string, std::string>> fields = {
      {"name", "Name"},
      {"sku", "Shop-SKU"},
      {"number", "Artikelnummer (Norvelka)"},
      {"price", "Verkaufspreis"},
      {"currency", "Währung"},
      {"group", "Produkt-Kennung (Handle)"},
      {"shipping", "Versand nötig"},
      {"kind", "Art (Standardware/Digital)"},
      {"status", "Status / Aktiv"},
      {"description", "Text für Angebot und Rechnung"},
      {"print_hours", "Druckzeit (h)"},
      {"labor_minutes", "Arbeit (min)"},
  };
  return fields;
}

const std::map<std::string, std::string>& FIELD_LABELS() {
  static const std::map<std::string, std::string> labels(FIELDS().begin(), FIELDS().end());
  return labels;
}

// The keys are the possible results of detect_format, so a new format needs an entry here as well.
const std::map<std::string, std::string>& FORMAT_LABELS() {
  static const std::map<std::string, std::string> labels = {
      {"etsy", "Etsy"}, {"shopify", "Shopify"}, {"norvelka", "Norvelka"}, {"csv", "eigene Tabelle"}};
  return labels;
}

namespace {

// Header keys that feed each field, most preferred first, fields in FIELDS order.
const import_columns::Aliases& ALIASES() {
  // Aliases are spelled as header keys, in lower case without blanks or umlaut dots: "wahrung"
  // stands for "Währung".
  static const import_columns::Aliases aliases = {
      {"name", {"title", "titel", "name", "artikelname", "produktname", "bezeichnung", "artikel", "produkt"}},
      {"sku", {"sku", "variantsku", "shopsku", "produktnummer", "itemnumber"}},
      {"number", {"artnr", "artikelnummer", "artikelnr"}},
      {"price", {"price", "variantprice", "preis", "verkaufspreis", "vkpreis", "preisbrutto"}},
      {"currency", {"currencycode", "currency", "wahrung"}},
      {"group", {"urlhandle", "handle"}},
      {"shipping", {"requiresshipping", "variantrequiresshipping"}},
      {"kind", {"art", "artikelart"}},
      {"status", {"status", "aktiv"}},
      {"description", {"textfurangebotundrechnung", "rechnungstext"}},
      {"print_hours", {"druckzeith", "druckzeit", "printhours"}},
      {"labor_minutes", {"arbeitmin", "arbeitminuten", "arbeit"}},
  };
  return aliases;
}

const std::set<std::string>& TRUE_WORDS() {
  static const std::set<std::string> words = {"true", "x", "wahr", "ja", "1", "yes"};
  return words;
}
const std::set<std::string>& FALSE_WORDS() {
  static const std::set<std::string> words = {"no", "0", "false", "falsch", "nein"};
  return words;
}

// True for empty text as well. is_image_key relies on that to accept a plain "bild", and needs its
// own length check to refuse a plain "image".
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "image" + at least one digit, "bild" + any digits, or one of the fixed keys.
bool is_image_key(std::string_view key) {
  for (std::string_view fixed : {"productimageurl", "imagesrc", "variantimageurl", "variantimage", "bildurl"})
    if (key == fixed) return true;
  // "image1" passes, while "image" and "imagealttext" do not.
  if (key.rfind("image", 0) == 0) return key.size() > 5 && all_digits(key.substr(5));
  if (key.rfind("bild", 0) == 0) return all_digits(key.substr(4));
  return false;
}

// The digit of an option name or value column: "option" or "variation", one
// digit, then one of the endings. Empty when the key is no such column.
std::string option_digit(std::string_view key, std::initializer_list<std::string_view> endings) {
  // For "option1name" the rest is "1name", which gives "1" when "name" is among the endings. The
  // ending must match in full, so "option10name" leaves "0name" and is refused.
  std::string_view rest;
  if (key.rfind("option", 0) == 0)
    rest = key.substr(6);
  else if (key.rfind("variation", 0) == 0)
    rest = key.substr(9);
  else
    return {};
  if (rest.empty() || rest[0] < '0' || rest[0] > '9') return {};
  for (std::string_view ending : endings)
    if (rest.substr(1) == ending) return std::string(1, rest[0]);
  return {};
}

}  // namespace

namespace {

// One body for both kinds of source, text and stream. Only a UserError is caught and thrown again
// in new words; other exceptions pass through unchanged. The replacements depend on the exact
// wording of the customer reader, and a phrase that is not found stays as it is.
template <typename Source>
ReadFile read_worded(Source&& source) {
  app::customers::csv_import::ReadFile file;
  try {
    file = app::customers::csv_import::read_csv(source);
  } catch (const support::UserError& error) {
    // The same reader as the customer import, in the words of articles.
    std::string message = error.what();
    message = support::text::replace_all(message, "keine Kunden", "keine Artikel");
    message = support::text::replace_all(message, "je Kunde", "je Artikel");
    throw support::UserError(message);
  }
  return ReadFile{std::move(file.header), std::move(file.body)};
}

}  // namespace

ReadFile read_csv(std::string_view raw) {
  return read_worded(raw);
}
ReadFile read_csv(std::istream& in) {
  return read_worded(in);
}

// The first match wins, so the order of the tests matters: the keys "title" and "image1" mean
// Etsy, but with "handle" added the same header is Shopify.
std::string detect_format(const std::vector<std::string>& header) {
  std::set<std::string> keys;
  for (const std::string& h : header) keys.insert(key_for(h));
  const auto has = [&](const char* k) { return keys.count(k) != 0; };
  if ((has("urlhandle") || has("handle")) && (has("variantsku") || has("sku") || has("title"))) return "shopify";
  if (has("title") &&
      (has("currencycode") || has("materials") || has("variation1name") || has("image1") || has("variation1type")))
    return "etsy";
  if ((has("verkaufspreis") && has("artnr")) || has("textfurangebotundrechnung")) return "norvelka";
  return "csv";
}

ColumnMapping empty_mapping() {
  return import_columns::empty_mapping(FIELDS());
}

ColumnMapping guess_mapping(const std::vector<std::string>& header) {
  return import_columns::guess_mapping(header, FIELDS(), ALIASES());
}

// Indexes come out in ascending order, which build_article relies on for the order of the images.
std::vector<std::size_t> image_columns(const std::vector<std::string>& header) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < header.size(); ++i)
    if (is_image_key(key_for(header[i]))) out.push_back(i);
  return out;
}

// Both maps are keyed by the digit, so the options come out in digit order wherever their columns
// stand in the file.
std::vector<OptionColumns> option_columns(const std::vector<std::string>& header) {
  std::map<std::string, std::optional<std::size_t>> names;
  std::map<std::string, std::size_t> values;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string key = key_for(header[i]);
    if (const std::string d = option_digit(key, {"name", "type"}); !d.empty()) {
      // A "name" column replaces an earlier one of either ending; a "type"
      // column only fills an empty place.
      const bool is_name = key.size() >= 4 && key.compare(key.size() - 4, 4, "name") == 0;
      // With "variation1type" in column 3 and "variation1name" in column 5, the name column 5 is
      // used; in the reverse order the type column finds the place taken and changes nothing.
      if (!names.count(d) || is_name) names[d] = i;
    }
    if (const std::string d = option_digit(key, {"value", "values"}); !d.empty())
      values.emplace(d, i);  // the first value column wins
  }
  std::vector<OptionColumns> out;
  // The value columns decide which options exist. A name column without one is dropped, and a
  // value column without a name gets nullopt, for which build_article writes "Option 1" or the
  // like.
  for (const auto& [digit, value] : values) {
    const auto it = names.find(digit);
    out.push_back({digit, it == names.end() ? std::nullopt : it->second, value});
  }
  return out;
}

// Accepts German and English notation: "1.234,50 €" and "1,234.50" both give 1234.5. Text without
// a digit, or with signs that make no single number, gives nullopt.
std::optional<double> parse_number(std::optional<std::string_view> raw) {
  std::string s;
  // Currency signs, blanks and letters fall away here, so "12 - 15" becomes "12-15" and is refused
  // by the minus check below.
  for (char c : raw.value_or(std::string_view()))
    if ((c >= '0' && c <= '9') || c == '.' || c == ',' || c == '-') s.push_back(c);
  if (s.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  const std::size_t last_dot = s.rfind('.');
  const std::size_t last_comma = s.rfind(',');
  const auto erase_all = [&](char c) { s.erase(std::remove(s.begin(), s.end(), c), s.end()); };
  if (last_dot != std::string::npos && last_comma != std::string::npos) {
    // With both separators present, the later one is the decimal mark and the other is removed.
    // The replace then turns a remaining comma into the point that the checks below expect.
    erase_all(last_dot > last_comma ? ',' : '.');
    std::replace(s.begin(), s.end(), ',', '.');
  } else if (last_dot != std::string::npos || last_comma != std::string::npos) {
    const char sep = last_dot != std::string::npos ? '.' : ',';
    // One separator with exactly three digits behind it at the end is a
    // thousands separator ("1.234", "2,999").
    const bool thousands =
        s.size() >= 4 && s[s.size() - 4] == sep && all_digits(std::string_view(s).substr(s.size() - 3));
    // "1,234,567" loses all its commas and gives 1234567, while "12,50" becomes "12.50".
    if (thousands)
      erase_all(sep);
    else
      std::replace(s.begin(), s.end(), ',', '.');
  }
  // What is left must be a decimal number: a sign, digits and one point.
  std::string_view t = s;
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  const std::size_t point = t.find('.');
  // Catches input such as "1,2,3", which has become "1.2.3" by now.
  if (point != std::string_view::npos && t.find('.', point + 1) != std::string_view::npos) return std::nullopt;
  if (t.find('-') != std::string_view::npos) return std::nullopt;
  if (t.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  // Parses `s`, which still has its sign; `t` is only a view into it for the checks.
  const auto value = support::parse_float(s);
  if (!value) return std::nullopt;
  return support::round_to(*value, 4);
}

// Three results: an empty or unknown word is nullopt and not false, so a caller can tell "no" from
// "not understood". build_article uses this for shipping and status.
std::optional<bool> _flag(std::optional<std::string_view> raw) {
  const std::string word = text::lower(text::strip(raw.value_or(std::string_view())));
  if (TRUE_WORDS().count(word)) return true;
  if (FALSE_WORDS().count(word)) return false;
  return std::nullopt;
}

std::string _clean(std::optional<std::string_view> raw) {
  static const support::Regex tag("<[^>]+>");
  static const support::Regex space("\\s+");
  // Tags go first, so that a decoded "&lt;" stays text.
  std::string s = tag.replace(raw.value_or(std::string_view()), " ");
  // Decoding comes first because "&nbsp;" only then turns into U+00A0; the change to a plain blank
  // must precede the collapsing of runs below.
  s = support::text::replace_all(support::html::unescape(s), "\u00a0", " ");
  s = space.replace(s, " ");
  return std::string(text::strip(s));
}

// An unknown field, a field without a column and a row too short for its column all read as empty,
// so callers need no bounds check.
std::string _cell(const Row& row, const ColumnMapping& mapping, const std::string& field) {
  const auto it = mapping.find(field);
  if (it == mapping.end() || !it->second || *it->second >= row.size()) return {};
  return std::string(text::strip(row[*it->second]));
}

std::vector<Product> group_products(const std::vector<std::string>&, const std::vector<Row>& body,
                                    const ColumnMapping& mapping) {
  std::vector<Product> products;
  std::unordered_map<std::string, std::size_t> by_group;
  int line = 1;
  for (const Row& row : body) {
    ++line;
    std::string group = _cell(row, mapping, "group");
    if (!group.empty()) {
      if (const auto it = by_group.find(group); it != by_group.end()) {
        products[it->second].rows.push_back(row);
        continue;
      }
      // The size before the push is the index the new product will get. This must also come before
      // the push below, which moves `group` away. Rows without a group are not entered, so each
      // stays a product of its own.
      by_group.emplace(group, products.size());
    }
    products.push_back(Product{line, std::move(group), {row}});
  }
  return products;
}

}  // namespace app::article_import
