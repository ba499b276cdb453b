// The board page and its data, and the four JSON routes through the test client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/planning/board.h"
#include "common/local_time.h"
#include "fixture.h"
#include "jinja/environment.h"
#include "jinja/value.h"
#include "web/context.h"

namespace {

using namespace app::planning;
using planning_test::BoardApp;
using test_common::local_time;
using Json = nlohmann::ordered_json;

// Keeps the order of the list, so comparing the result checks sorting as well as selection.
std::vector<std::int64_t> ids(const Json& list) {
  std::vector<std::int64_t> out;
  for (const Json& entry : list) out.push_back(entry["id"].get<std::int64_t>());
  return out;
}

// Gives these tests a suite name of their own; everything else comes from the fixture.
class Board : public BoardApp {};

TEST_F(Board, SelectionByStatusAndPrintTime) {
  // Listed when the order is asked for or in production, or planned and not ended.
  std::vector<std::int64_t> listed;
  // Each status gets one part without a start and one with a start. An order asked for or in
  // production lists both, a shipped or finished one only the planned part, and the remaining
  // statuses neither.
  const struct {
    const char* status;
    bool unplanned_listed;
    bool planned_listed;
  } cases[] = {
      {"angefragt", true, true},     {"in_arbeit", true, true},        {"versendet", false, true},
      {"fertig", false, true},       {"storniert", false, false},      {"abgelaufen", false, false},
      {"abgebrochen", false, false}, {"widerruf_offen", false, false}, {"widerrufen", false, false},
  };
  // Serves as order number and as day of creation. The nine statuses fill 2025-01-01 to
  // 2025-01-09, so one digit is enough and the expected order of the list is that of the table.
  int number = 1;
  for (const auto& c : cases) {
    const std::string created = "2025-01-0" + std::to_string(number) + " 10:00:00";
    const std::int64_t order = add_order(number++, c.status, "individual", created);
    // Inserted before the planned part but with the higher sort order, so a list sorted by id
    // would fail.
    const std::int64_t unplanned = add_part(order, 2.0, {}, 1);
    const std::int64_t planned = add_part(order, 2.0, "2025-03-14T09:30", 0);
    // Without print time a part is never on the board, planned or not.
    add_part(order, 0.0, "2025-03-14T09:30");
    add_part(order, sql::Value(), "2025-03-14T09:30");
    add_part(order, -1.0);
    if (c.planned_listed) listed.push_back(planned);  // sort order 0 before 1
    if (c.unplanned_listed) listed.push_back(unplanned);
  }
  // The order type does not matter.
  const std::int64_t standard = add_order(number++, "angefragt", "standard", "2025-02-01 10:00:00");
  listed.push_back(add_part(standard, 1.0));
  web::AppContext context(*application);
  EXPECT_EQ(ids(board_parts(*db, "/planung/")), listed);
}

// Orders of the same second come by id, each with its parts together in
// their order, not interleaved by position.
TEST_F(Board, OrdersOfTheSameSecondKeepTheirPartsTogether) {
  // Inserted first but created a day later, so its part must come last although its order has the
  // lowest id.
  const std::int64_t later = add_order(2, "angefragt", "individual", "2025-01-02 10:00:00");
  const std::int64_t first = add_order(3, "in_arbeit", "individual", "2025-01-01 10:00:00");
  const std::int64_t second = add_order(4, "angefragt", "individual", "2025-01-01 10:00:00");
  // The parts go in mixed up on purpose. Sorting by creation time and then position alone would
  // allow a0, b0, a1, b1; the order id has to come between the two. That b0 has a planned start
  // must not move it.
  const std::int64_t b1 = add_part(second, 1.0, {}, 1);
  const std::int64_t a1 = add_part(first, 1.0, {}, 1);
  const std::int64_t b0 = add_part(second, 1.0, "2025-03-14T09:30", 0);
  const std::int64_t a0 = add_part(first, 1.0, {}, 0);
  const std::int64_t c0 = add_part(later, 1.0, {}, 0);
  web::AppContext context(*application);
  EXPECT_EQ(ids(board_parts(*db, "/planung/")), (std::vector<std::int64_t>{a0, a1, b0, b1, c0}));
}

TEST_F(Board, PartEntries) {
  // The hex value is an unusual one for a blue, so a match with this filament cannot be mistaken
  // for a basic colour.
  db->execute(
      "INSERT INTO filaments (manufacturer, material, color, color_hex) VALUES ('X', 'PLA', 'Blau', '#000111')");
  const std::int64_t seven = add_order(7, "in_arbeit");
  const std::int64_t large = add_order(12345, "angefragt");
  // An order without a number is still listed, as A-0000.
  const std::int64_t none = add_order(sql::Value(), "angefragt");
  db->execute("UPDATE orders SET reference = 'Shop #12' WHERE id = ?", {seven});
  // The empty description makes the title fall back to "Teil"; the other parts keep the "Halter"
  // of the helper.
  const std::int64_t a = add_part(seven, 4.5, "2025-03-14T09:30:00", 0, "");
  // The spaces around the colour stay in the material text: "PLA", a joining space and "  Rot "
  // give "PLA   Rot ". They do not keep the colour from being recognised for its hex value.
  db->execute(
      "UPDATE order_items SET material = 'PLA', color = '  Rot ', printed_at = '2025-03-01 10:00:00', "
      "planned_printer_id = 4 WHERE id = ?",
      {a});
  const std::int64_t b = add_part(large, 2, "2025-3-4T9:5");
  // The part has a hex value of its own, which is expected even though a filament of a like-named
  // colour is stored.
  db->execute("UPDATE order_items SET color = 'blau', color_hex = '#ABCDEF' WHERE id = ?", {b});
  const std::int64_t c = add_part(none, 1.5);
  db->execute("UPDATE order_items SET material = 'PETG', color = 'Blau' WHERE id = ?", {c});
  db->commit();

  web::AppContext context(*application);
  const Json parts = board_parts(*db, "/planung/?datum=2025-03-14");
  // Stops here on a wrong count, since the entries are read by index below. All three orders share
  // one creation time, so they come by id.
  ASSERT_EQ(parts.size(), 3u);
  const Json& first = parts[0];
  // Numbers are padded to four digits and longer ones stay whole: 7 gives A-0007, 12345 gives
  // A-12345.
  EXPECT_EQ(first["order"], "A-0007");
  EXPECT_EQ(first["ref"], "Shop #12");
  EXPECT_EQ(first["active"], true);
  EXPECT_EQ(first["title"], "Teil");
  EXPECT_EQ(first["customer"], "Anna Beispiel");
  EXPECT_EQ(first["hours"], 4.5);
  EXPECT_EQ(first["material"], "PLA   Rot ");
  EXPECT_EQ(first["hex"], "#DC2626");
  EXPECT_EQ(first["printed"], true);
  EXPECT_TRUE(first["start"].is_null());  // seconds: listed as unplanned, its printer kept
  EXPECT_EQ(first["printer"], 4);
  // The order page link leads back to the board; no link while the program has no order page.
  if (!first["url"].is_null()) {
    // The path of the board is percent-encoded as one query value: / becomes %2F, ? becomes %3F
    // and = becomes %3D. Left plain, its own query could be mixed up with that of the order page.
    EXPECT_EQ(first["url"], "/auftraege/" + std::to_string(seven) + "?back=%2Fplanung%2F%3Fdatum%3D2025-03-14");
  }
  EXPECT_EQ(parts[1]["order"], "A-12345");
  EXPECT_EQ(parts[1]["hex"], "#ABCDEF");
  EXPECT_EQ(parts[1]["start"], "2025-3-4T9:5");  // as stored
  EXPECT_EQ(parts[1]["printed"], false);
  EXPECT_EQ(parts[1]["title"], "Halter");
  EXPECT_EQ(parts[2]["order"], "A-0000");
  EXPECT_EQ(parts[2]["material"], "PETG Blau");
  EXPECT_EQ(parts[2]["hex"], "#000111");  // a stored filament wins over the basic colours
}

// The page's script gets exactly what the template filter tojson makes of
// the parts, and its template reads the same values from its records.
TEST_F(Board, ScriptAndRecordsHoldWhatTemplatesMakeOfTheParts) {
  const std::int64_t order = add_order(3, "in_arbeit");
  // A closing script tag inside the data would end the page's script element if it were written
  // unescaped.
  db->execute("UPDATE orders SET reference = '</script><b>''x''</b>' WHERE id = ?", {order});
  db->execute("UPDATE customers SET name = 'Müller & <Söhne>' WHERE id = ?", {customer});
  // Mixes what escaping can get wrong: quotes, an ampersand, control characters, a character
  // outside the basic plane, the line separator U+2028 and a byte that is not valid UTF-8. The
  // hours need many digits, and those of the next parts are very small and very large.
  const std::int64_t odd = add_part(order, 14.066666666666666, "2025-03-14T09:30", 0,
                                    "Fräs \"Teil\" & Co\n\t\x7f \xF0\x9F\x98\x80 \xE2\x80\xA8 \xFF");
  db->execute("UPDATE order_items SET color = 'Weiß', planned_printer_id = 2 WHERE id = ?", {odd});
  add_part(order, 3, {}, 1);
  add_part(order, 1e-5, {}, 2);
  add_part(order, 2.5e16, {}, 3);
  // Text in place of a number and a start that is no time. The test does not state how they come
  // out, only that both ways agree.
  add_part(order, "2,5", "kaputt", 4);
  db->commit();
  web::AppContext context(*application);
  const std::string back = "/planung/?datum=2025-03-14&x=<y>";

  const jinja::Environment env;
  jinja::Dict from_json;
  from_json.set("parts", jinja::Value(board_parts(*db, back)));
  // The expected text is made from the JSON of board_parts, while the script is written from the
  // records of board_part_list. They must agree to the byte, so a change of number format or
  // escaping in one has to be made in the other.
  const std::string expected = env.from_string("{{ parts|tojson }}").render(from_json);
  EXPECT_EQ(board_parts_script(board_part_list(*db, back)), expected);

  // Prints each field together with whether it is none, since an absent value and a text may print
  // alike. It also checks that hours keeps its type and that filtering by start picks the same
  // parts.
  const std::string fields =
      "{% for p in parts %}{% for k in keys %}{{ k }}={{ p[k] }}/{{ p[k] is none }};{% endfor %}"
      "{{ p.hours is number }}|{% endfor %}{{ parts|selectattr('start', 'none')|map(attribute='id')|list }}";
  jinja::List keys;
  BoardPart none;
  // The empty part only supplies the field names; its values are ignored. A field added to
  // each_part_field is therefore compared without changing this test.
  each_part_field(none, [&](const char* key, const auto&) { keys.emplace_back(key); });
  from_json.set("keys", jinja::Value(keys));
  jinja::Dict records;
  records.set("keys", jinja::Value(keys));
  records.set("parts", board_part_values(board_part_list(*db, back)));
  EXPECT_EQ(env.from_string(fields).render(records), env.from_string(fields).render(from_json));
}

TEST_F(Board, PrintersInSortOrderOrOneStandIn) {
  // With no printer stored, the list still holds one entry with id 0, so the board has a row to
  // show.
  const auto none = planning_printers(*db);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].id, 0);
  EXPECT_EQ(none[0].name, "3D-Drucker");
  // B goes in before A but sorts after it, so the order of insertion alone would fail. B and C
  // share sort order 2 and come in the order they were added.
  const std::int64_t b = add_printer("B", 2);
  const std::int64_t a = add_printer("A", 1);
  const std::int64_t c = add_printer("C", 2);
  const auto printers = planning_printers(*db);
  ASSERT_EQ(printers.size(), 3u);
  EXPECT_EQ((std::vector<std::int64_t>{printers[0].id, printers[1].id, printers[2].id}),
            (std::vector<std::int64_t>{a, b, c}));
}

