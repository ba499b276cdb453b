// Moving the data folder through the system tab on a normal start: no
// KESTRUN_DATA_DIR and no pointer file, so the data live in the per-user
// folder. The page checks the new folder, asks for the move and the restart;
// the move itself runs as the next start runs it, before the application, and
// the start after it finds the data in the new folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/application.h"
#include "app/core/config.h"
#include "app/data_folder/choice.h"
#include "app/updater/shutdown.h"
#include "common/setup_done.h"
#include "common/temp_dir.h"
#include "sql/connection.h"
#include "support/files.h"
#include "web/testing.h"

namespace {

namespace fs = std::filesystem;
namespace df = app::data_folder;

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::atomic<int> restarts{0};
std::atomic<int> shutdowns{0};

class DataFolderPage : public ::testing::Test {
 protected:
  fs::path root = test_common::make_temp_dir("norvelka-datenordner-seite");
  ScopedEnv no_env{"KESTRUN_DATA_DIR", nullptr};
  ScopedEnv data_home{"XDG_DATA_HOME", (root / "daten").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "konfig").c_str()};
  fs::path config_dir = root / "konfig" / "norvelka";

  void SetUp() override {
    restarts = 0;
    shutdowns = 0;
    df::detail::_set_restart_for_tests([] { ++restarts; });
    app::updater::set_shutdown_hook([] { ++shutdowns; });
  }
  void TearDown() override {
    // The page ends the program 1.5 seconds after its answer; that must have
    // happened (into the hook) before the hook goes.
    for (int i = 0; i < 100 && shutdowns == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    app::updater::set_shutdown_hook({});
    df::detail::_set_restart_for_tests({});
    test_common::remove_tree(root);
  }

  // The configuration as a start of the program forms it from the environment.
  app::config::Config start_config() {
    return app::config::make_config(test_common::source_dir(), std::nullopt, std::string(64, 'k'));
  }

  web::Response post(web::TestClient& client, const std::string& path, web::MultiDict form) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    return client.open(std::move(r));
  }
};

TEST_F(DataFolderPage, MoveOnANormalStartLandsTheDataInTheNewFolder) {
  ASSERT_FALSE(fs::exists(df::BASE_DIR() / df::MARKER_NAME)) << "no pointer file beside the test program";
  const app::config::Config config = start_config();
  const fs::path old_data = root / "daten" / "norvelka";
  ASSERT_EQ(config.DATA_DIR, old_data);
  const fs::path target = root / "Nextcloud" / "Norvelka";
  {
    auto application = app::create_app(config);
    test_common::mark_setup_done(config.DATABASE);
    {
      sql::Connection db(config.DATABASE);
      db.execute("INSERT INTO customers (name, street, zip_code, city) VALUES ('Kundin', 'Weg 1', '12345', 'Ort')");
      db.commit();
    }
    fs::create_directories(config.CUSTOMER_FILES_DIR / "K-0001");
    support::files::write_atomic(config.CUSTOMER_FILES_DIR / "K-0001" / "angebot.pdf", "%PDF-angebot");
    auto client = application->test_client();

    const auto page = client->get("/einstellungen/?tab=system");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.data().find("id=\"datenordner-form\""), std::string::npos) << "the change is offered";
    EXPECT_EQ(page.data().find("fest vorgegeben"), std::string::npos);

    const auto relative = post(*client, "/einstellungen/datenordner/pruefen", {{"path", "Nextcloud/Norvelka"}});
    EXPECT_EQ(relative.json()["message"], "Bitte den vollständigen Pfad angeben, z. B. /home/name/Nextcloud/Norvelka.");

    const auto check = post(*client, "/einstellungen/datenordner/pruefen", {{"path", target.string()}});
    ASSERT_EQ(check.status, 200);
    ASSERT_EQ(check.json()["state"], "kopieren") << check.json().dump();
    EXPECT_EQ(check.json()["path"], target.string());

    const auto change = post(*client, "/einstellungen/datenordner/umstellen",
                             {{"path", target.string()}, {"mode", "kopieren"}, {"target", target.string()}});
    ASSERT_EQ(change.status, 200) << change.json().dump();
    EXPECT_EQ(change.json()["ok"], true);
    EXPECT_EQ(restarts, 1);
    for (int i = 0; i < 100 && shutdowns == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(shutdowns, 1) << "the program ends for the restart";
  }

  // The request lies in the user's configuration folder, nothing beside the program.
  EXPECT_TRUE(df::pending(config_dir));
  EXPECT_FALSE(fs::exists(df::BASE_DIR() / df::REQUEST_NAME));
  EXPECT_TRUE(df::pending()) << "the next start finds the request";

  // The next start runs the move before anything else.
  const support::Outcome<std::string> outcome = df::run_pending();
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_FALSE(df::pending());
  EXPECT_EQ(support::files::read_file(config_dir / df::MARKER_NAME), target.string());

  // The start after that works with the new folder.
  const app::config::Config moved = start_config();
  EXPECT_EQ(moved.DATA_DIR, target);
  {
    sql::Connection db(moved.DATABASE, {sql::OpenMode::ReadOnly});
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM customers WHERE name = 'Kundin'").as_int(), 1);
  }
  EXPECT_EQ(support::files::read_file(moved.CUSTOMER_FILES_DIR / "K-0001" / "angebot.pdf"), "%PDF-angebot");
  EXPECT_TRUE(fs::exists(old_data / "NORVELKA-DATEN-VERSCHOBEN.txt"));
  const auto result = df::consume_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["ok"], true);
}

TEST_F(DataFolderPage, FixedByTheEnvironmentTheChangeIsNotOffered) {
  const app::config::Config config = start_config();
  auto application = app::create_app(config);
  test_common::mark_setup_done(config.DATABASE);
  auto client = application->test_client();
  const ScopedEnv fixed("KESTRUN_DATA_DIR", config.DATA_DIR.c_str());
  const auto page = client->get("/einstellungen/?tab=system");
  EXPECT_EQ(page.data().find("id=\"datenordner-form\""), std::string::npos);
  EXPECT_NE(page.data().find("fest vorgegeben"), std::string::npos);
  const auto check = post(*client, "/einstellungen/datenordner/pruefen", {{"path", (root / "neu").string()}});
  EXPECT_EQ(check.status, 403);
  shutdowns = 1;  // nothing to wait for
}

}  // namespace
