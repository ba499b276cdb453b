// File names of stored uploads, the scheme's folder names, and the upload
// writer that never leaves a half-written file under the final name.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/files.h"
#include "app/orders/files.h"
#include "common/temp_dir.h"
#include "web/request.h"

namespace {

namespace fs = std::filesystem;

TEST(SafeFileName, NamesAsStored) {
  const std::pair<const char*, const char*> cases[] = {
      {"Mein Modell (Version 2).3mf", "Mein_Modell_Version_2.3mf"},
      {"Größe.stl", "Groe.stl"},
      {"Angebot .pdf", "Angebot_.pdf"},
      {"../../etc/passwd", "etc_passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"con.txt", "_con.txt"},
      {"LPT9", "_LPT9"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"COM10.txt", "COM10.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"€.png", "png"},
      {".hidden", "hidden"},
      {"   ", ""},
      {"_._", ""},
      {"ﬁle\u00a0name.txt", "file_name.txt"},  // compatibility forms and a no-break space
      {"a\tb\nc.txt", "a_b_c.txt"},
      {"Café – Entwurf.pdf", "Cafe_Entwurf.pdf"},
      // article files and pictures
      {"Würfel Teil 2.3MF", "Wurfel_Teil_2.3MF"},
      {"Größe.png", "Groe.png"},
      {"日本.png", "png"},
      {"../a/b.txt", "a_b.txt"},
      {"../../teil.3mf", "teil.3mf"},
      {"Mein Teil (neu).3mf", "Mein_Teil_neu.3mf"},
      {"???", ""},
  };
  for (const auto& [sent, stored] : cases) EXPECT_EQ(app::files::safe_file_name(sent), stored) << sent;
}

// A long name is cut at the end of its stem so that it and its temporary
// name fit a file system's 255 bytes; the extension stays.
TEST(SafeFileName, LongNamesAreShortenedKeepingTheExtension) {
  const std::string a230(230, 'a');
  struct Case {
    std::string sent, stored;
  } cases[] = {
      {a230, a230},
      {std::string(250, 'a') + ".3mf", std::string(226, 'a') + ".3mf"},
      {std::string(300, 'b'), std::string(230, 'b')},
      // The cut lands on a dot or underscore: they go with it.
      {std::string(224, 'c') + "x__" + std::string(30, 'd') + ".stl", std::string(224, 'c') + "x.stl"},
      // A dot that starts no extension of a usual length: the plain cut.
      {std::string(100, 'e') + "." + std::string(200, 'f'), std::string(100, 'e') + "." + std::string(129, 'f')},
  };
  for (const auto& c : cases) {
    const std::string stored = app::files::safe_file_name(c.sent);
    EXPECT_EQ(stored, c.stored) << c.sent.size();
    EXPECT_LE(stored.size(), app::files::MAX_STORED_NAME_BYTES);
  }
}

TEST(SafeFileName, SchemeFolderNames) {
  const std::pair<const char*, bool> cases[] = {
      {"Lieferung", true}, {"LIEFERUNG", true},   {"Teil-3", true},         {"teil-12", true}, {"Teil-", false},
      {"Teil-3a", false},  {"Teil-3.stl", false}, {"Lieferung.pdf", false}, {"Teil3", false},
  };
  for (const auto& [name, reserved] : cases) EXPECT_EQ(app::files::is_scheme_folder_name(name), reserved) << name;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The names an upload to an order folder may not keep: the order page takes
// such files for the program's documents.
TEST(SafeFileName, DocumentNamesOfAnOrderFolder) {
  for (const char* name :
       {"Angebot-2026-0001.pdf", "angebot-x", "ANGEBOT-2026-0001.PDF", "Auftragsbestaetigung.pdf",
        "Auftragsbestaetigung-A-0007.pdf", "Rechnung-2026-0001-Storno.pdf", "Zahlungsbeleg-PAY-2026-0001.pdf"})
    EXPECT_TRUE(app::orders::is_document_file_name(name)) << name;
  for (const char* name : {"Angebot.pdf", "Datei-Angebot-2026-0001.pdf", "Rechnungen.pdf", "Lieferung", "Modell.3mf",
                           "Mein_Angebot-1.pdf"})
    EXPECT_FALSE(app::orders::is_document_file_name(name)) << name;
}

TEST(SaveUpload, ReplacesOnlyWhenTheWholeContentIsWritten) {
  const fs::path dir = test_common::make_temp_dir("orders-upload");
  const fs::path target = dir / "modell.stl";
  std::ofstream(target) << "alt";

  // The source is gone: nothing is written, the old file stays.
  web::FileStorage gone = web::FileStorage::from_content("files", "modell.stl", "model/stl", "neu");
  fs::remove(gone.path());
  EXPECT_THROW(app::files::save_upload(gone, target), fs::filesystem_error);
  EXPECT_EQ(read(target), "alt");
  EXPECT_EQ(entries(dir), 1u);

  // The disk refuses the rest of a large file midway.
  const web::FileStorage large =
      web::FileStorage::from_content("files", "modell.stl", "model/stl", std::string(1 << 20, 'x'));
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(app::files::save_upload(large, target), fs::filesystem_error);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read(target), "alt");
  EXPECT_EQ(entries(dir), 1u);

  app::files::save_upload(large, target);
  EXPECT_EQ(fs::file_size(target), 1u << 20);
  EXPECT_EQ(entries(dir), 1u);
  test_common::remove_tree(dir);
}

}  // namespace
