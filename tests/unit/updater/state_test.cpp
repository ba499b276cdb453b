// The update check and the stored update state, the job record, the due
// rule and the passes of the background check.
#include <gtest/gtest.h>

#include "app/updater/updater.h"
#include "state_support.h"

namespace {

namespace up = app::updater;
using updater_test::Json;
using updater_test::UpdaterApp;
using namespace std::chrono;

TEST(JobRecord, StartsIdleAndHandsOutCopies) {
  // Runs before any install test of this program: the record is still the start record.
  EXPECT_EQ(up::job_state(), Json({{"state", "idle"}}));
  // A caller that changes its result must not change the record behind it.
  Json copy = up::job_state();
  copy["state"] = "download";
  EXPECT_EQ(up::job_state()["state"], "idle");
}

TEST(Time, UtcTextCutsFractionsOfASecond) {
  // 900 ms past the ninth second: the text must end in 09, where rounding would give 10.
  const auto when = sys_days{2025y / 3 / 1} + hours(14) + minutes(5) + seconds(9) + milliseconds(900);
  EXPECT_EQ(up::format_utc(when), "2025-03-01 14:05:09");
}

using UpdateState = UpdaterApp;

// On an empty database the missing settings come back as empty texts, not as null, and automatic
// checks count as on.
TEST_F(UpdateState, BeforeTheFirstCheck) {
  const Json s = status();
  EXPECT_TRUE(s["info"].is_null());
  EXPECT_FALSE(s["available"]);
  EXPECT_FALSE(s["installable"]);
  EXPECT_FALSE(s["important"]);
  EXPECT_EQ(s["checked_at"], "");
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["current"], "1.86.0");
  EXPECT_TRUE(s["auto"]);
  EXPECT_FALSE(s["install_possible"]);  // the delivered Linux program never installs itself
  EXPECT_EQ(s["download_page"], "https://" + site.host() + "/download.html");
}

TEST_F(UpdateState, AutomaticChecksSwitch) {
  struct Case {
    std::optional<std::string> stored;
    bool on;
  } cases[] = {{std::nullopt, true}, {"", true}, {"1", true}, {"0", false}, {"yes", false}};
  // The row without a stored value must come first, because store() never removes a row. Apart
  // from a missing or empty value only "1" means on, so "yes" is off.
  for (const auto& c : cases) {
    if (c.stored) store(up::KEY_AUTO, *c.stored);
    EXPECT_EQ(status()["auto"], c.on) << c.stored.value_or("<missing>");
  }
}

// The version last announced is kept in its own setting. A second check finds the same text there
// and writes no further notice.
TEST_F(UpdateState, SuccessfulCheckStoresTheRecordAndAnnouncesOnce) {
  publish(manifest("1.87.0"));
  const Json s = check(true);
  EXPECT_TRUE(s["available"]);
  EXPECT_FALSE(s["important"]);
  EXPECT_FALSE(s["installable"]);  // signed, but this program cannot install
  EXPECT_EQ(s["info"]["version"], "1.87.0");
  // The line with a known prefix goes to its section and the plain line "Zwei" to "Änderungen".
  EXPECT_EQ(s["news_groups"], Json::parse(R"([{"title": "Neue Funktionen", "items": ["Eins"]},
                                             {"title": "Änderungen", "items": ["Zwei"]}])"));
  EXPECT_EQ(setting(up::KEY_ERROR), "");
  // The length of a time written as "2025-03-01 14:05:09".
  EXPECT_EQ(setting(up::KEY_CHECKED)->size(), 19u);
  EXPECT_EQ(setting(up::KEY_NOTIFIED), "1.87.0");
  check(true);
  EXPECT_EQ(notices(),
            (std::vector<std::string>{
                "info|Norvelka 1.87.0 ist verfügbar (du hast 1.86.0).|/einstellungen/?tab=system#section-update"}));

  // The same version written differently is announced again.
  Json again = manifest("1.87");
  // Changed after signing, which is possible because the signature covers only version and hash.
  again["wichtig"] = true;
  publish(again);
  // "1.87" and "1.87.0" are the same version, but the stored announcement is compared as text, so
  // a new notice appears, now with the wording for an important update.
  EXPECT_TRUE(check(true)["important"]);
  EXPECT_EQ(
      notices().back(),
      "info|Wichtiges Update: Norvelka 1.87 ist verfügbar (du hast 1.86.0).|/einstellungen/?tab=system#section-update");
}

TEST_F(UpdateState, CheckWithoutNotificationLeavesTheAnnouncementToTheBackgroundCheck) {
  publish(manifest("1.87.0"));
  check(false);
  EXPECT_TRUE(notices().empty());
  // Had the silent check stored the version as announced, the check below would write no notice.
  EXPECT_EQ(setting(up::KEY_NOTIFIED), std::nullopt);
  check(true);
  EXPECT_EQ(notices().size(), 1u);
}

// Three reasons for no offer: marked as unavailable, equal to the installed 1.86.0, and older than
// it. The record is stored in each case, so the status can still show the version found.
TEST_F(UpdateState, UnavailableOrOlderVersionsAreStoredButNeitherOfferedNorAnnounced) {
  Json unavailable = manifest("1.87.0");
  unavailable["verfuegbar"] = false;
  for (const Json& m : std::vector<Json>{unavailable, manifest("1.86.0"), manifest("1.85.9")}) {
    publish(m);
    const Json s = check(true);
    EXPECT_FALSE(s["available"]) << m.dump();
    EXPECT_EQ(s["info"]["version"], m["version"]);
  }
  EXPECT_TRUE(notices().empty());
}

