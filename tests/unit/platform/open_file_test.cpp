/*
 * Exercises the open and save path of the desktop app, first through its helper functions and then
 * end to end. The helper tests are plain tables for name cleaning, the suffix allow-list and
 * header parsing, plus a run against a real folder for the copy path. The fixture tests call
 * open_file against a loopback server, with the save dialog and the desktop opener replaced by
 * lambdas that record what reached them. A test therefore sets save_answer first, calls open_file,
 * and then compares the returned JSON with the recorded names, the opened paths and the files on
 * disk.
 */
#include "desktop_app/open_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

#include "support/log.h"
#include "common/loopback_server.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using desktop_app::detail::_safe_filename;

namespace {

// Owns a fresh folder for one test and removes it with all its content on destruction, also when
// an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "norvelka-open-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and not a constant.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overloads keep the destructor from throwing; a failed cleanup is ignored.
    std::error_code ec;
    // Only the top folder gets its rights back. A write-protected folder below it can still be
    // removed while it is empty, because that needs write access to its parent alone.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // The empty braces build the end-of-stream iterator. A file that cannot be opened gives an empty
  // string, so a missing file shows up as a content mismatch.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void set_age(const fs::path& p, std::chrono::seconds age) {
  // File times have a clock of their own, so the age is subtracted from that clock's now and not
  // from system_clock.
  auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(p, when);
}

}  // namespace

TEST(SafeFilename, Table) {
  struct Case {
    std::optional<std::string> in;
    const char* out;
  };
  // Only the last path part survives, with both slash kinds as separators. One letter before a
  // colon counts as a drive and is dropped (x:y.pdf gives y.pdf), while a longer prefix keeps its
  // place and the colon becomes an underscore (ab:c.pdf gives ab_c.pdf). Spaces are trimmed at
  // both ends, and what is then empty, "." or ".." becomes "datei"; three dots are an ordinary
  // name and stay.
  const Case cases[] = {
      {std::nullopt, "datei"},
      {"", "datei"},
      {"   ", "datei"},
      {"bericht.pdf", "bericht.pdf"},
      {"../bericht.pdf", "bericht.pdf"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"x:y.pdf", "y.pdf"},
      {"C:\\Users\\a\\b.pdf", "b.pdf"},
      {"ab:c.pdf", "ab_c.pdf"},
      {"a<b>.pdf", "a_b_.pdf"},
      {"a\"b|c?d*e.txt", "a_b_c_d_e.txt"},
      {"zeile\nzwei\t.txt", "zeile_zwei_.txt"},
      {"  Rechnung 2025-0003.pdf  ", "Rechnung 2025-0003.pdf"},
      {"Größe ü.pdf", "Größe ü.pdf"},
      {".", "datei"},
      {"..", "datei"},
      {" .. ", "datei"},
      {"x/..", "datei"},
      {"...", "..."},
      {"ordner/", "datei"},
  };
  for (const auto& c : cases) EXPECT_EQ(_safe_filename(c.in), c.out) << (c.in ? *c.in : "<none>");
}

TEST(OpenSuffix, AllowListDecidesWhatOpensDirectly) {
  struct Case {
    const char* name;
    const char* suffix;
    bool opens;
  };
  // The suffix is taken from the last dot and lowercased, so bericht.tar.gz is judged as .gz.
  // Trailing dots and spaces do not count: "setup.exe . " still yields .exe and is refused. A name
  // that is nothing but a suffix, such as .bat, is judged by it, and a name without a dot has an
  // empty suffix and does not open.
  const Case cases[] = {
      {"Rechnung.pdf", ".pdf", true},
      {"Foto.JPG", ".jpg", true},
      {"bild.jpeg", ".jpeg", true},
      {"logo.png", ".png", true},
      {"a.gif", ".gif", true},
      {"a.webp", ".webp", true},
      {"plan.svg", ".svg", true},
      {"notiz.txt", ".txt", true},
      {"export.csv", ".csv", true},
      {"teil.3mf", ".3mf", true},
      {"teil.STL", ".stl", true},
      {"paket.zip", ".zip", true},
      {"bericht.tar.gz", ".gz", true},
      {"Setup.EXE", ".exe", false},
      {"setup.exe.", ".exe", false},
      {"setup.exe . ", ".exe", false},
      {".bat", ".bat", false},
      {"start.sh", ".sh", false},
      {"app.desktop", ".desktop", false},
      {"x.AppImage", ".appimage", false},
      {"paket.deb", ".deb", false},
      {"seite.html", ".html", false},
      {"makro.docm", ".docm", false},
      {"ohne_punkt", "", false},
      {"skript.py", ".py", false},
      {"x.jar", ".jar", false},
      {"abbild.iso", ".iso", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_app::detail::_open_suffix(c.name), c.suffix) << c.name;
    EXPECT_EQ(desktop_app::detail::_may_open(c.name), c.opens) << c.name;
  }
}

