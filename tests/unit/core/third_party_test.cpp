/*
 * Tests how the licence pages' data is found and read: paths_for derives the paths from the app
 * folder, load_index reads index.json, grouped splits its entries into groups, and text_path turns
 * a listed id into a file. The fixture builds an empty licence folder that the cases fill through
 * index() and text(). The last test runs the same functions over the shipped licences.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/third_party.h"
#include "common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using app::third_party::Paths;

class ThirdPartyTest : public ::testing::Test {
 protected:
  fs::path root;
  Paths paths;
  void SetUp() override {
    root = test_common::make_temp_dir("licenses");
    fs::create_directories(root / "app" / "licenses" / "texte");
    paths = app::third_party::paths_for(root / "app");
  }
  void TearDown() override { fs::remove_all(root); }
  // Opening the stream truncates the file, so a second call within a test replaces the earlier
  // index.
  void index(const std::string& text) { std::ofstream(paths.LICENSE_DIR / "index.json", std::ios::binary) << text; }
  void text(const std::string& name) { std::ofstream(paths.TEXT_DIR / name) << "Lizenz"; }
};

TEST_F(ThirdPartyTest, PathsLieInTheAppFolderAndBesideIt) {
  EXPECT_EQ(paths.TEXT_DIR, paths.LICENSE_DIR / "texte");
  // The expected path is made canonical because the temporary folder may be reached through a
  // symbolic link.
  EXPECT_EQ(paths.NOTICES_FILE, fs::canonical(root) / "THIRD_PARTY_NOTICES.txt");
}

TEST_F(ThirdPartyTest, InstalledNoticesLieInTheFilesFolder) {
  // Installed, the files folder is share/norvelka and holds the notices itself.
  const fs::path installed = root / "share" / "norvelka";
  fs::create_directories(installed / "licenses");
  std::ofstream(installed / "THIRD_PARTY_NOTICES.txt") << "Hinweise";
  const Paths p = app::third_party::paths_for(installed);
  EXPECT_EQ(p.LICENSE_DIR, fs::canonical(installed) / "licenses");
  EXPECT_EQ(p.NOTICES_FILE, fs::canonical(installed) / "THIRD_PARTY_NOTICES.txt");
}

TEST_F(ThirdPartyTest, GroupsAreRunsOfNeighbours) {
  // The g1 entries are separated by one of g2, so they give three groups, not two: the index order
  // is kept and equal names are not merged.
  index(R"([{"id":"A","group":"g1"},{"id":"B","group":"g2"},{"id":"C","group":"g1","name":"Cee"}])");
  const auto groups = app::third_party::grouped(paths);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].first, "g1");
  EXPECT_EQ(groups[1].first, "g2");
  EXPECT_EQ(groups[2].first, "g1");
  EXPECT_EQ(groups[2].second.at(0)["name"], "Cee");
  index("[]");
  EXPECT_TRUE(app::third_party::grouped(paths).empty());
}

TEST_F(ThirdPartyTest, UnreadableIndexGivesAnEmptyList) {
  EXPECT_EQ(app::third_party::load_index(paths), nlohmann::ordered_json::array());  // missing
  for (const std::string bad : {"{nope", "\xEF\xBB\xBF[]", "[\"\xff\"]"}) {
    index(bad);
    EXPECT_EQ(app::third_party::load_index(paths), nlohmann::ordered_json::array()) << bad;
  }
  // Valid JSON of the wrong shape passes through load_index, so grouped has to cope with a value
  // that is no array.
  index(R"({"not":"a list"})");
  EXPECT_TRUE(app::third_party::load_index(paths).is_object());  // passed on unchanged
  EXPECT_TRUE(app::third_party::grouped(paths).empty());
}

TEST_F(ThirdPartyTest, OnlyListedIdsBecomeFileNames) {
  index(R"([{"id":"sqlite","group":"g"},{"id":"fehlt","group":"g"},{"id":"ordner","group":"g"}])");
  text("sqlite.txt");
  text("nicht-gelistet.txt");
  // A listed id whose path exists but is a folder, so a mere existence test would not be enough.
  fs::create_directories(paths.TEXT_DIR / "ordner.txt");
  EXPECT_EQ(app::third_party::text_path("sqlite", paths), paths.TEXT_DIR / "sqlite.txt");
  EXPECT_EQ(app::third_party::text_path("SQLITE", paths), std::nullopt);
  EXPECT_EQ(app::third_party::text_path("nicht-gelistet", paths), std::nullopt);
  EXPECT_EQ(app::third_party::text_path("../../../etc/passwd", paths), std::nullopt);
  EXPECT_EQ(app::third_party::text_path("fehlt", paths), std::nullopt);
  EXPECT_EQ(app::third_party::text_path("ordner", paths), std::nullopt);
}

TEST(ShippedLicenses, EveryListedComponentHasItsText) {
  const auto p = app::third_party::paths_for(test_common::source_dir() / "app");
  const auto index = app::third_party::load_index(p);
  ASSERT_TRUE(index.is_array());
  // An unreadable index comes back as an empty array, which would pass the check above and leave
  // the loop nothing to test; the minimum size catches that.
  EXPECT_GE(index.size(), 15u);
  for (const auto& entry : index) {
    const std::string id = entry["id"];
    EXPECT_TRUE(app::third_party::text_path(id, p)) << id;
    for (const char* field : {"name", "version", "license", "url", "purpose"}) EXPECT_TRUE(entry.contains(field)) << id;
  }
  EXPECT_TRUE(fs::is_regular_file(p.NOTICES_FILE));
}

}  // namespace
