// Printer hints from our own report files, the maker's error texts with their
// cache file and background download (against an HTTPS double on loopback),
// the once-only announcement of printer messages and the print monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/printers/bambu_client.h"
#include "app/printers/peer_access.h"
#include "app/printers/print_monitor.h"
#include "app/printers/status.h"
#include "app/printers/views.h"
#include "app/printers/printer_hints.h"
#include "common/local_time.h"
#include "common/temp_dir.h"
#include "common/test_app.h"
#include "https_double.h"
#include "support/json.h"
#include "web/context.h"

namespace {

namespace hints = app::printers::hints;
namespace monitor = app::printers::monitor;
namespace fs = std::filesystem;
using support::json::Value;

Value parse(const std::string& text) {
  return support::json::parse(text);
}

// Converts local calendar time to epoch seconds, because "heute" and "gestern" depend on local
// days. The default hour, noon, lies twelve hours from either day border, so small offsets stay
// within the day.
double at(int y, int mo, int d, int h = 12) {
  return static_cast<double>(std::chrono::system_clock::to_time_t(test_common::local_time(y, mo, d, h)));
}

// For the whole test program: every printer view built here (also by the
// printers page tests) asks a closed loopback port for the maker's texts.
class NoMakerService : public ::testing::Environment {
 public:
  void SetUp() override { hints::set_service_host(printers_test::CLOSED_SERVICE); }
};
// GoogleTest takes ownership of the environment, so nothing deletes it here. The variable exists
// only for its initializer, which registers the environment before the tests start; hence
// maybe_unused.
[[maybe_unused]] ::testing::Environment* const no_maker_service =
    ::testing::AddGlobalTestEnvironment(new NoMakerService);

// Every test runs against a fresh module state whose service host is a
// closed loopback port: nothing here ever reaches the printer maker.
class HintsApp : public test_common::TestApp {
 protected:
  HintsApp() : TestApp("norvelka-hints") {}
  void SetUp() override {
    TestApp::SetUp();
    // The hint module's state outlives a single test, so tables or a retry pause left by an
    // earlier one must go first.
    hints::detail::_reset();
    hints::set_service_host(printers_test::CLOSED_SERVICE);
    // The clock reads now_ through this on each call, so a test moves time simply by assigning
    // now_. The lambda is valid only while the fixture lives, which is why TearDown takes it out
    // again.
    hints::set_clock([this] { return now_; });
    context_ = std::make_unique<web::AppContext>(*application);
  }
  void TearDown() override {
    context_.reset();
    // A download may still be running in the background. It has to end before the clock, which
    // points into this fixture, and the data folder are taken away.
    hints::detail::_wait_idle();
    hints::set_clock({});
    hints::set_service_host(printers_test::CLOSED_SERVICE);
    hints::detail::_reset();
    TestApp::TearDown();
  }
  void write_cache(const std::string& text) { test_common::write_file(data_dir / hints::TEXTS_FILE, text); }
  // Stamps the file with the current test time, so the tables count as fresh and no download is
  // started. Codes are stored as upper-case hex digits without dashes, the form in which they are
  // looked up.
  void fresh_cache() {
    write_cache(R"({"hms": {"0500060000020070": "Düse prüfen", "0300040000010001": "Motor"}, )"
                R"("errors": {"0300400C": "Druckbett prüfen"}, "version": 7, "loaded_at": )" +
                std::to_string(now_) + "}");
  }

  // Falls on the same day as the time stamp 20260426002648 of the recorded report, so that its
  // hint reads "heute".
  double now_ = at(2026, 4, 26);
  std::unique_ptr<web::AppContext> context_;
};

// ---------------------------------------------------------------------------
// Hints
// ---------------------------------------------------------------------------

TEST_F(HintsApp, HintsOfTheRealReportShapes) {
  fresh_cache();
  const Value x2d =
      parse(test_common::read_file(test_common::fixtures_dir() / "printers" / "x2d_running_with_hms.json"));
  const auto list = hints::hints(x2d["print"]);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].code, "0500-0600-0002-0070");
  EXPECT_EQ(list[0].level, "serious");
  // The key joins the raw code and the message's time stamp. The same code raised again at another
  // time is therefore a new message, while an unchanged one keeps its key from report to report.
  EXPECT_EQ(list[0].key, "0500060000020070@20260426002648");
  EXPECT_EQ(list[0].kind, "hms");
  EXPECT_EQ(list[0].text.value_or("-"), "Düse prüfen");
  EXPECT_EQ(list[0].since.value_or("-"), "heute");
  // The link is built from the configured service host, here the closed loopback port.
  EXPECT_EQ(list[0].url, "https://127.0.0.1:9/index.php?e=0500060000020070&s=device_hms&lang=de");

  // The print error shows only while the print is paused or has failed.
  struct Case {
    const char* state;
    bool error_hint;
  } cases[] = {{"FAILED", true}, {"PAUSE", true}, {"RUNNING", false}, {"FINISH", false}, {"IDLE", false}};
  for (const Case& c : cases) {
    Value report = x2d["print"];
    report["gcode_state"] = c.state;
    // 0x0300400C is 50348044 in decimal. Written as eight hex digits and split after four it
    // becomes 0300-400C, the code expected below.
    report["print_error"] = 0x0300400C;
    const auto got = hints::hints(report);
    // The error hint is put in front of the HMS hint, so got[0] is the error and got.back() stays
    // the HMS entry in both cases.
    ASSERT_EQ(got.size(), c.error_hint ? 2u : 1u) << c.state;
    EXPECT_EQ(got.back().kind, "hms") << "HMS hints are listed in every state";
    if (!c.error_hint) continue;
    EXPECT_EQ(got[0].code, "0300-400C");
    // An error key is "E" plus the code and has no time stamp, unlike an HMS key.
    EXPECT_EQ(got[0].key, "E0300400C");
    EXPECT_EQ(got[0].level, "serious");
    EXPECT_EQ(got[0].since.value_or("-"), "jetzt");
    EXPECT_EQ(got[0].text.value_or("-"), "Druckbett prüfen");
    EXPECT_NE(got[0].url.find("e=0300400C&s=device_error&lang=de"), std::string::npos);
  }
}

