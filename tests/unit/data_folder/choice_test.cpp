/*
 * Checks how a folder typed in by the user is judged as the new place for the shop's data, and the
 * helpers behind that judgement. The fixture builds a current data folder with a small database
 * and one customer file next to a program folder, and passes typed text to check_target together
 * with options the tests can replace. The answer is a state, "fehler", "kopieren" or "verwenden",
 * and with it a message, or a path with either the amount to copy or a summary of the data found.
 * The remaining tests call the helpers for sizes, paths, listings, the lock file and the pointer's
 * place directly, in temporary folders of their own.
 */
#include "app/data_folder/choice.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/store_files.h"

namespace {

using namespace store_files;
namespace df = app::data_folder;
using std::chrono::system_clock;

class FolderCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    current_ = dir_ / "aktuell";
    program_ = dir_ / "programm";
    fs::create_directories(program_);
    make_shop_db(current_ / "database.db");
    // The size of exactly 1000 bytes enters the totals the tests work out.
    write_file(current_ / "kunden" / "K-0001" / "a.pdf", std::string(1000, 'a'));
    options_.base_dir = program_;
    // Reports 2 to the power of 40 bytes, 1 TB, so that the real disk does not decide a result.
    options_.free_space = [](const fs::path&) { return std::uintmax_t(1) << 40; };
  }
  // The options are read on each call, so a test can change free_space between two checks.
  df::DataFolderCheck check(const std::string& raw) { return df::check_target(current_, raw, options_); }

  TempDir dir_;
  fs::path current_;
  fs::path program_;
  df::CheckOptions options_;
};

TEST_F(FolderCheckTest, RefusalsInTheirOrder) {
  write_file(dir_ / "datei", "x");
  // The typed text is cleaned before it is judged: a pair of quotes with nothing between them is
  // empty, and doubled slashes or a detour over ".." still lead to the current folder. Both
  // directions of nesting are refused, a target inside the current folder and one that contains
  // it.
  const std::pair<std::string, const char*> cases[] = {
      {"", "Bitte einen Ordner angeben."},
      {"   ", "Bitte einen Ordner angeben."},
      {"\"\"", "Bitte einen Ordner angeben."},
      {"relativ/ordner", "Bitte den vollständigen Pfad angeben, z. B. /home/name/Nextcloud/Norvelka."},
      {current_.string(), "Das ist bereits der aktuelle Datenordner."},
      {current_.string() + "//", "Das ist bereits der aktuelle Datenordner."},
      {(dir_ / "x" / ".." / "aktuell").string(), "Das ist bereits der aktuelle Datenordner."},
      {program_.string(),
       "Der Datenordner darf nicht im Programmordner liegen – er ginge sonst bei einem Update "
       "oder beim Entfernen verloren."},
      {(program_ / "daten").string(),
       "Der Datenordner darf nicht im Programmordner liegen – er ginge sonst bei "
       "einem Update oder beim Entfernen verloren."},
      {(current_ / "unter").string(), "Der neue Ordner darf nicht im aktuellen Datenordner liegen."},
      {dir_.path().string(), "Der aktuelle Datenordner liegt in diesem Ordner – bitte einen anderen wählen."},
      {(dir_ / "datei").string(), "Unter diesem Pfad liegt eine Datei, kein Ordner."},
      {"/proc/norvelka-gibt-es-nicht/daten",
       "In diesen Ordner kann nicht geschrieben werden (fehlende Rechte oder Laufwerk nicht verfügbar)."},
  };
  for (const auto& [raw, message] : cases) {
    const df::DataFolderCheck c = check(raw);
    EXPECT_EQ(c.state, "fehler") << raw;
    EXPECT_EQ(c.message, message) << raw;
    // A refusal is sent with its state and message alone, without empty fields for path, files or
    // size.
    EXPECT_EQ(c.to_json().dump(), support::json::Value({{"state", "fehler"}, {"message", message}}).dump());
  }
  EXPECT_EQ(df::check_target(current_, std::nullopt, options_).message, "Bitte einen Ordner angeben.");
  // "aktuell" in other letter case is another folder here.
  EXPECT_EQ(check((dir_ / "AKTUELL").string()).state, "kopieren");
}

