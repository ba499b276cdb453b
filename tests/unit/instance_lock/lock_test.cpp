// The lock file: its exact text, which records bind, take-over, release, the
// heartbeat thread and a folder that cannot be written.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/instance_lock.h"
#include "lock_test_util.h"
#include "support/process.h"
#include "web/app.h"

namespace {

using namespace lock_test;
using app::instance_lock::InstanceLock;
using Json = support::json::Value;

// Runs the lock against a real temporary folder and a clock the test sets, so a record's age is
// chosen exactly and no test has to wait for it to grow stale. A test lets an instance write
// server.lock itself or plants another instance's record, then triggers a check and compares the
// instance's activity with what the file holds. Outside the thread test the checks are called by
// hand, after begin has named the folder. The last part goes through the application's start,
// which works on a process-wide installed lock that the test has to put back.
constexpr double T0 = 1700000000.25;
// Both ids have the 32 characters of a real instance id and differ in all of them, so tests can
// give two instances the same host name and still tell their records apart.
const std::string SELF_ID(32, 'a');
const std::string OTHER_ID(32, 'b');

class LockTest : public ::testing::Test {
 protected:
  fs::path dir;
  FakeClock clock{T0};

  void SetUp() override { dir = make_temp_dir("lock"); }
  void TearDown() override {
    // The error_code overload keeps a folder that cannot be removed from throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The defaults describe "this PC": host PC-A with SELF_ID. The interval is real time, so with 30
  // seconds a heartbeat thread hardly gets to interfere with a short test.
  std::unique_ptr<InstanceLock> make(const std::string& host = "PC-A", const std::string& id = SELF_ID,
                                     std::chrono::milliseconds interval = std::chrono::seconds(30)) {
    InstanceLock::Options options;
    options.identity = {host, id, 4242};
    // The function handed over points at the fixture's clock, so a lock and its heartbeat thread
    // must not use it after the fixture is gone.
    options.clock = clock.fn();
    options.heartbeat_interval = interval;
    return std::make_unique<InstanceLock>(options);
  }

  fs::path lock_file() const { return dir / "server.lock"; }

  // Replaces the whole file with the record of another running instance. The start time lies 600
  // seconds before the heartbeat, and the pid differs from the 4242 used by make, so no field but
  // the arguments can match this instance by accident.
  void write_record(const std::string& host, const std::string& id, double heartbeat) {
    Json record = Json::object();
    record["host"] = host;
    record["instance"] = id;
    record["pid"] = 77;
    record["started_at"] = heartbeat - 600;
    record["heartbeat"] = heartbeat;
    record["url"] = nullptr;
    write_file(lock_file(), support::json::dumps(record));
  }

  Json file_record() const { return support::json::parse(read_file(lock_file())); }
  // A record without an instance member gives an empty text, which equals neither of the two ids.
  std::string file_instance() const { return file_record().value("instance", std::string()); }
};

// ---- the file's text ----

TEST_F(LockTest, StartWithoutFileWritesOneJsonLineInTheSharedLayout) {
  // The umlaut in the host name makes the expected text show how characters outside ASCII are
  // escaped.
  auto lock = make("Büro-PC");
  lock->begin(dir, std::string("http://192.168.1.20:5000/"));
  EXPECT_TRUE(lock->is_active());
  const std::string text = read_file(lock_file());
  EXPECT_EQ(text, "{\"host\": \"B\\u00fcro-PC\", \"instance\": \"" + SELF_ID +
                      "\", \"pid\": 4242, \"started_at\": 1700000000.25, \"heartbeat\": 1700000000.25, "
                      "\"url\": \"http://192.168.1.20:5000/\"}");
  // No temporary neighbour of the lock file may remain once begin has returned.
  EXPECT_FALSE(fs::exists(dir / "server.lock.tmp"));

  // The same record as Python's json.dumps writes it (other PCs read it).
  support::process::Options options;
  options.stdin_data = text;
  const auto python = support::process::run(
      {"/usr/bin/python3", "-c", "import json,sys; d=json.loads(sys.stdin.read()); sys.stdout.write(json.dumps(d))"},
      options);
  ASSERT_TRUE(python.ok()) << python.err;
  // Python's defaults keep the member order, escape non-ASCII characters and put a blank after
  // separators, so text that survives loads and dumps unchanged has exactly that form, including
  // the way floats are written.
  EXPECT_EQ(python.out, text);
}

TEST_F(LockTest, UrlIsNullWithoutLanSharingAndHeartbeatMovesWithTheClock) {
  auto lock = make();
  lock->begin(dir, std::nullopt);
  EXPECT_TRUE(file_record()["url"].is_null());
  clock.set(T0 + 30.5);
  // Moving the clock writes nothing by itself. The check finds the instance's own record, which
  // does not bind, and writes it again with the new time, while started_at keeps the time of
  // begin.
  lock->check_lock();
  const Json record = file_record();
  EXPECT_DOUBLE_EQ(record["heartbeat"].get<double>(), T0 + 30.5);
  EXPECT_DOUBLE_EQ(record["started_at"].get<double>(), T0);
}

TEST(LockIdentity, ProcessIdentityIsAVersion4UuidInHex) {
  const auto& id = app::instance_lock::process_identity();
  // A fatal assertion, because the character at index 12 is read below. The 16 bytes of a UUID
  // give 32 hex digits when written without dashes.
  ASSERT_EQ(id.instance_id.size(), 32u);
  for (char c : id.instance_id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id.instance_id;
  // The 13th hex digit of a UUID carries its version, which is 4 for random ones.
  EXPECT_EQ(id.instance_id[12], '4');
  EXPECT_NE(id.instance_id, app::instance_lock::new_instance_id());
  EXPECT_FALSE(id.host.empty());
}

// ---- which records bind ----

struct BindCase {
  // Becomes the suffix of the generated test's name, so it must be unique and consist of letters,
  // digits or underscores.
  const char* name;
  std::string file;  // the lock file's content; "" writes no file
  // True means that begin leaves the file as it is and the instance starts blocked.
  bool binds;
};

class BindTest : public LockTest, public ::testing::WithParamInterface<BindCase> {};

// The host and heartbeat arguments are pieces of raw JSON, so a text brings its own quotes, and
// null, lists or objects can be passed as well. An empty argument drops the member altogether,
// which is not the same as null. The instance is quoted here.
std::string record_text(const std::string& host_member, const std::string& instance,
                        const std::string& heartbeat_member) {
  std::string text = "{";
  if (!host_member.empty()) text += "\"host\": " + host_member + ", ";
  text += "\"instance\": \"" + instance + "\", \"pid\": 1, \"started_at\": 1.0";
  if (!heartbeat_member.empty()) text += ", \"heartbeat\": " + heartbeat_member;
  text += ", \"url\": null}";
  return text;
}

// Gives the heartbeat of a record that is age seconds old at T0: at(119) is 1699999881.25. A
// negative age puts the heartbeat into the future.
std::string at(double age) {
  return support::json::dumps(Json(T0 - age));
}

TEST_P(BindTest, FirstCheckAtStart) {
  const BindCase& c = GetParam();
  // Because empty content means "no file", the EmptyFile case has to use a single blank.
  if (!c.file.empty()) write_file(lock_file(), c.file);
  auto lock = make();
  lock->begin(dir, std::nullopt);
  // Activity, the blocked flag and the kept foreign record have to agree in each case; a foreign
  // record kept by an active instance would be a contradiction.
  EXPECT_EQ(lock->is_active(), !c.binds);
  const auto state = lock->state();
  EXPECT_EQ(state.blocked, c.binds);
  EXPECT_EQ(state.foreign.has_value(), c.binds);
  if (c.binds) {
    EXPECT_EQ(read_file(lock_file()), c.file) << "a binding record is left alone";
  } else {
    EXPECT_EQ(file_instance(), SELF_ID) << "the instance took the folder over";
  }
}

// The limit is 120 seconds and excludes its end: an age of 119.9 binds, 120 does not. A heartbeat
// in the future binds, and so does a number written as text. A heartbeat that yields no number,
// and a file that is not a JSON object in clean UTF-8, do not bind. A missing or null host still
// binds, since it is not this host's name, while the instance's own id never binds, whatever the
// host.
INSTANTIATE_TEST_SUITE_P(
    Records, BindTest,
    ::testing::Values(
        BindCase{"NoFile", "", false}, BindCase{"Age119", record_text("\"PC-B\"", OTHER_ID, at(119)), true},
        BindCase{"Age119Point9", record_text("\"PC-B\"", OTHER_ID, at(119.9)), true},
        BindCase{"Age120", record_text("\"PC-B\"", OTHER_ID, at(120)), false},
        BindCase{"Age121", record_text("\"PC-B\"", OTHER_ID, at(121)), false},
        BindCase{"HeartbeatInTheFuture", record_text("\"PC-B\"", OTHER_ID, at(-60)), true},
        BindCase{"HeartbeatAsNumericText", record_text("\"PC-B\"", OTHER_ID, "\"" + std::to_string(T0 - 10) + "\""),
                 true},
        BindCase{"HeartbeatMissing", record_text("\"PC-B\"", OTHER_ID, ""), false},
        BindCase{"HeartbeatNull", record_text("\"PC-B\"", OTHER_ID, "null"), false},
        BindCase{"HeartbeatWord", record_text("\"PC-B\"", OTHER_ID, "\"gestern\""), false},
        BindCase{"HeartbeatEmptyText", record_text("\"PC-B\"", OTHER_ID, "\"\""), false},
        BindCase{"HeartbeatObject", record_text("\"PC-B\"", OTHER_ID, "{\"t\": 1}"), false},
        BindCase{"HeartbeatList", record_text("\"PC-B\"", OTHER_ID, "[" + at(5) + "]"), false},
        BindCase{"HeartbeatNaN", record_text("\"PC-B\"", OTHER_ID, "\"nan\""), false},
        BindCase{"HostMissing", record_text("", OTHER_ID, at(5)), true},
        BindCase{"HostNull", record_text("null", OTHER_ID, at(5)), true},
        // At start a fresh record of this host name with another id is what
        // an earlier run on this PC left behind.
        BindCase{"SameHostOtherInstanceAtStart", record_text("\"PC-A\"", OTHER_ID, at(5)), false},
        BindCase{"OwnInstanceId", record_text("\"PC-B\"", SELF_ID, at(5)), false}, BindCase{"EmptyObject", "{}", false},
        BindCase{"JsonList", "[1, 2]", false}, BindCase{"JsonNumber", "42", false},
        BindCase{"JsonString", "\"PC-B\"", false}, BindCase{"EmptyFile", " ", false},
        BindCase{"BrokenJson", "{\"host\": \"PC-B\", \"heartbeat\": ", false},
        BindCase{"ByteOrderMark", "\xEF\xBB\xBF" + record_text("\"PC-B\"", OTHER_ID, at(5)), false},
        BindCase{"NotUtf8", "{\"host\": \"B\xFCro\", \"instance\": \"x\", \"heartbeat\": " + at(5) + "}", false}),
    [](const ::testing::TestParamInfo<BindCase>& info) { return std::string(info.param.name); });

TEST_F(LockTest, SameHostNameWithAnotherInstanceBindsOnceRunning) {
  // Two PCs with one host name (a cloned installation): the one that started
  // first is blocked at its next check by the other's fresh record.
  auto lock = make("PC-A");
  lock->begin(dir, std::nullopt);
  ASSERT_TRUE(lock->is_active());
  clock.advance(30);
  // The same kind of record is overwritten at start, see SameHostOtherInstanceAtStart. Once the
  // instance runs, a matching host name no longer excuses a different id.
  write_record("PC-A", OTHER_ID, clock());
  lock->check_lock();
  EXPECT_FALSE(lock->is_active());
  EXPECT_EQ(file_instance(), OTHER_ID);

  // The other PC's record goes stale: this one takes over again.
  clock.advance(120);
  lock->check_lock();
  EXPECT_TRUE(lock->is_active());
  EXPECT_EQ(file_instance(), SELF_ID);
}

TEST_F(LockTest, TwoInstancesOnOneFolderNeverBothStayActive) {
  auto first = make("PC-A", SELF_ID);
  auto second = make("PC-A", OTHER_ID);
  first->begin(dir, std::nullopt);
  second->begin(dir, std::nullopt);  // overwrites: it looks like a leftover of this host
  clock.advance(30);
  // The first instance finds the second one's record, 30 seconds old, and blocks without writing.
  // That leaves the second its own record to renew in the next line.
  first->check_lock();
  second->check_lock();
  EXPECT_NE(first->is_active(), second->is_active());
  EXPECT_TRUE(second->is_active()) << "the last writer keeps the folder";
}

TEST_F(LockTest, BlockedInstanceFollowsTheHolderAndTakesOverWhenStale) {
  write_record("PC-B", OTHER_ID, T0 - 10);
  auto lock = make();
  lock->begin(dir, std::nullopt);
  ASSERT_FALSE(lock->is_active());

  // A newer heartbeat of the holder replaces the record kept for the block page.
  clock.advance(30);
  write_record("PC-B", OTHER_ID, clock());
  lock->check_lock();
  // Fatal, since the next line dereferences the optional.
  ASSERT_TRUE(lock->state().foreign);
  EXPECT_DOUBLE_EQ((*lock->state().foreign)["heartbeat"].get<double>(), clock());

  // 120 seconds after its last heartbeat it no longer binds.
  clock.advance(119);
  lock->check_lock();
  EXPECT_FALSE(lock->is_active());
  clock.advance(1);
  lock->check_lock();
  EXPECT_TRUE(lock->is_active());
  EXPECT_FALSE(lock->state().foreign);
  EXPECT_EQ(file_instance(), SELF_ID);

  // The holder deleting its file at exit frees the folder at once.
  clock.advance(1);
  write_record("PC-B", OTHER_ID, clock());
  lock->check_lock();
  ASSERT_FALSE(lock->is_active());
  fs::remove(lock_file());
  lock->check_lock();
  EXPECT_TRUE(lock->is_active());
}

TEST_F(LockTest, TakeOverWritesWithoutReading) {
  // With an age of 0 this record would bind at any check, so the instance can become active below
  // only because take_over disregards it.
  write_record("PC-B", OTHER_ID, T0);
  auto lock = make();
  lock->begin(dir, std::nullopt);
  ASSERT_FALSE(lock->is_active());
  lock->take_over();
  EXPECT_TRUE(lock->is_active());
  EXPECT_EQ(file_instance(), SELF_ID);
}

// ---- release ----

TEST_F(LockTest, ReleaseDeletesOnlyItsOwnRecord) {
  auto lock = make();
  lock->begin(dir, std::nullopt);
  lock->release();
  EXPECT_FALSE(fs::exists(lock_file()));
  lock->release();  // a missing file is no error

  auto other = make();
  other->begin(dir, std::nullopt);
  // Stands for another PC that took the folder while this instance still counts itself active.
  // Release has to go by the id in the file, not by the instance's own state.
  write_record("PC-B", OTHER_ID, T0);
  other->release();
  EXPECT_EQ(file_instance(), OTHER_ID);

  write_file(lock_file(), "kaputt");
  // Content that cannot be read as a record cannot be recognised as the instance's own, so it
  // stays.
  other->release();
  EXPECT_EQ(read_file(lock_file()), "kaputt");
}

TEST_F(LockTest, AfterReleaseNoCheckWritesAndActivityStays) {
  auto lock = make();
  lock->begin(dir, std::nullopt);
  lock->release();
  clock.advance(30);
  lock->check_lock();
  // A release must be final for the writer too: a heartbeat that is still due would otherwise
  // bring the deleted file back and block other PCs for up to 120 seconds.
  EXPECT_FALSE(lock->_write());
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_TRUE(lock->is_active());
  EXPECT_TRUE(lock->state().released);

  // Re-armed (the take-over route), it holds the folder again.
  lock->rearm();
  lock->take_over();
  EXPECT_EQ(file_instance(), SELF_ID);
}

TEST_F(LockTest, ReleasedWhileBlockedStaysBlockedUntilTakeOver) {
  write_record("PC-B", OTHER_ID, T0);
  auto lock = make();
  lock->begin(dir, std::nullopt);
  lock->release();
  // The holder's record is far past 120 seconds now and would free the folder for a running
  // instance. Being released outweighs that, and the check neither writes nor changes the
  // activity.
  clock.advance(500);
  lock->check_lock();
  EXPECT_FALSE(lock->is_active());
  EXPECT_EQ(file_instance(), OTHER_ID);
  lock->rearm();
  lock->take_over();
  EXPECT_TRUE(lock->is_active());
}

// ---- a folder that cannot be written ----

TEST_F(LockTest, FailedWriteIsLoggedOnceAndItsRecoveryToo) {
  // Must exist before begin, whose failed write is the first entry counted.
  LogCatcher log;
  const fs::path missing = dir / "nicht-da";
  auto lock = make();
  lock->begin(missing, std::nullopt);
  // A failed write does not block: without a foreign record the instance stays active, and the
  // missing folder is not created for it.
  EXPECT_TRUE(lock->is_active());
  EXPECT_FALSE(fs::exists(missing / "server.lock"));
  EXPECT_EQ(log.count("WARNING app.instance_lock: Sperrdatei konnte nicht geschrieben werden"), 1);

  lock->check_lock();
  lock->take_over();
  EXPECT_EQ(log.count("Sperrdatei konnte nicht geschrieben werden"), 1) << "one entry per run of failures";

  // With the folder present the next check succeeds, which ends the run of failures and logs the
  // recovery once.
  fs::create_directories(missing);
  lock->check_lock();
  EXPECT_TRUE(fs::exists(missing / "server.lock"));
  EXPECT_EQ(log.count("Sperrdatei wieder geschrieben."), 1);
}

// ---- heartbeat thread ----

template <class Pred>
bool eventually(Pred pred) {
  // Waits about five seconds at the least before giving up, 500 rounds of 10 milliseconds, and
  // returns as soon as the condition holds.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST_F(LockTest, HeartbeatRewritesTheRecordAndNoticesATakeOver) {
  auto lock = make("PC-A", SELF_ID, std::chrono::milliseconds(10));
  lock->begin(dir, std::nullopt);
  lock->start_heartbeat();
  // The heartbeat thread ticks in real time but stamps the fake time, so a record with T0 + 30 can
  // only come from a write after this line.
  clock.set(T0 + 30);
  EXPECT_TRUE(eventually([&] {
    // The read can meet the file while the thread replaces it; an exception then counts as "not
    // yet" and the next round tries again.
    try {
      return file_record()["heartbeat"].get<double>() == T0 + 30;
    } catch (...) {
      return false;
    }
  }));
  write_record("PC-B", OTHER_ID, T0 + 30);
  // A heartbeat that read the file just before the take-over may still write
  // once more; the other PC's own heartbeat then writes its record again.
  EXPECT_TRUE(eventually([&] {
    if (lock->is_active()) {
      try {
        if (file_instance() != OTHER_ID) write_record("PC-B", OTHER_ID, T0 + 30);
      } catch (...) {
      }
    }
    return !lock->is_active();
  }));
  // The thread reads the fixture's clock and folder, so it has to end before the fixture is torn
  // down.
  lock->stop_heartbeat();
  lock->stop_heartbeat();  // twice is harmless
}

// ---- texts for the block page ----

TEST(LockText, FormatTs) {
  using app::instance_lock::format_ts;
  // 1700000000 is 22:13:20 UTC; the expected text is one hour ahead, the summer case below two
  // hours, and seconds are cut off. The result therefore depends on the local time zone rules.
  EXPECT_EQ(format_ts(Json(1700000000)), "14.11.2023 23:13");
  EXPECT_EQ(format_ts(Json(1700000000.9)), "14.11.2023 23:13");
  EXPECT_EQ(format_ts(Json("1700000000")), "14.11.2023 23:13");
  EXPECT_EQ(format_ts(Json(1688000000)), "29.06.2023 02:53") << "summer time";
  EXPECT_EQ(format_ts(std::nullopt), "unbekannt");
  EXPECT_EQ(format_ts(Json(nullptr)), "unbekannt");
  EXPECT_EQ(format_ts(Json("gestern")), "unbekannt");
  // A finite number can still lie outside the dates that can be shown; it gets the same word as a
  // missing value.
  EXPECT_EQ(format_ts(Json(1e20)), "unbekannt");
  EXPECT_EQ(format_ts(Json(-1e15)), "unbekannt");
  EXPECT_EQ(format_ts(Json("nan")), "unbekannt");
  EXPECT_EQ(format_ts(Json::array()), "unbekannt");
}

TEST(LockText, HeartbeatAge) {
  using app::instance_lock::heartbeat_age;
  Json record = Json::object();
  record["heartbeat"] = 1000.0;
  // Ages are cut to whole seconds, not rounded: 119.9 gives 119. A heartbeat ahead of the clock,
  // here by 60 seconds, gives 0 instead of a negative age.
  EXPECT_EQ(heartbeat_age(record, 1119.9), 119);
  EXPECT_EQ(heartbeat_age(record, 1000.0), 0);
  EXPECT_EQ(heartbeat_age(record, 940.0), 0) << "a clock ahead of ours";
  record["heartbeat"] = "1000";
  EXPECT_EQ(heartbeat_age(record, 1005.5), 5);
}

}  // namespace

// ---- start through the application ----

namespace {

TEST_F(LockTest, StartTakesTheDataFolderAndRecordsTheLanUrl) {
  web::Application application;
  application.config().values["DATA_DIR"] = dir.string();
  auto lock = std::shared_ptr<InstanceLock>(make());
  // The installed lock belongs to the whole process, so the previous one is kept and put back at
  // the end for the tests that follow.
  const auto previous = app::instance_lock::install(lock);

  // With a reloader, only its serving child starts the lock.
  ::unsetenv(app::instance_lock::RELOADER_CHILD_ENV);
  app::instance_lock::start(application, true, std::string("http://192.168.1.20:5000/"));
  EXPECT_FALSE(lock->state().started);
  EXPECT_FALSE(fs::exists(lock_file()));

  app::instance_lock::start(application, false, std::string("http://192.168.1.20:5000/"));
  EXPECT_TRUE(lock->state().started);
  EXPECT_TRUE(app::instance_lock::is_active());
  EXPECT_EQ(file_record()["url"], "http://192.168.1.20:5000/");
  // The pointer form of any_cast gives null for another type instead of throwing, so the assertion
  // also checks that the setting holds exactly an optional string.
  const auto* lan_url = std::any_cast<std::optional<std::string>>(&application.config().values.at("LAN_URL"));
  ASSERT_NE(lan_url, nullptr);
  EXPECT_EQ(*lan_url, "http://192.168.1.20:5000/");

  app::instance_lock::release();
  EXPECT_FALSE(fs::exists(lock_file()));
  // The started lock may have a heartbeat thread that reads the fixture's clock; it is stopped
  // before the lock is given up.
  lock->stop_heartbeat();
  app::instance_lock::install(previous);
}

}  // namespace
