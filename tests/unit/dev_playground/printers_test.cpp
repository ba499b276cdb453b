// The simulated printers and the printer list of the printer previews.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/dev_playground.h"

namespace {

using namespace app::dev_playground;
using Json = support::json::Value;

// Keeps the order of the list, so comparing the result checks the order as well as the ids.
std::vector<std::int64_t> ids_of(const std::vector<Json>& printers) {
  std::vector<std::int64_t> ids;
  for (const Json& p : printers) ids.push_back(p["id"].get<std::int64_t>());
  return ids;
}

// Lists the keys in the order in which the record yields them. The tests compare that order, so
// they rely on records that keep insertion order; sorted keys would fail them.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

TEST(SimulatedPrinters, SixInTableOrderShapedLikeThePrintersPage) {
  struct Case {
    std::int64_t id;
    const char* name;
    const char* model;
    const char* kind;  // nullptr: a Bambu Lab printer
    const char* connection_state;
    bool is_printing;
    std::size_t units;
  } cases[] = {
      {2, "P1S Werkstatt", "Bambu Lab P1S · 2 AMS + AMS HT", nullptr, "verbunden", true, 3},
      {3, "A1 mini", "Bambu Lab A1 mini · AMS lite", nullptr, "verbunden", true, 1},
      {4, "X1C Keller", "Bambu Lab X1 Carbon · AMS", nullptr, "getrennt", false, 0},
      {5, "Voron 2.4", "Klipper (Moonraker)", "moonraker", "verbunden", true, 0},
      {6, "Prusa MK4", "PrusaLink", "prusalink", "verbunden", false, 0},
      {7, "Ender 3 OctoPi", "OctoPrint", "octoprint", "getrennt", false, 0},
  };
  const std::vector<Json> printers = simulated_printers();
  // The loop below indexes cases by the number of printers, so a different count must end the test
  // here.
  ASSERT_EQ(printers.size(), std::size(cases));
  // The keys shared by the simulated printers, in the order they are expected in. A field added to
  // the records has to be added here at the same place.
  const std::vector<std::string> common = {"id",
                                           "printer_name",
                                           "model",
                                           "simulated",
                                           "configured",
                                           "connection_state",
                                           "last_error",
                                           "last_message_at",
                                           "state_label",
                                           "gcode_state",
                                           "progress",
                                           "remaining_minutes",
                                           "job_name",
                                           "layer_num",
                                           "total_layer_num",
                                           "nozzle_temper",
                                           "nozzle_target",
                                           "bed_temper",
                                           "bed_target",
                                           "chamber_temper",
                                           "has_print_data",
                                           "is_printing",
                                           "ams"};
  for (std::size_t i = 0; i < printers.size(); ++i) {
    const Json& p = printers[i];
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p["id"], c.id);
    EXPECT_EQ(p["printer_name"], c.name);
    EXPECT_EQ(p["model"], c.model);
    EXPECT_EQ(p["simulated"], true);
    EXPECT_EQ(p["configured"], true);
    EXPECT_EQ(p["connection_state"], c.connection_state);
    EXPECT_EQ(p["is_printing"], c.is_printing);
    // X1C Keller names an AMS in its model but is "getrennt", and its record lists no units.
    EXPECT_EQ(p["ams"]["units"].size(), c.units);
    EXPECT_TRUE(p["ams"]["external"].is_null());
    EXPECT_FALSE(p.contains("hints"));
    std::vector<std::string> expected = common;
    // Printers of other makes carry four more keys behind the common ones. For a Bambu Lab printer
    // the comparison below fails if one of these four turns up.
    if (c.kind) {
      for (const char* key : {"connection", "kind", "kind_label", "beta"}) expected.push_back(key);
      EXPECT_EQ(p["connection"], "lan");
      EXPECT_EQ(p["kind"], c.kind);
      EXPECT_EQ(p["beta"], true);
    }
    EXPECT_EQ(keys_of(p), expected);
  }
  // The index is the id minus 2, so printers[3] is the Voron with id 5.
  EXPECT_EQ(printers[3]["kind_label"], "Klipper");
  EXPECT_EQ(printers[4]["kind_label"], "PrusaLink");
  EXPECT_EQ(printers[4]["gcode_state"], "PAUSE");
  EXPECT_EQ(printers[5]["kind_label"], "OctoPrint");
  EXPECT_EQ(printers[5]["last_error"], "OctoPrint läuft, der Drucker ist dort aber nicht verbunden (Closed).");
  EXPECT_EQ(printers[2]["has_print_data"], false);
  EXPECT_EQ(printers[2]["last_message_at"], "vor 2 h");
}

