/*
 * Checks three linked things: the digest computed over a template's text, the built-in table of
 * such digests, and the loader that compares a file with its table entry before handing out its
 * source. The first test fixes what the digest ignores, the second holds the table against the
 * template folder. The fixture then gives the loader a temporary folder and a table of one entry,
 * so its cases do not depend on the shipped templates.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/norvelka_manifest.h"
#include "app/core/template_digest.h"
#include "app/core/template_guard.h"
#include "app/core/version.h"
#include "common/temp_dir.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

TEST(TemplateDigest, LineEndsDoNotMatterEverythingElseDoes) {
  const std::string lf = app::template_digest("a\nb");
  EXPECT_EQ(lf, "7e18f737311b2dc3b2f269dd78396b0351f14fb66efa879f768cb23181883c78");
  EXPECT_EQ(app::template_digest("a\r\nb"), lf);
  EXPECT_EQ(app::template_digest("a\rb"), lf);
  // A lone CR followed by CR LF counts as two line ends, hence the same digest as two LFs.
  EXPECT_EQ(app::template_digest("a\r\r\nb"), app::template_digest("a\n\nb"));
  for (const char* changed : {"a\n b", "a\n\tb",
                              "\xEF\xBB\xBF"
                              "a\nb",
                              "A\nb", "a\nb\n"})
    EXPECT_NE(app::template_digest(changed), lf) << changed;
}

TEST(TemplateManifest, HoldsEveryShippedTemplateWithItsDigest) {
  const fs::path folder = test_common::source_dir() / "app" / "templates";
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string name = entry.path().lexically_relative(folder).generic_string();
    const auto it = norvelka_manifest::TEMPLATE_HASHES.find(name);
    ASSERT_NE(it, norvelka_manifest::TEMPLATE_HASHES.end()) << name;
    EXPECT_EQ(it->second, app::template_digest(support::files::read_file(entry.path()))) << name;
  }
  // The loop shows that each file has an entry; equal counts then rule out entries without a file.
  EXPECT_EQ(norvelka_manifest::TEMPLATE_HASHES.size(), files);
  EXPECT_TRUE(norvelka_manifest::TEMPLATE_HASHES.count("base.html"));
  EXPECT_TRUE(norvelka_manifest::TEMPLATE_HASHES.count("error.html"));
}

class CheckedLoaderTest : public ::testing::Test {
 protected:
  fs::path folder;
  void SetUp() override {
    folder = test_common::make_temp_dir("checked-loader");
    fs::create_directories(folder / "orders");
    // Written with CR LF while loader() lists the digest of the LF text, so passing depends on the
    // line end rule.
    write("orders/show.html", "Auftrag {{ id }}\r\n");
    write("extra.html", "nicht gebaut");
  }
  void TearDown() override { fs::remove_all(folder); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary) << text;
  }
  app::CheckedLoader loader() {
    return app::CheckedLoader(folder, {{"orders/show.html", app::template_digest("Auftrag {{ id }}\n")}});
  }
};

TEST_F(CheckedLoaderTest, PassesUnchangedTemplatesRefusesChangedAndUnknownOnes) {
  auto l = loader();
  EXPECT_EQ(l.get_source("orders/show.html"), "Auftrag {{ id }}\r\n");
  // The same loader has just accepted this name, so the refusal shows that an earlier success does
  // not carry over.
  write("orders/show.html", "Auftrag {{ id }} ");
  try {
    l.get_source("orders/show.html");
    FAIL() << "changed template was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Programmdatei verändert: Vorlage orders/show.html. Bitte Norvelka neu installieren.");
  }
  EXPECT_THROW(l.get_source("extra.html"), std::runtime_error);
  EXPECT_EQ(l.get_source("fehlt.html"), std::nullopt);  // not found stays not found
}

TEST_F(CheckedLoaderTest, NamesAreLookedUpExactly) {
  auto l = loader();
  fs::create_directories(folder / "Orders");
  // The text matches the listed digest, so only the spelling of the name can cause the refusal.
  write("Orders/show.html", "Auftrag {{ id }}\n");
  EXPECT_THROW(l.get_source("Orders/show.html"), std::runtime_error);
}

}  // namespace
