/*
 * Runs whole moves of the data folder and checks the files they leave behind. request_change
 * writes the wish into a request file, and run_pending later takes that file away, checks source
 * and target, copies or just switches, and then rewrites the pointer file that names the data
 * folder. The outcome is stored in a result file, which consume_result hands over once and
 * deletes. The fixture puts the pointer beside the program, so the request and result lie there
 * too; without a pointer they lie in the configuration folder. The last tests start real processes
 * to check that a restart waits for the old program to end.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/core/config.h"
#include "app/data_folder/choice.h"
#include "common/store_files.h"
#include "support/process.h"

namespace {

using namespace store_files;
namespace df = app::data_folder;
using support::json::Value;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string, because the pointer from getenv may no longer be
    // valid once the variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again rather than left empty, which is why old_
  // is optional.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Sets up a shop with three orders in source_, a pointer naming it, and fixed options. A test
// calls request() and then run(), which stand for the two steps the program takes before and after
// it is restarted.
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "programm";
    config_ = dir_ / "konfig" / "norvelka";
    source_ = dir_ / "alt";
    target_ = dir_ / "neu";
    fs::create_directories(program_);
    make_shop_db(source_ / "database.db", 3, 2);
    // Since the pointer lies beside the program, the request and result files are expected there
    // as well.
    write_file(program_ / "datenordner.txt", source_.string());
    options_.base_dir = program_;
    options_.config_dir = config_;
    // Notices, requests and results carry this time, which lets the tests compare whole files.
    options_.clock = [] { return local_time(2025, 3, 7, 14, 5, 9); };
    // A short wait, so the test with a locked database does not hold up the others.
    options_.db_lock_wait = std::chrono::milliseconds(200);
  }
  void request(const std::string& mode, const fs::path& to) { df::request_change(source_, to, mode, options_); }
  // The move's ending as one record; `restart` is false when the request was not run.
  struct Ran {
    bool ok = false;
    std::string message;
    bool restart = true;
  };
  // Brings the two ways a move can end into one record: the returned outcome, whose text is the
  // message in success and failure, and the exception for a request that could not be taken, which
  // alone sets restart to false.
  Ran run(const df::Progress& progress = {}) {
    try {
      const support::Outcome<std::string> out = df::run_pending(progress, options_);
      return {out.ok(), out.ok() ? out.value() : out.error(), true};
    } catch (const df::RequestNotTaken& e) {
      return {false, e.what(), false};
    }
  }
  std::string pointer() const { return read_file(program_ / "datenordner.txt"); }
  Value result_file() const { return support::json::parse(read_file(program_ / "datenumzug-ergebnis.json")); }

  TempDir dir_;
  fs::path program_, config_, source_, target_;
  df::MoveOptions options_;
};

TEST_F(MoveTest, RequestFileIsOneJsonLine) {
  request("kopieren", dir_ / "Zürich Daten");
  EXPECT_TRUE(df::pending(program_));
  // The comparison is byte for byte: the umlaut is not escaped, the time has no zone and no line
  // break follows.
  EXPECT_EQ(read_file(program_ / "datenumzug.json"),
            R"({"from": ")" + source_.string() + R"(", "to": ")" + (dir_ / "Zürich Daten").string() +
                R"(", "mode": "kopieren", "requested": "2025-03-07T14:05:09"})");
}

TEST_F(MoveTest, CopyMovesEverythingAndSwitchesThePointer) {
  // The 57 files with the database, kunden/tmp/tief.txt and Tmp/gross.txt make 60 to copy. The
  // lock, the top-level tmp folder and the old notice are not among them.
  for (int i = 1; i <= 57; ++i) write_file(source_ / "kunden" / ("K-" + std::to_string(i)) / "a.pdf", "pdf");
  write_file(source_ / "kunden" / "tmp" / "tief.txt", "bleibt");
  write_file(source_ / "Tmp" / "gross.txt", "bleibt");
  write_file(source_ / "server.lock", "{}");
  write_file(source_ / "tmp" / "weg.txt", "weg");
  write_file(source_ / "NORVELKA-DATEN-VERSCHOBEN.txt", "alt");
  set_mtime(source_ / "Tmp" / "gross.txt", local_time(2020, 1, 2, 3, 4, 5));
  fs::permissions(source_ / "Tmp" / "gross.txt", fs::perms(0640));
  request("kopieren", target_);

  std::vector<std::string> calls;
  const Ran out = run([&](std::size_t done, std::size_t total, const std::string& label) {
    calls.push_back(std::to_string(done) + "/" + std::to_string(total) +
                    (label == "Kopie wird geprüft …" ? " prüfen" : ""));
  });
  EXPECT_TRUE(out.ok) << out.message;
  EXPECT_TRUE(out.restart);
  EXPECT_EQ(out.message, "Deine Daten liegen jetzt in " + target_.string() + ". Der bisherige Ordner " +
                             source_.string() + " ist unverändert und kann gelöscht werden.");
  // Progress is reported after the first file, after each 25th and after the last, and once more
  // when checking begins.
  EXPECT_EQ(calls, (std::vector<std::string>{"1/60", "25/60", "50/60", "60/60", "60/60 prüfen"}));
  EXPECT_EQ(pointer(), target_.string());
  EXPECT_FALSE(fs::exists(program_ / "datenordner.tmp"));
  EXPECT_FALSE(df::pending(program_));

  EXPECT_TRUE(fs::exists(target_ / "kunden" / "tmp" / "tief.txt"));
  EXPECT_TRUE(fs::exists(target_ / "Tmp" / "gross.txt"));
  EXPECT_FALSE(fs::exists(target_ / "tmp"));
  EXPECT_FALSE(fs::exists(target_ / "server.lock"));
  EXPECT_FALSE(fs::exists(target_ / "NORVELKA-DATEN-VERSCHOBEN.txt"));
  // The copy keeps the time of change and the permissions, not just the content.
  EXPECT_EQ(fs::last_write_time(target_ / "Tmp" / "gross.txt"), fs::last_write_time(source_ / "Tmp" / "gross.txt"));
  EXPECT_EQ(fs::status(target_ / "Tmp" / "gross.txt").permissions(), fs::perms(0640));
  sql::Connection copy(target_ / "database.db", {sql::OpenMode::ReadOnly});
  EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM orders").as_int(), 3);

  // The new notice replaces the old text "alt" in the source, and its lines end in CR LF.
  EXPECT_EQ(read_file(source_ / "NORVELKA-DATEN-VERSCHOBEN.txt"),
            "Diese Norvelka-Daten wurden am 07.03.2025 um 14:05 nach\r\n" + target_.string() +
                "\r\nverschoben.\r\n\r\nNorvelka arbeitet jetzt mit dem neuen Ordner. Diesen alten Ordner kannst du "
                "löschen, sobald du alles geprüft hast. Nutzt du Norvelka auf weiteren Geräten, stelle dort den "
                "Datenordner ebenfalls um (Einstellungen → System → Datenordner).\r\n");

  const std::string result = read_file(program_ / "datenumzug-ergebnis.json");
  EXPECT_EQ(result, R"({"ok": true, "from": ")" + source_.string() + R"(", "to": ")" + target_.string() +
                        R"(", "mode": "kopieren", "message": ")" + out.message +
                        R"(", "done": "2025-03-07T14:05:09"})");
  const auto consumed = df::consume_result(program_);
  ASSERT_TRUE(consumed.has_value());
  EXPECT_EQ((*consumed)["ok"], true);
  // Reading the result removes it, so the same message is not shown a second time.
  EXPECT_FALSE(df::consume_result(program_).has_value());
}

TEST_F(MoveTest, UnreadableRequestsAreDroppedWithoutResult) {
  // The list and null are valid JSON but not objects, and the last text is not valid UTF-8; all
  // are treated like broken JSON. The request is deleted, so the next start is not stopped by it
  // again.
  for (const char* text : {"{kaputt", "[1, 2]", "null", "\xff\xfe"}) {
    write_file(program_ / "datenumzug.json", text);
    const Ran out = run();
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.restart);
    EXPECT_EQ(out.message, "Der Auftrag zum Umziehen war unlesbar und wurde verworfen.") << text;
    EXPECT_FALSE(df::pending(program_)) << text;
    EXPECT_FALSE(fs::exists(program_ / "datenumzug-ergebnis.json"));
  }
}

TEST_F(MoveTest, ARequestThatCannotBeRemovedIsNotRunAndAsksForNoRestart) {
  // Stands for a request file the program may not delete.
  write_file(program_ / "datenumzug.json" / "inhalt", "x");
  // The request's place is taken by a folder with a file in it, which a plain delete cannot
  // remove.
  const Ran out = run();
  EXPECT_FALSE(out.ok);
  // A restart would find the same request again, so none is asked for.
  EXPECT_FALSE(out.restart);
  EXPECT_NE(out.message.find("lässt sich nicht entfernen"), std::string::npos) << out.message;
  EXPECT_EQ(pointer(), source_.string());
  // Unlike with an unreadable request, a result is written here, so the failure can be shown.
  EXPECT_FALSE(result_file()["ok"].get<bool>());
}

TEST_F(MoveTest, UnreadablePointerIsAnUnexpectedErrorAndTheRequestIsGone) {
  // A folder where the pointer file belongs cannot be read as one.
  fs::remove(program_ / "datenordner.txt");
  fs::create_directories(program_ / "datenordner.txt");
  request("kopieren", target_);
  EXPECT_TRUE(df::pending(program_)) << "a pointer beside the program keeps the move's files there";
  const Ran out = run();
  EXPECT_FALSE(out.ok);
  // Only the beginning is compared, because the rest comes from the error itself. The request is
  // gone even so, since it is taken away before the work starts.
  EXPECT_EQ(out.message.rfind("Unerwarteter Fehler: ", 0), 0u) << out.message;
  EXPECT_FALSE(df::pending(program_));
  const Value r = result_file();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["to"], target_.string());
  EXPECT_FALSE(fs::exists(target_));
}

// A normal start has no pointer file: the move's files lie in the user's
// configuration folder, the source must be the default data folder, and the
// pointer the move writes there names the target for the next start.
TEST_F(MoveTest, WithoutPointerTheMoveUsesTheConfigurationFolder) {
  fs::remove(program_ / "datenordner.txt");
  // The default data folder follows this variable, so the test stays in its temporary folder and
  // leaves the user's real data alone.
  const ScopedEnv xdg("XDG_DATA_HOME", (dir_ / "xdg").string());
  const fs::path standard = dir_ / "xdg" / "norvelka";
  make_shop_db(standard / "database.db", 2, 1);
  write_file(standard / "kunden" / "K-0001" / "a.pdf", "pdf");
  EXPECT_EQ(df::files_dir(program_, config_), config_);

  // A source that is not the folder in use is refused, as with a pointer.
  request("kopieren", target_);
  EXPECT_TRUE(df::pending(config_));
  EXPECT_FALSE(fs::exists(program_ / "datenumzug.json"));
  // request() names source_ as the origin, but without a pointer the folder in use is the default
  // one, so the two do not match.
  EXPECT_EQ(run().message, "Der Datenordner wurde inzwischen anderweitig geändert – nichts umgestellt.");
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(config_ / "datenordner.txt"));

  // Called directly because request() would pass source_ again.
  df::request_change(standard, target_, "kopieren", options_);
  const Ran out = run();
  EXPECT_TRUE(out.ok) << out.message;
  EXPECT_EQ(read_file(config_ / "datenordner.txt"), target_.string());
  EXPECT_FALSE(fs::exists(program_ / "datenordner.txt"));
  EXPECT_FALSE(fs::exists(program_ / "datenumzug-ergebnis.json"));
  // Closes the circle: the lookup used for the data folder finds the new pointer and returns the
  // target.
  EXPECT_EQ(app::config::resolve_data_dir(program_, std::nullopt, config_), target_);
  EXPECT_EQ(read_file(target_ / "kunden" / "K-0001" / "a.pdf"), "pdf");
  const auto consumed = df::consume_result(config_);
  ASSERT_TRUE(consumed.has_value());
  EXPECT_EQ((*consumed)["ok"], true);

  // Once a pointer lies beside the program, it and the move's files stay there.
  write_file(program_ / "datenordner.txt", target_.string());
  EXPECT_EQ(df::files_dir(program_, config_), program_);
}

TEST_F(MoveTest, PointerMustStillNameTheSource) {
  // A byte order mark, extra slashes and a line break, as an editor may leave them, do not make
  // the pointer differ from the source.
  write_file(program_ / "datenordner.txt", "\xEF\xBB\xBF" + source_.string() + "//\r\n");
  make_shop_db(target_ / "database.db");
  request("verwenden", target_);
  EXPECT_TRUE(run().ok);

  write_file(program_ / "datenordner.txt", (dir_ / "woanders").string());
  request("verwenden", target_);
  const Ran out = run();
  EXPECT_EQ(out.message, "Der Datenordner wurde inzwischen anderweitig geändert – nichts umgestellt.");
  // A refused move leaves the pointer as somebody else has set it.
  EXPECT_EQ(pointer(), (dir_ / "woanders").string());
}

TEST_F(MoveTest, SwitchToExistingData) {
  // The target does not exist yet, so the first run refuses. It uses up the request, which is why
  // a second one is written below.
  request("verwenden", target_);
  EXPECT_EQ(run().message, "In " + target_.string() + " liegen keine Norvelka-Daten (mehr) – nichts umgestellt.");
  make_shop_db(target_ / "database.db");
  write_file(target_ / "NORVELKA-DATEN-VERSCHOBEN.txt", "alt");
  request("verwenden", target_);
  const Ran out = run();
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.message, "Norvelka arbeitet jetzt mit den Daten in " + target_.string() + ".");
  EXPECT_EQ(pointer(), target_.string());
  // The folder is in use again, so its notice that the data have moved away must go.
  EXPECT_FALSE(fs::exists(target_ / "NORVELKA-DATEN-VERSCHOBEN.txt"));
}

TEST_F(MoveTest, RefusalsBeforeCopying) {
  request("umtopfen", target_);
  EXPECT_EQ(run().message, "Unbekannte Art des Umzugs – nichts umgestellt.");

  fs::create_directories(target_);
  write_file(target_ / "fremd.txt", "x");
  request("kopieren", target_);
  EXPECT_EQ(run().message, "Der Ordner " + target_.string() + " ist inzwischen nicht mehr leer – nichts umgestellt.");
  // Cleaning up after a failure must not touch a folder that the move itself did not fill.
  EXPECT_TRUE(fs::exists(target_ / "fremd.txt"));

  fs::remove(source_ / "database.db");
  // A fresh target is named, so the foreign file in target_ cannot be the reason for the refusal.
  request("kopieren", dir_ / "leer");
  EXPECT_EQ(run().message, "Im bisherigen Ordner " + source_.string() + " fehlt die Datenbank – nichts umgestellt.");
  EXPECT_EQ(pointer(), source_.string());
}

TEST_F(MoveTest, DataStillInUseAreNotCopied) {
  // Writes a new request each time, since the refused run before it has used up the last one.
  const auto expect_refused = [&](const std::string& why) {
    request("kopieren", target_);
    const Ran out = run();
    EXPECT_FALSE(out.ok) << why;
    EXPECT_NE(out.message.find("werden noch"), std::string::npos) << why << ": " << out.message;
    EXPECT_FALSE(fs::exists(target_)) << why;
    EXPECT_EQ(pointer(), source_.string()) << why;
  };
  // Heartbeats are counted from the fixed clock in the options, not from the real time, so "5
  // seconds ago" holds for the move as well.
  const double now_s = static_cast<double>(std::chrono::system_clock::to_time_t(options_.clock()));

  // Another process still writes to the database.
  {
    sql::Connection writer(source_ / "database.db");
    // Takes the write lock at once. At the end of the block the connection closes, the open insert
    // is rolled back and the lock is free for the next cases.
    writer.execute("BEGIN IMMEDIATE");
    writer.execute("INSERT INTO orders (note) VALUES ('noch offen')");
    expect_refused("open write");
  }
  // Another computer holds the folder.
  write_file(source_ / "server.lock",
             R"({"host": "werkstatt-pc", "pid": 1, "heartbeat": )" + std::to_string(now_s - 5) + "}");
  expect_refused("other host");
  // The old program of this computer still runs.
  const pid_t child = support::process::start_detached({"sleep", "30"});
  // The lock carries this computer's name and the number of a process that really runs; the name
  // alone would not show that the old program is still there.
  write_file(source_ / "server.lock", R"({"host": ")" + df::this_host() + R"(", "pid": )" + std::to_string(child) +
                                          R"(, "heartbeat": )" + std::to_string(now_s - 5) + "}");
  expect_refused("old process");
  ::kill(child, SIGKILL);
  // Signal 0 only asks whether the process exists. It may take a moment after the kill until it is
  // gone, so the test waits up to 200 times 10 ms.
  for (int i = 0; i < 200 && ::kill(child, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Once it has ended, its lock left behind does not stop the move.
  request("kopieren", target_);
  const Ran out = run();
  EXPECT_TRUE(out.ok) << out.message;
}

TEST_F(MoveTest, FailedCopyIsRemovedAgain) {
  write_file(source_ / "database.db", "das ist keine Datenbank, nur Text");
  request("kopieren", target_);
  Ran out = run();
  EXPECT_FALSE(out.ok);
  // The text in brackets is SQLite's own, so the database is opened as one during the copy and not
  // just taken over as a file.
  EXPECT_EQ(out.message,
            "Kopieren fehlgeschlagen (file is not a database). Norvelka arbeitet weiter mit " + source_.string() + ".");
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(pointer(), source_.string());

  // An existing empty target stays, but loses what the copy and Windows left in it.
  fs::create_directories(target_);
  write_file(target_ / "desktop.ini", "x");
  request("kopieren", target_);
  EXPECT_FALSE(run().ok);
  // The folder existed before the move and is kept, while a folder that the move had made itself
  // is removed, as above.
  EXPECT_TRUE(fs::is_directory(target_));
  EXPECT_TRUE(fs::is_empty(target_));
}

TEST_F(MoveTest, AFileThatGrowsDuringTheCopyFailsTheSizeCheck) {
  write_file(source_ / "a.txt", "1");
  write_file(source_ / "z" / "spaet.txt", "12");
  request("kopieren", target_);
  bool grown = false;
  // The first report comes when the files have been listed and one is copied. The file in the
  // sub-folder is still to come, so it grows from 2 to 5 bytes between listing and copy. The flag
  // makes sure this happens once.
  const Ran out = run([&](std::size_t done, std::size_t, const std::string&) {
    if (done == 1 && !grown) {
      grown = true;
      write_file(source_ / "z" / "spaet.txt", "12345");
    }
  });
  // The copy took the grown file, the listing the old size.
  EXPECT_EQ(out.message, "Kopieren fehlgeschlagen (Kopie unvollständig: z/spaet.txt). Norvelka arbeitet weiter mit " +
                             source_.string() + ".");
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(MoveTest, ANoticeThatCannotBeWrittenDoesNotStopTheMove) {
  // A folder under the notice's name makes writing it fail. The pointer is switched and the move
  // succeeds all the same.
  fs::create_directories(source_ / "NORVELKA-DATEN-VERSCHOBEN.txt");
  request("kopieren", target_);
  EXPECT_TRUE(run().ok);
  EXPECT_EQ(pointer(), target_.string());
}

TEST_F(MoveTest, ConsumeDamagedResult) {
  write_file(program_ / "datenumzug-ergebnis.json", "{kaputt");
  EXPECT_FALSE(df::consume_result(program_).has_value());
  // The damaged file is deleted as well, so it is not met again at the next start.
  EXPECT_FALSE(fs::exists(program_ / "datenumzug-ergebnis.json"));
  EXPECT_FALSE(df::consume_result(program_).has_value());
}

TEST(Restart, WaitsForTheOldProcessThenStartsTheCommand) {
  TempDir dir;
  const fs::path out = dir / "gestartet.txt";
  const pid_t old = ::fork();
  ASSERT_GE(old, 0);
  // The child plays the old program for 0.4 seconds. It leaves with _exit, so it does not run the
  // test program's own clean-up.
  if (old == 0) {
    ::usleep(400000);
    ::_exit(0);
  }
  // Odd characters travel unchanged as arguments.
  const std::string arg = "O'Neil \"$HOME\"; rm -rf x";
  // The word "sh" after the script becomes $0, so the odd text is $1 and the output path $2. If
  // the command went through another shell on its way, the quotes and $HOME would be changed.
  df::launch_restart_after(old, {"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", arg, out.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(out));  // the old process still runs
  // An ended child keeps its process number until its parent collects it, so without waitpid it
  // could still look alive to the waiting launcher.
  int status = 0;
  ::waitpid(old, &status, 0);
  // The shell creates the file before printf writes to it, so the loop waits for content, for at
  // most about 3 seconds.
  for (int i = 0; i < 300 && !(fs::exists(out) && fs::file_size(out) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_file(out), arg);
}

TEST(Restart, CommandIsTheRunningProgramFile) {
  const std::string exe = df::program_exe();
  // This is the name of the test program itself, so renaming it in the build means changing it
  // here.
  EXPECT_EQ(fs::path(exe).filename(), "data_folder_tests");
  EXPECT_EQ(df::restart_command(), std::vector<std::string>{exe});
}

}  // namespace
