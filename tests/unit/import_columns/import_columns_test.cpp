#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/import_columns.h"

namespace ic = app::import_columns;

namespace {

const ic::Fields FIELDS = {{"name", "Name"}, {"email", "E-Mail"}, {"city", "Ort"}, {"note", "Notiz"}};
// "note" has no aliases: only the mapping form can give it a column.
const ic::Aliases ALIASES = {
    {"name", {"name", "kunde"}},
    {"email", {"E-Mail", "mail"}},
    {"city", {"ort", "stadt"}},
};

// The mapped fields and their columns.
std::map<std::string, std::size_t> mapped(const ic::ColumnMapping& m) {
  std::map<std::string, std::size_t> out;
  for (const auto& [field, column] : m)
    if (column) out[field] = *column;
  return out;
}

}  // namespace

TEST(GuessMapping, EachFieldTakesTheLeftmostFreeColumnOfItsMostPreferredAlias) {
  const struct {
    std::vector<std::string> header;
    std::map<std::string, std::size_t> expected;
  } cases[] = {
      {{"Name", "E-Mail", "Ort"}, {{"name", 0}, {"email", 1}, {"city", 2}}},
      // An alias earlier in the list wins over a column further left.
      {{"Kunde", "Name"}, {{"name", 1}}},
      {{"Stadt", "Ort"}, {{"city", 1}}},
      // Of two columns with the same key the left one.
      {{"Ort", "ORT"}, {{"city", 0}}},
      // Aliases are compared by their key, as the header is.
      {{"email"}, {{"email", 0}}},
      {{" E-Mail "}, {{"email", 0}}},
      {{"Mail", "E-Mail"}, {{"email", 1}}},
      // A column the next alias would take is still free when the first alias found none.
      {{"Kunde", "Mail"}, {{"name", 0}, {"email", 1}}},
      {{"Notiz", "Telefon"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const ic::ColumnMapping m = ic::guess_mapping(c.header, FIELDS, ALIASES);
    EXPECT_EQ(mapped(m), c.expected) << (c.header.empty() ? "" : c.header[0]);
    // Every field is in the mapping, the unmapped ones as none.
    EXPECT_EQ(m.size(), FIELDS.size());
  }
}

TEST(GuessMapping, AColumnFeedsOneFieldOnly) {
  // Both fields know "kontakt"; the field guessed first keeps it.
  const ic::Aliases aliases = {{"name", {"kontakt"}}, {"email", {"kontakt", "mail"}}};
  EXPECT_EQ(mapped(ic::guess_mapping({"Kontakt", "Mail"}, FIELDS, aliases)),
            (std::map<std::string, std::size_t>{{"name", 0}, {"email", 1}}));
  EXPECT_EQ(mapped(ic::guess_mapping({"Kontakt"}, FIELDS, aliases)), (std::map<std::string, std::size_t>{{"name", 0}}));
}

TEST(KeyFor, HeadersComeDownToLettersAndDigits) {
  const struct {
    const char* header;
    const char* key;
  } cases[] = {
      {"Straße", "strasse"},
      {"ÄÖÜ äöü", "aouaou"},
      {"E-Mail (privat)", "emailprivat"},
      {"  Ort 2  ", "ort2"},
      {"Währung", "wahrung"},
      {"Ézé", "z"},
      {"", ""},
      {"–", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ic::key_for(c.header), c.key) << c.header;
}

TEST(PostedIndex, DigitsOnlyAndNotTooMany) {
  const struct {
    const char* value;
    std::optional<std::size_t> index;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"000", 0},
      {"123456789", 123456789},
      {"0000000000123456789", 123456789},
      {"1234567890", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"1.0", std::nullopt},
      {"\u0661", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ic::posted_index(c.value), c.index) << c.value;
}

TEST(PostedMapping, FieldsTakeThePostedColumnsThatTheHeaderHas) {
  const std::map<std::string, std::string> form = {
      {"map_name", "2"}, {"map_email", "3"}, {"map_city", "x"}, {"name", "0"}, {"map_unknown", "1"}};
  const auto posted = [&](const std::string& name) {
    const auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  // Column 3 is past a header of three columns; "x" and a missing field are none.
  const ic::ColumnMapping m = ic::posted_mapping(FIELDS, 3, posted);
  EXPECT_EQ(mapped(m), (std::map<std::string, std::size_t>{{"name", 2}}));
  EXPECT_EQ(m.size(), FIELDS.size());
  EXPECT_EQ(mapped(ic::posted_mapping(FIELDS, 4, posted)),
            (std::map<std::string, std::size_t>{{"name", 2}, {"email", 3}}));
  EXPECT_EQ(mapped(ic::posted_mapping(FIELDS, 0, posted)), (std::map<std::string, std::size_t>{}));
}

TEST(StatusCounts, EveryVerdictInItsOrder) {
  struct Entry {
    std::string status;
  };
  const std::vector<Entry> entries = {{ic::SKIP}, {ic::NEW}, {ic::NEW}, {"unbekannt"}, {ic::DUPLICATE}};
  const auto counts = ic::status_counts(entries);
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, int>>{
                        {"neu", 2}, {"ergaenzen", 0}, {"vorhanden", 0}, {"doppelt", 1}, {"ueberspringen", 1}}));
  EXPECT_EQ(ic::count_of(counts, ic::NEW), 2);
  EXPECT_EQ(ic::count_of(counts, ic::UPDATE), 0);
  EXPECT_EQ(ic::count_of(counts, "unbekannt"), 0);
  EXPECT_EQ(ic::status_counts(std::vector<Entry>{}).size(), 5u);
}

TEST(MappingValue, ColumnsAsNumbersAndUnmappedAsNone) {
  ic::ColumnMapping m = ic::empty_mapping(FIELDS);
  m["email"] = 0;
  m["city"] = 12;
  const jinja::Value v = ic::mapping_value(FIELDS, m);
  ASSERT_TRUE(v.is_dict());
  const auto at = [&](std::string_view key) { return v.dict().find(key); };
  ASSERT_NE(at("name"), nullptr);
  EXPECT_TRUE(at("name")->is_none());
  ASSERT_TRUE(at("email") && at("email")->is_int());
  EXPECT_EQ(at("email")->as_int(), 0);
  ASSERT_TRUE(at("city") && at("city")->is_int());
  EXPECT_EQ(at("city")->as_int(), 12);
  ASSERT_NE(at("note"), nullptr);
  EXPECT_TRUE(at("note")->is_none());
  EXPECT_EQ(v.dict().size(), FIELDS.size());
}
