/*
 * Checks how backups of the database are made, pruned, listed and scheduled, in a temporary data
 * folder and with a clock fixed by the test. create_backup takes the file name from the clock and
 * an optional label, writes the copy and clears surplus ones. BackupWorker does the daily backup
 * in passes, called directly or from its own thread. Many tests place small files with a chosen
 * name and modification time, because the two count separately: the thirty days go by the date in
 * the name, the seven newest by modification time.
 */
#include "app/backup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/log_catcher.h"
#include "common/store_files.h"
#include "support/log.h"

namespace {

using namespace store_files;
namespace backup = app::backup;
using std::chrono::system_clock;

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.data_dir = dir_.path() / "daten";
    paths_.database = paths_.data_dir / "database.db";
    fs::create_directories(paths_.data_dir);
    make_shop_db(paths_.database, 3, 1);
  }
  // Each call of the returned clock gives the same time, so names and ages can be stated exactly.
  backup::Clock at(system_clock::time_point t) {
    return [t] { return t; };
  }
  fs::path folder() const { return paths_.data_dir / "backups"; }
  // Takes in every entry, temporary files too, so an exact comparison also shows that nothing was
  // left behind. A missing folder gives an empty set, because directory_iterator would throw on
  // it.
  std::set<std::string> names() const {
    std::set<std::string> out;
    if (!fs::exists(folder())) return out;
    for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
    return out;
  }
  // An empty file standing for a backup, with its modification time.
  void put(const std::string& name, system_clock::time_point mtime) {
    write_file(folder() / name, "x");
    // Set after writing, since the write itself stamps the file with the current time.
    set_mtime(folder() / name, mtime);
  }

  TempDir dir_;
  backup::Paths paths_;
};

// Without a label the name has the date only, so one file stands for the day; a label adds the
// time of day.
TEST_F(BackupTest, DailyAndLabelledNamesAndACompleteCopy) {
  const auto now = local_time(2025, 3, 14, 9, 30, 5);
  const fs::path daily = backup::create_backup(paths_, "", at(now));
  const fs::path labelled = backup::create_backup(paths_, "vor-import", at(now));
  EXPECT_EQ(daily, folder() / "database-2025-03-14.db");
  EXPECT_EQ(labelled, folder() / "database-2025-03-14_093005-vor-import.db");
  sql::Connection copy(labelled, {sql::OpenMode::ReadOnly});
  EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM orders").as_int(), 3);
  EXPECT_EQ(names(), (std::set<std::string>{"database-2025-03-14.db", "database-2025-03-14_093005-vor-import.db"}));
}

TEST_F(BackupTest, CopyIsASnapshotWhileAnotherConnectionHasUncommittedWrites) {
  sql::Connection writer(paths_.database);
  writer.execute("BEGIN");
  // A fourth order that is not committed, so the copy must still hold 3.
  writer.execute("INSERT INTO orders (note) VALUES ('offen')");
  // The writer holds a RESERVED lock only; readers (and the copy) still see the committed state.
  const fs::path made = backup::create_backup(paths_, "manuell", at(local_time(2025, 3, 14)));
  sql::Connection copy(made, {sql::OpenMode::ReadOnly});
  EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM orders").as_int(), 3);
  writer.rollback();
}

// SQLite looks for a -journal file beside the database it opens, so a stale one has to go together
// with the old temporary file. Neither may remain once the copy has its final name.
TEST_F(BackupTest, LeftoverTemporaryFileAndJournalAreReplaced) {
  const auto now = local_time(2025, 3, 14);
  write_file(folder() / "database-2025-03-14.db.tmp", "kein SQLite, sondern Reste eines Abbruchs");
  write_file(folder() / "database-2025-03-14.db.tmp-journal", "Reste");
  const fs::path made = backup::create_backup(paths_, "", at(now));
  sql::Connection copy(made, {sql::OpenMode::ReadOnly});
  EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM orders").as_int(), 3);
  EXPECT_EQ(names(), std::set<std::string>{"database-2025-03-14.db"});
}