TEST_F(Board, BlocksOfTheLast90DaysByStart) {
  // The limit counts calendar days, not hours. Summer time began in between, so 90 × 24 hours back
  // from 00:30 would be 11 March 23:30 and would let the block of 23:59 in.
  const auto now = local_time(2025, 6, 10, 0, 30);  // 90 days before: 12 March
  add_block("2025-06-01T10:00", "Juni");
  const std::int64_t edge = add_block("2025-03-12T00:00", "Grenze");
  add_block("2025-03-11T23:59", "zu alt");
  // Lies within the 90 days but has seconds in its start, so it is left out of the list.
  add_block("2025-03-12T08:00:00", "kaputt");
  // This block was added second and is listed first, because the list goes by start.
  db->execute("UPDATE printer_blocks SET note = 'Düse', printer_id = 3 WHERE id = ?", {edge});
  db->commit();
  const Json blocks = board_blocks(*db, now);
  ASSERT_EQ(blocks.size(), 2u);
  // On the board a block's id is text, "s" before the row id, which keeps it apart from the plain
  // numbers of the parts.
  EXPECT_EQ(blocks[0]["id"], "s" + std::to_string(edge));
  EXPECT_EQ(blocks[0]["kind"], "block");
  EXPECT_EQ(blocks[0]["note"], "Düse");
  EXPECT_EQ(blocks[0]["printer"], 3);
  EXPECT_EQ(blocks[0]["hours"], 1.0);
  EXPECT_EQ(blocks[1]["title"], "Juni");
  // A missing note becomes an empty text, whereas a missing printer stays null.
  EXPECT_EQ(blocks[1]["note"], "");
  EXPECT_TRUE(blocks[1]["printer"].is_null());
  // Old blocked times stay stored.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM printer_blocks").as_int(), 4);
}

