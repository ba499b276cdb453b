/*
 * Runs the updater against a local site and a real database, so a test can follow one check from
 * the published manifest to the stored settings and notifications. A test usually publishes a
 * manifest, calls check() and then looks at the returned status or at the tables. The calls into
 * the updater run inside an application context, while the helpers that read and write tables open
 * a connection of their own each time. The site has to be in place before the first check, which
 * SetUp() takes care of.
 */
#pragma once
// An application on a fresh data folder with the loopback update site behind
// the updater's seam, for the check, the install job and the endpoints.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "update_site.h"
#include "web/context.h"

namespace updater_test {

class UpdaterApp : public test_common::TestApp {
 protected:
  UpdaterApp() : TestApp("updater-app", std::string(64, 'k')) {}

  UpdateSite site;
  // Declared after the site, so it is destroyed before it and the updater is not left pointing at
  // a site that is gone.
  std::optional<SeamGuard> seam;

  void SetUp() override {
    TestApp::SetUp();
    seam.emplace(site.seam(2));
  }
  // Undoes SetUp() in reverse: first the seam, then the application.
  void TearDown() override {
    seam.reset();
    TestApp::TearDown();
  }

  // No value means that the row does not exist, which tests tell apart from a stored empty text.
  std::optional<std::string> setting(const std::string& key) {
    sql::Connection db = open_db();
    auto row = db.query_one("SELECT value FROM settings WHERE key = ?", {key});
    if (!row) return std::nullopt;
    return (*row)[0].get<std::string>();
  }
  // Overwrites an existing value. It cannot bring back the state without a row, so tests of a
  // missing setting must run before it or delete the row.
  void store(const std::string& key, const std::string& value) {
    sql::Connection db = open_db();
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db.commit();
  }
  // Gives "category|message|link" for each row, oldest first, so back() is the newest. A missing
  // link becomes an empty text.
  std::vector<std::string> notices(bool quiet = false) {
    sql::Connection db = open_db();
    std::vector<std::string> out;
    for (const auto& row :
         db.query("SELECT message, category, COALESCE(link, '') FROM notifications WHERE quiet = ? ORDER BY id",
                  {quiet ? 1 : 0}))
      out.push_back(row[1].get<std::string>() + "|" + row[0].get<std::string>() + "|" + row[2].get<std::string>());
    return out;
  }
  // A manifest signed with the site's key for a setup of this content.
  Json manifest(const std::string& version, const std::string& setup = "setup-bytes", bool important = false) {
    // Only the version and this hash are signed. A test may therefore change other fields
    // afterwards, such as "wichtig", and the signature still fits.
    const std::string sha = sha256_hex(setup);
    return Json{{"version", version},
                {"url", app::updater::DOWNLOAD_PREFIX() + "norvelka-setup-" + version + ".exe"},
                {"groesse", setup.size()},
                {"sha256", sha},
                {"signatur", site.sign(version, sha)},
                {"neu", {"Neue Funktionen: Eins", "Zwei"}},
                {"wichtig", important}};
  }
  void publish(const Json& manifest) { site.json("/download/version.json", manifest.dump()); }
  Json check(bool notify) {
    web::AppContext ctx(*application);
    return app::updater::check(app::db::get_db(), notify);
  }
  Json status() {
    web::AppContext ctx(*application);
    return app::updater::status(app::db::get_db());
  }
};

}  // namespace updater_test
