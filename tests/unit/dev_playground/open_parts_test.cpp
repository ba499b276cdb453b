// The open print parts the planning preview shows.
#include <gtest/gtest.h>

#include <string>

#include "app/dev_playground.h"
#include "fixture.h"

namespace {

using namespace app::dev_playground;
using Json = support::json::Value;

// Fills a test database with orders and parts and compares the JSON list that open_parts makes of
// them. SetUp adds one customer to whom add_order ties each order, add_part hangs parts on an
// order, and parts() asks for the list within an application context. The helpers commit and
// return the new row's id, by which the tests find their parts again. Rows stay in the database
// for the length of a test, so later cases in a loop see the earlier ones too.
class OpenParts : public dev_playground_test::AppTest {
 protected:
  std::int64_t customer = 0;

  void SetUp() override {
    // Has to come first, since the base class opens the db connection used below.
    AppTest::SetUp();
    db->execute("INSERT INTO customers (name) VALUES ('Anna Beispiel')");
    customer = db->last_insert_rowid();
    db->commit();
  }
  std::int64_t add_order(sql::Value number, const std::string& status, const std::string& type,
                         const std::string& created) {
    db->execute("INSERT INTO orders (order_number, customer_id, status, order_type, created_at) VALUES (?, ?, ?, ?, ?)",
                {number, customer, status, type, created});
    db->commit();
    return db->last_insert_rowid();
  }
  std::int64_t add_part(std::int64_t order, sql::Value hours, int sort = 0, const std::string& description = "Halter",
                        sql::Value material = {}, sql::Value color = {}, sql::Value hex = {}, sql::Value printed = {}) {
    db->execute(
        "INSERT INTO order_items (order_id, description, print_time_hours, sort_order, material, color, color_hex, "
        "printed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {order, description, hours, sort, material, color, hex, printed});
    db->commit();
    return db->last_insert_rowid();
  }
  Json parts() {
    // The path given here is the page to return to; it comes back percent-encoded in the back
    // parameter of each part's url, as RecordFields checks.
    return in_context([&] { return open_parts(*db, "/dev/planung-drucker"); });
  }
};

TEST_F(OpenParts, NoneWithoutOpenPrintParts) {
  EXPECT_EQ(parts(), Json::array());
}

TEST_F(OpenParts, OnlyPrintPartsOfOpenOrdersThatAreNotStandardGoods) {
  // A part is listed only if its order is "angefragt" or "in_arbeit", its type is not "standard"
  // and its hours are above zero; 0, -1 and an empty value all drop out.
  struct Case {
    const char* status;
    const char* type;
    sql::Value hours;
    bool listed;
  } cases[] = {
      {"angefragt", "individual", 2.5, true}, {"in_arbeit", "digital", 1, true},
      {"in_arbeit", "standard", 3, false},    {"versendet", "individual", 3, false},
      {"fertig", "individual", 3, false},     {"storniert", "individual", 3, false},
      {"angefragt", "individual", 0, false},  {"angefragt", "individual", sql::Value(), false},
      {"angefragt", "individual", -1, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::int64_t order = add_order(++number, c.status, c.type, "2025-01-01 10:00:00");
    const std::int64_t part = add_part(order, c.hours);
    bool found = false;
    // Searches for the id instead of counting, because listed parts from earlier cases are still
    // there.
    for (const Json& p : parts()) found = found || p["id"] == part;
    EXPECT_EQ(found, c.listed) << c.status << " " << c.type << " " << c.hours.repr();
  }
}

TEST_F(OpenParts, RecordFields) {
  // The only source for a colour value when the part has none of its own. "Rot" finds #AA0000 even
  // without a material, and " Rot " finds it too although it is shown with its spaces; an own
  // #123456 wins, and "Regenbogen" matches nothing and gives an empty text.
  db->execute("INSERT INTO filaments (manufacturer, material, color, color_hex) VALUES ('X', 'PLA', 'Rot', '#AA0000')");
  db->commit();
  struct Case {
    sql::Value number;
    const char* description;
    sql::Value material, color, hex, printed;
    const char *order, *title, *shown_material, *shown_hex;
    bool was_printed;
  } cases[] = {
      {sql::Value(), "", "PLA", "", sql::Value(), sql::Value(), "A-0000", "Teil", "PLA", "", false},
      {7, "Deckel", "", "Rot", sql::Value(), "2025-02-01 09:00:00", "A-0007", "Deckel", "Rot", "#AA0000", true},
      {12345, "Boden", "PLA", " Rot ", "", "", "A-12345", "Boden", "PLA  Rot ", "#AA0000", false},
      {8, "Fuß", "PETG", "Rot", "#123456", sql::Value(), "A-0008", "Fuß", "PETG Rot", "#123456", false},
      {9, "Ring", sql::Value(), "Regenbogen", sql::Value(), sql::Value(), "A-0009", "Ring", "Regenbogen", "", false},
  };
  int day = 1;
  // Each order is created a day after the one before. As older orders come first, list[i] belongs
  // to cases[i]; the fixed "0" before the day allows for at most nine cases.
  for (const Case& c : cases) {
    const std::int64_t order =
        add_order(c.number, "angefragt", "individual", "2025-01-0" + std::to_string(day++) + " 10:00:00");
    add_part(order, 1.5, 0, c.description, c.material, c.color, c.hex, c.printed);
  }
  const Json list = parts();
  // Stops before the loop, which uses the same index for both lists.
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& p = list[i];
    const Case& c = cases[i];
    SCOPED_TRACE(c.order);
    EXPECT_EQ(p["order"], c.order);
    EXPECT_EQ(p["title"], c.title);
    EXPECT_EQ(p["material"], c.shown_material);
    EXPECT_EQ(p["hex"], c.shown_hex);
    // An empty printed_at counts as not printed, as in the case of order 12345.
    EXPECT_EQ(p["printed"], c.was_printed);
    EXPECT_EQ(p["customer"], "Anna Beispiel");
    EXPECT_EQ(p["hours"], 1.5);
    EXPECT_EQ(p["active"], true);
    EXPECT_TRUE(p["start"].is_null());
    EXPECT_TRUE(p["printer"].is_null());
  }
  const std::string url = list[1]["url"];
  EXPECT_EQ(url.rfind("/auftraege/", 0), 0u) << url;
  EXPECT_NE(url.find("back=%2Fdev%2Fplanung-drucker"), std::string::npos) << url;
}

TEST_F(OpenParts, OlderOrdersFirstThenSortOrder) {
  // The newer order is inserted first, and within the older one the part with sort order 2 comes
  // before that with 1. Listing by insertion would give n1, o2, o1, so the expected o1, o2, n1
  // needs both the date and the sort order.
  const std::int64_t newer = add_order(2, "angefragt", "individual", "2025-03-01 10:00:00");
  const std::int64_t older = add_order(1, "in_arbeit", "individual", "2025-02-01 10:00:00");
  const std::int64_t n1 = add_part(newer, 1, 0);
  const std::int64_t o2 = add_part(older, 1, 2);
  const std::int64_t o1 = add_part(older, 1, 1);
  std::vector<std::int64_t> ids;
  for (const Json& p : parts()) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{o1, o2, n1}));
}

}  // namespace
