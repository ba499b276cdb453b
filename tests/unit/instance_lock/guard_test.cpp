// The guard of the whole application while another PC holds the data folder,
// the block page, and the take-over and release routes, through the
// application the program builds.

#include <gtest/gtest.h>

#include "app/application.h"
#include "app/core/config.h"
#include "app/instance_lock.h"
#include "common/setup_done.h"
#include "lock_test_util.h"
#include "web/app.h"
#include "web/testing.h"

namespace {

using namespace lock_test;
using app::instance_lock::InstanceLock;
using Json = support::json::Value;

// The fake clock's start, 14.11.2023 22:13:20 UTC. Heartbeats are given relative to it.
constexpr double T0 = 1700000000.0;
// Differs from OTHER_ID in its letter alone, so the id found in the lock file tells which side
// holds the folder.
const std::string SELF_ID(32, 'c');
const std::string OTHER_ID(32, 'd');

// Builds the real application over a temporary data folder, with a lock that runs on a fake clock.
// Tests play the other PC by writing its record straight into the lock file, then look at the
// answers, the state of the lock and the file.
class GuardTest : public ::testing::Test {
 protected:
  fs::path data_dir;
  // Time moves only when a test advances it. Declared before the lock that reads it, so it is
  // destroyed later.
  FakeClock clock{T0};
  std::shared_ptr<InstanceLock> lock;
  std::shared_ptr<InstanceLock> previous;
  std::unique_ptr<web::Application> application;
  std::unique_ptr<web::TestClient> client;

  void SetUp() override {
    data_dir = make_temp_dir("lock-guard");
    InstanceLock::Options options;
    options.identity = {"PC-A", SELF_ID, 4242};
    options.clock = clock.fn();
    lock = std::make_shared<InstanceLock>(options);
    // Installed before the application is built, so requests meet this lock and its fake clock.
    // The lock that was there before is kept for TearDown.
    previous = app::instance_lock::install(lock);
    const auto config = app::config::make_config(source_dir(), data_dir.string(), std::string(64, 'k'));
    application = app::create_app(config);
    test_common::mark_setup_done(config.DATABASE);
    client = application->test_client();
  }
  void TearDown() override {
    // Taken down in reverse: the client, the application, then the lock. The folder goes last,
    // when the application no longer has files open in it, and a failed removal is ignored instead
    // of thrown.
    client.reset();
    application.reset();
    app::instance_lock::install(previous);
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }

  fs::path lock_file() const { return data_dir / "server.lock"; }

  void write_foreign(Json record) { write_file(lock_file(), support::json::dumps(record)); }

  // A complete record of another PC, started 10000 seconds before T0. Returned by value, so a test
  // can spoil single fields.
  static Json foreign_record(double heartbeat) {
    Json record = Json::object();
    record["host"] = "WERKSTATT";
    record["instance"] = OTHER_ID;
    record["pid"] = 99;
    record["started_at"] = 1699990000.0;
    record["heartbeat"] = heartbeat;
    record["url"] = "http://192.168.1.20:5000/";
    return record;
  }

  // The record must be in place before begin(), which would otherwise find the folder free and
  // take it.
  void start_blocked(Json record) {
    write_foreign(std::move(record));
    lock->begin(data_dir, std::nullopt);
    ASSERT_FALSE(lock->is_active());
  }