TEST_F(HintsApp, PrintErrorValuesAndUnknownCodes) {
  fresh_cache();
  // The value is read as a whole number, from JSON numbers and from text: 50348044.9 loses its
  // fraction and gives the same code as "50348044". Zero, null, empty text, false and text that is
  // no number all mean that there is no error. Small values are padded to eight hex digits, so 255
  // becomes 0000-00FF.
  struct Case {
    const char* print_error;  // JSON
    const char* code;         // "" = no error hint
    const char* text;
  } cases[] = {
      {"0", "", ""},
      {"null", "", ""},
      {"\"\"", "", ""},
      {"false", "", ""},
      {"\"abc\"", "", ""},
      {"\"50348044\"", "0300-400C", "Druckbett prüfen"},
      {"50348044.9", "0300-400C", "Druckbett prüfen"},
      {"255", "0000-00FF", ""},           // known to no table: empty text
      {"4294967296", "1000-0000-0", ""},  // beyond 32 bits: more digits, more groups
  };
  for (const Case& c : cases) {
    Value report = Value::object();
    report["gcode_state"] = "FAILED";
    report["print_error"] = parse(c.print_error);
    const auto got = hints::hints(report);
    if (!*c.code) {
      EXPECT_TRUE(got.empty()) << c.print_error;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.print_error;
    EXPECT_EQ(got[0].code, c.code) << c.print_error;
    // The "-" keeps a missing text apart from an empty one: with tables loaded, an unknown code
    // must have the text "", not none.
    EXPECT_EQ(got[0].text.value_or("-"), c.text) << c.print_error;
  }
}

TEST_F(HintsApp, WithoutTablesEveryHintStillShowsWithoutText) {
  // In hex, attr 83887616 is 05000600 and code 131184 is 00020070; put together they give the
  // sixteen digits of the key checked below.
  Value report = parse(R"({"gcode_state": "PAUSE", "print_error": 50348044,
                             "hms": [{"attr": 83887616, "code": 131184, "ts_unix": "20260426002648"}]})");
  const auto got = hints::hints(report);
  ASSERT_EQ(got.size(), 2u);
  // No text at all means that no tables are loaded yet. That differs from the empty text of a code
  // the loaded tables do not know, and the announcements below treat the two differently.
  EXPECT_FALSE(got[0].text);
  EXPECT_FALSE(got[1].text);
  EXPECT_EQ(got[1].key, "0500060000020070@20260426002648");
  // A view's error text needs a text: none while no tables are at hand.
  Value view = Value::object();
  view["hints"] = hints::hints_json(report);
  EXPECT_FALSE(hints::error_text(view));
}

TEST(PrinterHints, HmsCodesLevelsAndKeys) {
  // The level comes from the upper half of "code": 65537 is 0x00010001, so 1 means fatal, and
  // likewise 2 serious, 3 common and 4 info. Other values, here 0 and 5, fall back to common. An
  // entry is skipped when attr or code is missing, and also when attr is null, empty or not a
  // number, but false counts as 0.
  struct Case {
    const char* entry;
    const char* raw;  // "" = skipped
    const char* level;
  } cases[] = {
      {R"({"attr": 50332672, "code": 65537})", "0300040000010001", "fatal"},
      {R"({"attr": "50332672", "code": 131073})", "0300040000020001", "serious"},
      {R"({"attr": 0, "code": 196609})", "0000000000030001", "common"},
      {R"({"attr": 0, "code": 262145})", "0000000000040001", "info"},
      {R"({"attr": false, "code": 0})", "0000000000000000", "common"},
      {R"({"attr": 0, "code": 327681})", "0000000000050001", "common"},
      {R"({"code": 1})", "", ""},
      {R"({"attr": null, "code": 1})", "", ""},
      {R"({"attr": "", "code": 1})", "", ""},
      {R"({"attr": "x1", "code": 1})", "", ""},
      {R"({"attr": 1})", "", ""},
  };
  for (const Case& c : cases) {
    const auto got = hints::detail::_hms_code(parse(c.entry));
    if (!*c.raw) {
      EXPECT_FALSE(got) << c.entry;
      continue;
    }
    ASSERT_TRUE(got) << c.entry;
    EXPECT_EQ(got->first, c.raw) << c.entry;
    EXPECT_EQ(got->second, c.level) << c.entry;
  }
  // Groups of four are cut from the left, so a leftover digit forms a short last group.
  EXPECT_EQ(hints::detail::_pretty("0300400C"), "0300-400C");
  EXPECT_EQ(hints::detail::_pretty("030040001"), "0300-4000-1");
  EXPECT_EQ(hints::detail::_pretty(""), "");
}

