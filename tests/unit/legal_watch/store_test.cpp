// The store and archive of the legal PDFs and the automatic version label.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "legal_test_support.h"

namespace app::legal_watch {
// Checks how a legal PDF is stored, replaced, archived and listed, and when the version label
// moves by itself. Most tests call the store functions directly with a fixed point in time, so
// dates and archive names are exact, and then compare files and settings. store() answers true
// only when it moved an earlier version to the archive. This printer makes googletest show name
// and size of a listed version when a comparison fails.
void PrintTo(const ArchivedVersion& v, std::ostream* os) {
  *os << v.name << " " << v.size_label;
}
}  // namespace app::legal_watch

namespace {

namespace fs = std::filesystem;
namespace lw = app::legal_watch;
using legal_test::LegalApp;

// A fixed SHA-256 digest, so the expected value doesn't come from the code under test.
const std::string SHA_A = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";  // "a"

class Store : public LegalApp {};

TEST_F(Store, FirstSameAndChangedVersions) {
  const auto day1 = at(2025, 7, 1, 9);
  // First version: written, nothing archived, no archive folder.
  EXPECT_FALSE(lw::store(db(), "agb", "a", day1));
  db().commit();
  EXPECT_EQ(read(rechtstexte() / "agb.pdf"), "a");
  EXPECT_EQ(setting("legal_agb_hash"), SHA_A);
  EXPECT_EQ(setting("legal_agb_updated_at"), "2025-07-01 09:00:00");
  EXPECT_FALSE(fs::exists(rechtstexte() / "archiv"));

  // The same bytes: nothing changes on disk, a lost digest is restored.
  set("legal_agb_hash", "");
  // The call passes 2 July, but the update time below stays at 1 July because the content is the
  // same.
  EXPECT_FALSE(lw::store(db(), "agb", "a", at(2025, 7, 2)));
  EXPECT_EQ(setting("legal_agb_hash"), SHA_A);
  EXPECT_EQ(setting("legal_agb_updated_at"), "2025-07-01 09:00:00");
  EXPECT_FALSE(fs::exists(rechtstexte() / "archiv"));

  // Changes of one day: the first without number, then -2, -3.
  const auto day3 = at(2025, 7, 3, 14, 30);
  // The name carries the day a version was replaced, not the day it was stored: "a" came on 1 July
  // and is filed under 3 July.
  EXPECT_TRUE(lw::store(db(), "agb", "b", day3));
  EXPECT_TRUE(lw::store(db(), "agb", "c", day3));
  EXPECT_TRUE(lw::store(db(), "agb", "d", day3));
  EXPECT_EQ(read(rechtstexte() / "agb.pdf"), "d");
  EXPECT_EQ(read(rechtstexte() / "archiv" / "agb-bis-2025-07-03.pdf"), "a");
  EXPECT_EQ(read(rechtstexte() / "archiv" / "agb-bis-2025-07-03-2.pdf"), "b");
  EXPECT_EQ(read(rechtstexte() / "archiv" / "agb-bis-2025-07-03-3.pdf"), "c");
  EXPECT_EQ(setting("legal_agb_updated_at"), "2025-07-03 14:30:00");
  // The temporary name must be gone once a version is in place.
  EXPECT_FALSE(fs::exists(rechtstexte() / "agb.pdf.tmp"));
}

TEST_F(Store, ArchiveCurrentEmptiesTheSlot) {
  // An empty slot gives no name and creates no archive folder.
  EXPECT_EQ(lw::archive_current("combined", at(2025, 7, 1)), std::nullopt);
  EXPECT_FALSE(fs::exists(rechtstexte() / "archiv"));
  lw::store(db(), "combined", "%PDF-1", at(2025, 7, 1));
  // The result is the bare file name, without its folder.
  EXPECT_EQ(lw::archive_current("combined", at(2025, 7, 1)), "agb-und-widerrufsbelehrung-bis-2025-07-01.pdf");
  EXPECT_FALSE(fs::exists(rechtstexte() / "agb-und-widerrufsbelehrung.pdf"));
  // A slot emptied this way takes the next file as a first version.
  EXPECT_FALSE(lw::store(db(), "combined", "%PDF-2", at(2025, 7, 1)));
  // An unknown document key throws, unlike an empty slot.
  EXPECT_THROW(lw::archive_current("xyz"), std::out_of_range);
}

TEST_F(Store, ArchivedVersionsOrderAndSizes) {
  // A missing archive folder gives an empty list, not an error.
  EXPECT_TRUE(lw::archived_versions().empty());
  const fs::path archive = rechtstexte() / "archiv";
  fs::create_directories(archive / "unter.pdf");
  const auto put = [&](const std::string& name, std::size_t bytes) {
    std::ofstream(archive / name, std::ios::binary) << std::string(bytes, 'x');
  };
  // Sizes sit on the rounding edges: 1536 bytes are 1.5 KB and 2560 are 2.5 KB, and both give 2.
  put("agb-bis-2025-07-01.pdf", 1536);
  put("agb-bis-2025-07-01-2.pdf", 2560);
  put("agb-bis-2025-07-01-10.pdf", 100);
  put("agb-bis-2025-06-30.pdf", 0);
  put("widerrufsbelehrung-bis-2025-01-01.pdf", 1024 * 245);
  put("agb-und-widerrufsbelehrung-bis-2025-03-03.pdf", 3584);
  put("agb.pdf.tmp", 10);
  put("notiz.txt", 10);
  // Names are sorted in descending byte order. A dot ranks above a hyphen, so the file without
  // number precedes "-2", and "-2" precedes "-10" because the digits are compared as text. Names
  // not ending in .pdf are left out.
  const std::vector<lw::ArchivedVersion> expected = {
      {"widerrufsbelehrung-bis-2025-01-01.pdf", "245 KB"},
      {"unter.pdf", "0 KB"},                                      // a folder
      {"agb-und-widerrufsbelehrung-bis-2025-03-03.pdf", "4 KB"},  // 3.5 to the even neighbour
      {"agb-bis-2025-07-01.pdf", "2 KB"},                         // 1.5
      {"agb-bis-2025-07-01-2.pdf", "2 KB"},                       // 2.5
      {"agb-bis-2025-07-01-10.pdf", "0 KB"},
      {"agb-bis-2025-06-30.pdf", "0 KB"},
  };
  EXPECT_EQ(lw::archived_versions(), expected);
}

TEST_F(Store, VersionLabelFollowsOnlyTheAutomaticForm) {
  struct Case {
    std::optional<std::string> stored;
    std::string expected;
  };
  // After trimming, only two digits, a slash and four digits count as automatic. One digit less in
  // the month or one more in the year makes the label the user's own, and it stays.
  const Case cases[] = {
      {std::nullopt, "07/2025"},    {"", "07/2025"},      {"03/2025", "07/2025"}, {" 03/2025 ", "07/2025"},
      {"Stand Juli", "Stand Juli"}, {"3/2025", "3/2025"}, {"2025-03", "2025-03"}, {"03/20250", "03/20250"},
  };
  for (const Case& c : cases) {
    // Each case starts without the row, so the first one really tests a missing label.
    db().execute("DELETE FROM settings WHERE key = 'legal_documents_version_label'");
    if (c.stored) app::db::set_setting(db(), "legal_documents_version_label", *c.stored);
    lw::detail::_bump_version_label(db(), at(2025, 7, 15));
    EXPECT_EQ(setting("legal_documents_version_label"), c.expected) << c.stored.value_or("(fehlt)");
  }
}

}  // namespace
