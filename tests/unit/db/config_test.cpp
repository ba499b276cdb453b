// Choice of the data folder and the configuration values.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/config.h"
#include "db_test_util.h"

namespace {

using namespace db_test;
using app::config::make_config;
using app::config::resolve_data_dir;

// Sets an environment variable (nullptr: unsets it) for one scope.
class ScopedEnv {
 public:
  // Saves the present value before changing it, so that the destructor can put it back. Scopes on
  // the same variable may be nested, because locals are destroyed in reverse order and each one
  // restores what the one before it had set.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The value is copied into a string because the pointer from getenv refers to the environment
    // itself and may become stale after the setenv or unsetenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // An empty old_ means the variable did not exist before, so it is removed again rather than set
  // to some value.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is stored, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Uses the temporary folder as the program folder and points HOME into it, so the default data
// folder also lies below dir() and not in the real home of whoever runs the tests.
class ConfigTest : public TempDir {
 protected:
  fs::path pointer() const { return dir() / "datenordner.txt"; }
  // The per-user data folder below dir()/home, as the default rule gives it here.
  fs::path user_dir() const { return dir() / "home" / ".local" / "share" / "norvelka"; }
  void SetUp() override {
    TempDir::SetUp();
    xdg_.emplace("XDG_DATA_HOME", nullptr);
    // The temporary string behind c_str() lives until the end of this statement, which is long
    // enough because setenv copies the value.
    home_.emplace("HOME", (dir() / "home").c_str());
  }
  // Undoes SetUp in reverse order: the variables get their old values first, so HOME no longer
  // points into the temporary folder when the base class tears down.
  void TearDown() override {
    home_.reset();
    xdg_.reset();
    TempDir::TearDown();
  }