TEST_F(HintsApp, StampsKeysAndDays) {
  // The key takes ts_unix as it stands and falls back to ts_boot when ts_unix is 0 or absent; with
  // an empty ts_unix nothing follows the "@". The day comes from the first eight digits read as
  // year, month and day. 1777000000 gives 17770000 and 20260230 gives 30 February, neither of
  // which is a calendar day, so there is no "since". Days other than today and yesterday, future
  // ones included, are written out as a date.
  struct Case {
    const char* entry_extra;
    const char* key_suffix;
    const char* since;  // "-" = none
  } cases[] = {
      {R"("ts_unix": "20260426002648")", "20260426002648", "heute"},
      {R"("ts_unix": 20260425120000)", "20260425120000", "gestern"},
      {R"("ts_unix": "20260101000000")", "20260101000000", "01.01.2026"},
      {R"("ts_unix": "20270315")", "20270315", "15.03.2027"},
      {R"("ts_unix": "1777000000")", "1777000000", "-"},
      {R"("ts_unix": "20260230")", "20260230", "-"},
      {R"("ts_unix": 0, "ts_boot": 15950)", "15950", "-"},
      {R"("ts_boot": 15950)", "15950", "-"},
      {R"("ts_unix": "")", "", "-"},
  };
  for (const Case& c : cases) {
    Value report = Value::object();
    // With attr 1 and code 2 the raw code is 0000000100000002 in each row, so only the part after
    // the "@" varies.
    report["hms"] = Value::array({parse(std::string(R"({"attr": 1, "code": 2, )") + c.entry_extra + "}")});
    const auto got = hints::hints(report);
    ASSERT_EQ(got.size(), 1u) << c.entry_extra;
    EXPECT_EQ(got[0].key, std::string("0000000100000002@") + c.key_suffix) << c.entry_extra;
    EXPECT_EQ(got[0].since.value_or("-"), c.since) << c.entry_extra;
  }
  // Just after midnight the day before is "gestern", also across a month.
  now_ = at(2026, 5, 1, 0) + 60;
  // The clock now stands at 00:01 on 1 May. Days are compared by calendar date, so the change of
  // month makes no difference.
  EXPECT_EQ(hints::detail::_since(Value("20260430")).value_or("-"), "gestern");
  EXPECT_EQ(hints::detail::_since(Value("20260501")).value_or("-"), "heute");
  EXPECT_EQ(hints::detail::_since(Value()).value_or("-"), "-");
}

TEST_F(HintsApp, ErrorTextTakesTheFirstErrorHintWithAText) {
  // HMS hints are passed over even when they have a text. An error hint with a null or empty text
  // does not end the search, and a view whose hints are null or missing gives none.
  struct Case {
    const char* view;
    const char* want;  // "-" = none
  } cases[] = {
      {R"({"hints": [{"kind": "hms", "text": "H"}, {"kind": "error", "text": "T"}]})", "T"},
      {R"({"hints": [{"kind": "error", "text": ""}]})", "-"},
      {R"({"hints": [{"kind": "error", "text": null}, {"kind": "error", "text": "U"}]})", "U"},
      {R"({"hints": [{"kind": "hms", "text": "H"}]})", "-"},
      {R"({"hints": null})", "-"},
      {R"({})", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(hints::error_text(parse(c.view)).value_or("-"), c.want) << c.view;
}

// ---------------------------------------------------------------------------
// Error-text tables: parsing, cache file, download
// ---------------------------------------------------------------------------

const char* SERVICE_ANSWER = R"({"result": 0, "data": {
  "device_hms": {"ver": 20240101, "de": [
    {"ecode": "0500060000020070", "intro": "  Düse prüfen  "},
    {"ecode": "0300040000010001", "intro": "alt"},
    {"ecode": "", "intro": "ohne Code"},
    {"intro": "ohne Code"},
    {"ecode": "0700010000010001", "intro": "   "},
    {"ecode": "0700010000020001"},
    {"ecode": "0300040000010001", "intro": "Motor überhitzt"},
    {"ecode": "0c00010000010001", "intro": "Kamera"},
    {"ecode": " 0c00 ", "intro": "Leerzeichen bleiben"}
  ]},
  "device_error": {"de": [{"ecode": "0300400c", "intro": "Druckbett prüfen"}]},
  "other": 1
}})";

TEST(ErrorTexts, ParseAndTheExactCacheBytes) {
  // Texts are trimmed but codes are not: " 0c00 " becomes " 0C00 " and keeps its spaces. Entries
  // without a code, or with a blank or missing text, are dropped. When a code occurs twice the
  // later text wins but stays at the first one's place, so "Motor überhitzt" replaces "alt" as the
  // second entry.
  hints::ErrorTextTables tables = hints::detail::_parse(parse(SERVICE_ANSWER));
  tables.loaded_at = 1777000000.5;
  // Compared byte for byte, so the order of the members, the spacing and the unescaped umlauts are
  // all part of the file's format.
  EXPECT_EQ(hints::detail::_cache_text(tables),
            R"({"hms": {"0500060000020070": "Düse prüfen", "0300040000010001": "Motor überhitzt", )"
            R"("0C00010000010001": "Kamera", " 0C00 ": "Leerzeichen bleiben"}, )"
            R"("errors": {"0300400C": "Druckbett prüfen"}, "version": 20240101, "loaded_at": 1777000000.5})");

  // Missing or empty levels are empty tables; other shapes make the answer unusable.
  EXPECT_TRUE(hints::detail::_parse(parse(R"({"data": null})")).hms.empty());
  EXPECT_TRUE(hints::detail::_parse(parse(R"({"data": {"device_hms": {"de": []}}})")).version.is_null());
  // A top level that is no object, a list entry that is no object and a text that is a number each
  // have to throw, so that a malformed answer is rejected as a whole instead of being stored in
  // part.
  for (const char* bad : {R"([])", R"({"data": {"device_hms": {"de": ["x"]}}})",
                          R"({"data": {"device_hms": {"de": [{"ecode": "1", "intro": 5}]}}})"}) {
    EXPECT_THROW(hints::detail::_parse(parse(bad)), std::exception) << bad;
  }
}

