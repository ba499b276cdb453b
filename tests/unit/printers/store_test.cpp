// The Bambu status store: report merge, message handling and status copies.
#include <gtest/gtest.h>

#include <string>

#include "app/printers/bambu_client.h"
#include "support/json.h"

namespace {

namespace bc = app::printers::bambu;
using support::json::Value;

Value parse(const std::string& text) {
  return support::json::parse(text);
}

// Only an object meeting an object is merged; lists, null and plain values replace what was there.
// A report may carry just the members that changed: progress going from 10 to 11 must not drop the
// tray data beside it.
TEST(ReportMerge, MergesObjectsAndReplacesEverythingElse) {
  struct Case {
    const char* name;
    const char* before;
    const char* update;
    const char* after;
  };
  const Case cases[] = {
      {"nested objects merge, untouched members stay", R"({"print": {"mc_percent": 10, "ams": {"tray_now": "1"}}})",
       R"({"print": {"mc_percent": 11}})", R"({"print": {"mc_percent": 11, "ams": {"tray_now": "1"}}})"},
      {"a list replaces the former list whole", R"({"print": {"hms": [{"code": 1}, {"code": 2}]}})",
       R"({"print": {"hms": []}})", R"({"print": {"hms": []}})"},
      {"null replaces and stays", R"({"print": {"chamber_temper": 31}})", R"({"print": {"chamber_temper": null}})",
       R"({"print": {"chamber_temper": null}})"},
      {"a number replaces an object", R"({"print": {"ams": {"tray_now": "1"}}})", R"({"print": {"ams": 5}})",
       R"({"print": {"ams": 5}})"},
      {"an object replaces a number", R"({"print": {"ams": 5}})", R"({"print": {"ams": {"tray_now": "2"}}})",
       R"({"print": {"ams": {"tray_now": "2"}}})"},
      {"new members are added, other top-level members merge too", R"({"print": {}})",
       R"({"info": {"command": "get_version"}, "print": {"gcode_state": "IDLE"}})",
       R"({"print": {"gcode_state": "IDLE"}, "info": {"command": "get_version"}})"},
      {"deep nesting merges level by level", R"({"a": {"b": {"c": {"d": 1, "e": 2}}}})",
       R"({"a": {"b": {"c": {"d": 3}}}})", R"({"a": {"b": {"c": {"d": 3, "e": 2}}}})"},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case because the merge changes its first argument in place.
    Value target = parse(c.before);
    bc::detail::_merge_dict(target, parse(c.update));
    // Compares parsed values rather than text, so spacing in the expected JSON does not matter.
    EXPECT_EQ(target, parse(c.after)) << c.name;
  }
}

// The store outlives a single test and nothing here resets it, so every test in this file uses
// serials of its own.
TEST(ReportMessages, TopicAndPayloadDecideWhatIsMerged) {
  bc::detail::_on_message("device/STORE01/report", R"({"print": {"mc_percent": 10, "gcode_state": "RUNNING"}})");
  const auto first = bc::get_status("STORE01");
  // Has to stop the test: without a time here, the comparisons in the loop would compare nothing
  // with nothing and pass.
  ASSERT_TRUE(first.last_message_at);
  EXPECT_EQ(first.print["mc_percent"], 10);

  struct Case {
    const char* name;
    std::string topic;
    std::string payload;
  };
  const Case ignored[] = {
      {"topic of two parts", "device/STORE01", R"({"print": {"mc_percent": 90}})"},
      {"not JSON", "device/STORE01/report", "{\"print\": "},
      {"not UTF-8", "device/STORE01/report", "{\"print\": {\"subtask_name\": \"\xff\xfe\"}}"},
      {"JSON but no object", "device/STORE01/report", "[1, 2]"},
      {"a JSON text", "device/STORE01/report", "\"pushall\""},
  };
  // The two-part topic carries a valid report with 90, so a wrong merge would show in the
  // progress. The other payloads have no usable progress, and for them the unchanged time is the
  // telling check.
  for (const Case& c : ignored) {
    bc::detail::_on_message(c.topic, c.payload);
    const auto status = bc::get_status("STORE01");
    EXPECT_EQ(status.print["mc_percent"], 10) << c.name;
    EXPECT_EQ(status.last_message_at, first.last_message_at) << c.name;
  }

  // A fourth topic part still names the serial in the second.
  bc::detail::_on_message("device/STORE01/report/extra", R"({"print": {"mc_percent": 12}})");
  // The topic needs at least three parts; what follows the third is ignored.
  EXPECT_EQ(bc::get_status("STORE01").print["mc_percent"], 12);
  // An unknown state word is handed on unchanged.
  bc::detail::_on_message("device/STORE01/report", R"({"print": {"gcode_state": "OFFLINE"}})");
  EXPECT_EQ(bc::get_status("STORE01").print["gcode_state"], "OFFLINE");
}

TEST(ReportStatus, UnknownSerialsAndCopies) {
  // Asking for an unknown serial is no error. The answer has an empty object as print data, so
  // callers can look up members without checking first.
  const auto unknown = bc::get_status("NEVERSEEN");
  EXPECT_EQ(unknown.connection_state, "nicht_konfiguriert");
  EXPECT_FALSE(unknown.last_error);
  EXPECT_FALSE(unknown.last_message_at);
  EXPECT_TRUE(unknown.print.is_object());
  EXPECT_TRUE(unknown.print.empty());

  // Reports arrive before any keeper pass: no connection state yet.
  bc::detail::_on_message("device/STORE02/report", R"({"print": {"ams": {"ams": [{"id": "0"}]}}})");
  // Not const, because the copy is changed below to show that the store does not notice.
  auto status = bc::get_status("STORE02");
  EXPECT_EQ(status.connection_state, "nicht_konfiguriert");

  // What a caller holds is its own, and later reports leave it alone.
  status.print["ams"]["ams"][0]["id"] = "9";
  bc::detail::_on_message("device/STORE02/report", R"({"print": {"ams": {"ams": [{"id": "3"}]}}})");
  // Three different ids keep the sources apart: "0" came with the first report, "9" was written by
  // the caller and "3" came with the second report.
  EXPECT_EQ(status.print["ams"]["ams"][0]["id"], "9");
  EXPECT_EQ(bc::get_status("STORE02").print["ams"]["ams"][0]["id"], "3");

  // A report without a "print" object reads as no print data.
  bc::detail::_on_message("device/STORE03/report", R"({"info": {"command": "get_version"}})");
  EXPECT_TRUE(bc::get_status("STORE03").print.empty());
  // Such a report still counts as a sign of life: the time is set although there is nothing to
  // show.
  ASSERT_TRUE(bc::get_status("STORE03").last_message_at);
}

TEST(FullReportRequest, IsExactlyThePushallText) {
  // Compared as text and not as parsed JSON, so even a change of spacing or member order fails.
  EXPECT_EQ(bc::pushall_payload(),
            R"({"pushing": {"sequence_id": "1", "command": "pushall", "version": 1, "push_target": 1}})");
}

TEST(ConnectErrors, ExplainedInGerman) {
  using K = bc::ConnectError::Kind;
  // The error's own text is used only for the kind Other; the remaining kinds have a fixed
  // sentence with the host put in.
  struct Case {
    K kind;
    const char* own_text;
    const char* expected;
  };
  const Case cases[] = {
      {K::Timeout, "", "Keine Antwort von 192.168.1.9 - Drucker an und im selben Netzwerk? IP-Adresse prüfen."},
      {K::Refused, "", "192.168.1.9 hat die Verbindung abgelehnt - ist der LAN-Zugang des Druckers aktiv?"},
      {K::Unresolvable, "", "Der Name 192.168.1.9 wurde nicht gefunden - besser die IP-Adresse verwenden."},
      {K::Other, "No route to host", "Verbindung zu 192.168.1.9 nicht möglich: No route to host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bc::_explain_connect_error(bc::ConnectError{c.kind, c.own_text}, "192.168.1.9"), c.expected);
  }
}

}  // namespace