TEST_F(Board, AnchorFromDatum) {
  // ISO dates are taken with or without hyphens, and as weeks: day 5 of week 11 is Friday 14
  // March, and a week without a day means its Monday, 10 March. The German notation, an empty text
  // and a leading space give no anchor.
  const struct {
    const char* datum;
    std::optional<std::string> anchor;
  } cases[] = {
      {"2025-03-14", "2025-03-14"}, {"20250314", "2025-03-14"},    {"2025-W11-5", "2025-03-14"},
      {"2025W11", "2025-03-10"},    {"14.03.2025", std::nullopt},  {"", std::nullopt},
      {"abc", std::nullopt},        {" 2025-03-14", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(board_anchor(c.datum), c.anchor) << c.datum;
}

TEST_F(Board, PageShowsPartsAndAnswersEveryDatum) {
  const std::int64_t order = add_order(7, "in_arbeit");
  // Without a planned start the part is shown whichever day the board opens at, so each of the
  // paths can be checked for the same order. An unreadable datum still answers 200.
  add_part(order, 4.5);
  add_printer("X1C");
  add_printer("P1S");
  for (const char* path : {"/planung/", "/planung/?datum=abc", "/planung/?datum=2025-W11", "/planung/?datum="}) {
    const web::Response r = client->get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.data().find("A-0007"), std::string::npos) << path;
    EXPECT_NE(r.data().find("P1S"), std::string::npos) << path;
  }
}

class Routes : public BoardApp {
 protected:
  // Unordered: the answers' key order is not part of their meaning.
  nlohmann::json json(const web::Response& r) { return nlohmann::json::parse(r.data()); }
  // Reads the stored values instead of relying on the answer. The part must exist, since the
  // result is dereferenced unchecked.
  sql::Row part_row(std::int64_t id) {
    return *db->query_one("SELECT planned_start, planned_printer_id FROM order_items WHERE id = ?", {id});
  }
};

TEST_F(Routes, PlanningAPart) {
  const std::int64_t printer = add_printer("X1C");
  const std::int64_t part = add_part(add_order(7, "in_arbeit"), 4.5);
  const std::string path = "/planung/teil/" + std::to_string(part);
  const std::string id = std::to_string(printer);

  // Surrounding spaces are dropped, the start is padded to its full form before it is stored, and
  // leading zeros of the printer id do not matter.
  web::Response r = post(path, {{"start", " 2025-3-4T9:5 "}, {"printer", "00" + id}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json(r), (nlohmann::json{{"start", "2025-03-04T09:05"}, {"printer", printer}}));
  EXPECT_EQ(part_row(part)["planned_start"].as_text(), "2025-03-04T09:05");
  EXPECT_EQ(part_row(part)["planned_printer_id"].as_int(), printer);

  // A start with seconds is refused, and the values of the first request stay stored.
  r = post(path, {{"start", "2025-03-04T09:05:00"}, {"printer", id}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json(r), (nlohmann::json{{"error", "Ungültige Startzeit."}}));
  EXPECT_EQ(part_row(part)["planned_start"].as_text(), "2025-03-04T09:05");

  // A printer that is no number or does not exist is no error: the start is saved and the printer
  // cleared. The earlier requests had set one, so the null shows that it was really removed.
  for (const char* other : {"abc", "-1", "2.5", "0", "999", ""}) {
    r = post(path, {{"start", "2025-03-05T10:00"}, {"printer", other}});
    EXPECT_EQ(json(r), (nlohmann::json{{"start", "2025-03-05T10:00"}, {"printer", nullptr}})) << other;
    EXPECT_TRUE(part_row(part)["planned_printer_id"].is_null()) << other;
  }

  // An empty start takes the part off the plan and clears the printer with it, even though a valid
  // one was sent.
  r = post(path, {{"start", ""}, {"printer", id}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json(r), (nlohmann::json{{"start", nullptr}, {"printer", nullptr}}));
  EXPECT_TRUE(part_row(part)["planned_start"].is_null());
  EXPECT_TRUE(part_row(part)["planned_printer_id"].is_null());
}

TEST_F(Routes, WhichPartsCanBePlanned) {
  // Only standard orders need a print time above 0 here; individual and digital ones can be
  // planned with 0 or none. The status does not matter to the route: a part of a cancelled order
  // is accepted, although the board would not list it.
  const struct {
    const char* type;
    const char* status;
    sql::Value hours;
    int status_code;
  } cases[] = {
      {"standard", "in_arbeit", 0.0, 404},         {"standard", "in_arbeit", sql::Value(), 404},
      {"standard", "in_arbeit", 1.0, 200},         {"individual", "in_arbeit", 0.0, 200},
      {"digital", "angefragt", sql::Value(), 200}, {"individual", "storniert", 2.0, 200},
  };
  int number = 1;
  for (const auto& c : cases) {
    const std::int64_t part = add_part(add_order(number++, c.status, c.type), c.hours);
    const web::Response r = post("/planung/teil/" + std::to_string(part), {{"start", "2025-03-04T09:05"}});
    EXPECT_EQ(r.status, c.status_code) << c.type << " " << c.hours.repr();
  }
  // The long number does not fit into 64 bits and has to end as not found, like an unknown id or
  // text.
  for (const char* path : {"/planung/teil/999999", "/planung/teil/99999999999999999999999", "/planung/teil/abc",
                           "/planung/sperrzeit/999999", "/planung/sperrzeit/99999999999999999999999"})
    EXPECT_EQ(post(path, {{"start", ""}, {"title", ""}}).status, 404) << path;
  EXPECT_EQ(client->get("/planung/teil/1").status, 405);
  EXPECT_EQ(client->get("/planung/sperrzeit").status, 405);
}

TEST_F(Routes, BlockedTimes) {
  // The duration uses a decimal comma and sits on the lower limit, 0.25 hours being 15 minutes.
  // The unknown printer and the missing note are stored as NULL.
  web::Response r = post("/planung/sperrzeit",
                         {{"title", "Wartung"}, {"start", "2030-3-4T9:5"}, {"hours", "0,25"}, {"printer", "abc"}});
  EXPECT_EQ(r.status, 200);
  const std::string id = json(r)["id"].get<std::string>();
  // Checks that the id starts with "s"; the rest is converted to the row id below.
  ASSERT_EQ(id.rfind("s", 0), 0u);
  const std::int64_t row_id = std::stoll(id.substr(1));
  sql::Row row = *db->query_one("SELECT * FROM printer_blocks WHERE id = ?", {row_id});
  EXPECT_EQ(row["hours"].as_double(), 0.25);
  EXPECT_TRUE(row["printer_id"].is_null());
  EXPECT_TRUE(row["note"].is_null());
  EXPECT_EQ(row["start"].as_text(), "2030-03-04T09:05");
  // The next board lists it under the same id.
  EXPECT_NE(client->get("/planung/").data().find("\"" + id + "\""), std::string::npos);

  const struct {
    web::MultiDict form;
    // Half an hour above the limit of 240 is refused, as are an empty title and an unreadable
    // start. Every form goes to both the creating and the changing route, which must answer alike.
    const char* error;
  } refused[] = {
      {{{"title", "Wartung"}, {"start", "2030-03-04T09:05"}, {"hours", "240,5"}},
       "Die Dauer muss zwischen 15 Minuten und 240 Stunden liegen."},
      {{{"title", ""}, {"start", "2030-03-04T09:05"}, {"hours", "1"}}, "Bitte eine Bezeichnung eingeben."},
      {{{"title", "Wartung"}, {"start", "morgen"}, {"hours", "1"}}, "Ungültige Startzeit."},
  };
  const std::string block_path = "/planung/sperrzeit/" + std::to_string(row_id);
  for (const auto& c : refused) {
    for (const std::string& path : {std::string("/planung/sperrzeit"), block_path}) {
      r = post(path, c.form);
      EXPECT_EQ(r.status, 400) << path;
      EXPECT_EQ(json(r), (nlohmann::json{{"error", c.error}})) << path;
    }
  }
  // Neither route may have written anything: there is still one block, with its first title.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM printer_blocks").as_int(), 1);
  EXPECT_EQ(db->scalar("SELECT title FROM printer_blocks").as_text(), "Wartung");

  const std::int64_t printer = add_printer("X1C");
  // Changing sets all the fields anew, and the note is stored without its surrounding spaces. The
  // answer is only ok, not an id as on creation.
  r = post(block_path, {{"title", "Düse tauschen"},
                        {"note", " neu "},
                        {"start", "2030-03-05T08:00"},
                        {"hours", "3"},
                        {"printer", std::to_string(printer)}});
  EXPECT_EQ(json(r), (nlohmann::json{{"ok", true}}));
  row = *db->query_one("SELECT * FROM printer_blocks WHERE id = ?", {row_id});
  EXPECT_EQ(row["title"].as_text(), "Düse tauschen");
  EXPECT_EQ(row["note"].as_text(), "neu");
  EXPECT_EQ(row["start"].as_text(), "2030-03-05T08:00");
  EXPECT_EQ(row["hours"].as_double(), 3.0);
  EXPECT_EQ(row["printer_id"].as_int(), printer);

  // A block created 100 days ago is stored but not shown.
  r = post("/planung/sperrzeit", {{"title", "Alt"}, {"start", "2000-01-01T08:00"}, {"hours", "1"}});
  const std::string old_id = json(r)["id"].get<std::string>();
  // Its start in the year 2000 is what keeps it off the board. The quotes belong to the search, so
  // that s1 is not found inside s12.
  EXPECT_EQ(client->get("/planung/").data().find("\"" + old_id + "\""), std::string::npos);

  // Deleting an id that does not exist also answers ok, so a repeated request does no harm,
  // whereas changing an unknown block gives 404.
  for (const std::string& path : {block_path + "/loeschen", std::string("/planung/sperrzeit/999999/loeschen")}) {
    r = post(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r), (nlohmann::json{{"ok", true}}));
  }
  EXPECT_FALSE(db->query_one("SELECT id FROM printer_blocks WHERE id = ?", {row_id}));
}

}  // namespace