TEST_F(HintsApp, CacheFileIsServedWhatEverItsAgeAndBrokenFilesCountAsNone) {
  // A loaded_at of 5 is five seconds into 1970, far beyond the refresh limit, yet the tables must
  // still be handed out.
  write_cache(R"({"hms": {"A": "a"}, "errors": {}, "version": null, "loaded_at": 5})");
  const auto tables = hints::texts();
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables->hms_text("A"), "a");
  hints::detail::_wait_idle();  // the stale file started a download (to a closed port)

  // In order: cut-off JSON, bytes that are not valid UTF-8, a list where the table of codes
  // belongs, and a list as the whole document.
  for (const char* broken : {"{", "\xff\xfe", R"({"hms": [], "errors": {}})", R"([1])"}) {
    // Drops what the round before left in memory, so that texts() has to read the newly written
    // file.
    hints::detail::_reset();
    write_cache(broken);
    EXPECT_FALSE(hints::texts()) << broken;
    hints::detail::_wait_idle();
  }
}

// Adds an HTTPS double that answers with SERVICE_ANSWER to the hint fixture. HintsApp::SetUp has
// to run first, because it sets the closed service host that is then replaced by the double's
// port. Tests move the clock through call_at and count the request heads to see whether a download
// took place.
class Download : public HintsApp {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_common::TempDir("norvelka-hints-tls");
    printers_test::make_test_certificates(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    HintsApp::SetUp();
    server_ = std::make_unique<printers_test::HttpsDouble>(dir_->path() / "server.pem", dir_->path() / "server.key");
    ::setenv(app::printers::TEST_CA_ENV, (dir_->path() / "ca.pem").c_str(), 1);
    hints::set_service_host("127.0.0.1:" + std::to_string(server_->port));
    server_->answer("HTTP/1.1 200 OK", SERVICE_ANSWER);
  }
  void TearDown() override {
    // A running download still needs the double and the test CA, so it is waited for before either
    // goes. HintsApp::TearDown then sets the closed port again.
    hints::detail::_wait_idle();
    ::unsetenv(app::printers::TEST_CA_ENV);
    server_.reset();
    HintsApp::TearDown();
  }
  // One call of texts at `t`, then the download it may have started ends.
  hints::Tables call_at(double t) {
    now_ = t;
    // Taken before the wait, so this is what a caller sees while the download is still running.
    // The downloaded tables show only in a later call of texts().
    auto got = hints::texts();
    hints::detail::_wait_idle();
    return got;
  }
  // Counts since the double was started. A module reset does not set it back, so a test with
  // several rounds compares against the count before each round.
  std::size_t requests() { return server_->heads().size(); }
  fs::path cache() const { return data_dir / hints::TEXTS_FILE; }

  static test_common::TempDir* dir_;
  std::unique_ptr<printers_test::HttpsDouble> server_;
};
test_common::TempDir* Download::dir_ = nullptr;

TEST_F(Download, FirstCallStartsOneDownloadWhoseTablesArriveAfterTheFile) {
  const double t0 = now_;
  EXPECT_FALSE(call_at(t0)) << "callers never wait for the network";
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(server_->heads()[0].rfind("GET /query.php?lang=de HTTP/1.1\r\n", 0), 0u);
  // Same clock time as the first call, but the download has ended in between, so the tables are
  // now there.
  const auto tables = hints::texts();
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables->hms_text("0500060000020070"), "Düse prüfen");
  // The tables carry the time of the test clock, not the real one; the refresh limit below is
  // measured from it.
  EXPECT_EQ(tables->loaded_at, t0);
  // The file holds the same tables as memory, in exactly the format of _cache_text, and the
  // temporary file used for writing it is gone.
  EXPECT_EQ(test_common::read_file(cache()), hints::detail::_cache_text(*tables));
  EXPECT_FALSE(fs::exists(data_dir / "bambu-meldungen.tmp"));

  // Fresh up to exactly seven days; after that still served, and refreshed.
  EXPECT_TRUE(call_at(t0 + hints::REFRESH_SECONDS));
  EXPECT_EQ(requests(), 1u);
  // Half a second past the limit this call still returns the old tables, and starts the second
  // download.
  EXPECT_TRUE(call_at(t0 + hints::REFRESH_SECONDS + 0.5));
  EXPECT_EQ(requests(), 2u);
  // Only this later call sees the new tables, stamped with the time of the refresh.
  EXPECT_EQ(hints::texts()->loaded_at, t0 + hints::REFRESH_SECONDS + 0.5);
}