TEST_F(UpdateState, FailedCheckKeepsTheEarlierRecordAndShowsTheError) {
  publish(manifest("1.87.0"));
  check(true);
  // The site still answers, but with content that is no manifest. The offer from the first check
  // has to survive next to the new error.
  site.json("/download/version.json", "kaputt");
  const Json failed = check(true);
  EXPECT_TRUE(failed["available"]);
  EXPECT_EQ(failed["error"], "Die Versionsdatei lässt sich nicht lesen.");
  EXPECT_EQ(setting(up::KEY_NOTIFIED), "1.87.0");
  publish(manifest("1.87.0"));
  // The next successful check clears the error.
  EXPECT_EQ(check(true)["error"], "");
}

// Text that is no JSON, JSON of the wrong type and objects that lack most fields all count as no
// record. The status neither throws nor reports an error for them.
TEST_F(UpdateState, UnreadableStoredRecordShowsNoUpdate) {
  for (const char* stored : {"kaputt", "[]", R"({"version": "1"})", R"({"verfuegbar": true})"}) {
    store(up::KEY_INFO, stored);
    const Json s = status();
    EXPECT_TRUE(s["info"].is_null()) << stored;
    EXPECT_FALSE(s["available"]);
    EXPECT_EQ(s["error"], "");
  }
}

TEST_F(UpdateState, DueRule) {
  // The fixed time is 2025-03-02 14:05:09, so the limit of 24 hours lies at 14:05:09 on the day
  // before.
  const auto now = sys_days{2025y / 3 / 2} + hours(14) + minutes(5) + seconds(9);
  // A missing, empty or unreadable time is due, so a damaged value cannot stop the checks. With
  // ".5" the time would be only 23 h 59 min 59.5 s old, yet that row is due as well. A time in the
  // future is not due.
  struct Case {
    std::optional<std::string> checked;
    bool due;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"2025-03-01 14:06:09", false},  // 23 h 59 min ago
      {"2025-03-01 14:05:09", true},   // exactly 24 h ago
      {"2025-03-01T14:05:09", true},
      {"2025-03-01 14:05:09.5", true},
      {"2025-03-01 14:05:09+00:00", true},
      {"gestern", true},
      {"2025-03-02 20:00:00", false},  // in the future: clock set back
  };
  for (const auto& c : cases) {
    sql::Connection db = open_db();
    // Removes the value of the row before, since the first row needs the setting to be missing.
    db.execute("DELETE FROM settings WHERE key = ?", {std::string(up::KEY_CHECKED)});
    if (c.checked)
      db.execute("INSERT INTO settings (key, value) VALUES (?, ?)", {std::string(up::KEY_CHECKED), *c.checked});
    db.commit();
    EXPECT_EQ(up::detail::_due_at(db, now), c.due) << c.checked.value_or("<missing>");
  }
  store(up::KEY_AUTO, "0");
  sql::Connection db = open_db();
  EXPECT_FALSE(up::detail::_due_at(db, now));
  // The clock is injectable through _due as well.
  store(up::KEY_AUTO, "1");
  store(up::KEY_CHECKED, "2025-03-01 14:06:09");
  EXPECT_FALSE(up::detail::_due(*application, [now] { return now; }));
  // One minute later the stored 14:06:09 is exactly 24 hours old, and that already counts as due.
  EXPECT_TRUE(up::detail::_due(*application, [now] { return now + minutes(1); }));
}

// The second argument says whether this is the first pass, and the last one asks whether this
// computer holds the data folder. The result says whether the first pass is still to come.
TEST_F(UpdateState, BackgroundPassesFollowTheirGates) {
  publish(manifest("1.87.0"));
  // Counts the requests for the manifest that reached the site, which shows whether a pass really
  // checked.
  auto manifest_fetches = [this] {
    int n = 0;
    for (const auto& r : site.requests()) n += r == "GET /download/version.json";
    return n;
  };
  // Another PC holds the data folder: nothing happens and the first pass is still to come.
  EXPECT_TRUE(up::detail::_pass(*application, true, [] { return false; }));
  EXPECT_EQ(manifest_fetches(), 0);
  // The first pass checks whatever the stored time says.
  store(up::KEY_CHECKED, up::detail::_now());
  // The time stored just before is the present, so the 24 hour rule alone would have held this
  // check back.
  EXPECT_FALSE(up::detail::_pass(*application, true, [] { return true; }));
  EXPECT_EQ(manifest_fetches(), 1);
  EXPECT_EQ(notices().size(), 1u);
  // Later passes check only when due.
  EXPECT_FALSE(up::detail::_pass(*application, false, [] { return true; }));
  // The last check is only moments old, so the count stays at 1.
  EXPECT_EQ(manifest_fetches(), 1);
  // Far more than 24 hours ago, so the next pass is due and fetches again.
  store(up::KEY_CHECKED, "2000-01-01 00:00:00");
  up::detail::_pass(*application, false, [] { return true; });
  EXPECT_EQ(manifest_fetches(), 2);
  // Automatic checks off: the first pass checks nothing but counts as done.
  store(up::KEY_AUTO, "0");
  // False here means that the first pass is over: switching the checks on later does not bring it
  // back, and the 24 hour rule applies from then on.
  EXPECT_FALSE(up::detail::_pass(*application, true, [] { return true; }));
  EXPECT_EQ(manifest_fetches(), 2);
}

}  // namespace