TEST(ResponseFilename, HeaderTable) {
  struct Case {
    const char* disposition;
    const char* type;
    std::optional<std::string> name;
  };
  // A plain filename beats filename* in either order, and the name parameter of the content type
  // is used when the disposition has none. The charset in filename* decides how the escapes are
  // read: %F6 is one ISO-8859-1 byte and %C3%B6 two UTF-8 bytes, yet both end as the same ö. An
  // empty quoted name counts as no name.
  const Case cases[] = {
      {"attachment; filename=\"Rechnung 2025-0003.pdf\"", "application/pdf", "Rechnung 2025-0003.pdf"},
      {"attachment; filename=plain.pdf", "", "plain.pdf"},
      {"attachment; filename=\"a\\\"b.pdf\"", "", "a\"b.pdf"},
      {"attachment; filename*=UTF-8''Gr%C3%B6%C3%9Fe.pdf", "", "Größe.pdf"},
      {"attachment; filename*=iso-8859-1'de'Gr%F6%DFe.pdf", "", "Größe.pdf"},
      {"attachment; filename=\"alt.pdf\"; filename*=UTF-8''neu.pdf", "", "alt.pdf"},
      {"attachment; filename*=UTF-8''neu.pdf; filename=\"alt.pdf\"", "", "alt.pdf"},
      {"inline", "application/pdf; name=\"typ.pdf\"", "typ.pdf"},
      {"", "text/csv; charset=utf-8", std::nullopt},
      {"attachment; filename=\"\"", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_app::detail::_response_filename(c.disposition, c.type), c.name) << c.disposition;

  // The media type is lowercased and loses its parameters; a value without a slash falls back to
  // text/plain, just as an empty one does.
  EXPECT_EQ(desktop_app::detail::_media_type("Text/HTML; charset=utf-8"), "text/html");
  EXPECT_EQ(desktop_app::detail::_media_type(""), "text/plain");
  EXPECT_EQ(desktop_app::detail::_media_type("kaputt"), "text/plain");
}

TEST(OpenCopyPath, CleansOldCopiesAndFallsBackToATimeStampedName) {
  TempDir tmp;
  fs::path dir = tmp.path() / "geoeffnet";
  fs::create_directories(dir);
  std::ofstream(dir / "alt.pdf") << "x";
  std::ofstream(dir / "frisch.pdf") << "x";
  // Seven days are 604800 seconds, so this copy is one second too old. The other one is 167 hours
  // old, one hour short of the limit, and must survive.
  set_age(dir / "alt.pdf", std::chrono::seconds(604801));
  set_age(dir / "frisch.pdf", std::chrono::hours(6 * 24 + 23));

  // Asking for a path also does the cleaning: the call removes outdated copies in the folder
  // before the caller writes the new one.
  fs::path target = desktop_app::detail::_open_copy_path("a.pdf", dir);
  EXPECT_EQ(target, dir / "a.pdf");
  EXPECT_FALSE(fs::exists(dir / "alt.pdf"));
  EXPECT_TRUE(fs::exists(dir / "frisch.pdf"));

  // An earlier copy that can go is replaced under the same name.
  std::ofstream(dir / "a.pdf") << "alt";
  EXPECT_EQ(desktop_app::detail::_open_copy_path("a.pdf", dir), dir / "a.pdf");
  EXPECT_FALSE(fs::exists(dir / "a.pdf"));

  // One that cannot go (here a folder with content) leaves its name alone.
  fs::create_directories(dir / "b.pdf" / "inhalt");
  // A folder with content cannot be deleted by a plain remove, which stands in for a copy that is
  // still held by something else.
  std::ofstream(dir / "b.pdf" / "inhalt" / "x") << "x";
  std::tm local{};
  // The same instant goes into the expected name and into the call, so the test cannot fail when
  // the second changes in between. At 14:05:09 local time the name is "b (140509).pdf".
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  localtime_r(&t, &local);
  char expected[64];
  std::snprintf(expected, sizeof expected, "b (%02d%02d%02d).pdf", local.tm_hour, local.tm_min, local.tm_sec);
  EXPECT_EQ(desktop_app::detail::_open_copy_path("b.pdf", dir, now), dir / expected);
  fs::create_directories(dir / ".profil" / "x");
  // A leading dot does not start a suffix here, so the time goes behind the whole name. This
  // differs from _open_suffix, where .bat is all suffix.
  std::snprintf(expected, sizeof expected, ".profil (%02d%02d%02d)", local.tm_hour, local.tm_min, local.tm_sec);
  EXPECT_EQ(desktop_app::detail::_open_copy_path(".profil", dir, now), dir / expected);
}

// Gives each test its own folder, running server and context. The routes cover the kinds of answer
// open_file must tell apart, and the two callbacks write into the vectors below, so a test can
// prove that a dialog or an opener was not reached.
class OpenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server;
    s.Get("/dokumente/1", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Content-Disposition", "attachment; filename=\"Rechnung 2025-0003.pdf\"");
      r.set_content("%PDF-1.4 inhalt", "application/pdf");
    });
    // The route is a pattern and sends no Content-Disposition, which forces the file name to come
    // from the requested path.
    s.Get("/x/.*",
          [](const httplib::Request&, httplib::Response& r) { r.set_content("daten", "application/octet-stream"); });
    s.Get("/programm", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Content-Disposition", "attachment; filename=Setup.EXE");
      r.set_content("MZ", "application/octet-stream");
    });
    // The name ".." is cleaned to "datei", which has no suffix: it can be saved but not opened
    // directly.
    s.Get("/punkte", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Content-Disposition", "attachment; filename=\"..\"");
      r.set_content("abc", "text/plain");
    });
    // A successful answer that is an HTML page counts as a missing file, because a page is not a
    // document to hand to the desktop.
    s.Get("/", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html></html>", "text/html; charset=utf-8");
    });
    s.Get("/fehlt", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content("<h1>Nicht gefunden</h1>", "text/html");
    });
    s.Get("/kaputt", [](const httplib::Request&, httplib::Response& r) {
      r.status = 500;
      r.set_content("{}", "application/json");
    });
    s.Get("/gesperrt", [](const httplib::Request&, httplib::Response& r) { r.status = 423; });
    // The target is the HTML page above, so following this redirect ends in "Datei nicht
    // gefunden." as well.
    s.Get("/umleitung", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/"); });
    s.Get("/umleitung-datei", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/dokumente/1"); });
    s.Get("/fremd", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("http://localhost:9/x.pdf"); });
    s.Get("/euer/export", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content("a;b", "text/csv");
      ++euer_calls;
    });
    // The routes are registered before the server starts to answer, and its address is read
    // afterwards.
    server.start();
    context.server_base = server.base();
    context.opened_dir = tmp.path() / "geoeffnet";
    // Stands in for the dialog: it notes the proposed name and returns the prepared answer, where
    // an empty optional means that the user cancelled.
    context.save_dialog = [this](const std::string& proposed) -> std::optional<fs::path> {
      proposed_names.push_back(proposed);
      return save_answer;
    };
    context.open_with_desktop = [this](const fs::path& p) { opened.push_back(p); };
  }

  TempDir tmp;
  test_support::LoopbackServer server;
  desktop_app::OpenFileContext context;
  std::optional<fs::path> save_answer;
  std::vector<std::string> proposed_names;
  std::vector<fs::path> opened;
  int euer_calls = 0;
};

