// The legal-text watcher: which documents it fetches, the failure states of a
// link over days, the change notice, and the gate of its wakes.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "legal_test_support.h"

namespace {

namespace lw = app::legal_watch;
using legal_test::LegalApp;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class Watch : public LegalApp {
 protected:
  // What the stand-in download answers per address: a body, or a failure.
  std::map<std::string, std::string> bodies;
  // The text becomes the message of a FetchError, except "boom", which throws an unrelated
  // exception. An entry here wins over a body for the same address.
  std::map<std::string, std::string> failures;
  // Holds the addresses in the order of the calls, failed ones included.
  std::vector<std::string> fetched;
  std::chrono::system_clock::time_point now = test_common::local_time(2025, 7, 1, 8);
  bool active = true;

  // The functions capture the fixture itself, not copies of its values. A test can change bodies,
  // failures, time or the active flag after this call, but the options must not outlive the
  // fixture.
  lw::WatchOptions options() {
    lw::WatchOptions o;
    o.is_active = [this] { return active; };
    o.fetch = [this](const std::string& url) -> std::string {
      fetched.push_back(url);
      if (auto f = failures.find(url); f != failures.end()) {
        if (f->second == "boom") throw std::runtime_error("kaputt");
        throw lw::FetchError(f->second);
      }
      // An address without a prepared body throws here, where operator[] would quietly invent an
      // empty one.
      return bodies.at(url);
    };
    o.clock = [this] { return now; };
    return o;
  }
  void link(const std::string& doc, const std::string& url) {
    set("legal_" + doc + "_source_type", "url");
    set("legal_" + doc + "_source_url", url);
  }
  // Returns the notices meant for the user, the rows with quiet = 0, oldest first. Each one must
  // link to the legal section of the settings, which is checked on the way.
  std::vector<std::pair<std::string, std::string>> notices() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const sql::Row& row :
         db().query("SELECT category, message, link FROM notifications WHERE quiet = 0 ORDER BY id")) {
      EXPECT_EQ(row["link"].as_text(), "/einstellungen/?tab=rechtliches#section-rechtstexte");
      out.emplace_back(row["category"].as_text(), row["message"].as_text());
    }
    return out;
  }
  void advance(std::chrono::hours hours) { now += hours; }
};

TEST_F(Watch, WatchedDocumentsFollowTheModeAndTheSource) {
  EXPECT_EQ(lw::watched_docs(db()), Pairs{});
  link("agb", "https://a.example/agb.pdf");
  link("withdrawal", "https://a.example/w.pdf");
  link("combined", "https://a.example/c.pdf");
  // Without a stored mode the combined document is the one watched, and the links of the two
  // single documents are ignored.
  EXPECT_EQ(lw::watched_docs(db()), (Pairs{{"combined", "https://a.example/c.pdf"}}));
  set("legal_documents_mode", "separate");
  // In separate mode it is the reverse, although the combined link is still stored.
  EXPECT_EQ(lw::watched_docs(db()),
            (Pairs{{"agb", "https://a.example/agb.pdf"}, {"withdrawal", "https://a.example/w.pdf"}}));
  set("legal_agb_source_url", "");
  set("legal_withdrawal_source_type", "upload");
  // A document drops out when its address is empty or when its source is an upload, even if an
  // address is still stored.
  EXPECT_EQ(lw::watched_docs(db()), Pairs{});
}

