#include "app/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app/print_data/zip.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("norvelka-zip-writer-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "beleg.pdf", std::ios::binary) << "%PDF-1.4 Beleg";
    std::ofstream(dir / "liste.txt", std::ios::binary) << std::string(5000, 'a');
  }
  void TearDown() override { fs::remove_all(dir); }

  // Name, content and compression of every entry, in archive order.
  struct Entry {
    std::string name, data;
    zip_uint16_t method;
    std::time_t mtime;
  };
  static std::vector<Entry> entries(const fs::path& archive) {
    std::vector<Entry> out;
    auto read = app::print_data::zip::Archive::open(archive);
    if (!read) return out;
    int error = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    for (std::size_t i = 0; i < read->names().size(); ++i) {
      zip_stat_t st;
      zip_stat_index(z, i, 0, &st);
      out.push_back({read->names()[i], read->read(i).value_or("<kaputt>"), st.comp_method, st.mtime});
    }
    zip_close(z);
    return out;
  }

  fs::path dir;
};

// Both ways of writing give the same archive: bytes and files, each file
// with its own modification time, PDFs stored and text deflated, names
// outside ASCII kept.
TEST_F(ZipWriterTest, MemoryAndFileGiveTheSameEntries) {
  const std::time_t receipt_time = 1700000000;  // an even second: ZIP times count in two seconds
  fs::last_write_time(dir / "beleg.pdf",
                      std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(receipt_time)));
  auto fill = [&](app::ZipWriter& zip) {
    zip.add_bytes("Übersicht.csv", "a;b\r\n", 1600000000);
    zip.add_file("Ausgaben/beleg.pdf", dir / "beleg.pdf");
    zip.add_file("liste.txt", dir / "liste.txt");
  };
  app::ZipWriter memory;
  fill(memory);
  support::files::write_atomic(dir / "memory.zip", memory.finish());

  std::ofstream(dir / "file.zip") << "left from before";
  app::ZipWriter file(dir / "file.zip");
  fill(file);
  file.close();
  // The file writer's bytes stay out of memory: it has none to give.
  EXPECT_THROW(file.finish(), app::ZipError);

  for (const fs::path& archive : {dir / "memory.zip", dir / "file.zip"}) {
    SCOPED_TRACE(archive.filename().string());
    const auto got = entries(archive);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "Übersicht.csv");
    EXPECT_EQ(got[0].data, "a;b\r\n");
    EXPECT_EQ(got[0].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(got[0].mtime, 1600000000);
    EXPECT_EQ(got[1].name, "Ausgaben/beleg.pdf");
    EXPECT_EQ(got[1].data, "%PDF-1.4 Beleg");
    EXPECT_EQ(got[1].method, ZIP_CM_STORE);
    EXPECT_EQ(got[1].mtime, receipt_time);
    EXPECT_EQ(got[2].data, std::string(5000, 'a'));
    EXPECT_EQ(got[2].method, ZIP_CM_DEFLATE);
  }
}

// A file that cannot be read fails when it is added, not when the archive
// is written; the archive's file is left as it was.
TEST_F(ZipWriterTest, UnreadableFilesFailWhenAdded) {
  fs::create_directories(dir / "ordner");
  std::ofstream(dir / "out.zip") << "before";
  for (const fs::path& bad : {dir / "fehlt.pdf", dir / "ordner"}) {
    SCOPED_TRACE(bad.string());
    app::ZipWriter memory;
    EXPECT_THROW(memory.add_file("x.pdf", bad), fs::filesystem_error);
    {
      app::ZipWriter file(dir / "out.zip");
      EXPECT_THROW(file.add_file("x.pdf", bad), fs::filesystem_error);
    }
    EXPECT_EQ(support::files::read_file(dir / "out.zip"), "before");
  }
}

}  // namespace