TEST(SimulatedPrinters, TraysAndTheirGrams) {
  // printer, unit and tray are positions counted from 0, while the record's slot counts from 1.
  // The known gram values are ten times the percentage, as for a 1000 g spool: 82 percent gives
  // 820.
  struct Case {
    std::size_t printer, unit, tray;
    const char* name;
    // An unknown remainder leaves the grams unknown too. That does not make the tray empty: PETG
    // Translucent has neither number and is still loaded.
    std::optional<int> remain, grams;
    bool empty, active;
  } cases[] = {
      {0, 0, 0, "PLA Basic Schwarz", 82, 820, false, false},
      {0, 0, 1, "PLA Basic Weiß", 45, 450, false, true},
      {0, 0, 3, "", std::nullopt, std::nullopt, true, false},
      {0, 1, 2, "PETG Translucent", std::nullopt, std::nullopt, false, false},
      {0, 2, 0, "TPU 95A Schwarz", 71, 710, false, false},
      {1, 0, 1, "PLA Basic Blau", 20, 200, false, true},
      {1, 0, 2, "PLA Silk Gold", 8, 80, false, false},
      {1, 0, 3, "PLA Basic Grün", 100, 1000, false, false},
  };
  const std::vector<Json> printers = simulated_printers();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.printer) + "/" + std::to_string(c.unit) + "/" + std::to_string(c.tray));
    const Json& t = printers[c.printer]["ams"]["units"][c.unit]["trays"][c.tray];
    EXPECT_EQ(t["slot"], c.tray + 1);
    EXPECT_EQ(t["name"], c.name);
    EXPECT_EQ(t["empty"], c.empty);
    EXPECT_EQ(t["active"], c.active);
    // An unknown value must be JSON null; a 0 would read as a used-up spool.
    EXPECT_EQ(t["remain"], c.remain ? Json(*c.remain) : Json(nullptr));
    EXPECT_EQ(t["grams"], c.grams ? Json(*c.grams) : Json(nullptr));
  }
  // An empty tray keeps its place in the list, with an empty material text and a null colour.
  const Json& empty = printers[0]["ams"]["units"][0]["trays"][3];
  EXPECT_EQ(empty["material"], "");
  EXPECT_TRUE(empty["color"].is_null());
  const Json& ht = printers[0]["ams"]["units"][2];
  EXPECT_EQ(ht["kind"], "AMS HT");
  EXPECT_EQ(ht["humidity"], 12);
  EXPECT_EQ(ht["temp"], 45.0);
  // A unit without sensor values gives null for both humidity and temperature.
  const Json& lite = printers[1]["ams"]["units"][0];
  EXPECT_EQ(lite["kind"], "AMS lite");
  EXPECT_TRUE(lite["humidity"].is_null());
  EXPECT_TRUE(lite["temp"].is_null());
}

TEST(SimulatedPrinters, GramsRoundAHalfToTheEvenGram) {
  // The grams are weight times remain divided by 100. 250 g at 1 percent is 2.5 and becomes 2, 750
  // g gives 7.5 and becomes 8, and 1 g at 50 percent is 0.5 and becomes 0. Rounding halves up
  // would give 3 and 1 for the first and last of these.
  struct Case {
    int weight, remain, grams;
  } cases[] = {{250, 1, 2}, {750, 1, 8}, {1000, 33, 330}, {1, 50, 0}, {3, 50, 2}};
  for (const Case& c : cases)
    EXPECT_EQ(tray(1, "PLA", "x", "#000000", c.remain, c.weight)["grams"], c.grams) << c.weight << " " << c.remain;
}