 private:
  // Optional, because the variables are set in SetUp and not at construction. They must be filled
  // with emplace: assigning from a temporary ScopedEnv would run its destructor and restore the
  // variable at once.
  std::optional<ScopedEnv> xdg_, home_;
};

TEST_F(ConfigTest, DataFolderRule) {
  struct Case {
    const char* name;
    // Handed straight to resolve_data_dir as an argument; the process environment is not touched
    // for it.
    std::optional<std::string> env;
    std::optional<std::string> pointer_content;  // nullopt: no pointer file
    std::string expected;                        // "<user>": the per-user data folder
  } cases[] = {
      {"env wins over pointer", "/srv/daten", "/anders", "/srv/daten"},
      {"env is not trimmed", "  /srv/daten ", std::nullopt, "  /srv/daten "},
      {"env is not expanded", "~/daten", std::nullopt, "~/daten"},
      {"empty env counts as unset", "", "/aus/datei", "/aus/datei"},
      {"no pointer file", std::nullopt, std::nullopt, "<user>"},
      {"empty pointer file", std::nullopt, "", "<user>"},
      {"pointer with only white space", std::nullopt, " \t\r\n\u3000", "<user>"},
      {"byte-order mark and line end dropped", std::nullopt, "\xEF\xBB\xBF/mnt/nas/Norvelka\r\n", "/mnt/nas/Norvelka"},
      {"only the ends are trimmed", std::nullopt, "\u00a0 /mnt/mein ordner \n", "/mnt/mein ordner"},
      {"relative path stays relative", std::nullopt, "daten/laden\n", "daten/laden"},
      {"missing folder is taken as it is", std::nullopt, "/gibt/es/nicht", "/gibt/es/nicht"},
  };
  for (const auto& c : cases) {
    // Clears the pointer file of the previous case, since a case with nullopt writes none and
    // would otherwise see the old one. Removing a file that does not exist is no error.
    fs::remove(pointer());
    if (c.pointer_content) write_file(pointer(), *c.pointer_content);
    const std::string expected = c.expected == "<user>" ? user_dir().string() : c.expected;
    // Compared as text, not as paths: path equality ignores doubled separators, while the text
    // must match to the character, including the blanks around "  /srv/daten ".
    EXPECT_EQ(resolve_data_dir(dir(), c.env).string(), expected) << c.name;
  }
}

TEST_F(ConfigTest, DataFolderBesideTheProgramStaysInUseOnlyWhenItHoldsADatabase) {
  struct Case {
    const char* name;
    // A name ending in "/" creates a folder, any other a small file. Names must not be empty,
    // because the loop looks at their last character.
    std::vector<std::string> files;  // below <base>/data
    bool beside;
  } cases[] = {
      {"no folder", {}, false},
      {"empty folder", {"kunden/"}, false},
      {"other files only", {"backups/database_2026-01-01.db"}, false},
      {"database", {"database.db"}, true},
      {"database of the older layout", {"kestrun.db"}, true},
  };
  for (const auto& c : cases) {
    // Each case starts without data/, or a database file from an earlier case would decide the
    // later ones.
    fs::remove_all(dir() / "data");
    for (const std::string& f : c.files) {
      if (f.back() == '/')
        fs::create_directories(dir() / "data" / f);
      else
        write_file(dir() / "data" / f, "x");
    }
    EXPECT_EQ(resolve_data_dir(dir(), std::nullopt), c.beside ? dir() / "data" : user_dir()) << c.name;
    // DATABASE ends in database.db in every case, even where only kestrun.db lies in the folder:
    // the older file makes data/ the chosen folder but does not change the configured file name.
    EXPECT_EQ(make_config(dir(), std::nullopt, std::nullopt).DATABASE,
              (c.beside ? dir() / "data" : user_dir()) / "database.db")
        << c.name;
  }
  // A pointer file still wins over a data folder beside the program.
  write_file(pointer(), "/mnt/nas/Norvelka");
  // data/ still holds kestrun.db from the last case, so the pointer really has a competitor here.
  EXPECT_EQ(resolve_data_dir(dir(), std::nullopt), fs::path("/mnt/nas/Norvelka"));
}

// The pointer file a data-folder move writes into the user's configuration
// folder comes after the one beside the program and before the default folders.
TEST_F(ConfigTest, PointerInTheConfigurationFolder) {
  // Unset, so that the configuration folder is derived from the HOME of the fixture, giving
  // dir()/home/.config/norvelka.
  const ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const fs::path config = dir() / "home" / ".config" / "norvelka";
  EXPECT_EQ(app::config::user_config_dir(), config);
  write_file(config / "datenordner.txt", "/mnt/cloud/Norvelka\n");
  EXPECT_EQ(resolve_data_dir(dir(), std::nullopt), fs::path("/mnt/cloud/Norvelka"));
  // From here on data/ qualifies as a data folder; the last resolve of this test relies on this
  // file too.
  write_file(dir() / "data" / "database.db", "x");
  EXPECT_EQ(resolve_data_dir(dir(), std::nullopt), fs::path("/mnt/cloud/Norvelka"))
      << "wins over data/ beside the program";
  write_file(pointer(), "/srv/beim-programm");
  EXPECT_EQ(resolve_data_dir(dir(), std::nullopt), fs::path("/srv/beim-programm"))
      << "the pointer beside the program wins";
  EXPECT_EQ(resolve_data_dir(dir(), std::string("/env")), fs::path("/env"));
  fs::remove(pointer());
  write_file(config / "datenordner.txt", " \n");
  // With the pointer beside the program removed and this one holding only white space, the search
  // goes on to data/, which wins over the per-user folder because of its database.db.
  EXPECT_EQ(resolve_data_dir(dir(), std::nullopt), dir() / "data") << "an empty pointer counts as none";

  const ScopedEnv absolute("XDG_CONFIG_HOME", "/srv/konfig");
  EXPECT_EQ(app::config::user_config_dir(), fs::path("/srv/konfig/norvelka"));
  const ScopedEnv relative("XDG_CONFIG_HOME", "konfig");
  EXPECT_EQ(app::config::user_config_dir(), config) << "a relative XDG_CONFIG_HOME is ignored";
}

TEST_F(ConfigTest, PerUserDataFolder) {
  struct Case {
    const char* name;
    const char* xdg;       // nullptr: unset
    const char* home;      // nullptr: unset
    std::string expected;  // "<account>": below the account's home folder
  } cases[] = {
      {"XDG_DATA_HOME", "/srv/xdg", "/home/werkstatt", "/srv/xdg/norvelka"},
      {"relative XDG_DATA_HOME is ignored", "xdg", "/home/werkstatt", "/home/werkstatt/.local/share/norvelka"},
      {"empty XDG_DATA_HOME", "", "/home/werkstatt", "/home/werkstatt/.local/share/norvelka"},
      {"HOME", nullptr, "/home/werkstatt", "/home/werkstatt/.local/share/norvelka"},
      {"no HOME: the account's home", nullptr, nullptr, "<account>"},
  };
  for (const auto& c : cases) {
    // Replaces the fixture's values for one round; both are restored before the next case sets its
    // own.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    // The account's home differs from machine to machine, so only the shape is checked: an
    // absolute path ending in share/norvelka.
    if (c.expected == "<account>") {
      const fs::path got = app::config::user_data_dir();
      EXPECT_TRUE(got.is_absolute()) << got;
      EXPECT_EQ(got.filename(), "norvelka");
      EXPECT_EQ(got.parent_path().filename(), "share");
    } else {
      EXPECT_EQ(app::config::user_data_dir(), fs::path(c.expected)) << c.name;
    }
  }
}

TEST_F(ConfigTest, UnreadablePointerFileStopsTheStart) {
  // The bytes FF and FE cannot occur in UTF-8. The expected result is an exception, not a silent
  // fall back to one of the default folders.
  write_file(pointer(), "/daten/\xFF\xFE");
  EXPECT_THROW(resolve_data_dir(dir(), std::nullopt), std::runtime_error);
  // The variable wins without the file being read.
  EXPECT_EQ(resolve_data_dir(dir(), std::string("/x")), fs::path("/x"));
  // The file has to go first, since a folder cannot be created where a regular file exists. The
  // folder then stands for a pointer that exists but cannot be read as a file.
  fs::remove(pointer());
  fs::create_directories(pointer());
  EXPECT_THROW(resolve_data_dir(dir(), std::nullopt), std::runtime_error);
}

TEST_F(ConfigTest, ValuesFollowTheDataFolder) {
  auto c = make_config(dir(), std::string("/srv/laden"), std::nullopt);
  EXPECT_EQ(c.SECRET_KEY, "tmp-unset-fill-key");
  EXPECT_EQ(c.DATA_DIR, fs::path("/srv/laden"));
  EXPECT_EQ(c.DATABASE, fs::path("/srv/laden/database.db"));
  EXPECT_EQ(c.LEGACY_DATABASE, fs::path("/srv/laden/kestrun.db"));
  EXPECT_EQ(c.CUSTOMER_FILES_DIR, fs::path("/srv/laden/kunden"));
  EXPECT_EQ(c.EXPENSE_FILES_DIR, fs::path("/srv/laden/ausgaben"));
  EXPECT_EQ(c.INVOICE_FILES_DIR, fs::path("/srv/laden/rechnungen"));
  EXPECT_EQ(c.PAYMENT_RECEIPT_FILES_DIR, fs::path("/srv/laden/zahlungsbelege"));
  EXPECT_EQ(c.KLEINUNTERNEHMER_LIMIT_VORJAHR, 25000);
  EXPECT_EQ(c.KLEINUNTERNEHMER_LIMIT_LAUFEND, 100000);

  // A relative folder is not joined to the program folder: "daten" gives "daten/database.db", not
  // a path below dir().
  auto rel = make_config(dir(), std::string("daten"), std::string("geheim"));
  EXPECT_EQ(rel.SECRET_KEY, "geheim");
  EXPECT_EQ(rel.DATABASE, fs::path("daten/database.db"));
  EXPECT_TRUE(rel.DATABASE.is_relative());
  EXPECT_EQ(make_config(dir(), std::nullopt, std::string("")).SECRET_KEY, "");
  EXPECT_EQ(make_config(dir(), std::nullopt, std::nullopt).DATABASE, user_dir() / "database.db");

  // Pins both the names and the order of items(), so a new or moved entry must be changed here as
  // well.
  std::vector<std::string> keys;
  for (const auto& [key, value] : c.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"SECRET_KEY", "DATA_DIR", "DATABASE", "LEGACY_DATABASE", "CUSTOMER_FILES_DIR",
                                      "EXPENSE_FILES_DIR", "INVOICE_FILES_DIR", "PAYMENT_RECEIPT_FILES_DIR",
                                      "KLEINUNTERNEHMER_LIMIT_VORJAHR", "KLEINUNTERNEHMER_LIMIT_LAUFEND"}));
  // items() gives its values as text; the number 100000 appears without separators or decimals.
  EXPECT_EQ(c.items().back().second, "100000");
}