TEST_F(OpenFileTest, FailuresGiveTheGermanMessages) {
  struct Case {
    // The path is JSON and not a string because the page may pass any value; the number and the
    // null below rely on this.
    json path;
    const char* error;
  };
  // A usable path begins with exactly one slash. Two slashes would name another host, and a line
  // break could add a header to the request. A 404 gets the not-found text, while other error
  // states such as 423 and 500 show their number.
  const Case cases[] = {
      {"/", "Datei nicht gefunden."},
      {"/fehlt", "Datei nicht gefunden."},
      {"/umleitung", "Datei nicht gefunden."},
      {"/fremd", "Datei nicht gefunden."},
      {"/kaputt", "Serverfehler (500)."},
      {"/gesperrt", "Serverfehler (423)."},
      {"//andere-seite/x", "Ungültiger Pfad."},
      {"x/y", "Ungültiger Pfad."},
      {"", "Ungültiger Pfad."},
      {42, "Ungültiger Pfad."},
      {nullptr, "Ungültiger Pfad."},
      {"/a\r\nHost: x", "Ungültiger Pfad."},
  };
  for (const auto& c : cases) {
    // Both modes must give the same answer, since these failures are settled before the choice
    // between dialog and opener matters.
    for (bool save : {false, true}) {
      json r = desktop_app::open_file(context, c.path, save);
      EXPECT_EQ(r, (json{{"ok", false}, {"error", c.error}})) << c.path.dump();
    }
  }
  // Twelve paths in two modes gave 24 failures, and none of them may have touched the desktop or
  // asked for a name.
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(proposed_names.empty());
}