TEST_F(FolderCheckTest, CopyIntoANewOrEmptyFolder) {
  // The lock, the notice of an earlier move and the top-level tmp folder are not copied and not
  // counted. The rule is exact: "Tmp" in other letters and a tmp folder further down belong to the
  // data.
  write_file(current_ / "server.lock", "{}");
  write_file(current_ / "NORVELKA-DATEN-VERSCHOBEN.txt", "alt");
  write_file(current_ / "tmp" / "x", "12345");
  write_file(current_ / "Tmp" / "y", "1");
  write_file(current_ / "kunden" / "tmp" / "z", "12");
  const std::uintmax_t db = fs::file_size(current_ / "database.db");

  // Blanks, quotes, a "." step and the closing slash are all removed from the path that comes
  // back.
  const df::DataFolderCheck c = check("  \"" + (dir_ / "neu" / "." / "ziel").string() + "/\"  ");
  EXPECT_EQ(c.state, "kopieren");
  EXPECT_EQ(c.path, (dir_ / "neu" / "ziel").string());
  EXPECT_EQ(c.files, 4);  // database, a.pdf, Tmp/y, kunden/tmp/z
  // The sum is the database, 1000 bytes for a.pdf, 1 for Tmp/y and 2 for kunden/tmp/z.
  EXPECT_EQ(c.size, df::size_label(static_cast<double>(db + 1000 + 1 + 2)));
  EXPECT_EQ(c.note, "");
  EXPECT_FALSE(fs::exists(dir_ / "neu"));  // the check creates nothing

  fs::create_directories(dir_ / "leer");
  // Files that Windows puts into folders by itself do not make a folder occupied, so no sub-folder
  // is used here.
  write_file(dir_ / "leer" / "desktop.ini", "x");
  write_file(dir_ / "leer" / "Thumbs.db", "x");
  const df::DataFolderCheck e = check((dir_ / "leer").string());
  EXPECT_EQ(e.state, "kopieren");
  EXPECT_EQ(e.path, (dir_ / "leer").string());
  const auto j = e.to_json();
  EXPECT_EQ(j["files"], 4);
  // A summary belongs to data already found in the target, not to a copy.
  EXPECT_FALSE(j.contains("summary"));
}

TEST_F(FolderCheckTest, OccupiedFolderUsesItsSubFolder) {
  write_file(dir_ / "voll" / "urlaub.jpg", "x");
  df::DataFolderCheck c = check((dir_ / "voll").string());
  EXPECT_EQ(c.state, "kopieren");
  EXPECT_EQ(c.path, (dir_ / "voll" / "Norvelka").string());
  EXPECT_EQ(c.note,
            "Der gewählte Ordner enthält schon andere Dateien – deine Daten kommen deshalb in den "
            "Unterordner „Norvelka“.");

  // The sub-folder is the only way out that is tried: if it holds foreign files too, or is itself
  // a file as below, the choice is refused.
  write_file(dir_ / "voll" / "Norvelka" / "fremd.txt", "x");
  EXPECT_EQ(check((dir_ / "voll").string()).message,
            "Der Ordner enthält schon andere Dateien. Bitte einen leeren Ordner wählen.");
  fs::remove_all(dir_ / "voll" / "Norvelka");
  write_file(dir_ / "voll" / "Norvelka", "eine Datei");
  EXPECT_EQ(check((dir_ / "voll").string()).state, "fehler");

  fs::remove(dir_ / "voll" / "Norvelka");
  // With a shop database in the sub-folder the same choice means switching to that data, although
  // the folder above still holds the user's own file.
  make_shop_db(dir_ / "voll" / "Norvelka" / "database.db", 5, 0);
  c = check((dir_ / "voll").string());
  EXPECT_EQ(c.state, "verwenden");
  EXPECT_EQ(c.path, (dir_ / "voll" / "Norvelka").string());
}