TEST(SimulatedPrinters, EveryCallBuildsNewRecords) {
  std::vector<Json> first = simulated_printers();
  const std::vector<Json> second = simulated_printers();
  EXPECT_EQ(first, second);
  // Changes one result deeply, in a nested list, and one at the top level. If the calls shared
  // records, second or a later call would show it.
  first[0]["ams"]["units"].clear();
  first[1]["printer_name"] = "geändert";
  EXPECT_EQ(second[0]["ams"]["units"].size(), 3u);
  EXPECT_EQ(simulated_printers(), second);
  // A printer's own fields replace the defaults; new ones go behind them.
  const Json p = simulated_printer(9, "Test", "Modell", Json{{"progress", 5}, {"extra", "x"}});
  // progress is one of the default fields, so the given 5 takes its place, while the unknown key
  // "extra" is appended and comes last.
  EXPECT_EQ(p["progress"], 5);
  EXPECT_EQ(keys_of(p).back(), "extra");
}

// The printers page's records stand in as plain records here; the pages test
// sees the real ones through the previews.
TEST(PrinterList, CountCutsTheSimulatedOnesElseTheFirstConfiguredLeads) {
  const std::vector<std::int64_t> six = {2, 3, 4, 5, 6, 7};
  const std::vector<std::int64_t> with_configured = {1, 2, 3, 4, 5, 6, 7};
  // The count arrives as the raw text of the query. Text that is no number, an empty text and "0"
  // count as no limit. A negative one drops from the end: "-2" leaves 2 to 5 and "-6" leaves
  // nothing.
  struct Case {
    std::optional<std::string> anzahl;
    std::vector<std::int64_t> none_configured, configured;
    bool asks;  // whether the configured printers are looked up at all
  } cases[] = {
      {std::nullopt, six, with_configured, true},
      {"0", six, with_configured, true},
      {"", six, with_configured, true},
      {"zwei", six, with_configured, true},
      {"2", {2, 3}, {2, 3}, false},
      {"9", six, six, false},
      {"-2", {2, 3, 4, 5}, {2, 3, 4, 5}, false},
      {"-6", {}, {}, false},
  };
  // The ids 12 and 11 differ from 1 on purpose of the check below: the leading record has to be
  // renumbered so that it stands before the simulated 2 to 7.
  const Json erster = Json{{"id", 12}, {"printer_name", "Erster"}, {"connection", "lan"}, {"hints", Json::array()}};
  const Json zweiter = Json{{"id", 11}, {"printer_name", "Zweiter"}, {"connection", "lan"}, {"hints", Json::array()}};
  for (int configured = 0; configured <= 2; ++configured) {
    std::vector<Json> shown;
    if (configured == 1) shown = {zweiter};
    if (configured == 2) shown = {erster, zweiter};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(configured) + " configured, anzahl " + c.anzahl.value_or("(none)"));
      // Counts the calls of the lookup. It is passed as a function so that printer_list can skip
      // it when a usable count leaves no place for a configured printer; otherwise one call has to
      // be enough.
      int asked = 0;
      const std::vector<Json> list = printer_list(c.anzahl, [&] {
        ++asked;
        return shown;
      });
      EXPECT_EQ(ids_of(list), configured ? c.configured : c.none_configured);
      EXPECT_EQ(asked, c.asks ? 1 : 0);
      // Only the first of the configured printers is taken over. With two of them the list still
      // has seven entries and "Zweiter" is not among them.
      if (configured && list.size() == 7) {
        // The first configured record as it is, with id 1.
        Json expected = shown.front();
        expected["id"] = 1;
        EXPECT_EQ(list[0], expected);
        EXPECT_EQ(list[0]["printer_name"], configured == 1 ? "Zweiter" : "Erster");
        EXPECT_FALSE(list[0].contains("simulated"));
      }
    }
  }
}

}  // namespace
