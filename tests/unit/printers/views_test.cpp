// The printer views of the printers page, from our own report fixtures, and
// the page with its status poll.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <memory>
#include <string>

#include "app/printers/bambu_client.h"
#include "app/printers/printer_hints.h"
#include "app/printers/printer_http.h"
#include "app/printers/views.h"
#include "common/temp_dir.h"
#include "common/test_app.h"
#include "https_double.h"
#include "support/json.h"
#include "web/context.h"

namespace {

namespace views = app::printers::views;
namespace bc = app::printers::bambu;
using support::json::Value;

Value parse(const std::string& text) {
  return support::json::parse(text);
}

// Reads a recorded report from the printers folder of the shared fixtures.
std::string fixture(const std::string& name) {
  return test_common::read_file(test_common::fixtures_dir() / "printers" / name);
}

// The view of a Bambu printer whose store holds `report` under `serial`.
Value view_of(const std::string& serial, const std::string& report) {
  // Goes through the message handler, so the report is merged into whatever the store already
  // holds for this serial. Callers need a fresh serial for each report, or members of an earlier
  // one show through.
  bc::detail::_on_message("device/" + serial + "/report", report);
  return views::detail::_view_context(views::PrinterRow{7, "Werkstatt", serial, "lan", "bambu"});
}

// The whole-number reading cuts towards zero (-3.7 gives -3) but accepts text only if it is a
// whole number, so "45.9" as text gives null. The other reading accepts both and rounds to one
// decimal.
TEST(ViewValues, WholeNumbersAndTemperatures) {
  struct Case {
    const char* value;
    const char* as_int;
    const char* as_number;
  };
  // Whether decimals are shown is decided before rounding: 220.0 is whole and gives 220, while
  // 219.96 is not and gives 220.0. The exact tie 0.25 goes to the even digit, 0.2.
  const Case cases[] = {
      {"45", "45", "45"},          {"45.9", "45", "45.9"},        {"-3.7", "-3", "-3.7"},
      {"\"45\"", "45", "45"},      {"\" 12 \"", "12", "12"},      {"\"45.9\"", "null", "45.9"},
      {"220.0", "220", "220"},     {"\"25.37\"", "null", "25.4"}, {"219.96", "219", "220.0"},
      {"0.25", "0", "0.2"},        {"0.35", "0", "0.3"},  // the exact double lies below the tie
      {"\"1e2\"", "null", "100"},  {"\"\"", "null", "null"},      {"\"abc\"", "null", "null"},
      {"\"nan\"", "null", "null"}, {"null", "null", "null"},      {"{}", "null", "null"},
      {"[1]", "null", "null"},
  };
  for (const Case& c : cases) {
    const Value value = parse(c.value);
    // Compared as dumped text because that tells 220 from 220.0, which a comparison of numbers
    // would treat as equal.
    EXPECT_EQ(views::detail::_int_or_none(value).dump(), c.as_int) << c.value;
    EXPECT_EQ(views::detail::_number_or_none(value).dump(), c.as_number) << c.value;
  }
}

// Ages are cut, not rounded: 42.7 s reads as 42 s. Minutes start at 90 s, which is 1.5 minutes and
// reads as 1. Larger units do not follow, so a whole day is 1440 min.
TEST(ViewValues, MessageAges) {
  // A fixed present keeps the ages exact, independent of the clock.
  const double now = 1'700'000'000.0;
  struct Case {
    double age;
    const char* text;
  };
  const Case cases[] = {{0.4, "vor 0 s"},  {42.7, "vor 42 s"},   {89.9, "vor 89 s"},
                        {90, "vor 1 min"}, {3600, "vor 60 min"}, {86400, "vor 1440 min"}};
  for (const Case& c : cases) EXPECT_EQ(views::detail::_age_text(now - c.age, now), c.text) << c.age;
  EXPECT_TRUE(views::detail::_age_text(std::nullopt, now).is_null());
  // A time of zero means that no message came, not one from decades ago.
  EXPECT_TRUE(views::detail::_age_text(0.0, now).is_null());
}

// Views are built where a request or a worker runs: inside an application
// context, whose data folder holds the printer maker's texts (none here; the
// service is a closed loopback port).
class BambuViews : public test_common::TestApp {
 protected:
  // The base class goes first because it creates the application that the context is built on.
  void SetUp() override {
    TestApp::SetUp();
    // The state of the hints is shared across tests, so it is reset before and after each one.
    app::printers::hints::detail::_reset();
    app::printers::hints::set_service_host(printers_test::CLOSED_SERVICE);
    context_ = std::make_unique<web::AppContext>(*application);
  }
  // The context has to end before the base class takes down the application it refers to.
  void TearDown() override {
    context_.reset();
    app::printers::hints::set_service_host(printers_test::CLOSED_SERVICE);
    app::printers::hints::detail::_reset();
    TestApp::TearDown();
  }
  // Held by pointer so that TearDown can end it early; a plain member would live on until the
  // fixture object itself is destroyed, after TearDown.
  std::unique_ptr<web::AppContext> context_;
};

TEST_F(BambuViews, FixtureReports) {
  // Numbers are given as text, so that null and the difference between whole and decimal numbers
  // can be written in the same column.
  struct Case {
    const char* file;
    const char* gcode_state;
    const char* state_label;
    const char* progress;
    const char* layers;  // layer_num/total_layer_num
    const char* chamber;
    bool is_printing;
  };
  const Case cases[] = {
      {"x2d_running_with_hms.json", "RUNNING", "Druckt", "98", "129/140", "38", true},
      // Two packed 16-bit values where the chamber is read: no temperature.
      {"h2s_running_packed_chamber.json", "RUNNING", "Druckt", "42", "24/75", "null", true},
      {"x1c_finish_ams_ht.json", "FINISH", "Fertig", "100", "480/480", "25", false},
      {"p1p_finish_external_spool.json", "FINISH", "Fertig", "100", "60/60", "5", false},
      {"a1_idle.json", "IDLE", "Bereit", "0", "0/0", "5", false},
      {"h2c_failed_ctc_only.json", "FAILED", "Fehlgeschlagen", "12", "40/332", "35", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives every report its own serial, so no case inherits members from the one
    // before.
    const Value view = view_of("VIEWFIX" + std::to_string(n++), fixture(c.file));
    EXPECT_EQ(view["gcode_state"], c.gcode_state) << c.file;
    EXPECT_EQ(view["state_label"], c.state_label) << c.file;
    EXPECT_EQ(view["progress"].dump(), c.progress) << c.file;
    EXPECT_EQ(view["layer_num"].dump() + "/" + view["total_layer_num"].dump(), c.layers) << c.file;
    EXPECT_EQ(view["chamber_temper"].dump(), c.chamber) << c.file;
    EXPECT_EQ(view["is_printing"], c.is_printing) << c.file;
    EXPECT_EQ(view["has_print_data"], true) << c.file;
    EXPECT_TRUE(view["hints"].is_array()) << c.file;
    // Kind and beta mark the views of network printers; a Bambu view leaves these members out
    // entirely instead of setting them to null.
    EXPECT_FALSE(view.contains("kind")) << c.file;
    EXPECT_FALSE(view.contains("beta")) << c.file;
    // Adding or removing a member of the view changes this number, so the test has to be updated
    // along with it.
    EXPECT_EQ(view.size(), 23u) << c.file;
    // The report was stored a moment ago and ages are cut to whole seconds, so this holds as long
    // as the step takes less than a second.
    EXPECT_EQ(view["last_message_at"], "vor 0 s") << c.file;
  }

  const Value x2d = view_of("VIEWX2D", fixture("x2d_running_with_hms.json"));
  EXPECT_EQ(x2d["job_name"], "Build Plate Cleaner Trays - A1 Mini");
  EXPECT_EQ(x2d["remaining_minutes"], 2);
  EXPECT_EQ(x2d["nozzle_temper"].dump(), "250");
  ASSERT_EQ(x2d["ams"]["units"].size(), 1u);
  // Units are numbered from 1 in the view, although the tray number in the report counts them from
  // 0.
  EXPECT_EQ(x2d["ams"]["units"][0]["id"], 1);
  EXPECT_EQ(x2d["ams"]["units"][0]["kind"], "AMS");
  EXPECT_EQ(x2d["ams"]["units"][0]["temp"].dump(), "27.1");
  EXPECT_EQ(x2d["ams"]["units"][0]["humidity"], 12);
  // tray_now "1": the second tray of unit 0 feeds the printer.
  const Value& trays = x2d["ams"]["units"][0]["trays"];
  // Checks every tray, so a second one wrongly marked active fails too.
  for (std::size_t i = 0; i < trays.size(); ++i) EXPECT_EQ(trays[i]["active"], i == 1) << i;
  // Slots count from 1 as well: the tray at index 1 is slot 2.
  EXPECT_EQ(trays[1]["slot"], 2);
  EXPECT_EQ(trays[1]["material"], "PETG");
  EXPECT_EQ(trays[1]["name"], "PETG");
  EXPECT_EQ(trays[1]["color"], "#161616");
  EXPECT_TRUE(trays[1]["remain"].is_null());  // remain -1 is unknown
  // Without a known remaining share there is no weight to work out.
  EXPECT_TRUE(trays[1]["grams"].is_null());
  EXPECT_TRUE(x2d["ams"]["external"].is_null());

  const Value h2c = view_of("VIEWH2C", fixture("h2c_failed_ctc_only.json"));
  EXPECT_EQ(h2c["job_name"], "► Gehäuse Deckel");
  // The decimal shows that the reading was not whole before rounding, as with 219.96 in the value
  // test; the target beside it was whole.
  EXPECT_EQ(h2c["nozzle_temper"].dump(), "220.0");
  EXPECT_EQ(h2c["nozzle_target"].dump(), "220");
  EXPECT_EQ(h2c["bed_temper"].dump(), "25.4");
  const Value& empty_tray = h2c["ams"]["units"][0]["trays"][0];
  // An empty tray stays in the list, so the slots after it keep their numbers. Its texts are empty
  // strings, while its colour is null.
  EXPECT_EQ(empty_tray["empty"], true);
  EXPECT_EQ(empty_tray["material"], "");
  EXPECT_EQ(empty_tray["name"], "");
  EXPECT_TRUE(empty_tray["color"].is_null());
}

TEST_F(BambuViews, AmsUnitsTraysAndExternalSpool) {
  const Value x1c = view_of("VIEWX1C", fixture("x1c_finish_ams_ht.json"));
  const Value& units = x1c["ams"]["units"];
  // Must stop the test if it fails, since the third unit is read below.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[1]["id"], 2);
  EXPECT_EQ(units[1]["temp"].dump(), "25.0");  // always a decimal number
  // The AMS HT is numbered on its own, starting again at 1 after the unit with number 2.
  EXPECT_EQ(units[2]["id"], 1);
  EXPECT_EQ(units[2]["kind"], "AMS HT");
  // tray_now "6" = unit 1 × 4 + tray 2: slot 3 of AMS 2, and no other slot.
  int active = 0;
  // Counts over all units: a tray number matched only within its unit would mark the same slot in
  // several of them.
  for (const Value& unit : units)
    for (const Value& tray : unit["trays"]) active += tray["active"].get<bool>() ? 1 : 0;
  EXPECT_EQ(active, 1);
  EXPECT_EQ(units[1]["trays"][2]["active"], true);
  EXPECT_EQ(units[1]["trays"][2]["slot"], 3);
  EXPECT_EQ(units[1]["trays"][2]["color"], "#ffffff");  // letter case kept
  // The grams need both the remaining share and the weight of the spool; if either is unknown or
  // zero the view gives null, as the external spool below shows.
  EXPECT_EQ(units[0]["trays"][0]["grams"], 930);
  EXPECT_EQ(units[0]["trays"][0]["name"], "PLA Matte");
  EXPECT_EQ(units[0]["trays"][1]["grams"], 2);    // 2.5 g go to the even 2
  EXPECT_TRUE(x1c["ams"]["external"].is_null());  // no material at the external holder

  const Value p1p = view_of("VIEWP1P", fixture("p1p_finish_external_spool.json"));
  // A printer without any AMS still has the list of units, only empty; its spool is found under
  // "external" alone.
  EXPECT_TRUE(p1p["ams"]["units"].empty());
  ASSERT_TRUE(p1p["ams"]["external"].is_object());
  // The external holder has a word in place of a slot number.
  EXPECT_EQ(p1p["ams"]["external"]["slot"], "Extern");
  EXPECT_EQ(p1p["ams"]["external"]["active"], true);
  EXPECT_EQ(p1p["ams"]["external"]["material"], "PETG");
  EXPECT_TRUE(p1p["ams"]["external"]["grams"].is_null());  // spool weight 0

  const Value a1 = view_of("VIEWA1", fixture("a1_idle.json"));
  // The spool is listed because a material is set for it, yet it is not the one feeding the
  // printer.
  EXPECT_EQ(a1["ams"]["external"]["active"], false);
  EXPECT_TRUE(a1["ams"]["units"][0]["humidity"].is_null());
  // Zero is kept as a reading here and written with its decimal, as AMS temperatures are; the
  // humidity above has no usable value and is null.
  EXPECT_EQ(a1["ams"]["units"][0]["temp"].dump(), "0.0");
  // A printer with print data but no job gives an empty name, not null.
  EXPECT_EQ(a1["job_name"], "");
}

// The chamber is looked for in three places, in this order: chamber_temper, then info.temp, then
// device.ctc.info.temp.
TEST_F(BambuViews, ChamberFallbacksAndEdgeReports) {
  struct Case {
    const char* report;
    const char* chamber;
  };
  // A 0 is a reading and ends the search, so the 31.5 beside it is not used; null, or an info that
  // is not an object, moves on to the next place. The chamber has its own upper bound of 150,
  // which is still accepted while 150.5 is not.
  const Case cases[] = {
      {R"({"print": {"chamber_temper": 0, "info": {"temp": 31.5}}})", "0"},
      {R"({"print": {"chamber_temper": null, "info": {"temp": 31.5}}})", "31.5"},
      {R"({"print": {"device": {"ctc": {"info": {"temp": 40}}}}})", "40"},
      {R"({"print": {"info": null, "device": {"ctc": {"info": {"temp": 40}}}}})", "40"},
      {R"({"print": {"chamber_temper": ""}})", "null"},
      {R"({"print": {"chamber_temper": 150}})", "150"},
      {R"({"print": {"chamber_temper": 150.5}})", "null"},
      {R"({"print": {"chamber_temper": -50}})", "-50"},
      {R"({"print": {"info": {"temp": 3932220}}})", "null"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // With a shared serial, the chamber value of an earlier report would stay in the store and
    // hide the fallback under test.
    const Value view = view_of("VIEWCH" + std::to_string(n++), c.report);
    EXPECT_EQ(view["chamber_temper"].dump(), c.chamber) << c.report;
  }

  // A printer that never reported.
  const Value none = views::detail::_view_context(views::PrinterRow{3, "Leer", "VIEWNEVER", "cloud", "bambu"});
  // The view is still complete enough for the page: readings are null, and the AMS part is present
  // with an empty list.
  EXPECT_EQ(none["has_print_data"], false);
  EXPECT_EQ(none["connection_state"], "nicht_konfiguriert");
  for (const char* key :
       {"gcode_state", "state_label", "progress", "nozzle_temper", "chamber_temper", "last_message_at", "last_error"}) {
    EXPECT_TRUE(none[key].is_null()) << key;
  }
  EXPECT_TRUE(none["ams"]["units"].empty());
  EXPECT_TRUE(none["ams"]["external"].is_null());

  // A progress sent as text still comes out as the number 45.
  const Value slicing = view_of("VIEWSLICE", R"({"print": {"gcode_state": "SLICING", "mc_percent": "45"}})");
  EXPECT_EQ(slicing["state_label"], "Bereitet vor");
  EXPECT_EQ(slicing["progress"], 45);
  // A paused job does not count as printing, although it is not finished.
  const Value pause = view_of("VIEWPAUSE", R"({"print": {"gcode_state": "PAUSE"}})");
  EXPECT_EQ(pause["is_printing"], false);
  // A state word without a translation is shown as its own label.
  const Value offline = view_of("VIEWOFF", R"({"print": {"gcode_state": "OFFLINE"}})");
  EXPECT_EQ(offline["state_label"], "OFFLINE");
}

// Values no printer can measure are no readings: remaining times below 0 or
// above 100,000 minutes, temperatures below -50 °C or above 600 °C,
// progress outside 0-100 % and numbers that are not finite give null in the
// view, the only record the pages and the print monitor read.
TEST_F(BambuViews, ImpossibleValuesAreNoReadings) {
  struct Case {
    const char* field;  // in the view
    const char* report;
    const char* shown;
  };
  // The bounds themselves are valid: 600 and -50 pass, 600.1 and -50.1 do not. Zero minutes, zero
  // percent and layer 0 are real readings and must not be mistaken for missing ones.
  const Case cases[] = {
      {"remaining_minutes", R"({"mc_remaining_time": -99999999999})", "null"},
      {"remaining_minutes", R"({"mc_remaining_time": -1})", "null"},
      {"remaining_minutes", R"({"mc_remaining_time": 0})", "0"},
      {"remaining_minutes", R"({"mc_remaining_time": 100000})", "100000"},
      {"remaining_minutes", R"({"mc_remaining_time": 100001})", "null"},
      {"remaining_minutes", R"({"mc_remaining_time": 1e308})", "null"},
      {"progress", R"({"mc_percent": -1})", "null"},
      {"progress", R"({"mc_percent": 0})", "0"},
      {"progress", R"({"mc_percent": 100})", "100"},
      {"progress", R"({"mc_percent": 101})", "null"},
      {"layer_num", R"({"layer_num": -1})", "null"},
      {"layer_num", R"({"layer_num": 0})", "0"},
      {"layer_num", R"({"layer_num": 100000})", "100000"},
      {"layer_num", R"({"layer_num": 100001})", "null"},
      {"total_layer_num", R"({"total_layer_num": -5})", "null"},
      {"total_layer_num", R"({"total_layer_num": 1e308})", "null"},
      {"nozzle_temper", R"({"nozzle_temper": 1e308})", "null"},
      {"nozzle_temper", R"({"nozzle_temper": -1e308})", "null"},
      {"nozzle_temper", R"({"nozzle_temper": "inf"})", "null"},
      {"nozzle_temper", R"({"nozzle_temper": "nan"})", "null"},
      {"nozzle_temper", R"({"nozzle_temper": 600})", "600"},
      {"nozzle_temper", R"({"nozzle_temper": 600.1})", "null"},
      {"nozzle_temper", R"({"nozzle_temper": -50})", "-50"},
      {"nozzle_temper", R"({"nozzle_temper": -50.1})", "null"},
      {"nozzle_target", R"({"nozzle_target_temper": 1e308})", "null"},
      {"bed_temper", R"({"bed_temper": 601})", "null"},
      {"bed_temper", R"({"bed_temper": 59.87})", "59.9"},
      {"bed_target", R"({"bed_target_temper": -51})", "null"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases hold only the inner print object; the wrapper around it is added here.
    const Value view = view_of("VIEWBAD" + std::to_string(n++), std::string(R"({"print": )") + c.report + "}");
    EXPECT_EQ(view[c.field].dump(), c.shown) << c.report;
  }
  // This number is finite and arrives as text, so it is the range check after conversion that has
  // to reject it, inside the AMS data too.
  const Value ams = view_of("VIEWBADAMS", R"({"print": {"ams": {"ams": [{"id": "0", "temp": "1e308", "tray": []}]}}})");
  EXPECT_TRUE(ams["ams"]["units"][0]["temp"].is_null()) << ams["ams"].dump();
}

// The same bounds for the network printers of every kind, whatever their
// adapter read.
TEST_F(BambuViews, ImpossibleValuesOfNetworkPrintersAreNoReadings) {
  namespace ph = app::printers::http;
  const double inf = std::numeric_limits<double>::infinity();
  // Progress, remaining time and layers are integers here and so cannot be infinite; the case for
  // values that are not finite leaves them unset.
  struct Case {
    const char* what;
    std::optional<std::int64_t> progress, remaining;
    std::optional<double> nozzle, bed, chamber;
    std::optional<std::int64_t> layer, total_layers;
    const char* shown;  // progress, remaining, nozzle, bed, chamber, layer, total layers
  };
  // Each bound is tested on and just beyond its edge. The chamber ends at 150, while nozzle and
  // bed go up to 600, so "bounds" passes 600.0 for the nozzle but 150.0 for the chamber.
  const Case cases[] = {
      {"possible", 45, 90, 215.0, 60.0, 35.0, 12, 80, "45 90 215 60 35 12 80"},
      {"bounds", 100, 100000, 600.0, -50.0, 150.0, 0, 100000, "100 100000 600 -50 150 0 100000"},
      {"beyond", 101, 100001, 600.5, -50.5, 150.5, 100001, 100001, "null null null null null null null"},
      {"below", -1, -99999999999, -1e308, std::nullopt, std::nullopt, -1, -5, "null null null null null null null"},
      {"not finite", std::nullopt, std::nullopt, inf, std::nan(""), -inf, std::nullopt, std::nullopt,
       "null null null null null null null"},
  };
  for (const char* kind : {"moonraker", "prusalink", "octoprint"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.what);
      // The second argument receives the poll jobs and drops them. That creates the entry for
      // printer 4 without contacting the address, and the test then fills in what a poll would
      // have read.
      ph::detail::_schedule({{4, ph::PollSpec{kind, "http://192.168.1.40", ""}}}, [](std::function<void()>) {});
      const auto entry = ph::detail::_entry(4);
      ASSERT_TRUE(entry);
      app::printers::PrinterStatusData data;
      data.gcode_state = "RUNNING";
      data.progress = c.progress;
      data.remaining_minutes = c.remaining;
      data.nozzle_temper = c.nozzle;
      data.bed_temper = c.bed;
      data.chamber_temper = c.chamber;
      data.layer_num = c.layer;
      data.total_layer_num = c.total_layers;
      entry->data = data;
      // The state has to be a reachable one, since the view hides all readings of a printer in
      // error and every case would then give null.
      entry->state = "verbunden";
      // The id must match the scheduled one, as that is how the view finds the entry. Network
      // printers have no serial.
      const Value view = views::detail::_view_context(views::PrinterRow{4, "Netz", std::nullopt, "lan", kind});
      std::string shown;
      for (const char* field : {"progress", "remaining_minutes", "nozzle_temper", "bed_temper", "chamber_temper",
                                "layer_num", "total_layer_num"})
        shown += (shown.empty() ? "" : " ") + view[field].dump();
      EXPECT_EQ(shown, c.shown);
      // Entries outlive the loop, so this one is removed before the next round schedules the same
      // id with another kind.
      ph::detail::_clear_entries();
    }
  }
}

// A network printer of any kind whose connection is in error or lost shows
// no print, whatever it last reported: no state, job, progress, layers or
// temperatures, and nothing for the print monitor.
TEST_F(BambuViews, NetworkPrintersOutOfReachShowNoPrint) {
  namespace ph = app::printers::http;
  // Every kind is combined with every state, twelve rounds in all, with the same last report each
  // time. A difference in the view can therefore come only from the connection state.
  for (const char* kind : {"moonraker", "prusalink", "octoprint"}) {
    for (const char* state : {"verbunden", "verbindet", "fehler", "getrennt"}) {
      SCOPED_TRACE(std::string(kind) + " " + state);
      ph::detail::_schedule({{4, ph::PollSpec{kind, "http://192.168.1.40", ""}}}, [](std::function<void()>) {});
      const auto entry = ph::detail::_entry(4);
      ASSERT_TRUE(entry);
      app::printers::PrinterStatusData data;
      data.gcode_state = "PAUSE";
      data.state_label = "Eingriff nötig";
      // The detail is not part of the JSON that is shown; it travels beside it in the view, so it
      // has to be cleared separately.
      data.detail = app::printers::StateDetail::attention;
      data.job_name = "halter";
      data.progress = 40;
      data.remaining_minutes = 20;
      data.layer_num = 12;
      data.total_layer_num = 80;
      data.nozzle_temper = 215.0;
      data.bed_temper = 60.0;
      entry->data = data;
      entry->state = state;
      const views::PrinterView view = views::printer_view(views::PrinterRow{4, "Netz", std::nullopt, "lan", kind});
      // A printer that is connecting keeps its last report on show, so a short reconnect does not
      // blank the page.
      const bool reachable = std::string(state) == "verbunden" || std::string(state) == "verbindet";
      for (const char* field : {"gcode_state", "state_label", "job_name", "progress", "remaining_minutes", "layer_num",
                                "total_layer_num", "nozzle_temper", "bed_temper"})
        EXPECT_EQ(view.shown[field].is_null(), !reachable) << field;
      EXPECT_EQ(view.shown["has_print_data"], reachable);
      EXPECT_EQ(view.detail, reachable ? app::printers::StateDetail::attention : app::printers::StateDetail::none);
      // The connection state itself is passed on in every case, so the page can still say why
      // there is nothing to see.
      EXPECT_EQ(view.shown["connection_state"], state);
      ph::detail::_clear_entries();
    }
  }
}

class PrintersPage : public test_common::TestApp {
 protected:
  PrintersPage() : TestApp("norvelka-printers") {}
  // Writes the row directly, bypassing the forms, so tests can set up combinations such as a LAN
  // printer without a code. A null pointer becomes NULL in the table, which is different from an
  // empty string.
  void add(int id, int sort_order, const char* kind, const char* connection, const char* device_id, const char* lan_ip,
           const char* code) {
    auto db = open_db();
    db.execute(
        "INSERT INTO printers (id, name, device_id, sort_order, connection, kind, lan_ip, lan_access_code) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, "Drucker " + std::to_string(id), device_id ? sql::Value(device_id) : sql::Value(), sort_order, connection,
         kind, lan_ip ? sql::Value(lan_ip) : sql::Value(), code ? sql::Value(code) : sql::Value()});
    // Without the commit the insert would not last beyond this function's connection, and the
    // requests would find no printer.
    db.commit();
  }
};

TEST_F(PrintersPage, WithoutUsablePrinterNothingIsListed) {
  // A LAN printer without access code and a cloud printer without account.
  add(1, 0, "bambu", "lan", "PAGE0001", "192.168.1.20", nullptr);
  add(2, 0, "bambu", "cloud", "PAGE0002", nullptr, nullptr);
  auto status = client->get("/drucker/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.mimetype(), "application/json");
  // The whole body is compared, so neither of the two rows may appear in the list, not even as
  // unreachable.
  EXPECT_EQ(status.json(), nlohmann::json::parse(R"({"configured": false, "printers": []})"));
  EXPECT_EQ(client->get("/drucker/").status, 200);
  // A selected id that is not in the table must not turn the page into an error.
  EXPECT_EQ(client->get("/drucker/?drucker=7").status, 200);
}

// The order is sort_order first, then id: 3 and 7 share position 1 and come in the order of their
// ids, then 5 with position 2. They are inserted in another order, so the order of insertion
// cannot pass by chance.
TEST_F(PrintersPage, BothKindsInTableOrder) {
  add(5, 2, "bambu", "lan", "PAGE0005", "192.168.1.21", "12345678");
  add(7, 1, "octoprint", "lan", nullptr, "http://192.168.1.30", "key");
  // This cloud printer has no account behind it. It is listed all the same once another printer is
  // usable, while on its own it would not count as configured.
  add(3, 1, "bambu", "cloud", "PAGE0003", nullptr, nullptr);
  bc::detail::_on_message("device/PAGE0005/report", fixture("x2d_running_with_hms.json"));

  auto response = client->get("/drucker/status");
  ASSERT_EQ(response.status, 200);
  const nlohmann::json body = response.json();
  EXPECT_EQ(body["configured"], true);
  ASSERT_EQ(body["printers"].size(), 3u);
  EXPECT_EQ(body["printers"][0]["id"], 3);
  EXPECT_EQ(body["printers"][1]["id"], 7);
  EXPECT_EQ(body["printers"][2]["id"], 5);

  const auto& http = body["printers"][1];
  EXPECT_EQ(http["kind"], "octoprint");
  EXPECT_EQ(http["kind_label"], "OctoPrint");
  EXPECT_EQ(http["beta"], true);
  // No answer has been read from this printer yet, so it is still connecting and not in error.
  EXPECT_EQ(http["connection_state"], "verbindet");
  EXPECT_FALSE(http.contains("hints"));
  EXPECT_TRUE(http["ams"]["units"].empty());
  // The two families of views have different members, so this count is separate from the one for
  // Bambu views.
  EXPECT_EQ(http.size(), 26u);
  EXPECT_EQ(http["printer_message"], nullptr);

  const auto& bambu = body["printers"][2];
  EXPECT_FALSE(bambu.contains("kind"));
  EXPECT_TRUE(bambu["hints"].is_array());
  EXPECT_EQ(bambu["job_name"], "Build Plate Cleaner Trays - A1 Mini");

  const auto page = client->get("/drucker/?drucker=5");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Build Plate Cleaner Trays - A1 Mini"), std::string::npos);
  EXPECT_NE(page.body.find("OctoPrint"), std::string::npos);
  EXPECT_NE(page.body.find("AMS 1"), std::string::npos);
  // The same reading is 27.1 in the JSON; only the page writes it with a comma.
  EXPECT_NE(page.body.find("27,1 °C"), std::string::npos);  // decimal comma
}

// A network printer's temperatures read the same on the page and in its
// refresh: whole degrees without decimals, else one decimal.
TEST_F(PrintersPage, HttpPrinterTemperaturesReadAlikeOnThePageAndInItsRefresh) {
  add(4, 0, "moonraker", "lan", nullptr, "http://192.168.1.40", nullptr);
  namespace ph = app::printers::http;
  // Scheduling first, with the jobs dropped, puts an entry in place that the requests below can
  // show without a real poll.
  ph::detail::_schedule({{4, ph::PollSpec{"moonraker", "http://192.168.1.40", ""}}}, [](std::function<void()>) {});
  const auto entry = ph::detail::_entry(4);
  ASSERT_TRUE(entry);
  app::printers::PrinterStatusData data;
  data.gcode_state = "RUNNING";
  data.nozzle_temper = 215.0;
  data.nozzle_target = 215.0;
  data.bed_temper = 59.87;
  data.bed_target = 60.0;
  entry->data = data;
  entry->state = "verbunden";

  const nlohmann::json printer = client->get("/drucker/status").json()["printers"][0];
  EXPECT_EQ(printer["nozzle_temper"], 215);
  // Needed beside the comparison above, because 215 and 215.0 compare as equal in JSON, and the
  // refresh would then show a decimal that the page does not.
  EXPECT_TRUE(printer["nozzle_temper"].is_number_integer());
  EXPECT_EQ(printer["bed_temper"], 59.9);
  EXPECT_EQ(printer["bed_target"], 60);
  const std::string page = client->get("/drucker/?drucker=4").data();
  // Reading and target stand side by side, each formatted by the same rule: 59.87 becomes 59,9
  // while the target 60.0 becomes 60.
  EXPECT_NE(page.find("215 °C / 215 °C"), std::string::npos);
  EXPECT_NE(page.find("59,9 °C / 60 °C"), std::string::npos);
  EXPECT_EQ(page.find("215,0"), std::string::npos);
  // Entries are shared by the whole process, so a later test using id 4 would otherwise find this
  // report.
  ph::detail::_clear_entries();
}

// The report of the printer that claims the impossible: "–" on the page and
// null in its refresh, never the numbers it sent.
TEST_F(PrintersPage, ImpossibleReportValuesShowAsADash) {
  add(5, 0, "bambu", "lan", "PAGEBAD1", "192.168.1.21", "12345678");
  // Mixes impossible values with good ones in one report, to show that each value is judged by
  // itself and a bad one does not discard the rest.
  bc::detail::_on_message("device/PAGEBAD1/report",
                          R"({"print": {"gcode_state": "RUNNING", "mc_percent": 40, "mc_remaining_time": -99999999999,
                                "nozzle_temper": 1e308, "nozzle_target_temper": 220, "bed_temper": 60}})");
  const std::string page = client->get("/drucker/").data();
  EXPECT_NE(page.find("<dt>Restzeit</dt><dd>–</dd>"), std::string::npos);
  // Only the reading is replaced by the dash; the target of 220 beside it stays.
  EXPECT_NE(page.find("<dt>Düse</dt><dd>– / 220 °C</dd>"), std::string::npos);
  EXPECT_NE(page.find("<dt>Fortschritt</dt><dd>40 %</dd>"), std::string::npos);
  EXPECT_EQ(page.find("99999999999"), std::string::npos);
  // The huge temperature could also leak in exponent form, which a search for its digits would
  // miss.
  EXPECT_EQ(page.find("e+308"), std::string::npos);
  const nlohmann::json printer = client->get("/drucker/status").json()["printers"][0];
  EXPECT_TRUE(printer["remaining_minutes"].is_null());
  EXPECT_TRUE(printer["nozzle_temper"].is_null());
  EXPECT_EQ(printer["progress"], 40);
}

TEST_F(PrintersPage, HttpPrinterAloneCountsAsConfigured) {
  add(4, 0, "moonraker", "lan", nullptr, "http://192.168.1.40", nullptr);
  // Its address is empty, yet it is listed next to the other one; the printer without a key counts
  // as well.
  add(6, 0, "prusalink", "lan", nullptr, "", "pw");
  const nlohmann::json body = client->get("/drucker/status").json();
  EXPECT_EQ(body["configured"], true);
  ASSERT_EQ(body["printers"].size(), 2u);
  // The label differs from the stored kind: moonraker is shown as Klipper.
  EXPECT_EQ(body["printers"][0]["kind_label"], "Klipper");
}

}  // namespace