TEST_F(FolderCheckTest, ExistingDataIsUsed) {
  const fs::path other = dir_ / "anderswo";
  make_shop_db(other / "database.db", 4, 2);
  {
    sql::Connection db(other / "database.db");
    // The shop starts with two customers. The one with internal set to 1 is not counted and the
    // one with NULL is, which makes three.
    db.execute("INSERT INTO customers (internal) VALUES (1)");
    db.execute("INSERT INTO customers (internal) VALUES (NULL)");
    db.commit();
  }
  // Set after the block has closed the connection, because a later write to the file would replace
  // the time that the summary shows.
  set_mtime(other / "database.db", local_time(2025, 3, 7, 14, 5));
  df::DataFolderCheck c = check(other.string());
  EXPECT_EQ(c.state, "verwenden");
  ASSERT_TRUE(c.summary.has_value());
  EXPECT_EQ(c.summary->orders, 4);
  EXPECT_EQ(c.summary->customers, 3);
  EXPECT_EQ(c.summary->changed, "07.03.2025 14:05");
  EXPECT_EQ(c.note, "");
  EXPECT_EQ(c.to_json().dump(),
            R"({"state":"verwenden","path":")" + other.string() +
                R"(","summary":{"orders":4,"customers":3,"changed":"07.03.2025 14:05"},"note":""})");

  // A notice left by an earlier move does not forbid the folder; the state stays the same and the
  // note warns that the data may be old.
  write_file(other / "NORVELKA-DATEN-VERSCHOBEN.txt", "x");
  EXPECT_EQ(check(other.string()).note,
            "Diese Daten wurden schon einmal in einen anderen Ordner umgezogen und sind deshalb vielleicht nicht "
            "mehr aktuell. Details stehen in der Datei NORVELKA-DATEN-VERSCHOBEN.txt in diesem Ordner.");

  // Databases that cannot be summed up.
  const std::string unreadable = "Die Datenbank in diesem Ordner lässt sich nicht lesen.";
  write_file(dir_ / "kaputt" / "database.db", "kein SQLite");
  EXPECT_EQ(check((dir_ / "kaputt").string()).message, unreadable);
  fs::create_directories(dir_ / "ohne");
  {
    sql::Connection db(dir_ / "ohne" / "database.db");
    // This file opens as a database but has no orders table, so it gets the same message as the
    // plain text file above.
    db.executescript("CREATE TABLE customers (id INTEGER PRIMARY KEY);");
  }
  EXPECT_EQ(check((dir_ / "ohne").string()).message, unreadable);
  // A folder name with URI characters is read like any other.
  make_shop_db(dir_ / "a#b?c%20" / "database.db", 1, 1);
  // In an SQLite file address "#" and "?" would end the path and "%20" would turn into a blank, so
  // the name must be escaped or passed as a plain path.
  EXPECT_EQ(check((dir_ / "a#b?c%20").string()).state, "verwenden");
}

TEST_F(FolderCheckTest, NotEnoughSpace) {
  // 1536 bytes are one and a half times 1024, hence the "1,5 KB" in the message.
  options_.free_space = [](const fs::path&) { return std::uintmax_t(1536); };
  const std::uintmax_t total = fs::file_size(current_ / "database.db") + 1000;
  const df::DataFolderCheck c = check((dir_ / "neu").string());
  EXPECT_EQ(c.message, "Auf diesem Laufwerk ist nicht genug Platz frei (1,5 KB frei, gebraucht " +
                           df::size_label(static_cast<double>(total)) + ").");
  // Exactly the need passes.
  options_.free_space = [total](const fs::path&) {
    // The need is the data plus a tenth plus 52428800 bytes. The conversion cuts off the fraction,
    // and the added byte keeps the result from falling below the need.
    return static_cast<std::uintmax_t>(static_cast<double>(total) * 1.1 + 52428800.0) + 1;
  };
  EXPECT_EQ(check((dir_ / "neu").string()).state, "kopieren");
}