TEST_F(Watch, AFailingLinkIsNotifiedOnceAfterThreeDays) {
  const std::string url = "https://a.example/c.pdf";
  failures[url] = "Der Server antwortete mit dem Fehler 503.";
  const auto o = options();
  struct Step {
    // Counted from the previous step: 0, 24, 47, 1 and 48 add up to 0, 24, 71, 72 and 120 hours.
    // There is no notice at 71 hours, one at 72, and no second one at 120.
    int hours_later;
    const char* fail_notified;
    std::size_t notices;
  };
  // First failure at day 0; exactly three days later the notice goes out once.
  const Step steps[] = {{0, "<fehlt>", 0}, {24, "<fehlt>", 0}, {47, "<fehlt>", 0}, {1, "1", 1}, {48, "1", 1}};
  for (const Step& s : steps) {
    advance(std::chrono::hours(s.hours_later));
    EXPECT_EQ(lw::check_doc(db(), "combined", url, o), "error");
    // The start of the trouble stays at the first failure, while the time of the last check below
    // moves with every step.
    EXPECT_EQ(setting("legal_combined_fail_since"), "2025-07-01 08:00:00");
    EXPECT_EQ(setting("legal_combined_fail_notified"), s.fail_notified);
    EXPECT_EQ(setting("legal_combined_last_error"), "Der Server antwortete mit dem Fehler 503.");
    EXPECT_EQ(setting("legal_combined_checked_at"), lw::detail::_now(o.clock));
    EXPECT_EQ(notices().size(), s.notices);
  }
  EXPECT_EQ(notices()[0],
            (std::pair<std::string, std::string>{
                "error",
                "Kombinierte AGB- und Widerrufsbelehrung: Der Link ist seit mehreren Tagen nicht erreichbar "
                "(Der Server antwortete mit dem Fehler 503.). Es wird weiter die zuletzt geladene Fassung "
                "verwendet."}));

  // A success heals; the next run of failures counts afresh.
  failures.clear();
  bodies[url] = "%PDF-1";
  // The first file ever loaded counts as "same", because it replaces nothing.
  EXPECT_EQ(lw::check_doc(db(), "combined", url, o), "same");
  for (const char* key : {"fail_since", "fail_notified", "last_error"})
    EXPECT_EQ(setting(std::string("legal_combined_") + key), "") << key;
  failures[url] = "weg";
  // More than three days have passed since the success, but the count starts with the new failure,
  // so no second notice is due.
  advance(std::chrono::hours(100));
  lw::check_doc(db(), "combined", url, o);
  EXPECT_EQ(setting("legal_combined_fail_since"), lw::detail::_now(o.clock));
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(Watch, LongErrorsAreCutToThreeHundredCharacters) {
  std::string message;
  // 320 characters make 640 bytes in UTF-8. The limit counts characters: a cut at 300 bytes would
  // keep only 150 of them.
  for (int i = 0; i < 320; ++i) message += "ä";
  failures["https://a.example/c.pdf"] = message;
  lw::check_doc(db(), "combined", "https://a.example/c.pdf", options());
  const std::string stored = setting("legal_combined_last_error");
  EXPECT_EQ(stored.size(), 600u);  // 300 two-byte characters
  EXPECT_EQ(stored, message.substr(0, 600));
}

TEST_F(Watch, OnlyAReplacedVersionIsNotifiedAndBumpsTheLabel) {
  const std::string url = "https://a.example/c.pdf";
  set("legal_documents_version_label", "05/2025");
  bodies[url] = "%PDF-eins";
  // No file before: stored silently.
  EXPECT_EQ(lw::check_doc(db(), "combined", url, options()), "same");
  EXPECT_EQ(setting("legal_documents_version_label"), "05/2025");
  // Fetching identical bytes again is "same" too, so neither load notifies anyone.
  EXPECT_EQ(lw::check_doc(db(), "combined", url, options()), "same");
  EXPECT_TRUE(notices().empty());
  bodies[url] = "%PDF-zwei";
  EXPECT_EQ(lw::check_doc(db(), "combined", url, options()), "changed");
  // The new label comes from the fixture's clock, which stands in July 2025.
  EXPECT_EQ(setting("legal_documents_version_label"), "07/2025");
  EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                           {"info",
                            "Kombinierte AGB- und Widerrufsbelehrung wurde aktualisiert – die neue Fassung "
                            "wird ab sofort verwendet, die bisherige liegt im Archiv."}}));
  EXPECT_EQ(read(rechtstexte() / "archiv" / "agb-und-widerrufsbelehrung-bis-2025-07-01.pdf"), "%PDF-eins");
}