TEST_F(ConfigTest, LoadConfigReadsTheEnvironment) {
  // Present during both loads below: the first shows the variable winning over it, the second that
  // it is used once the variable is gone.
  write_file(pointer(), "/aus/datei\n");
  ::setenv("KESTRUN_DATA_DIR", "/aus/umgebung", 1);
  ::unsetenv("SECRET_KEY");
  auto c = app::config::load_config(dir());
  EXPECT_EQ(c.DATA_DIR, fs::path("/aus/umgebung"));
  EXPECT_EQ(c.SECRET_KEY, "tmp-unset-fill-key");
  ::unsetenv("KESTRUN_DATA_DIR");
  // The second call sees the changed environment, so load_config must read it anew and not keep
  // the first result.
  EXPECT_EQ(app::config::load_config(dir()).DATA_DIR, fs::path("/aus/datei"));
  // The program folder is the folder of the running program.
  EXPECT_TRUE(app::config::BASE_DIR().is_absolute());
  // Holds only while the test program itself is called db_tests and lies directly in that folder.
  EXPECT_TRUE(fs::exists(app::config::BASE_DIR() / "db_tests"));
}

// The program's own files: app/ beside a program folder, share/norvelka of an
// installed program's prefix, else app/ (so that a missing file is named there).
TEST_F(ConfigTest, ProgramFilesBesideTheProgramOrUnderTheInstallPrefix) {
  const fs::path prefix = dir() / "usr";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "norvelka");
  fs::create_directories(dir() / "ordner" / "app");
  fs::create_directories(dir() / "lib");
  // A decoy for the lib case: share/norvelka exists right beside lib/, yet lib/app is expected,
  // although that folder does not exist.
  fs::create_directories(dir() / "share" / "norvelka");
  const struct {
    fs::path base;
    fs::path files;
  } cases[] = {
      {dir() / "ordner", dir() / "ordner" / "app"},
      {prefix / "bin", prefix / "share" / "norvelka"},
      {dir() / "lib", dir() / "lib" / "app"},  // only bin/ looks into the prefix's share/
      {dir() / "leer" / "bin", dir() / "leer" / "bin" / "app"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::config::files_dir(c.base), c.files) << c.base;
  // A program folder that holds app/ keeps it, also in a bin/ folder.
  fs::create_directories(prefix / "bin" / "app");
  // The same base gave share/norvelka in the loop above; now both folders exist and app/ takes
  // precedence.
  EXPECT_EQ(app::config::files_dir(prefix / "bin"), prefix / "bin" / "app");
}

}  // namespace