TEST(DataFolderHelpers, SizeLabels) {
  // The unit is chosen before rounding, so 1048575 bytes are still KB and show as 1024,0. GB is
  // the largest unit, which leaves 5120,0 GB for five times 1024 GB.
  const std::pair<double, const char*> cases[] = {
      {0, "0 Bytes"},   {512, "512 Bytes"},     {1023, "1023 Bytes"}, {1024, "1,0 KB"},
      {1536, "1,5 KB"}, {1048575, "1024,0 KB"}, {1048576, "1,0 MB"},  {5.0 * 1024 * 1024 * 1024 * 1024, "5120,0 GB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(df::size_label(n), text) << n;
}

// _norm resolves ".." and drops the closing slash, so the root becomes an empty string, while
// _platform_form leaves ".." in place and expands "~". _inside compares whole path parts, which
// keeps "/ab" out of "/a", and counts a folder as inside itself.
TEST(DataFolderHelpers, NormInsideAndPlatformForm) {
  EXPECT_EQ(df::_norm("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(df::_norm("/a/b/../c"), "/a/c");
  EXPECT_EQ(df::_norm("/"), "");
  EXPECT_TRUE(df::detail::_inside("/a/b", "/a"));
  EXPECT_TRUE(df::detail::_inside("/a", "/a/"));
  EXPECT_FALSE(df::detail::_inside("/ab", "/a"));
  EXPECT_TRUE(df::detail::_inside("/x", "/"));
  EXPECT_EQ(df::_platform_form("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(df::_platform_form("/a/../b"), "/a/../b");
  ::setenv("HOME", "/home/kunde", 1);
  EXPECT_EQ(df::_platform_form("~/Norvelka"), "/home/kunde/Norvelka");
  EXPECT_EQ(df::_platform_form("~"), "/home/kunde");
}

TEST(DataFolderHelpers, WalkAndVisibleEntries) {
  TempDir dir;
  EXPECT_TRUE(df::_walk(dir / "fehlt").empty());
  write_file(dir / "b.txt", "1");
  write_file(dir / "sub" / "c.txt", "22");
  write_file(dir / "sub" / "tiefer" / "d.txt", "333");
  write_file(dir / "server.lock", "{}");
  write_file(dir / "desktop.ini", "");
  fs::create_symlink("/etc", dir / "link-ordner");
  const auto files = df::_walk(dir.path());
  std::vector<std::string> names;
  // Path and size are joined into one text, such as "sub/c.txt:2", so one comparison covers both.
  for (const auto& [p, size] : files)
    names.push_back(p.lexically_relative(dir.path()).string() + ":" + std::to_string(size));
  // Files of a folder before those of its sub-folders; links to folders are not entered.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names.back(), "sub/tiefer/d.txt:3");
  EXPECT_EQ(names[2], "sub/c.txt:2");
  // These are the top-level entries b.txt, sub, server.lock and the link, so the lock counts here
  // although the walk skips it.
  EXPECT_EQ(df::_visible_entries(dir.path()).size(), 4u);  // all but desktop.ini
}

// A lock counts as another device's while its heartbeat is less than 120 seconds old: 119 seconds
// still block, 120 do not. A heartbeat in the future counts as fresh, since two computers' clocks
// may differ. This computer's own name, an empty name and a damaged file give no device.
TEST(DataFolderHelpers, OtherDeviceActive) {
  TempDir dir;
  const auto now = system_clock::from_time_t(1'700'000'000);
  const auto lock = [&](const std::string& json) { write_file(dir / "server.lock", json); };
  EXPECT_FALSE(df::other_device_active(dir.path(), now).has_value());
  const std::string me = df::this_host();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"host": "werkstatt-pc", "heartbeat": 1699999881})", "werkstatt-pc"},      // 119 s
      {R"({"host": "werkstatt-pc", "heartbeat": 1700000010})", "werkstatt-pc"},      // future
      {R"({"host": "werkstatt-pc", "heartbeat": "1699999990.5"})", "werkstatt-pc"},  // text number
      {R"({"host": "werkstatt-pc", "heartbeat": 1699999880})", std::nullopt},        // 120 s
      {R"({"host": "werkstatt-pc"})", std::nullopt},                                 // no heartbeat
      {R"({"host": "werkstatt-pc", "heartbeat": "bald"})", std::nullopt},
      {R"({"host": ")" + me + R"(", "heartbeat": 1700000000})", std::nullopt},
      {R"({"host": "", "heartbeat": 1700000000})", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {R"({"host": "werkstatt-pc", "heartbeat": 17)", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    lock(json);
    EXPECT_EQ(df::other_device_active(dir.path(), now), expected) << json;
  }
}

// The change is offered whenever KESTRUN_DATA_DIR does not fix the folder,
// with or without a pointer file, as long as the pointer's folder takes one.
TEST(DataFolderHelpers, Changeable) {
  TempDir dir;
  const fs::path program = dir / "programm";
  const fs::path config = dir / "home" / ".config" / "norvelka";
  fs::create_directories(program);
  ::unsetenv("KESTRUN_DATA_DIR");
  EXPECT_TRUE(df::changeable(program, config)) << "no pointer file: the configuration folder can be made";
  write_file(program / "datenordner.txt", "/daten");
  EXPECT_TRUE(df::changeable(program, config));
  ::setenv("KESTRUN_DATA_DIR", "", 1);
  // An empty variable counts as not set.
  EXPECT_TRUE(df::changeable(program, config));
  ::setenv("KESTRUN_DATA_DIR", "/anders", 1);
  EXPECT_FALSE(df::changeable(program, config));
  ::unsetenv("KESTRUN_DATA_DIR");
  // A file in the way of the configuration folder: nowhere to put the pointer.
  fs::remove(program / "datenordner.txt");
  // With the pointer beside the program gone, the configuration folder is the place that matters.
  // Writing this file works only because the checks above have not created the folder .config.
  write_file(dir / "home" / ".config", "kein Ordner");
  EXPECT_FALSE(df::changeable(program, config));
}

}  // namespace