TEST_F(BackupTest, FailuresRaiseAndLeaveAnExistingBackupAlone) {
  const auto now = local_time(2025, 3, 14);
  const fs::path first = backup::create_backup(paths_, "", at(now));
  // The next attempt falls on the same day and so has the same file name. A failed copy that wrote
  // straight to its target would damage this file, which the comparison of the bytes would show.
  const std::string before = read_file(first);
  // A missing database is an error, not an empty copy; nothing is created in its place.
  fs::rename(paths_.database, paths_.data_dir / "weg.db");
  EXPECT_ANY_THROW(backup::create_backup(paths_, "", at(now)));
  EXPECT_FALSE(fs::exists(paths_.database));
  EXPECT_EQ(read_file(first), before);
  // A file where the folder should be.
  fs::rename(paths_.data_dir / "weg.db", paths_.database);
  fs::remove_all(folder());
  write_file(folder(), "Datei statt Ordner");
  EXPECT_ANY_THROW(backup::create_backup(paths_, "", at(now)));
}

TEST_F(BackupTest, PruneKeepsThirtyDaysByTheNameDate) {
  const auto today = local_time(2025, 3, 14);
  // Name date and modification time agree here. Days 0 to 30 stay, which makes 31 files and
  // already includes the seven newest, so that second rule changes nothing.
  for (int i = 0; i < 40; ++i) {
    const auto day = today - std::chrono::days(i);
    put(backup::backup_name(day), day);
  }
  backup::detail::_prune(folder(), today);
  const auto left = names();
  EXPECT_EQ(left.size(), 31u);
  EXPECT_TRUE(left.count("database-2025-02-12.db"));   // exactly 30 days before: stays
  EXPECT_FALSE(left.count("database-2025-02-11.db"));  // one more: goes
}

TEST_F(BackupTest, PruneKeepsTheSevenNewestByModificationTime) {
  const auto today = local_time(2025, 3, 14);
  // Ten old backups, daily and labelled alike; the one dated earliest was touched last.
  for (int i = 0; i < 10; ++i) {
    const std::string name =
        i % 2
            ? "database-2024-01-" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1) + "_120000-vor-reset.db"
            : "database-2024-01-" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1) + ".db";
    // Ages run from 60 days for i = 0 down to 51 for i = 9. With the 2023 file only an hour old,
    // the seven newest are that one and i = 4 to 9; i = 3, named 2024-01-04, falls out.
    put(name, today - std::chrono::hours(24 * (60 - i)));
  }
  put("database-2023-06-01.db", today - std::chrono::hours(1));
  backup::detail::_prune(folder(), today);
  const auto left = names();
  EXPECT_EQ(left.size(), 7u);
  EXPECT_TRUE(left.count("database-2023-06-01.db"));
  EXPECT_TRUE(left.count("database-2024-01-10_120000-vor-reset.db"));
  EXPECT_FALSE(left.count("database-2024-01-04_120000-vor-reset.db"));
}

