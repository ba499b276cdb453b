/*
 * Checks how articles are read: their files on disk, their database rows and the values derived
 * from them. The file tests write into the data folder and compare the listings, first through the
 * free functions and then through CatalogueFiles. The database tests insert rows and read them
 * back for one article or for all at once. Article types and delivery names are checked through
 * tables of inputs and results.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/articles/catalogue.h"
#include "articles_test_support.h"

namespace {

using namespace articles_test;
namespace articles = app::articles;

class RecordsTest : public ShopTest {};

// Keeps the order of the entries, so a comparison with its result checks the sorting as well as
// the selection.
std::vector<std::string> names(const auto& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST_F(RecordsTest, FolderIsBuiltBelowTheDataFolderWithoutTouchingTheDisk) {
  const fs::path p = articles::folder(42, "bilder");
  EXPECT_EQ(p, data_dir / "artikel" / "42" / "bilder");
  EXPECT_FALSE(fs::exists(data_dir / "artikel"));
}

// A folder that is not there and one that is empty give the same empty result, so callers need no
// check before listing.
TEST_F(RecordsTest, MissingOrEmptyFoldersListNothing) {
  EXPECT_TRUE(articles::files(1).empty());
  EXPECT_TRUE(articles::images(1).empty());
  EXPECT_TRUE(articles::threemf_files(1).empty());
  fs::create_directories(articles::folder(1, "dateien"));
  fs::create_directories(articles::folder(1, "bilder"));
  EXPECT_TRUE(articles::files(1).empty());
  EXPECT_TRUE(articles::images(1).empty());
}

TEST_F(RecordsTest, FilesImagesAnd3mfFiles) {
  const fs::path files = articles::folder(7, "dateien");
  // Three bytes, on which the size 3 and the label "3 B" below rely. The capital extension has to
  // count as 3mf, while the .bak name merely contains .3mf and must not.
  write_file(files / "Modell.3MF", "abc");
  write_file(files / "modell.3mf.bak", "x");
  write_file(files / "anleitung.pdf", "pdf");
  fs::create_directories(files / "unterordner.3mf");
  const fs::path pics = articles::folder(7, "bilder");
  // The text after the last dot decides, in capitals or not: a.b.webp and Foto.JPG are images,
  // bild.bmp is not. The bare name png has no dot and still counts.
  for (const char* n : {"Foto.JPG", "a.b.webp", "png", "bild.bmp", "notiz.txt"}) write_file(pics / n, "1234");
  fs::create_directories(pics / "ordner.png");

  const auto listed = articles::files(7);
  // Sorted without regard to case; byte order would put Modell.3MF first, since capitals come
  // before small letters.
  EXPECT_EQ(names(listed), (std::vector<std::string>{"anleitung.pdf", "Modell.3MF", "modell.3mf.bak"}));
  EXPECT_EQ(listed[1].size, 3);
  EXPECT_TRUE(listed[1].is_3d_preview);
  EXPECT_EQ(listed[1].size_label, "3 B");

  EXPECT_EQ(names(articles::threemf_files(7)), (std::vector<std::string>{"Modell.3MF"}));
  EXPECT_EQ(names(articles::images(7)), (std::vector<std::string>{"a.b.webp", "Foto.JPG", "png"}));

  // The view the print-data operations read through.
  const articles::CatalogueFiles catalogue;
  EXPECT_EQ(catalogue.threemf_files(7), (std::vector<std::string>{"Modell.3MF"}));
  EXPECT_EQ(catalogue.images(7), (std::vector<std::string>{"a.b.webp", "Foto.JPG", "png"}));
  EXPECT_EQ(catalogue.folder(7, "dateien"), files);
  const articles::CatalogueFiles fixed(data_dir);
  EXPECT_EQ(fixed.images(7).size(), 3u);
}

TEST_F(RecordsTest, GetFilamentsAndAccessories) {
  const std::int64_t id = add_article();
  EXPECT_FALSE(articles::get(db(), id + 1).has_value());
  const auto article = articles::get(db(), id);
  ASSERT_TRUE(article.has_value());
  EXPECT_EQ((*article)["name"].as_text(), "Vase");

  // Stored as 3, 1, 2 so that the ascending order has to come from the reading. The grams are ten
  // times the slot, so fils[1], slot 2, has 20.0.
  for (int slot : {3, 1, 2}) {
    db().execute("INSERT INTO article_filaments (article_id, slot, grams, material) VALUES (?, ?, ?, 'PLA')",
                 {id, slot, slot * 10.0});
  }
  // Belongs to another article id; without the filter by article four rows would come back instead
  // of three.
  db().execute("INSERT INTO article_filaments (article_id, slot) VALUES (?, 1)", {id + 1});
  const auto fils = articles::filaments(db(), id);
  ASSERT_EQ(fils.size(), 3u);
  EXPECT_EQ(fils[0]["slot"], 1);
  EXPECT_EQ(fils[2]["slot"], 3);
  EXPECT_EQ(fils[1]["grams"], 20.0);
  EXPECT_TRUE(fils[0]["usage"].is_null());
  EXPECT_TRUE(fils[0].contains("source_key"));

  // Equal sort_order: by id.
  db().execute("INSERT INTO article_accessories (article_id, name, sort_order) VALUES (?, 'B', 2)", {id});
  // C is stored after B but has the lower sort_order and comes first; B and D share 2 and follow
  // by id.
  db().execute("INSERT INTO article_accessories (article_id, name, sort_order) VALUES (?, 'C', 1)", {id});
  db().execute("INSERT INTO article_accessories (article_id, name, sort_order) VALUES (?, 'D', 2)", {id});
  std::vector<std::string> acc;
  for (const auto& a : articles::accessories(db(), id)) acc.push_back(a["name"].get<std::string>());
  EXPECT_EQ(acc, (std::vector<std::string>{"C", "B", "D"}));
}

// The readings of all articles at once give each article what its own
// reading gives, in the same order: slots of one number as stored, equal
// sort orders by id, rows of other articles never mixed in.
TEST_F(RecordsTest, FilamentsAndAccessoriesOfAllArticlesAsOfEach) {
  const std::int64_t first = add_article();
  const std::int64_t second = add_article();
  const std::int64_t bare = add_article();
  struct Slot {
    std::int64_t article;
    sql::Value slot;
    const char* material;
  };
  // The rows of both articles are mixed, so the grouping cannot lean on the order stored. The
  // first article has slot 2 twice and one row without a slot.
  const Slot slots[] = {{second, 2, "PETG"}, {first, 2, "PLA"},           {first, 1, "ABS"}, {second, 1, "TPU"},
                        {first, 2, "ASA"},   {first, sql::Value(), "PC"}, {second, 2, "PA"}};
  for (const Slot& s : slots)
    db().execute("INSERT INTO article_filaments (article_id, slot, material) VALUES (?, ?, ?)",
                 {s.article, s.slot, s.material});
  struct Accessory {
    std::int64_t article;
    sql::Value sort_order;
    const char* name;
  };
  const Accessory accessories[] = {
      {first, 2, "B"}, {second, 1, "X"}, {first, 1, "C"}, {first, 2, "D"}, {first, sql::Value(), "E"}};
  for (const Accessory& a : accessories)
    db().execute("INSERT INTO article_accessories (article_id, name, sort_order) VALUES (?, ?, ?)",
                 {a.article, a.name, a.sort_order});
  // A row without an article must form no group; the size checked below stays 2.
  db().execute("INSERT INTO article_filaments (article_id, slot) VALUES (NULL, 1)");

  const auto fils = articles::filaments_by_article(db());
  const auto accs = articles::accessories_by_article(db());
  EXPECT_EQ(fils.size(), 2u);
  EXPECT_EQ(accs.size(), 2u);
  for (const std::int64_t id : {first, second}) {
    EXPECT_EQ(fils.at(id), articles::filaments(db(), id)) << id;
    EXPECT_EQ(accs.at(id), articles::accessories(db(), id)) << id;
  }
  std::vector<std::string> materials;
  for (const auto& f : fils.at(first)) materials.push_back(f["material"].get<std::string>());
  // NULL sorts before numbers in SQLite, so PC leads; then comes slot 1, then the two rows of slot
  // 2 as stored.
  EXPECT_EQ(materials, (std::vector<std::string>{"PC", "ABS", "PLA", "ASA"}));
  // An article without rows has no entry in the map, while its own reading gives an empty list. A
  // lookup here has to expect a missing key.
  EXPECT_FALSE(fils.count(bare));
  EXPECT_TRUE(articles::filaments(db(), bare).empty());
}

// The kind "digital" wins over the individual flag, but only in this exact spelling; "Digital"
// falls through to the flag. There 0 and null give standard, while 1 and 2 give individuell.
TEST(ArticleType, ByKindAndIndividual) {
  struct Case {
    std::optional<std::string> kind;
    support::json::Value individual;
    const char* type;
  };
  const Case cases[] = {
      {"digital", 1, "digital"},           {"druck", 0, "standard"},   {"druck", 1, "individuell"},
      {std::nullopt, nullptr, "standard"}, {"Digital", 0, "standard"}, {std::nullopt, 2, "individuell"},
  };
  for (const Case& c : cases) {
    support::json::Value a = support::json::Value::object();
    if (c.kind) a["kind"] = *c.kind;
    a["individual"] = c.individual;
    EXPECT_EQ(articles::article_type(a), c.type) << a.dump();
  }
  EXPECT_EQ(articles::type_label(articles::article_type(support::json::Value::object())), "Standardware");
}

TEST_F(RecordsTest, ArticleTypeOfARow) {
  const auto digital = articles::get(db(), add_article("digital", 1));
  const auto individual = articles::get(db(), add_article("druck", 1));
  EXPECT_EQ(articles::article_type(*digital), "digital");
  EXPECT_EQ(articles::article_type(*individual), "individuell");
}

// NULL, empty text, broken text and an object all give an empty set. Within an array, members that
// are not text are skipped and repeated names count once, so ["a.pdf", 3] gives just a.pdf.
TEST(DeliveryNames, ParsedAsASet) {
  using Set = std::set<std::string>;
  const std::pair<std::optional<std::string>, Set> cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"[]", {}},
      {"[\"a.pdf\", \"b.zip\", \"a.pdf\"]", {"a.pdf", "b.zip"}},
      {"kein json", {}},
      {"{\"a\": 1}", {}},
      {"[\"a.pdf\", 3]", {"a.pdf"}},
  };
  for (const auto& [text, expected] : cases) {
    const auto arg = text ? std::optional<std::string_view>(*text) : std::nullopt;
    EXPECT_EQ(articles::delivery_names(arg), expected) << text.value_or("NULL");
  }
}

}  // namespace