TEST_F(OpenFileTest, OpensACopyUnderTheServersName) {
  json r = desktop_app::open_file(context, "/dokumente/1", false);
  EXPECT_EQ(r, (json{{"ok", true}}));
  // An ASSERT is needed here, because the next lines read element 0.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], context.opened_dir / "Rechnung 2025-0003.pdf");
  EXPECT_EQ(read(opened[0]), "%PDF-1.4 inhalt");

  // Redirects within our own server are followed.
  EXPECT_EQ(desktop_app::open_file(context, "/umleitung-datei", false), (json{{"ok", true}}));
  // Both requests lead to the same file name, so the number of opener calls is what shows that the
  // second one went through.
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(OpenFileTest, NamesFromThePathAndRefusedTypes) {
  // Without Content-Disposition the last path part names the file, escapes kept.
  save_answer = tmp.path() / "ziel.pdf";
  // The query is cut off before the name is taken, so "?dl=1" does not appear in the proposal. The
  // reported name is the one chosen in the dialog, not the proposed one.
  EXPECT_EQ(desktop_app::open_file(context, "/x/Rechnung%20A.pdf?dl=1", true),
            (json{{"ok", true}, {"saved", "ziel.pdf"}}));
  EXPECT_EQ(desktop_app::open_file(context, "/x/", true), (json{{"ok", true}, {"saved", "ziel.pdf"}}));
  EXPECT_EQ(desktop_app::open_file(context, "/punkte", true), (json{{"ok", true}, {"saved", "ziel.pdf"}}));
  EXPECT_EQ(proposed_names, (std::vector<std::string>{"Rechnung%20A.pdf", "datei", "datei"}));

  // Program files are only saved, never opened.
  EXPECT_EQ(desktop_app::open_file(context, "/programm", false),
            (json{{"ok", false}, {"error", desktop_app::BLOCKED_OPEN_MESSAGE}}));
  EXPECT_EQ(desktop_app::open_file(context, "/punkte", false),
            (json{{"ok", false}, {"error", desktop_app::BLOCKED_OPEN_MESSAGE}}));
  EXPECT_TRUE(opened.empty());
  // The refusal must come before anything is written: not even an unopened copy may stay in the
  // folder.
  EXPECT_FALSE(fs::exists(context.opened_dir / "Setup.EXE"));
  save_answer = tmp.path() / "Setup.EXE";
  EXPECT_EQ(desktop_app::open_file(context, "/programm", true), (json{{"ok", true}, {"saved", "Setup.EXE"}}));
  EXPECT_EQ(read(tmp.path() / "Setup.EXE"), "MZ");
}

TEST_F(OpenFileTest, SavingReplacesAndCancelling) {
  save_answer = tmp.path() / "vorhanden.pdf";
  std::ofstream(*save_answer) << "alter Inhalt";
  EXPECT_EQ(desktop_app::open_file(context, "/dokumente/1", true), (json{{"ok", true}, {"saved", "vorhanden.pdf"}}));
  EXPECT_EQ(read(*save_answer), "%PDF-1.4 inhalt");
  // The dialog is offered the server's name even though the user then picks another.
  EXPECT_EQ(proposed_names.back(), "Rechnung 2025-0003.pdf");

  // With no answer the result carries "cancelled" and no error text, so the page can tell a
  // cancelled dialog from a failure.
  save_answer.reset();
  EXPECT_EQ(desktop_app::open_file(context, "/dokumente/1", true), (json{{"ok", false}, {"cancelled", true}}));

  // A folder that cannot be written: the error text reaches the page, the log gets the record.
  fs::create_directories(tmp.path() / "nur-lesen");
  save_answer = tmp.path() / "nur-lesen" / "x.pdf";
  fs::permissions(tmp.path() / "nur-lesen", fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores the permission bits, and the write would succeed, so the check runs for ordinary
  // users only.
  if (::geteuid() != 0) {
    std::vector<std::string> records;
    std::mutex m;
    int sink = support::log::add_sink([&](const std::string& r) {
      std::lock_guard lock(m);
      records.push_back(r);
    });
    json r = desktop_app::open_file(context, "/dokumente/1", true);
    // The sink refers to local variables and has to go before the first ASSERT, which could leave
    // the function and end their lifetime.
    support::log::remove_sink(sink);
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records[0].find("ERROR desktop_app: Datei /dokumente/1 konnte nicht geoeffnet/gespeichert werden"),
              std::string::npos);
  }
}

TEST_F(OpenFileTest, ConnectionErrorsAreLoggedAndReported) {
  context.server_base = "http://127.0.0.1:9";  // discard port: nothing listens
  std::vector<std::string> records;
  std::mutex m;
  int sink = support::log::add_sink([&](const std::string& r) {
    std::lock_guard lock(m);
    records.push_back(r);
  });
  json r = desktop_app::open_file(context, "/dokumente/1", false);
  support::log::remove_sink(sink);
  EXPECT_EQ(r["ok"], false);
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  ASSERT_FALSE(records.empty());
  // The wording shows the stage: "geladen" stands for a failed download, "geoeffnet/gespeichert"
  // for a failure after the data had arrived.
  EXPECT_NE(records[0].find("ERROR desktop_app: Datei /dokumente/1 konnte nicht geladen werden"), std::string::npos);
}