// Clicking "Sicherung" again and again must not fill the disk: each day keeps
// its newest few backups made by hand; the daily and the other labelled
// copies of that day stay.
TEST_F(BackupTest, ManualBackupsKeepOnlyTheNewestFewOfADay) {
  const auto today = local_time(2025, 3, 14);
  const auto manual = [](system_clock::time_point when) { return backup::backup_name(when, backup::MANUAL_LABEL); };
  std::vector<system_clock::time_point> clicks;
  // One second apart, because the name holds seconds and equal times would give the same file.
  for (int second = 0; second < 6; ++second) clicks.push_back(today + std::chrono::seconds(second));
  for (const auto when : clicks) {
    EXPECT_TRUE(fs::is_regular_file(backup::create_backup(paths_, backup::MANUAL_LABEL, at(when))));
    // Checked after each click, since the limit must hold all along. The sets below spell out
    // three manual names for the day and have to change with MANUAL_KEEP_PER_DAY.
    EXPECT_LE(names().size(), static_cast<std::size_t>(backup::MANUAL_KEEP_PER_DAY));
  }
  EXPECT_EQ(names(), (std::set<std::string>{manual(clicks[3]), manual(clicks[4]), manual(clicks[5])}));
  // The other kinds of the same day, and manual ones of another day, are not counted.
  const std::string yesterday = manual(today - std::chrono::hours(24));
  put(yesterday, today - std::chrono::hours(24));
  put(backup::backup_name(today), today);
  put(backup::backup_name(today, "vor-import"), today);
  const auto later = today + std::chrono::minutes(1);
  // One more manual backup pushes out clicks[3] alone; yesterday's and the other kinds do not use
  // up the limit.
  backup::create_backup(paths_, backup::MANUAL_LABEL, at(later));
  EXPECT_EQ(names(),
            (std::set<std::string>{yesterday, backup::backup_name(today), backup::backup_name(today, "vor-import"),
                                   manual(clicks[4]), manual(clicks[5]), manual(later)}));
}

TEST_F(BackupTest, OddNamesAreNeitherListedNorDeletedNorFatal) {
  const auto today = local_time(2025, 3, 14);
  // 400 days is well past the thirty, so it is the name that has to keep these files from being
  // pruned.
  const auto old = today - std::chrono::hours(24 * 400);
  const std::vector<std::string> odd = {"Database-2020-01-01.db",        "database-2020-01-01 (1).db",
                                        "database-2020-01-01-vor2.db",   "database-2020-01-01-Manuell.db",
                                        "database-2020-01-01.sqlite",    "database-2020-13-01.db",
                                        "database-2020-02-30_120000.db", "notizen.txt"};
  for (const auto& n : odd) put(n, old);
  // Enough newer backups that the odd ones are not among the seven kept.
  for (int i = 0; i < 8; ++i) put(backup::backup_name(today - std::chrono::days(i)), today - std::chrono::days(i));
  // The copy itself and its clean-up succeed despite the month 13 and the 30th of February.
  EXPECT_NO_THROW(backup::create_backup(paths_, "", at(today)));
  const auto left = names();
  for (const auto& n : odd) EXPECT_TRUE(left.count(n)) << n;
  const auto listed = backup::list_backups(paths_.data_dir);
  for (const auto& e : listed) {
    // The four names checked are those that break the pattern. A name such as
    // database-2020-13-01.db fits it although the date does not exist, so it is not ruled out
    // here.
    EXPECT_TRUE(e.name != "Database-2020-01-01.db" && e.name != "database-2020-01-01 (1).db" &&
                e.name != "database-2020-01-01-vor2.db" && e.name != "database-2020-01-01-Manuell.db")
        << e.name;
  }
}

TEST_F(BackupTest, TemporaryFilesGoOnlyWhenOlderThanAnHour) {
  const auto now = local_time(2025, 3, 14, 12);
  // The limit lies between 3599 and 3601 seconds and applies to foreign names such as fremd.db.tmp
  // as well. A young file has to stay, as it may belong to a copy still being written.
  put("database-2025-03-13.db.tmp", now - std::chrono::seconds(3601));
  put("fremd.db.tmp", now - std::chrono::hours(5));
  put("database-2025-03-14_110000-manuell.db.tmp", now - std::chrono::seconds(3599));
  backup::detail::_prune(folder(), now);
  EXPECT_EQ(names(), std::set<std::string>{"database-2025-03-14_110000-manuell.db.tmp"});
}