TEST_F(Download, FailedAttemptsWaitMoreThanAnHour) {
  // Three kinds of failure: an HTTP error status, a body that is not JSON, and valid JSON that has
  // error texts but no HMS texts. The last one counts as failed too, so such an answer is not
  // cached.
  struct Case {
    const char* status_line;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 500 Internal Server Error", "{}"},
      {"HTTP/1.1 200 OK", "<html>kein JSON</html>"},
      {"HTTP/1.1 200 OK", R"({"data": {"device_error": {"de": [{"ecode": "1", "intro": "nur Fehlertexte"}]}}})"},
  };
  double t = now_;
  for (const Case& c : cases) {
    // Also clears the retry pause left by the round before, so that each round starts with a first
    // attempt.
    hints::detail::_reset();
    server_->answer(c.status_line, c.body);
    const std::size_t before = requests();
    EXPECT_FALSE(call_at(t)) << c.body;
    EXPECT_EQ(requests(), before + 1) << c.body;
    // Exactly RETRY_SECONDS after the failure is still too early; half a second later the next
    // attempt is made. The limit itself belongs to the pause.
    EXPECT_FALSE(call_at(t + hints::RETRY_SECONDS)) << c.body;
    EXPECT_EQ(requests(), before + 1) << "no second attempt within the hour: " << c.body;
    EXPECT_FALSE(fs::exists(cache())) << c.body;
    // The double answers properly from here on, so the next attempt also shows that a failure is
    // not final.
    server_->answer("HTTP/1.1 200 OK", SERVICE_ANSWER);
    call_at(t + hints::RETRY_SECONDS + 0.5);
    EXPECT_EQ(requests(), before + 2) << c.body;
    EXPECT_TRUE(hints::texts()) << c.body;
    // Otherwise the next round would find these tables in the file and its first call would not
    // come back empty.
    fs::remove(cache());
    // Moves on by more than the span one round uses, so the clock does not run backwards between
    // rounds.
    t += 10 * hints::RETRY_SECONDS;
  }
}

