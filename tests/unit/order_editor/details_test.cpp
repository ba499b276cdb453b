// The part details of the order page: filament rows for the whole quantity,
// the article behind an article position, the planned slot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/articles/catalogue.h"
#include "app/db/connection.h"
#include "app/order_editor/amounts.h"
#include "app/order_editor/details.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "web/context.h"

namespace {

namespace fs = std::filesystem;
using namespace app::order_editor;
using Json = support::json::Value;

// Each test gets its own connection and a single order. Parts go in through add_part, come back
// through order_items, and the function under test turns those rows into a map keyed by part id.
class PartDetails : public test_common::TestApp {
 protected:
  PartDetails() : TestApp("editor-details") {}
  std::unique_ptr<sql::Connection> db;
  std::int64_t order = 0;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    db->execute("INSERT INTO customers (name) VALUES ('Anna')");
    // The argument list is evaluated before the insert runs, so last_insert_rowid() still means
    // the customer here. The same call on the next line means the order.
    db->execute("INSERT INTO orders (customer_id) VALUES (?)", {db->last_insert_rowid()});
    order = db->last_insert_rowid();
  }
  void TearDown() override {
    // The connection closes before the base fixture takes down its part, the reverse of the order
    // in SetUp.
    db.reset();
    TestApp::TearDown();
  }
  // An argument left out binds a default sql::Value, which stands for a column without a value.
  // The returned id is the key to look up in the result maps.
  std::int64_t add_part(sql::Value filaments, sql::Value quantity, sql::Value article = {}, sql::Value colors = {},
                        sql::Value reserved = {}) {
    db->execute(
        "INSERT INTO order_items (order_id, description, filaments, quantity, article_id, article_colors, "
        "stock_reserved) VALUES (?, 'Teil', ?, ?, ?, ?, ?)",
        {order, filaments, quantity, article, colors, reserved});
    return db->last_insert_rowid();
  }
};

TEST_F(PartDetails, FilamentRowsForTheWholeQuantity) {
  const std::string two_rows = R"([{"material":"PLA","color":"Rot","grams":12.5},{"material":"PETG","grams":null}])";
  const auto three = add_part(two_rows, 3.0);
  // A missing quantity and a quantity of 0 both count as one piece, so 20 g stays 20 instead of
  // becoming 0.
  const auto unset = add_part(R"([{"material":"PLA","grams":20}])", sql::Value());
  const auto zero = add_part(R"([{"material":"PLA","grams":20}])", 0.0);
  std::vector<std::int64_t> without;
  // An empty list, an empty text, text that is no JSON and an object in place of a list give no
  // filament rows. Such parts are left out of the map rather than listed with an empty value.
  for (const char* text : {"[]", "", "kein JSON", "{\"grams\": 3}"}) without.push_back(add_part(text, 2.0));
  without.push_back(add_part(sql::Value(), 2.0));

  const std::vector<sql::Row> items = order_items(*db, order);
  const auto map = part_filaments(items);
  ASSERT_TRUE(map.count(three));
  // 12.5 g for one piece times 3 pieces is 37.5. The second row has no weight, and null stays null
  // instead of turning into 0.
  EXPECT_EQ(map.at(three)[0]["grams"], 37.5);
  EXPECT_EQ(map.at(three)[0]["color"], "Rot");
  EXPECT_TRUE(map.at(three)[1]["grams"].is_null());
  EXPECT_EQ(map.at(unset)[0]["grams"], 20);
  EXPECT_EQ(map.at(zero)[0]["grams"], 20);
  for (const auto id : without) EXPECT_FALSE(map.count(id)) << id;
  // The stored part keeps the weights of one piece.
  EXPECT_EQ(db->scalar("SELECT filaments FROM order_items WHERE id = ?", {three}).as_text(), two_rows);
}

TEST_F(PartDetails, ArticleOfEachPosition) {
  db->execute("INSERT INTO articles (name, article_number, kind) VALUES ('Vase', 7, 'druck')");
  const auto vase = db->last_insert_rowid();
  db->execute("INSERT INTO articles (name, kind) VALUES ('Anleitung', 'digital')");
  const auto manual = db->last_insert_rowid();
  db->execute("INSERT INTO articles (name, kind) VALUES ('Weg', 'druck')");
  const auto gone = db->last_insert_rowid();
  const auto red = add_part(sql::Value(), 1.0, vase, R"([{"slot":1,"color":"Rot"}])", 2);
  const auto blue = add_part(sql::Value(), 1.0, vase, R"([{"slot":1,"color":"Blau"}])", sql::Value());
  const auto digital = add_part(sql::Value(), 1.0, manual, "kaputt", sql::Value());
  const auto deleted = add_part(sql::Value(), 1.0, gone);
  const auto none = add_part(sql::Value(), 1.0, 0);
  // The article goes only after a part was created with its id, so that part points to an article
  // that cannot be found. Like article id 0, this must give no entry.
  db->execute("DELETE FROM articles WHERE id = ?", {gone});

  // The context lives until the end of the test and so covers both the folder lookup and
  // article_info.
  web::AppContext context(*application);
  const fs::path folder = app::articles::folder(manual, "dateien");
  fs::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before article_info looks for it.
  std::ofstream(folder / "anleitung.pdf") << "%PDF";

  const auto map = article_info(*db, order_items(*db, order));
  // Entries belong to parts, not articles: red and blue share the vase, yet each has its own
  // colors and reservation.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_FALSE(map.count(deleted));
  EXPECT_FALSE(map.count(none));

  const Json& first = map.at(red);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "number", "kind", "thumb_url", "colors", "files", "reserved",
                                            "delivery", "cost"}));
  EXPECT_EQ(first["number"], "ART-0007");
  EXPECT_EQ(first["kind"], "druck");
  EXPECT_TRUE(first["thumb_url"].is_null());
  EXPECT_EQ(first["files"], Json::array());
  EXPECT_EQ(first["reserved"], 2);
  EXPECT_EQ(first["colors"][0]["color"], "Rot");
  EXPECT_EQ(map.at(blue)["colors"][0]["color"], "Blau");
  EXPECT_EQ(map.at(blue)["reserved"], 0);

  const Json& pdf = map.at(digital);
  // An article without a number gives an empty text, where number 7 gives ART-0007. The unreadable
  // colors text becomes an empty list.
  EXPECT_EQ(pdf["number"], "");
  EXPECT_EQ(pdf["colors"], Json::array());
  ASSERT_EQ(pdf["files"].size(), 1u);
  EXPECT_EQ(pdf["files"][0]["name"], "anleitung.pdf");
  EXPECT_TRUE(pdf["files"][0].contains("download_url"));
}

TEST_F(PartDetails, EveryPartHasAPlannedSlotEntry) {
  const auto a = add_part(sql::Value(), 1.0);
  const auto b = add_part(sql::Value(), 2.0);
  const auto map = planned_labels(*db, order_items(*db, order));
  // A part without a planned slot still has its key, with null as the value, so a lookup with at()
  // works for both parts.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.at(a).is_null());
  EXPECT_TRUE(map.at(b).is_null());
}

}  // namespace