  // Reads the file itself, not the lock's idea of it; a record without an id gives an empty
  // string.
  std::string file_instance() const {
    return support::json::parse(read_file(lock_file())).value("instance", std::string());
  }
};

TEST_F(GuardTest, BlockedAnswersEveryPathWith423) {
  start_blocked(foreign_record(T0 - 30));

  const auto page = client->get("/");
  EXPECT_EQ(page.status, 423);
  EXPECT_NE(page.content_type().find("text/html"), std::string::npos);
  const std::string html = page.data();
  EXPECT_NE(html.find("WERKSTATT"), std::string::npos);
  // 1699990000 is 19:26:40 UTC, which is 20:26 in a zone one hour ahead, as in German winter time.
  EXPECT_NE(html.find("14.11.2023 20:26"), std::string::npos) << "started_at in local time";
  EXPECT_NE(html.find("vor 30 Sekunden"), std::string::npos);
  EXPECT_NE(html.find("href=\"http://192.168.1.20:5000/\""), std::string::npos);
  EXPECT_NE(html.find("action=\"/instanz/uebernehmen\""), std::string::npos);

  const auto api = client->get("/api/status");
  EXPECT_EQ(api.status, 423);
  EXPECT_EQ(api.json(), (nlohmann::json{{"error", "locked"}, {"host", "WERKSTATT"}}));

  struct Case {
    const char* method;
    const char* path;
  };
  // Covers an unknown path, GET on the two instance routes that take a POST, and a POST to the
  // API.
  for (const Case& c : {Case{"GET", "/gibt-es-nicht"}, Case{"GET", "/api"}, Case{"GET", "/meldungen"},
                        Case{"GET", "/instanz/uebernehmen"}, Case{"GET", "/instanz/freigeben"},
                        Case{"POST", "/api/notifications/read"}}) {
    web::TestRequest request;
    request.method = c.method;
    request.path = c.path;
    const auto response = client->open(request);
    EXPECT_EQ(response.status, 423) << c.method << " " << c.path;
    // The prefix includes the closing slash: "/api" alone gets the page, "/api/notifications/read"
    // gets JSON.
    const bool json = std::string(c.path).rfind("/api/", 0) == 0;
    EXPECT_EQ(response.mimetype() == "application/json", json) << c.path;
  }
  EXPECT_FALSE(lock->is_active());
  EXPECT_EQ(file_instance(), OTHER_ID) << "a blocked instance writes nothing";
}

TEST_F(GuardTest, StaticFilesPassWhileBlocked) {
  start_blocked(foreign_record(T0));
  EXPECT_EQ(client->get("/static/css/app.css").status, 200);
}

TEST_F(GuardTest, HolderWithoutHostOrStartTime) {
  // The heartbeat is 60 seconds in the future. That still blocks, and the page shows no negative
  // age.
  Json record = foreign_record(T0 + 60);  // its clock runs ahead
  record.erase("host");
  // Text where a number belongs: the page must say "unbekannt" and not fail.
  record["started_at"] = "gestern";
  start_blocked(record);
  const auto api = client->get("/api/status");
  EXPECT_EQ(api.status, 423);
  EXPECT_TRUE(api.json()["host"].is_null());
  const std::string html = client->get("/").data();
  EXPECT_NE(html.find("einem anderen Gerät"), std::string::npos);
  EXPECT_NE(html.find("unbekannt"), std::string::npos);
  EXPECT_NE(html.find("Letztes Lebenszeichen: gerade eben"), std::string::npos) << "a clock ahead of ours";
}

TEST_F(GuardTest, BlockPageLinksOnlyWebAddresses) {
  start_blocked(foreign_record(T0));
  struct Case {
    Json url;
    bool linked;
  };
  // Only http and https count, in upper or lower case. A leading space, a missing scheme, a line
  // break or a value that is no string costs the link, but the block stays.
  for (const Case& c :
       {Case{"http://192.168.1.20:5000/", true}, Case{"HTTPS://buero.local/", true}, Case{"javascript:alert(1)", false},
        Case{" javascript:alert(1)", false}, Case{"data:text/html,<b>x</b>", false}, Case{"//boese.example/", false},
        Case{"http://x/\n<script>", false}, Case{Json(5000), false}, Case{Json(nullptr), false}}) {
    Json record = foreign_record(clock());
    record["url"] = c.url;
    write_foreign(record);
    // A blocked lock reads the file again here, so the page shows the address just written.
    lock->check_lock();
    const auto page = client->get("/");
    ASSERT_EQ(page.status, 423);
    const std::string html = page.data();
    EXPECT_EQ(html.find("rel=\"noopener noreferrer\"") != std::string::npos, c.linked) << c.url.dump();
    EXPECT_EQ(html.find("javascript:"), std::string::npos);
  }
}

TEST_F(GuardTest, StaleHolderLetsTheNextRequestThrough) {
  // Already 100 seconds old at the start: 19 more make 119, which still blocks, and one more
  // reaches the limit of 120.
  start_blocked(foreign_record(T0 - 100));
  EXPECT_EQ(client->get("/").status, 423);
  clock.advance(19);
  EXPECT_EQ(client->get("/").status, 423) << "119 seconds old";
  clock.advance(1);
  // No check_lock() is called in this test; the request itself notices the stale record and takes
  // the folder.
  EXPECT_NE(client->get("/").status, 423) << "120 seconds old";
  EXPECT_TRUE(lock->is_active());
  EXPECT_EQ(file_instance(), SELF_ID);
}

TEST_F(GuardTest, ActiveInstanceDoesNotReadTheFile) {
  lock->begin(data_dir, std::nullopt);
  ASSERT_TRUE(lock->is_active());
  // The foreign heartbeat is fresh, so a guard that read the file would block the requests below.
  write_foreign(foreign_record(clock()));
  EXPECT_NE(client->get("/").status, 423);
  EXPECT_EQ(client->get("/api/status").status, 200);
  EXPECT_TRUE(lock->is_active()) << "only the heartbeat notices a take-over";
}

TEST_F(GuardTest, NotStartedRefusesNothing) {
  // begin() is never called, so even a fresh foreign record has no effect.
  write_foreign(foreign_record(clock()));
  EXPECT_NE(client->get("/").status, 423);
}

TEST_F(GuardTest, TakeOverRedirectsHomeAndHoldsTheFolder) {
  // With a heartbeat of this very second the record is not stale, so only the take-over can free
  // the way.
  start_blocked(foreign_record(T0));
  const auto response = client->post("/instanz/uebernehmen");
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.location().value_or(""), "/");
  EXPECT_TRUE(lock->is_active());
  EXPECT_EQ(file_instance(), SELF_ID);
  EXPECT_NE(client->get("/").status, 423);
}