TEST_F(Download, AnUnwritableCacheChangesNothing) {
  // The temporary file's place is taken by a folder: the write fails.
  fs::create_directory(data_dir / "bambu-meldungen.tmp");
  EXPECT_FALSE(call_at(now_));
  // The download itself went through; only storing it failed. The file is written before the
  // tables are taken into memory, so neither of them has anything new.
  EXPECT_EQ(requests(), 1u);
  EXPECT_FALSE(hints::texts()) << "tables that could not be stored do not reach memory";
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(Download, OnlyTheTestCaMakesTheDoubleTrusted) {
  ::setenv(app::printers::TEST_CA_ENV, (dir_->path() / "other.pem").c_str(), 1);
  EXPECT_FALSE(call_at(now_));
  EXPECT_FALSE(hints::texts());
  ::unsetenv(app::printers::TEST_CA_ENV);
  // Two retry spans later the pause after the first failure is over, so a missing request can only
  // come from the refused address.
  EXPECT_FALSE(call_at(now_ + 2 * hints::RETRY_SECONDS));
  // The count covers both attempts: with the wrong CA the connection ends before a request head is
  // sent.
  EXPECT_EQ(requests(), 0u) << "without the seam loopback is no allowed address";
  EXPECT_FALSE(hints::texts());
}

// ---------------------------------------------------------------------------
// Hint notifications
// ---------------------------------------------------------------------------

Value hms_hint(const std::string& key, const Value& text) {
  Value hint = Value::object();
  hint["kind"] = "hms";
  hint["key"] = key;
  hint["text"] = text;
  return hint;
}

// A null name becomes JSON null, for which the messages use "3D-Drucker". has_data false stands
// for a printer that currently reports nothing.
Value printer_view(std::int64_t id, const char* name, std::vector<Value> hint_list, bool has_data = true) {
  Value view = Value::object();
  view["id"] = id;
  view["printer_name"] = name ? Value(name) : Value();
  view["has_print_data"] = has_data;
  view["hints"] = Value::array();
  for (auto& h : hint_list) view["hints"].push_back(std::move(h));
  return view;
}

TEST_F(HintsApp, NewMessagesAreAnnouncedOnceAndRemembered) {
  auto db = open_db();
  using Messages = std::vector<std::pair<std::int64_t, std::string>>;
  const auto stored = [&] { return app::db::get_setting(db, hints::SEEN_KEY).value_or("<none>"); };
  // The steps share one database and build on each other, so their order matters. A key that is
  // gone from the hints is also dropped from the stored list, as A@1 is in the third step. Printer
  // 2 with its missing text leaves no member at all, so E@1 is announced once its text arrives. A
  // printer without print data, or absent from the views, keeps its stored list: printer 1 still
  // has D@1 at the end.
  struct Step {
    std::vector<Value> views;
    Messages want;
    const char* stored;
  } steps[] = {
      {{printer_view(1, "Werkstatt", {hms_hint("A@1", "A"), hms_hint("B@1", "B")})},
       {{1, "„Werkstatt“: A"}, {1, "„Werkstatt“: B"}},
       R"({"1": ["A@1", "B@1"]})"},
      // Unchanged: nothing announced, nothing written.
      {{printer_view(1, "Werkstatt", {hms_hint("A@1", "A"), hms_hint("B@1", "B")})}, {}, R"({"1": ["A@1", "B@1"]})"},
      // One gone; then a new one beside the remaining one.
      {{printer_view(1, "Werkstatt", {hms_hint("B@1", "B")})}, {}, R"({"1": ["B@1"]})"},
      {{printer_view(1, "Werkstatt", {hms_hint("B@1", "B"), hms_hint("C@1", "C")})},
       {{1, "„Werkstatt“: C"}},
       R"({"1": ["B@1", "C@1"]})"},
      // A code without text is remembered, never announced; a text still missing holds the printer back.
      {{printer_view(1, "Werkstatt", {hms_hint("D@1", "")}), printer_view(2, nullptr, {hms_hint("E@1", Value())})},
       {},
       R"({"1": ["D@1"]})"},
      {{printer_view(2, nullptr, {hms_hint("E@1", "Ü")}), printer_view(1, "Werkstatt", {}, false)},
       {{2, "„3D-Drucker“: Ü"}},
       R"({"1": ["D@1"], "2": ["E@1"]})"},
      // Error hints alone never create a member; all hints gone keeps an empty one.
      {{printer_view(3, "X", {parse(R"({"kind": "error", "key": "E1", "text": "T"})")}), printer_view(2, "Y", {})},
       {},
       R"({"1": ["D@1"], "2": []})"},
  };
  int n = 0;
  for (const Step& s : steps) {
    // The returned pairs hold the printer's id and the finished message, in the order of the views
    // and their hints.
    EXPECT_EQ(hints::new_messages(db, s.views), s.want) << "step " << n;
    EXPECT_EQ(stored(), s.stored) << "step " << n;
    ++n;
  }

  // A stored value that is not JSON counts as empty: current hints come again.
  app::db::set_setting(db, hints::SEEN_KEY, "{");
  db.commit();
  // D@1 was remembered without a text before; with the memory lost and a text at hand it is
  // announced like a new one.
  EXPECT_EQ(hints::new_messages(db, {printer_view(1, "W", {hms_hint("D@1", "D")})}), (Messages{{1, "„W“: D"}}));
  EXPECT_EQ(stored(), R"({"1": ["D@1"]})");
}

// ---------------------------------------------------------------------------
// Print monitor
// ---------------------------------------------------------------------------

using app::printers::StateDetail;
using app::printers::views::PrinterView;

// A printer's view as the views build it: the shown label is the one of the
// detail, or null.
PrinterView monitor_view(const char* state, const char* job = "Halter", StateDetail detail = StateDetail::none,
                         const char* error_text = nullptr, const char* name = "Werkstatt") {
  Value view = Value::object();
  view["id"] = 4;
  view["printer_name"] = name ? Value(name) : Value();
  // A null state becomes JSON null, as for a printer whose report gives no state.
  view["gcode_state"] = state ? Value(state) : Value();
  view["job_name"] = job ? Value(job) : Value();
  const auto label = app::printers::detail_label(detail);
  view["state_label"] = label ? Value(std::string(*label)) : Value();
  view["has_print_data"] = true;
  view["hints"] = Value::array();
  // The text is pasted into JSON as it is, so it must not contain quotes or backslashes.
  if (error_text) view["hints"].push_back(parse(std::string(R"({"kind": "error", "text": ")") + error_text + "\"}"));
  return PrinterView{std::move(view), detail};
}

TEST(PrintMonitor, StatesAndDetailsToChanges) {
  using monitor::Change;
  // A print is in progress in RUNNING, PREPARE, SLICING and PAUSE. After FAILED the detail tells
  // cancelled, ended with an error and plain failed apart. A fall back to IDLE counts only from
  // RUNNING or PAUSE, not from the preparing states. A pause during cancelling is no change, since
  // the FAILED that follows from PAUSE is reported as cancelled; PAUSE to PAUSE is none even when
  // attention is now needed.
  struct Case {
    const char* last_state;
    const char* state;
    StateDetail detail;
    Change change;
  } cases[] = {
      {"RUNNING", "FINISH", StateDetail::none, Change::finished},
      {"PREPARE", "FINISH", StateDetail::none, Change::finished},
      {"RUNNING", "FAILED", StateDetail::none, Change::failed},
      {"RUNNING", "FAILED", StateDetail::cancelled, Change::cancelled},
      {"PAUSE", "FAILED", StateDetail::cancelled, Change::cancelled},
      {"RUNNING", "FAILED", StateDetail::error, Change::ended_with_error},
      {"SLICING", "FAILED", StateDetail::error, Change::ended_with_error},
      {"RUNNING", "IDLE", StateDetail::none, Change::back_to_idle},
      {"PAUSE", "IDLE", StateDetail::none, Change::back_to_idle},
      {"PREPARE", "IDLE", StateDetail::none, Change::none},
      {"SLICING", "IDLE", StateDetail::none, Change::none},
      {"RUNNING", "PAUSE", StateDetail::none, Change::paused},
      {"PREPARE", "PAUSE", StateDetail::none, Change::paused},
      {"RUNNING", "PAUSE", StateDetail::attention, Change::paused_for_attention},
      {"RUNNING", "PAUSE", StateDetail::cancelling, Change::none},
      {"PAUSE", "PAUSE", StateDetail::attention, Change::none},
      {"PAUSE", "RUNNING", StateDetail::none, Change::none},
      {"RUNNING", "PREPARE", StateDetail::busy, Change::none},
      // Only a change away from a print in progress counts.
      {"FINISH", "IDLE", StateDetail::none, Change::none},
      {"FAILED", "IDLE", StateDetail::none, Change::none},
      {"IDLE", "FAILED", StateDetail::error, Change::none},
      {"IDLE", "RUNNING", StateDetail::none, Change::none},
      {"", "FINISH", StateDetail::none, Change::none},
      {"RUNNING", "", StateDetail::none, Change::none},
      {"RUNNING", "WARTUNG", StateDetail::none, Change::none},
      {"WARTUNG", "FINISH", StateDetail::none, Change::none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(monitor::change_of(c.last_state, c.state, c.detail), c.change)
        << c.last_state << " -> " << c.state << " " << static_cast<int>(c.detail);
}

TEST(PrintMonitor, Transitions) {
  // The job name comes from the view. If that is empty, the one remembered from the last pass is
  // used, as "Alt" is, and without either the message ends after the state. An empty printer name
  // turns into "3D-Drucker".
  struct Case {
    const char* last_state;  // nullptr = first sight
    const char* last_job;
    PrinterView view;
    const char* message;  // "" = none
    const char* category;
  };
  // The error text "T" is added to failed, cancelled and paused prints, but not to a finished one
  // or to one that went back to IDLE, even though the view carries it. Going back to IDLE is
  // worded like a cancelled print and has the category error.
  const Case cases[] = {
      {nullptr, "", monitor_view("FINISH"), "", ""},
      {"RUNNING", "", monitor_view(nullptr), "", ""},
      {"RUNNING", "", monitor_view("FINISH"), "„Werkstatt“: Druck fertig – Halter.", "success"},
      {"RUNNING", "Alt", monitor_view("FINISH", ""), "„Werkstatt“: Druck fertig – Alt.", "success"},
      {"RUNNING", "", monitor_view("FINISH", ""), "„Werkstatt“: Druck fertig.", "success"},
      {"RUNNING", "", monitor_view("FINISH", "Halter", StateDetail::none, "T"), "„Werkstatt“: Druck fertig – Halter.",
       "success"},
      {"PREPARE", "", monitor_view("FINISH"), "„Werkstatt“: Druck fertig – Halter.", "success"},
      {"RUNNING", "", monitor_view("FAILED", "Halter", StateDetail::error, "T"),
       "„Werkstatt“: Druck mit Fehler beendet – Halter. T", "error"},
      {"RUNNING", "", monitor_view("FAILED", "Halter", StateDetail::cancelled),
       "„Werkstatt“: Druck abgebrochen – Halter.", "error"},
      {"RUNNING", "", monitor_view("FAILED", "Halter", StateDetail::cancelled, "T"),
       "„Werkstatt“: Druck abgebrochen – Halter. T", "error"},
      {"SLICING", "", monitor_view("FAILED", "Halter", StateDetail::none, "T"),
       "„Werkstatt“: Druck fehlgeschlagen – Halter. T", "error"},
      {"RUNNING", "", monitor_view("FAILED", "Halter", StateDetail::none, nullptr, ""),
       "„3D-Drucker“: Druck fehlgeschlagen – Halter.", "error"},
      {"RUNNING", "", monitor_view("IDLE", "Halter", StateDetail::none, "T"),
       "„Werkstatt“: Druck abgebrochen – Halter.", "error"},
      {"PAUSE", "", monitor_view("IDLE"), "„Werkstatt“: Druck abgebrochen – Halter.", "error"},
      {"PREPARE", "", monitor_view("IDLE"), "", ""},
      {"SLICING", "", monitor_view("IDLE"), "", ""},
      {"RUNNING", "", monitor_view("PAUSE", "Halter", StateDetail::none, "T"),
       "„Werkstatt“: Druck pausiert – Halter. T", "info"},
      {"RUNNING", "", monitor_view("PAUSE", "Halter", StateDetail::attention),
       "„Werkstatt“: Druck pausiert (Eingriff nötig) – Halter.", "info"},
      {"RUNNING", "", monitor_view("PAUSE", "Halter"), "„Werkstatt“: Druck pausiert – Halter.", "info"},
      {"RUNNING", "", monitor_view("PAUSE", "Halter", StateDetail::cancelling), "", ""},
      {"PAUSE", "", monitor_view("FAILED", "Halter", StateDetail::cancelled),
       "„Werkstatt“: Druck abgebrochen – Halter.", "error"},
      {"PAUSE", "", monitor_view("PAUSE", "Halter", StateDetail::attention), "", ""},
      {"PAUSE", "", monitor_view("RUNNING"), "", ""},
      {"FINISH", "", monitor_view("IDLE"), "", ""},
      {"FAILED", "", monitor_view("IDLE"), "", ""},
      {"IDLE", "", monitor_view("RUNNING"), "", ""},
      {"RUNNING", "", monitor_view("WARTUNG"), "", ""},
      {"WARTUNG", "", monitor_view("FINISH"), "", ""},
  };
  for (const Case& c : cases) {
    // Stays empty for a printer seen for the first time; that is not the same as a remembered
    // entry with an empty state.
    std::optional<monitor::Seen> previous;
    if (c.last_state) previous = monitor::Seen{c.last_state, c.last_job};
    const auto got = monitor::transition(previous, c.view.shown, c.view.detail);
    const std::string label = std::string(c.last_state ? c.last_state : "-") + " -> " + c.view.shown.dump();
    // The page's words for a state never decide: reworded, the notice stays.
    for (const char* reworded : {"Fehler", "Abgebrochen", "Wird abgebrochen", "Pausiert", "Anders"}) {
      Value other = c.view.shown;
      other["state_label"] = reworded;
      // The detail is left as it is and only the label changes. The whole result is compared, so
      // neither message nor category may depend on the label, nor may a notice appear or vanish.
      EXPECT_EQ(monitor::transition(previous, other, c.view.detail), got) << label << " as " << reworded;
    }
    if (!*c.message) {
      EXPECT_FALSE(got) << label << ": " << (got ? got->first : "");
      continue;
    }
    ASSERT_TRUE(got) << label;
    EXPECT_EQ(got->first, c.message) << label;
    EXPECT_EQ(got->second, c.category) << label;
  }
}

TEST(PrintMonitor, CheckRemembersAcrossPassesGapsAndRemovals) {
  // One monitor goes through all passes below and keeps the last state of each printer between
  // them, so each expected result depends on the passes before it.
  monitor::Monitor m;
  const auto view = [](std::int64_t id, const char* state, bool has_data = true) {
    PrinterView v = monitor_view(state);
    v.shown["id"] = id;
    v.shown["has_print_data"] = has_data;
    return v;
  };
  using Got = std::vector<std::tuple<std::int64_t, std::string, std::string>>;
  EXPECT_EQ(m.check({view(1, "RUNNING"), view(2, "FINISH")}), Got{}) << "first sight only records";
  // A gap without print data keeps the entry; the change after it counts.
  EXPECT_EQ(m.check({view(1, "IDLE", false), view(2, "FINISH")}), Got{});
  // Printer 1 is compared with RUNNING from the first pass. Had the IDLE without print data been
  // recorded, that pass would have reported a cancelled print, and IDLE to FINISH here would give
  // nothing. Printer 2 stays at FINISH and is silent.
  EXPECT_EQ(m.check({view(1, "FINISH"), view(2, "FINISH")}),
            (Got{{1, "„Werkstatt“: Druck fertig – Halter.", "success"}}));
  // Leaving FINISH for RUNNING gives no notice, but it is recorded and so makes the next finish
  // count.
  EXPECT_EQ(m.check({view(1, "RUNNING"), view(2, "RUNNING")}), Got{});
  EXPECT_EQ(m.check({view(1, "FINISH"), view(2, "FINISH")}),
            (Got{{1, "„Werkstatt“: Druck fertig – Halter.", "success"},
                 {2, "„Werkstatt“: Druck fertig – Halter.", "success"}}));
  // Missing for one pass: forgotten, so the next state is only recorded.
  EXPECT_EQ(m.check({view(2, "RUNNING")}), Got{});
  EXPECT_EQ(m.last().count(1), 0u);
  EXPECT_EQ(m.check({view(1, "RUNNING"), view(2, "RUNNING")}), Got{});
  // A pass without printers empties the memory completely.
  EXPECT_EQ(m.check({}), Got{});
  EXPECT_TRUE(m.last().empty());
}

// A Bambu LAN printer whose store holds a report: the views of one pass.
class MonitorPass : public HintsApp {
 protected:
  void SetUp() override {
    HintsApp::SetUp();
    auto db = open_db();
    db.execute(
        "INSERT INTO printers (id, name, device_id, sort_order, connection, kind, lan_ip, lan_access_code) "
        "VALUES (5, 'Werkstatt', 'MONITORPASS01', 0, 'lan', 'bambu', '192.168.1.50', 'a1b2c3d4')");
    db.commit();
    // Gives the HMS code of the report its text; without tables the message would be held back and
    // no notice written.
    fresh_cache();
  }
  // Takes the recorded report and changes only its state. The HMS entry therefore stays in each
  // report, which lets the test see that it is announced just once.
  void report(const char* state) {
    Value r = parse(test_common::read_file(test_common::fixtures_dir() / "printers" / "x2d_running_with_hms.json"));
    r["print"]["gcode_state"] = state;
    app::printers::bambu::detail::_on_message("device/MONITORPASS01/report", r.dump());
  }
  // Joins category, message and link into one line per notice, oldest first.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    auto db = open_db();
    for (const auto& row : db.query("SELECT category, message, link FROM notifications ORDER BY id"))
      out.push_back(row["category"].as_text() + " " + row["message"].as_text() + " " + row["link"].as_text());
    return out;
  }
};

TEST_F(MonitorPass, WritesOnlyWhileThisProcessHoldsTheDataFolder) {
  monitor::Monitor m;
  report("RUNNING");
  // The last argument says whether this process holds the data folder. Without it the pass must
  // write neither a notice nor the list of announced messages.
  monitor::detail::_pass(*application, m, false);
  EXPECT_TRUE(notices().empty());
  {
    auto db = open_db();
    EXPECT_FALSE(app::db::get_setting(db, hints::SEEN_KEY));
  }
  monitor::detail::_pass(*application, m, true);
  // The HMS message is still new here, because the skipped pass stored nothing. RUNNING itself
  // gives no notice, as the monitor sees the printer for the first time.
  EXPECT_EQ(notices(), std::vector<std::string>{"info „Werkstatt“: Düse prüfen /drucker/?drucker=5"});
  report("FINISH");
  // A skipped pass forgets what was seen: the finish after it is only recorded.
  monitor::detail::_pass(*application, m, false);
  monitor::detail::_pass(*application, m, true);
  // Still only the HMS notice: FINISH was a first sight, and the HMS key had already been stored.
  EXPECT_EQ(notices().size(), 1u);
  report("RUNNING");
  // Records RUNNING after the FINISH, so that the next report is a change away from a print in
  // progress.
  monitor::detail::_pass(*application, m, true);
  report("FINISH");
  monitor::detail::_pass(*application, m, true);
  // One notice more, for the finish. The HMS entry was in each of these reports and was not
  // announced again.
  ASSERT_EQ(notices().size(), 2u);
  EXPECT_EQ(notices()[1],
            "success „Werkstatt“: Druck fertig – Build Plate Cleaner Trays - A1 Mini. /drucker/?drucker=5");
  auto db = open_db();
  // The announced keys are stored under the printer's id as text, here "5", with the key made of
  // code and time stamp.
  EXPECT_EQ(app::db::get_setting(db, hints::SEEN_KEY).value_or(""), R"({"5": ["0500060000020070@20260426002648"]})");
}

}  // namespace