TEST_F(Watch, APassGoesOnAfterAnUnexpectedError) {
  set("legal_documents_mode", "separate");
  link("agb", "https://a.example/agb.pdf");
  link("withdrawal", "https://a.example/w.pdf");
  // This throws something other than a FetchError, so the pass must survive more than an ordinary
  // download failure.
  failures["https://a.example/agb.pdf"] = "boom";
  bodies["https://a.example/w.pdf"] = "%PDF-w";
  // The pass is given the application, so the fixture's context is given up meanwhile and made
  // anew before the settings are read.
  ctx.reset();
  lw::check_all(*application, options());
  ctx = std::make_unique<web::AppContext>(*application);
  // The second address is asked although the first one threw.
  EXPECT_EQ(fetched, (std::vector<std::string>{"https://a.example/agb.pdf", "https://a.example/w.pdf"}));
  EXPECT_EQ(read(rechtstexte() / "widerrufsbelehrung.pdf"), "%PDF-w");
  // The failed document is stamped as checked as well, and the run itself is recorded below.
  EXPECT_EQ(setting("legal_agb_checked_at"), "2025-07-01 08:00:00");
  EXPECT_EQ(setting(std::string(lw::LAST_RUN_KEY)), "2025-07-01 08:00:00");
}

TEST_F(Watch, ThePassRunsOnTheWatchersOwnApplication) {
  link("combined", "https://a.example/c.pdf");
  bodies["https://a.example/c.pdf"] = "%PDF-eigen";
  // A second application is built from the same configuration. The results are then read through
  // the fixture's own one, which shows that both work on the same folder and database.
  const auto own = lw::detail::_watch_app(config);
  lw::check_all(*own, options());
  EXPECT_EQ(read(rechtstexte() / "agb-und-widerrufsbelehrung.pdf"), "%PDF-eigen");
  EXPECT_EQ(setting(std::string(lw::LAST_RUN_KEY)), "2025-07-01 08:00:00");
}

TEST_F(Watch, WakesRunPassesOnlyWhileActiveAndDue) {
  ctx.reset();
  auto o = options();
  // Passed by reference: _wake() clears it once a pass has run, and a wake that does nothing
  // leaves it set.
  bool first = true;
  // Another PC holds the data folder: nothing runs, the first pass stays due.
  active = false;
  EXPECT_FALSE(lw::detail::_wake(*application, first, o));
  EXPECT_TRUE(first);
  active = true;
  {
    web::AppContext c(*application);
    // A recent last pass does not hold back the first pass of a process.
    app::db::set_setting(app::db::get_db(), lw::LAST_RUN_KEY, "2025-07-01 07:00:00");
    app::db::get_db().commit();
  }
  // The stored run is only an hour old, so this pass runs because of the flag alone. It records
  // 08:00 as the new last run.
  EXPECT_TRUE(lw::detail::_wake(*application, first, o));
  EXPECT_FALSE(first);
  // 23 hours after that run nothing is due. One more hour makes it exactly 24, and the limit
  // itself counts as due.
  advance(std::chrono::hours(23));
  EXPECT_FALSE(lw::detail::_due(*application, o));
  EXPECT_FALSE(lw::detail::_wake(*application, first, o));
  advance(std::chrono::hours(1));  // exactly 24 hours
  EXPECT_TRUE(lw::detail::_due(*application, o));
  active = false;
  // A pass that is due still waits while the watcher isn't active, and it is made up at the next
  // active wake.
  EXPECT_FALSE(lw::detail::_wake(*application, first, o));
  active = true;
  EXPECT_TRUE(lw::detail::_wake(*application, first, o));
  {
    web::AppContext c(*application);
    EXPECT_EQ(app::db::get_setting(app::db::get_db(), lw::LAST_RUN_KEY), "2025-07-02 08:00:00");
    // A last run that can't be read as a time must count as due, or the watcher would never start
    // again.
    app::db::set_setting(app::db::get_db(), lw::LAST_RUN_KEY, "gestern");
    app::db::get_db().commit();
  }
  EXPECT_TRUE(lw::detail::_due(*application, o));
  ctx = std::make_unique<web::AppContext>(*application);
}

}  // namespace