TEST_F(GuardTest, TakeOverFromAnotherDeviceIsAllowed) {
  start_blocked(foreign_record(T0));
  web::TestRequest request;
  request.method = "POST";
  request.path = "/instanz/uebernehmen";
  request.remote_addr = "192.168.1.30";
  EXPECT_EQ(client->open(request).status, 302);
  EXPECT_TRUE(lock->is_active());
}

TEST_F(GuardTest, ReleaseOnlyFromThisPc) {
  LogCatcher log;
  lock->begin(data_dir, std::nullopt);
  ASSERT_TRUE(fs::exists(lock_file()));

  web::TestRequest request;
  request.method = "POST";
  request.path = "/instanz/freigeben";
  for (const char* remote : {"192.168.1.30", "127.0.0.2", "::ffff:127.0.0.1", "10.0.0.1"}) {
    request.remote_addr = remote;
    const auto refused = client->open(request);
    EXPECT_EQ(refused.status, 403) << remote;
    EXPECT_EQ(refused.json(), (nlohmann::json{{"error", "forbidden"}}));
  }
  EXPECT_TRUE(fs::exists(lock_file()));
  EXPECT_FALSE(lock->state().released);

  request.remote_addr = "::1";
  const auto released = client->open(request);
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(released.json(), (nlohmann::json{{"released", true}}));
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_EQ(log.count("INFO app: Sperrdatei freigegeben."), 1);

  // No later check writes the file again, until a take-over.
  clock.advance(30);
  // The file is gone and the folder looks free, yet a released lock must not claim it again by
  // itself.
  lock->check_lock();
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_EQ(client->post("/instanz/uebernehmen").status, 302);
  EXPECT_EQ(file_instance(), SELF_ID);
}

TEST_F(GuardTest, ReleaseFromLoopbackV4AndAfterwardsBlockStays) {
  start_blocked(foreign_record(T0));
  EXPECT_EQ(client->post("/instanz/freigeben").status, 200);
  EXPECT_EQ(file_instance(), OTHER_ID) << "the holder's record stays";
  // At 300 seconds the record is far beyond the 120 that would normally let a request take over.
  clock.advance(300);
  EXPECT_EQ(client->get("/").status, 423) << "released while blocked: no take-over by a check";
}

}  // namespace