TEST_F(BackupTest, ConcurrentPrunesAndCopiesDoNotFail) {
  const auto today = local_time(2025, 3, 14);
  // These are all older than thirty days, so several threads try to delete the same files at once
  // and must cope with one already gone.
  for (int i = 0; i < 300; ++i) {
    const auto day = today - std::chrono::days(40 + i);
    put(backup::backup_name(day), day);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      try {
        // Odd threads prune, even ones copy. Each copy has its own label and second, so no two
        // write to the same name.
        if (t % 2) {
          backup::detail::_prune(folder(), today);
        } else {
          backup::create_backup(paths_,
                                t == 0   ? "vor-import"
                                : t == 2 ? "vor-reset"
                                         : "manuell",
                                at(today + std::chrono::seconds(t)));
        }
      } catch (...) {
        // An exception leaving a thread function would end the whole program, so it is counted
        // here and judged after the join.
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The three new copies are the newest; of the old ones, those among the seven newest stay.
  EXPECT_EQ(backup::list_backups(paths_.data_dir).size(), 7u);
}

TEST_F(BackupTest, ListIsNewestFirstAndCreatesNothing) {
  EXPECT_TRUE(backup::list_backups(paths_.data_dir).empty());
  // Listing must not create the folder as a side effect; a missing one simply means no backups.
  EXPECT_FALSE(fs::exists(folder()));
  const auto today = local_time(2025, 3, 14);
  put("database-2025-03-01.db", today - std::chrono::hours(1));
  put("database-2025-03-10_101010-vor-update.db", today - std::chrono::hours(5));
  // The oldest date in a name goes with the newest modification time. This file comes first in the
  // list, so the time decides and not the name.
  put("database-2025-02-01.db", today);
  fs::create_directories(folder() / "database-2025-03-02.db");  // a folder is no backup
  const auto list = backup::list_backups(paths_.data_dir);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "database-2025-02-01.db");
  EXPECT_EQ(list[1].name, "database-2025-03-01.db");
  EXPECT_EQ(list[2].day, "2025-03-10");
  EXPECT_EQ(list[2].size, 1);
  EXPECT_EQ(list[2].path, folder() / "database-2025-03-10_101010-vor-update.db");
  // The text shows the modification time; local_time without an hour means noon.
  EXPECT_EQ(list[0].created_text(), "2025-03-14 12:00:00");
}

TEST_F(BackupTest, WorkerPassMakesTheDailyBackupOnlyWhileActive) {
  test_common::LogCatcher records;
  const auto now = local_time(2025, 3, 14, 8);
  bool active = false;
  backup::WorkerOptions options;
  // Captured by reference, so changing active below takes effect at the next pass.
  options.is_active = [&] { return active; };
  options.clock = at(now);
  backup::BackupWorker worker(paths_, options);

  put("database-2025-01-01.db", now - std::chrono::days(70));
  // These eight newer files keep the one of January out of the seven newest, so only the inactive
  // worker explains why it is still there after the first pass.
  for (int i = 1; i <= 8; ++i) put(backup::backup_name(now - std::chrono::days(i)), now - std::chrono::days(i));
  worker.run_pass();
  EXPECT_FALSE(fs::exists(folder() / "database-2025-03-14.db"));
  EXPECT_TRUE(fs::exists(folder() / "database-2025-01-01.db"));  // nothing pruned either

  // A labelled backup of the same day does not count as the daily one.
  backup::create_backup(paths_, "manuell", at(now - std::chrono::hours(1)));
  active = true;
  worker.run_pass();
  EXPECT_TRUE(fs::exists(folder() / "database-2025-03-14.db"));
  EXPECT_FALSE(fs::exists(folder() / "database-2025-01-01.db"));
  bool logged = false;
  for (const auto& line : records.records()) {
    if (line.find("INFO app.backup: Datensicherung angelegt: " + (folder() / "database-2025-03-14.db").string()) !=
        std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged);
  // The next pass finds today's file and does nothing.
  EXPECT_FALSE(backup::detail::_ensure_daily_backup(paths_, at(now)).has_value());
}

TEST_F(BackupTest, WorkerReportsAFailureAndSwallowsANotifierError) {
  test_common::LogCatcher records;
  fs::remove_all(folder());
  // A file under the folder's name makes the copy fail in both passes.
  write_file(folder(), "keine Sicherungen hier");
  std::vector<std::vector<std::string>> notes;
  backup::WorkerOptions options;
  options.clock = at(local_time(2025, 3, 14));
  options.notify = [&](const std::string& m, const std::string& c, const std::string& l) {
    notes.push_back({m, c, l});
    // The call is recorded before the throw, so the test can see it although the worker swallows
    // the error.
    throw std::runtime_error("Datenbank gesperrt");
  };
  backup::BackupWorker worker(paths_, options);
  EXPECT_NO_THROW(worker.run_pass());
  EXPECT_NO_THROW(worker.run_pass());
  ASSERT_EQ(notes.size(), 2u);  // one per pass while the failure lasts
  // rfind with position 0 tests for a prefix; what follows the colon is left open.
  EXPECT_EQ(notes[0][0].rfind("Automatische Datensicherung fehlgeschlagen: ", 0), 0u);
  EXPECT_EQ(notes[0][1], "error");
  EXPECT_EQ(notes[0][2], "/einstellungen/?tab=system#section-sicherung");
  bool logged = false;
  for (const auto& line : records.records()) {
    if (line.find("ERROR app.backup: Datensicherung fehlgeschlagen") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(BackupTest, WorkerThreadRunsAtOnceAndStops) {
  backup::WorkerOptions options;
  options.clock = at(local_time(2025, 3, 14));
  options.interval = std::chrono::milliseconds(20);
  backup::BackupWorker worker(paths_, options);
  worker.start();
  // Waits up to 500 times 5 ms, about 2.5 seconds, but ends as soon as three passes are done.
  // Three passes show that the worker repeats at its interval and does not stop after the first.
  for (int i = 0; i < 500 && worker.passes() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  worker.stop();
  EXPECT_GE(worker.passes(), 3);
  EXPECT_TRUE(fs::exists(folder() / "database-2025-03-14.db"));
}

TEST_F(BackupTest, StartWithReloaderOutsideTheServingProcessStartsNothing) {
  ::unsetenv("NORVELKA_RUN_MAIN");
  backup::start(paths_, {}, true);
  // A thread started by mistake would make its first pass at once. The pause gives it time to
  // create the folder; without it the check could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST(BackupNames, PatternTable) {
  struct Case {
    const char* name;
    bool match;
    const char* day;
  };
  // Only the shape counts, so month 13 matches. The time needs six digits, and a label may follow
  // the date directly, but capitals and digits in it are refused.
  const Case cases[] = {
      {"database-2025-03-14.db", true, "2025-03-14"},
      {"database-2025-03-14_093005-vor-import.db", true, "2025-03-14"},
      {"database-2025-03-14_093005.db", true, "2025-03-14"},
      {"database-2025-03-14-manuell.db", true, "2025-03-14"},
      {"database-2025-13-01.db", true, "2025-13-01"},
      {"Database-2025-03-14.db", false, ""},
      {"database-2025-03-14 (1).db", false, ""},
      {"database-2025-03-14-vor2.db", false, ""},
      {"database-2025-03-14-Manuell.db", false, ""},
      {"database-2025-03-14.db.tmp", false, ""},
      {"database-2025-03-14_0930-x.db", false, ""},
      {"xdatabase-2025-03-14.db", false, ""},
  };
  for (const Case& c : cases) {
    std::string day;
    EXPECT_EQ(backup::is_backup_name(c.name, &day), c.match) << c.name;
    if (c.match) {
      EXPECT_EQ(day, c.day) << c.name;
    }
  }
  // Each part of the time is padded to two digits, so nine seconds past midnight becomes 000009.
  EXPECT_EQ(backup::backup_name(local_time(2025, 1, 2, 0, 0, 9), "vor-update"),
            "database-2025-01-02_000009-vor-update.db");
}

}  // namespace
