// The article pages through the test client: list, article page, active
// switch, stock bookings and the search answer of the order forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/articles/pages.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "common/test_app.h"
#include "web/context.h"

namespace {

using nlohmann::json;
namespace pages = app::articles;

// Drives the article pages through the test client and compares what they answer with what stands
// in the database. Rows are written straight through the fixture's own connection and committed,
// so the requests find them; the results are then read from the page text, the search JSON, the
// stock moves or the stored notifications. Tests that call the page functions directly open an
// application context first and use its connection instead. The fixture remembers one customer, a
// running order number and the last notification read, so a test that set something up calls
// flashed() once to discard old messages before it checks new ones.
class ArticlePages : public test_common::TestApp {
 protected:
  ArticlePages() : TestApp("article-pages") {}

  // A connection of the fixture's own beside the one the application uses. What is written here
  // reaches a request only after commit(), which is why the helpers that write commit before they
  // return.
  std::unique_ptr<sql::Connection> db;

  // The base runs first, because the connection is opened from its config.
  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
  }
  void TearDown() override {
    // The reverse order of SetUp: the connection is closed before the base tears down what it was
    // opened on.
    db.reset();
    TestApp::TearDown();
  }

  // An article with the given columns (name and kind "druck" unless given).
  std::int64_t add_article(std::vector<std::pair<std::string, sql::Value>> columns) {
    // The defaults are added only for columns the caller left out, since the statement would
    // otherwise name a column twice. A caller can thus pass its own name and still get the kind
    // "druck". The vector is taken by value, so adding to it leaves the caller's list as it was.
    bool named = false, kinded = false;
    for (const auto& [k, v] : columns) {
      named = named || k == "name";
      kinded = kinded || k == "kind";
    }
    if (!named) columns.emplace_back("name", sql::Value("Vase"));
    if (!kinded) columns.emplace_back("kind", sql::Value("druck"));
    std::string names, marks;
    std::vector<sql::Value> values;
    // The three lists grow in step. {{"active", 0}} becomes "active, name, kind" with "?, ?, ?"
    // and the values 0, "Vase" and "druck". Column names go into the statement as text because
    // SQLite binds only values, so they have to be real column names.
    for (const auto& [k, v] : columns) {
      names += (names.empty() ? "" : ", ") + k;
      marks += marks.empty() ? "?" : ", ?";
      values.push_back(v);
    }
    db->execute("INSERT INTO articles (" + names + ") VALUES (" + marks + ")", sql::Params(values));
    db->commit();
    // SQLite keeps this id per connection, so an insert the application makes on its own
    // connection does not change it, and the commit before it does not either.
    return db->last_insert_rowid();
  }

  // Without grams the slot is stored with NULL, a slot that exists but has no known weight. The
  // defaults match the combination "PLA|Rot" used by many bookings.
  void add_slot(std::int64_t article, int slot, std::optional<double> grams, const std::string& material = "PLA",
                const std::string& color = "Rot") {
    db->execute("INSERT INTO article_filaments (article_id, slot, grams, material, color) VALUES (?, ?, ?, ?, ?)",
                {article, slot, grams, material, color});
    db->commit();
  }

  // Either number may be missing and is then stored as NULL, which lets a test check what an
  // incomplete row adds to the cost.
  void add_accessory(std::int64_t article, std::optional<double> quantity, std::optional<double> unit_price) {
    db->execute(
        "INSERT INTO article_accessories (article_id, name, quantity, unit_price, sort_order) "
        "VALUES (?, 'Teil', ?, ?, 0)",
        {article, quantity, unit_price});
    db->commit();
  }

  // Writes the booking directly, past the checks of the stock form, so a test can set up whatever
  // stock it needs. The id returned is the one the address for removing a booking takes.
  std::int64_t book(std::int64_t article, const std::string& combo, std::int64_t delta) {
    db->execute("INSERT INTO article_stock_moves (article_id, combo, delta) VALUES (?, ?, ?)", {article, combo, delta});
    db->commit();
    return db->last_insert_rowid();
  }

  // Created at the first call and reused afterwards, so all orders of a test belong to the same
  // customer.
  std::int64_t customer() {
    if (!customer_) {
      db->execute("INSERT INTO customers (name, customer_number) VALUES ('Anna Muster', 1)");
      db->commit();
      customer_ = db->last_insert_rowid();
    }
    return *customer_;
  }

  // An order with one part of the article.
  void add_sale(std::int64_t article, const std::string& status, std::optional<std::string> colors,
                std::optional<double> quantity, std::optional<double> price,
                std::optional<std::int64_t> reserved = std::nullopt,
                const std::string& created = "2026-01-01 10:00:00") {
    // customer() may itself insert a row, but arguments are evaluated before execute() runs. The
    // order is therefore the last insert when its id is read below. Order numbers start at 1 in
    // each test, because GoogleTest builds a new fixture for each, so the twelfth sale appears as
    // A-0012.
    db->execute("INSERT INTO orders (order_number, customer_id, status, created_at) VALUES (?, ?, ?, ?)",
                {++order_number_, customer(), status, created});
    const std::int64_t order = db->last_insert_rowid();
    db->execute(
        "INSERT INTO order_items (order_id, article_id, article_colors, quantity, item_price, "
        "stock_reserved) VALUES (?, ?, ?, ?, ?, ?)",
        {order, article, colors, quantity, price, reserved});
    // Order and item are committed together, so no request sees an order without its part.
    db->commit();
  }

  void set(const std::string& key, const std::string& value) {
    app::db::set_setting(*db, key, value);
    db->commit();
  }

  // Returns the answer to the request itself, so tests can check a 302 and its location rather
  // than the page it leads to.
  web::Response post(const std::string& path, web::MultiDict form = {}) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    return client->open(r);
  }

  // The messages flashed since the last call, "category: message".
  std::vector<std::string> flashed() {
    std::vector<std::string> out;
    // seen_ is a mark that moves up with each row, and the order by id makes it end on the highest
    // one. A second call without a new message in between returns an empty list, which is how
    // tests show that an action said nothing.
    for (const sql::Row& row :
         db->query("SELECT id, category, message FROM notifications WHERE id > ? ORDER BY id", {seen_})) {
      seen_ = row["id"].as_int();
      out.push_back(row["category"].as_text() + ": " + row["message"].as_text());
    }
    return out;
  }

  // Ordered by id, so back() is the newest booking.
  std::vector<std::pair<std::string, std::int64_t>> moves(std::int64_t article) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const sql::Row& row :
         db->query("SELECT combo, delta FROM article_stock_moves WHERE article_id = ? ORDER BY id", {article}))
      out.emplace_back(row["combo"].as_text(), row["delta"].as_int());
    return out;
  }

  json search() {
    const auto r = client->get("/artikel/suche");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.mimetype(), "application/json");
    return r.json();
  }

  // Fails the test when the article is not listed, which is also the case for an inactive one. The
  // empty object returned then lets the caller go on to its own checks.
  json search_item(std::int64_t id) {
    for (const json& item : search())
      if (item["id"] == id) return item;
    ADD_FAILURE() << "article " << id << " not in the search";
    return json::object();
  }

  // A plain, case-sensitive search in the raw body: markup has to be given as the page writes it,
  // and "versendet" does not match "Versendet".
  static bool has(const web::Response& r, const std::string& text) { return r.data().find(text) != std::string::npos; }

 private:
  // Empty until customer() has made its row.
  std::optional<std::int64_t> customer_;
  std::int64_t order_number_ = 0;
  std::int64_t seen_ = 0;
};

// The colours of an order item as JSON, one entry per slot. In the stock this is the combination
// "PLA|Rot", so a sale with RED reserves pieces of the bookings under that key.
const std::string RED = R"([{"material": "PLA", "color": "Rot"}])";

TEST_F(ArticlePages, ListShowsActiveArticlesFirstAndAnswersMissingArticlesWithNotFound) {
  auto r = client->get("/artikel/");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Noch keine Artikel"));
  EXPECT_EQ(search(), json::array());

  // Names chosen against a simple sort: the inactive "Anker" would come first by name, and in byte
  // order "Birne" would stand before the lower-case "apfel". The expected order is apfel, Birne,
  // Anker.
  add_article({{"name", "Anker"}, {"active", 0}});
  add_article({{"name", "Birne"}});
  add_article({{"name", "apfel"}});
  r = client->get("/artikel/");
  ASSERT_EQ(r.status, 200);
  const std::string page = r.data();
  const auto apfel = page.find(">apfel<"), birne = page.find(">Birne<"), anker = page.find(">Anker<");
  // Only this position needs its own check. npos is the largest value, so a missing "apfel" or
  // "Birne" breaks one of the comparisons below, while a missing "Anker" would pass them.
  ASSERT_NE(anker, std::string::npos);
  EXPECT_LT(apfel, birne);
  EXPECT_LT(birne, anker);
  // The navigation shows the list, and the list links the article form.
  EXPECT_TRUE(has(r, "href=\"/artikel/\""));
  EXPECT_TRUE(has(r, "/artikel/neu"));
  EXPECT_FALSE(has(r, "/miniatur"));  // no article has a thumbnail

  r = client->get("/artikel/999999");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(has(r, "Seite nicht gefunden"));
  // The form is complete and bookable, so the article number alone can be the reason for the 404.
  for (const std::string path : {"/artikel/999999/aktiv", "/artikel/999999/lager", "/artikel/999999/lager/1/loeschen"})
    EXPECT_EQ(post(path, {{"combo", "PLA|Rot"}, {"delta", "1"}}).status, 404) << path;
  // The form and the thumbnail of a missing article answer "not found" as well.
  EXPECT_EQ(client->get("/artikel/999999/bearbeiten").status, 404);
  // Article 1 is "Anker", the first row added here. It has no thumbnail, and that answers 404 too.
  EXPECT_EQ(client->get("/artikel/1/miniatur").status, 404);
  // None of the refused posts above left a booking behind.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM article_stock_moves").as_int(), 0);
}

// Every template can write an article number, not only the article pages'.
TEST_F(ArticlePages, NumberLabelIsATemplateGlobal) {
  web::AppContext context(*application);
  // Built from a string and rendered with an empty dictionary, so number_label can only come from
  // the environment itself. Numbers are padded to four digits, 7 to ART-0007, and longer ones stay
  // whole; none and 0 give empty text.
  const auto t =
      app::jinja_env(*application)
          .from_string(
              "{{ number_label(7) }}|{{ number_label(12345) }}|{{ number_label(none) }}|{{ number_label(0) }}");
  EXPECT_EQ(t.render(jinja::Dict{}), "ART-0007|ART-12345||");
}

// The card as the search answers it: exactly the 26 keys, and the counted
// values of plates, grams, stock and thumbnail.
TEST_F(ArticlePages, SearchCardsCountPlatesGramsStockAndThumbnail) {
  // One article with its slots and the part of its card to check. The name is also the article's
  // name, which the last case relies on: its empty description is answered with the name.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, sql::Value>> columns;
    std::vector<std::optional<double>> slots;
    json expected;  // the keys checked
  };
  // Plates are the entries of the list, but an empty list with print hours counts as 1, and NULL
  // without hours as 0. A slot without grams counts as a filament and adds no weight: 10.5, none
  // and 4.0 give 3 filaments and 14.5 g. Of the thumb values "bild:vase.png", "kaputt" and "",
  // only the first gives an address. A digital article costs 0 and its cost is never open, an
  // individual one without hours has open costs, and a wish label shows only on individual
  // articles.
  const std::vector<Case> cases = {
      {"empty plates with hours",
       {{"plates", "[]"}, {"print_hours", 2.5}, {"article_number", 7}, {"thumb", "bild:vase.png"}},
       {10.5, std::nullopt, 4.0},
       {{"plates", 1}, {"grams", 14.5}, {"filament_count", 3}, {"number", "ART-0007"}, {"sku", ""}, {"hours", 2.5}}},
      {"three plates",
       {{"plates", R"([{"plate": 1}, {"plate": 2}, {"plate": 3}])"},
        {"article_number", 12345},
        {"thumb", "kaputt"},
        {"sku", "V-1, V-2"}},
       {},
       {{"plates", 3},
        {"grams", 0},
        {"filament_count", 0},
        {"number", "ART-12345"},
        {"thumb_url", nullptr},
        {"sku", "V-1, V-2"}}},
      {"no plates",
       {{"plates", nullptr}, {"thumb", ""}},
       {std::nullopt},
       {{"plates", 0},
        {"grams", 0},
        {"filament_count", 1},
        {"number", ""},
        {"thumb_url", nullptr},
        {"hours", nullptr}}},
      {"stock off",
       {{"stock_enabled", 0}, {"stock_min", 5}},
       {},
       {{"stock", nullptr}, {"reserved", nullptr}, {"low", 0}, {"stock_enabled", false}}},
      {"digital",
       {{"kind", "digital"}, {"individual", 1}, {"price", 9.0}, {"wish_label", "Name"}},
       {},
       {{"type", "digital"}, {"cost", 0.0}, {"cost_open", false}, {"individual", true}, {"wish_label", "Name"}}},
      {"individual without hours",
       {{"individual", 1}, {"wish_label", "Gravur"}},
       {5.0},
       {{"type", "individuell"}, {"cost_open", true}, {"wish_label", "Gravur"}}},
      {"standard with wish label",
       {{"wish_label", "Gravur"}, {"description", ""}, {"labor_minutes", nullptr}},
       {},
       {{"type", "standard"},
        {"cost_open", false},
        {"wish_label", nullptr},
        {"description", "standard with wish label"},
        {"labor_minutes", 0},
        {"accessories_cost", 0.0},
        {"active", true},
        {"files", 0}}},
  };
  const std::set<std::string> keys = {"id",
                                      "name",
                                      "number",
                                      "sku",
                                      "kind",
                                      "type",
                                      "individual",
                                      "price",
                                      "wish_label",
                                      "files",
                                      "active",
                                      "hours",
                                      "grams",
                                      "filament_count",
                                      "plates",
                                      "cost",
                                      "cost_open",
                                      "reserved",
                                      "low",
                                      "thumb_url",
                                      "description",
                                      "filaments",
                                      "stock",
                                      "stock_enabled",
                                      "accessories_cost",
                                      "labor_minutes"};
  // A set swallows duplicates, so a key typed twice above would go unnoticed without this count.
  ASSERT_EQ(keys.size(), 26u);
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) {
    auto columns = c.columns;
    columns.emplace_back("name", sql::Value(c.name));
    const std::int64_t id = add_article(columns);
    int slot = 1;
    // Slots are numbered from 1, and one without grams takes its number as well.
    for (const auto& g : c.slots) add_slot(id, slot++, g);
    // With stock switched off, even a real booking of 3 and a minimum of 5 must give no stock, no
    // reserved count and no low mark.
    if (c.name == "stock off") book(id, "PLA|Rot", 3);
    ids.push_back(id);
  }
  // Runs after all articles are in, so each card is also checked against mixing up the slots or
  // files of its neighbours.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json item = search_item(ids[i]);
    std::set<std::string> got;
    for (const auto& [k, v] : item.items()) got.insert(k);
    EXPECT_EQ(got, keys);
    for (const auto& [k, v] : cases[i].expected.items()) {
      EXPECT_EQ(item[k], v) << k;
      // nlohmann::json treats 3 and 3.0 as equal, so the comparison above does not see the type.
      // Where a whole number is expected, the answer has to carry one too.
      if (v.is_number_integer()) {
        EXPECT_TRUE(item[k].is_number_integer()) << k;
      }
    }
  }
  // The address holds the id, which is known only after the insert, so it cannot stand in the
  // table of cases.
  EXPECT_EQ(search_item(ids[0])["thumb_url"], "/artikel/" + std::to_string(ids[0]) + "/miniatur");
  EXPECT_EQ(search_item(ids[0])["filaments"].size(), 3u);
  EXPECT_EQ(search_item(ids[0])["filaments"][0]["material"], "PLA");
}

TEST_F(ArticlePages, SearchListsActiveArticlesByNameWithFreeStockAndAccessoryCost) {
  const std::int64_t beta =
      add_article({{"name", "beta"}, {"stock_enabled", 1}, {"description", "Schöne Vase"}, {"labor_minutes", 12.5}});
  const std::int64_t alpha = add_article({{"name", "Alpha"}, {"stock_enabled", 1}});
  const std::int64_t gamma = add_article({{"name", "gamma"}});
  // Would be first by name, so it shows up at once if inactive articles were listed.
  add_article({{"name", "Aaa versteckt"}, {"active", 0}});
  // Each row is rounded to cents before the sum: 3 × 0.333 = 0.999 becomes 1.00 and 1.005 becomes
  // 1.01, together 2.01. Rounding only the sum of 2.004 would give 2.00. The row without a price
  // adds nothing.
  add_accessory(gamma, 3, 0.333);
  add_accessory(gamma, 1, 1.005);
  add_accessory(gamma, 2, std::nullopt);
  // The stock answered is what is booked less what orders reserve, per combination: Rot 1 - 3 =
  // -2, Blau 4 - 0 = 4. A shortage stays visible as a negative number and is not raised to 0.
  book(beta, "PLA|Rot", 1);
  book(beta, "PLA|Blau", 4);
  add_sale(beta, "in_arbeit", RED, 3, 30.0, 3);

  const json list = search();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], alpha);
  EXPECT_EQ(list[1]["id"], beta);
  EXPECT_EQ(list[2]["id"], gamma);
  // Stock kept but nothing booked is an empty object. It differs from null, which gamma gives
  // further down because no stock is kept for it.
  EXPECT_EQ(list[0]["stock"], json::object());
  EXPECT_EQ(list[0]["reserved"], 0);
  EXPECT_EQ(list[1]["stock"], (json{{"PLA|Rot", -2}, {"PLA|Blau", 4}}));
  EXPECT_EQ(list[1]["reserved"], 3);
  EXPECT_EQ(list[1]["description"], "Schöne Vase");
  EXPECT_EQ(list[1]["labor_minutes"], 12.5);
  EXPECT_EQ(list[1]["low"], 0);
  EXPECT_EQ(list[2]["accessories_cost"], 2.01);
  EXPECT_EQ(list[2]["stock"], nullptr);
}

TEST_F(ArticlePages, CostRatesAndTargetMarginFromTheSettings) {
  // Has to live as long as conn is used, since get_db() takes its connection from the current
  // application context.
  web::AppContext context(*application);
  sql::Connection& conn = app::db::get_db();
  // Compared as text, which also fixes the order of the keys and the whole zeros. The checks below
  // go through json, which sorts its keys and would not notice another order.
  EXPECT_EQ(pages::calc_context(conn).dump(), R"({"watt":0,"kwh":0,"machine":0,"buffer":0,"labor":0,"pack":0})");
  // The target while no pricing setting has been stored.
  EXPECT_EQ(pages::target_margin(conn), 40.0);

  struct RateCase {
    std::string key, stored;
    std::string field;
    json expected;
  };
  // Settings are stored as text. A readable value comes back as a real number, while "0" and the
  // unreadable "billig" both give the whole number 0. The cases share one database and their
  // values stay, so each looks only at its own field.
  for (const RateCase& c : std::vector<RateCase>{{"electricity_price_per_kwh", "0.3", "kwh", 0.3},
                                                 {"electricity_price_per_kwh", "billig", "kwh", 0},
                                                 {"printer_power_watts", "150", "watt", 150.0},
                                                 {"machine_rate_per_hour", "0", "machine", 0},
                                                 {"failure_buffer_percent", "10", "buffer", 10.0},
                                                 {"labor_rate_per_hour", "20.5", "labor", 20.5},
                                                 {"packaging_cost_per_order", "1.2", "pack", 1.2}}) {
    SCOPED_TRACE(c.key + "=" + c.stored);
    app::db::set_setting(conn, c.key, c.stored);
    conn.commit();
    const json got = pages::calc_context(conn);
    EXPECT_EQ(got[c.field], c.expected);
    // 150 and 150.0 are equal in JSON, so the type is compared separately.
    EXPECT_EQ(got[c.field].is_number_integer(), c.expected.is_number_integer());
  }
  EXPECT_EQ(pages::calc_context(conn).size(), 6u);

  struct MarginCase {
    std::string mode, percent;
    std::optional<double> expected;
  };
  // A markup is turned into a margin on the price. 25 % on a cost of 100 gives a price of 125, and
  // 25 of 125 is 20 %; 100 % gives 100 of 200, or 50 %. A markup of 0 means no target at all, but
  // a margin of 0 is a real target of 0.0.
  for (const MarginCase& c : std::vector<MarginCase>{{"marge", "35", 35.0},
                                                     {"marge", "0", 0.0},
                                                     {"aufschlag", "25", 20.0},
                                                     {"aufschlag", "100", 50.0},
                                                     {"aufschlag", "0", std::nullopt}}) {
    SCOPED_TRACE(c.mode + " " + c.percent);
    app::db::set_setting(conn, "pricing_mode", c.mode);
    app::db::set_setting(conn, "pricing_percent", c.percent);
    conn.commit();
    const auto got = pages::target_margin(conn);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected);
    }
  }
}

// The margin mark of the article page and of the list for a price against
// the self cost (here all of it accessories) and a target margin of 25 %.
TEST_F(ArticlePages, MarginStateOnPageAndList) {
  set("pricing_mode", "marge");
  set("pricing_percent", "25");
  set("packaging_cost_per_order", "0");
  struct Case {
    std::string kind;
    int individual;
    std::optional<double> price;
    double cost;
    std::string mark;  // shown text, empty: no mark
  };
  // With a price of 10 the margin is (10 - cost) / 10. Cost 12 is a loss, 10 gives 0 %, 9 gives 10
  // % and 7.6 gives 24 %, all three below the target; 7.5 gives exactly 25 %, and reaching the
  // target is enough. Without a price, or with 0, there is no mark.
  const std::vector<Case> cases = {
      {"druck", 0, std::nullopt, 5, ""},
      {"druck", 0, 0.0, 5, ""},
      {"druck", 0, 10, 12, "Verlust"},
      {"druck", 0, 10, 10, "Marge zu niedrig"},
      {"druck", 0, 10, 9, "Marge zu niedrig"},
      {"druck", 0, 10, 7.6, "Marge zu niedrig"},
      {"druck", 0, 10, 7.5, "Marge ok"},
      {"digital", 0, 10, 12, ""},
      {"druck", 1, 10, 12, ""},  // individual without print data: costs open
  };
  const std::vector<std::string> marks = {"Verlust", "Marge zu niedrig", "Marge ok"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.price.value_or(-1)) + " " + std::to_string(c.cost));
    // The list page shows all articles, so a mark on it can be tied to this case only if no
    // earlier article is left. Accessories go too, as they would add to the cost of a new article
    // that got the same id.
    db->execute("DELETE FROM articles");
    db->execute("DELETE FROM article_accessories");
    db->commit();
    const std::int64_t id = add_article({{"kind", c.kind}, {"individual", c.individual}, {"price", c.price}});
    add_accessory(id, 1, c.cost);
    for (const std::string& path : {"/artikel/" + std::to_string(id), std::string("/artikel/")}) {
      const auto r = client->get(path);
      ASSERT_EQ(r.status, 200) << path;
      // All marks are looked for, so a wrong extra one fails as well, and an empty expectation
      // means none may appear. The angle brackets demand the mark as the whole text of an element.
      for (const std::string& m : marks) EXPECT_EQ(has(r, ">" + m + "<"), m == c.mark) << path << " " << m;
    }
  }
  // Without a target margin a price above the cost is fine.
  set("pricing_mode", "aufschlag");
  set("pricing_percent", "0");
  db->execute("DELETE FROM articles");
  db->execute("DELETE FROM article_accessories");
  db->commit();
  // The cost of 9 that was too high for the 25 % target in the table above; without a target it
  // passes, being below the price of 10.
  const std::int64_t id = add_article({{"price", 10.0}});
  add_accessory(id, 1, 9.0);
  EXPECT_TRUE(has(client->get("/artikel/" + std::to_string(id)), ">Marge ok<"));
}

TEST_F(ArticlePages, SalesCountActiveOrdersAndRankColourCombinations) {
  const std::int64_t id = add_article({{"name", "Vase"}});
  const auto colors = [](const std::string& color) { return R"([{"material": "PLA", "color": ")" + color + R"("}])"; };
  // Twelve parts, oldest first: six combinations, two cancelled orders, one
  // part without colours, one with quantity 0 and one without price.
  struct Sale {
    std::string status;
    std::optional<std::string> colors;
    std::optional<double> quantity, price;
  };
  // Orders that are storniert, abgelaufen or abgebrochen do not count, but angefragt and
  // widerrufen do. The large quantities and prices of the ones left out would show clearly in the
  // sums.
  const std::vector<Sale> sales = {
      {"fertig", colors("Rot"), 2, 20.0},        {"versendet", colors("Blau"), 2, 20.0},
      {"storniert", colors("Gelb"), 9, 90.0},    {"in_arbeit", colors("Grün"), 1, 10.0},
      {"angefragt", colors("Weiß"), 1, 10.0},    {"widerrufen", colors("Rot"), 1, 10.0},
      {"abgelaufen", colors("Gelb"), 9, 90.0},   {"fertig", colors("Schwarz"), 0, 10.0},
      {"fertig", std::nullopt, 1, std::nullopt}, {"in_arbeit", colors("Blau"), 1, 10.0},
      {"abgebrochen", colors("Rot"), 5, 50.0},   {"fertig", colors("Lila"), std::nullopt, 5.5},
  };
  // One day per sale, so the age of each is fixed by its place in the table. Two digits for the
  // day keep the dates in order when compared as text.
  int day = 1;
  for (const Sale& s : sales) {
    char created[32];
    std::snprintf(created, sizeof created, "2026-01-%02d 10:00:00", day++);
    add_sale(id, s.status, s.colors, s.quantity, s.price, std::nullopt, created);
  }

  {
    web::AppContext context(*application);
    const pages::Sales got = pages::sales(app::db::get_db(), id);
    // All twelve are listed, cancelled ones included, newest first; only the sums leave some out.
    ASSERT_EQ(got.rows.size(), 12u);
    EXPECT_EQ(got.rows[0]["created_at"].as_text(), "2026-01-12 10:00:00");
    EXPECT_EQ(got.rows[0]["customer"].as_text(), "Anna Muster");
    // Blau 3 and Rot 3 (Blau's first sale is newer), then Lila, no colours,
    // Schwarz, Weiß and Grün with 1 each, in the order first sold.
    EXPECT_DOUBLE_EQ(got.sold_qty, 11);
    // Item prices are for the whole line and are not multiplied by the quantity: 20 + 20 + 10 + 10
    // + 10 + 10 + 0 + 10 + 5.5 = 95.5, the missing price being 0. In the quantity of 11 above, a
    // part with quantity 0 or none counts as 1 piece.
    EXPECT_DOUBLE_EQ(got.revenue, 95.5);
    // Equal counts are ordered by their newest counted sale: Lila from day 12, no colours from day
    // 9, Schwarz from day 8. The list ends after five, so Weiß from day 5 and Grün from day 4 drop
    // out. Parts without colours are gathered under a dash.
    const std::vector<std::pair<std::string, double>> popular = {
        {"Blau", 3}, {"Rot", 3}, {"Lila", 1}, {"–", 1}, {"Schwarz", 1}};
    EXPECT_EQ(got.popular, popular);
  }

  const auto r = client->get("/artikel/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  // The page shows the eight newest sales, A-0012 down to A-0005, and mentions the other 12 - 8 =
  // 4 only as a number. This holds because the order numbers follow the age of the sales.
  EXPECT_TRUE(has(r, "A-0012"));
  EXPECT_TRUE(has(r, "A-0005"));
  EXPECT_FALSE(has(r, "A-0004"));
  EXPECT_TRUE(has(r, "4 ältere Verkäufe nicht gezeigt."));
  EXPECT_TRUE(has(r, "<li>Blau: 3 Stück</li>"));
  EXPECT_FALSE(has(r, "Weiß: 1 Stück"));

  // All orders cancelled: listed, but nothing sold.
  const std::int64_t other = add_article({{"name", "Teller"}});
  add_sale(other, "storniert", colors("Rot"), 2, 20.0);
  web::AppContext context(*application);
  const pages::Sales got = pages::sales(app::db::get_db(), other);
  // The row stays in the list although the sums and the ranking remain empty.
  EXPECT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.sold_qty, 0);
  EXPECT_EQ(got.revenue, 0);
  EXPECT_TRUE(got.popular.empty());
}

// The recent sales name each order's status as the order pages do, and the
// turnover keeps of a refunded order only what was not given back: the item's
// share of the order's payments less the refund.
TEST_F(ArticlePages, RecentSalesShowStatusLabelsAndTurnoverLessRefunds) {
  const std::int64_t id = add_article({{"name", "Vase"}});
  struct Sale {
    std::string status;
    const char* shipping;  // nullptr: picked up
    double price;
    std::optional<double> paid, refunded;
    std::string label;
  };
  // The same status can have two labels: versendet reads "Versendet" with a shipping method and
  // "Abholbereit" without one.
  const std::vector<Sale> sales = {
      {"fertig", "DHL", 20.0, 20.0, std::nullopt, "Abgeschlossen"},
      // Withdrawn: the item and the shipping went back in full.
      {"widerrufen", "DHL", 10.0, 14.9, 14.9, "Widerrufen"},
      // A fifth of the payment given back as goodwill.
      {"versendet", "DHL", 30.0, 30.0, 6.0, "Versendet"},
      {"versendet", nullptr, 5.0, std::nullopt, std::nullopt, "Abholbereit"},
      {"widerruf_offen", "DHL", 8.0, 8.0, std::nullopt, "Rücksendung offen"},
  };
  for (const Sale& s : sales) {
    add_sale(id, s.status, std::nullopt, 1, s.price);
    // Read from the table because add_sale() returns nothing and its last insert was the item, not
    // the order.
    const std::int64_t order = db->scalar("SELECT MAX(id) FROM orders").as_int();
    db->execute("UPDATE orders SET shipping_method = ? WHERE id = ?",
                {s.shipping ? sql::Value(s.shipping) : sql::Value(), order});
    // An order without a payment gets no row here, and its item then counts with its full price.
    if (s.paid)
      db->execute("INSERT INTO payments (order_id, amount, refunded_amount, paid_at) VALUES (?, ?, ?, '2026-01-02')",
                  {order, *s.paid, s.refunded ? sql::Value(*s.refunded) : sql::Value()});
    db->commit();
  }
  {
    web::AppContext context(*application);
    // In the order of the table: 20 paid and kept; 14.9 - 14.9 = 0; 30 - 6 = 24; 5 without a
    // payment; 8 paid and kept. Together 57, which the page below writes as 57,00 €.
    EXPECT_DOUBLE_EQ(pages::sales(app::db::get_db(), id).revenue, 20 + 0 + 24 + 5 + 8);
  }
  const auto r = client->get("/artikel/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "<tr><td>Umsatz</td><td class=\"num\">57,00 €</td></tr>")) << r.data();
  for (const Sale& s : sales) {
    EXPECT_TRUE(has(r, "<span class=\"tag\">" + s.label + "</span>")) << s.label;
    // The stored status must not appear as a tag itself. The search minds case, so "widerrufen"
    // and the label "Widerrufen" are told apart.
    EXPECT_FALSE(has(r, "<span class=\"tag\">" + s.status + "</span>")) << s.status;
  }
}

TEST_F(ArticlePages, ActiveSwitchFlipsAndSaysSo) {
  // NULL counts as not active, so the first switch turns the article on; the next two turn it off
  // and on again.
  const std::int64_t id = add_article({{"active", nullptr}});
  const std::string path = "/artikel/" + std::to_string(id) + "/aktiv";
  for (const auto& [active, message] :
       std::vector<std::pair<std::int64_t, std::string>>{{1, "success: Artikel ist wieder aktiv."},
                                                         {0, "success: Artikel wurde ausgeblendet."},
                                                         {1, "success: Artikel ist wieder aktiv."}}) {
    const auto r = post(path);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/artikel/" + std::to_string(id));
    EXPECT_EQ(db->scalar("SELECT active FROM articles WHERE id = ?", {id}).as_int(), active);
    // Exactly one message per switch, since flashed() returns only what came after the last call.
    EXPECT_EQ(flashed(), std::vector<std::string>{message});
  }
}

// Digital goods are files: their page offers no stock and a booking posted
// anyway is refused with a word, while a printed article keeps both.
TEST_F(ArticlePages, DigitalArticlesHaveNoStock) {
  for (const std::string kind : {"digital", "druck"}) {
    SCOPED_TRACE(kind);
    // Stock is switched on for both, so any difference below comes from the kind alone.
    const std::int64_t id = add_article({{"kind", kind}, {"stock_enabled", 1}});
    const std::string path = "/artikel/" + std::to_string(id) + "/lager";
    const auto page = client->get("/artikel/" + std::to_string(id));
    ASSERT_EQ(page.status, 200);
    const bool digital = kind == "digital";
    EXPECT_EQ(has(page, "action=\"" + path + "\""), !digital);
    EXPECT_EQ(has(page, "id=\"lager\""), !digital);
    // Discards messages left from before, so the next call holds only the answer to the booking.
    flashed();
    EXPECT_EQ(post(path, {{"combo", "PLA|Rot"}, {"delta", "3"}}).status, 302);
    EXPECT_EQ(flashed(), std::vector<std::string>{digital ? "error: Digitale Artikel haben keinen Lagerbestand."
                                                          : "success: Lager: +3 × Rot"});
    // The redirect is the same in both cases, so only the table shows that the refused booking was
    // really not stored.
    EXPECT_EQ(moves(id).size(), digital ? 0u : 1u);
  }
}

// Physical 5 and reserved 3 of PLA|Rot: each case posts one booking on top
// of the stock the earlier cases left.
TEST_F(ArticlePages, BookingsKeepPhysicalStockAtLeastAtTheReservedPieces) {
  const std::int64_t id = add_article({{"stock_enabled", 1}});
  add_slot(id, 1, 10.0);
  db->execute(
      "INSERT INTO filaments (manufacturer, material, color, color_hex) VALUES ('X', 'PLA', 'Blau', '#0000ff')");
  db->commit();
  // The form posts this id as combo_fil, one per slot, when combo is empty, and the page makes
  // "PLA|Blau" of it. An unknown id such as 999 and an empty one each give a slot without material
  // and colour, so the two together are stored as "|;|".
  const std::int64_t blue = db->last_insert_rowid();
  book(id, "PLA|Rot", 5);
  add_sale(id, "in_arbeit", RED, 3, 30.0, 3);
  const std::string path = "/artikel/" + std::to_string(id) + "/lager";
  flashed();

  // Without a stored booking the case is a refusal, and the number of bookings must stay the same.
  struct Case {
    web::MultiDict form;
    std::vector<std::string> messages;
    std::optional<std::pair<std::string, std::int64_t>> stored;  // the new booking
  };
  // A withdrawal may go down to the reserved pieces but not below. From 5 with 3 reserved, -3
  // would leave 2 and is refused; -2 leaves 3 and passes; a further -1 would leave 2 again. A
  // combination never booked has 0 and cannot be withdrawn from. The messages name the stock of
  // that moment, so the order of the cases matters.
  const std::vector<Case> cases = {
      {{{"combo", "PLA|Rot"}, {"delta", "-3"}},
       {"error: Geht nicht: 3 Stück Rot sind für Aufträge reserviert, auf Lager sind 5."},
       std::nullopt},
      {{{"combo", "PLA|Rot"}, {"delta", " -2 "}, {"note", ""}}, {"success: Lager: -2 × Rot"}, std::pair{"PLA|Rot", -2}},
      {{{"combo", "PLA|Rot"}, {"delta", "-1"}},
       {"error: Geht nicht: 3 Stück Rot sind für Aufträge reserviert, auf Lager sind 3."},
       std::nullopt},
      {{{"combo", "PLA|Grau"}, {"delta", "-2"}},
       {"error: Geht nicht: 0 Stück Grau sind für Aufträge reserviert, auf Lager sind 0."},
       std::nullopt},
      {{{"combo", ""}, {"combo_fil", std::to_string(blue)}, {"delta", "4"}, {"note", "  "}},
       {"success: Lager: +4 × Blau"},
       std::pair{"PLA|Blau", 4}},
      {{{"combo_fil", "999"}, {"combo_fil", ""}, {"delta", "1"}}, {"success: Lager: +1 ×  · "}, std::pair{"|;|", 1}},
      {{{"combo", "PLA|Blau"}, {"delta", "2,7"}}, {"success: Lager: +2 × Blau"}, std::pair{"PLA|Blau", 2}},
      {{{"combo", "PLA|Blau"}, {"delta", "1.000"}}, {"success: Lager: +1 × Blau"}, std::pair{"PLA|Blau", 1}},
      {{{"combo", "PLA|Blau"}, {"delta", "+3"}}, {"success: Lager: +3 × Blau"}, std::pair{"PLA|Blau", 3}},
  };
  std::size_t count = moves(id).size();
  // The quantity may have blanks around it and a plus sign. Comma and dot are both read as the
  // decimal mark, and the rest is cut off, not rounded: "2,7" books 2 and "1.000" books 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages.front());
    const auto r = post(path, c.form);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/artikel/" + std::to_string(id) + "#lager");
    EXPECT_EQ(flashed(), c.messages);
    const auto now = moves(id);
    ASSERT_EQ(now.size(), count + (c.stored ? 1 : 0));
    if (c.stored) {
      EXPECT_EQ(now.back(), *c.stored);
    }
    count = now.size();
  }
  // The note: empty is stored as no value, blanks as typed.
  EXPECT_TRUE(db->scalar("SELECT note FROM article_stock_moves WHERE delta = -2").is_null());
  EXPECT_EQ(db->scalar("SELECT note FROM article_stock_moves WHERE delta = 4").as_text(), "  ");

  // Nothing to book: no booking, a message that says why, still the redirect.
  const std::string unreadable =
      "error: Die Stückzahl ist keine Zahl – bitte ganze Stück angeben, z. B. 5 zum Einbuchen oder -2 zum Ausbuchen.";
  // Also the answer to "-0,5", which is a readable number but has no whole piece left once the
  // fraction is cut off.
  const std::string nothing = "error: Eine Buchung von 0 Stück ändert nichts – bitte mindestens 1 Stück angeben.";
  // For numbers that can be read but do not fit a signed 64-bit integer, whose limit is about
  // 9.22e18: 1e30 and -9.3e18. 1e999 is beyond even a double and is answered as unreadable, like
  // "inf" and "nan". "1.000,5" is unreadable because it uses both marks.
  const std::string too_large = "error: Die Stückzahl ist zu groß für den Lagerbestand.";
  const struct {
    const char* delta;
    std::string message;
  } refused[] = {
      {"0", nothing},
      {"-0,5", nothing},
      {"abc", unreadable},
      {"", "error: Bitte die Stückzahl angeben, z. B. 5 zum Einbuchen oder -2 zum Ausbuchen."},
      {"  ", "error: Bitte die Stückzahl angeben, z. B. 5 zum Einbuchen oder -2 zum Ausbuchen."},
      {"1.000,5", unreadable},
      {"1e999", unreadable},
      {"nan", unreadable},
      {"inf", unreadable},
      {"1e30", too_large},
      {"-9.3e18", too_large},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.delta);
    const auto r = post(path, {{"combo", "PLA|Rot"}, {"delta", c.delta}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(flashed(), std::vector<std::string>{c.message});
  }
  // Neither combo nor combo_fil is posted here; the quantity is fine, so the message has to be
  // about the colours.
  EXPECT_EQ(post(path, {{"delta", "5"}}).status, 302);
  EXPECT_EQ(flashed(), std::vector<std::string>{"error: Bitte die Farben der Buchung wählen."});
  // Still the number after the last accepted case: none of the refusals stored anything.
  EXPECT_EQ(moves(id).size(), count);

  // A back target on the request address wins.
  EXPECT_EQ(post(path + "?back=/auftraege/", {{"combo", "PLA|Blau"}, {"delta", "1"}}).location(), "/auftraege/");
  // The page still opens with the odd combination "|;|" among its bookings.
  EXPECT_EQ(client->get("/artikel/" + std::to_string(id)).status, 200);
}

// What a browser posts for the selects of the article page's stock form as
// the page leaves them: per select its name and the value of the selected
// option, else of the first one.
std::vector<std::pair<std::string, std::string>> stock_form_choices(const std::string& page) {
  const auto start = page.find("class=\"stock-form\"");
  const auto end = page.find("</form>", start);
  // Checked before the cut below, because substr() throws when the start is npos. This way the
  // failure is on record before the exception ends the test.
  EXPECT_NE(start, std::string::npos);
  const std::string form = page.substr(start, end - start);
  std::vector<std::pair<std::string, std::string>> out;
  // [\s\S] stands for any character including line breaks, which a dot does not match here. The
  // short match ends at the first closing tag, so two selects are not taken as one.
  const std::regex select(R"re(<select name="([^"]+)"[^>]*>([\s\S]*?)</select>)re");
  // "selected" is recognised only as the last thing before the closing bracket; with another
  // attribute behind it the option would count as not selected.
  const std::regex option(R"re(<option value="([^"]*)"[^>]*?( selected)?>)re");
  for (std::sregex_iterator it(form.begin(), form.end(), select), none; it != none; ++it) {
    // Kept in a named string because the iterator below points into it and would be left without
    // its text if this were a temporary.
    const std::string options = (*it)[2];
    std::optional<std::string> first, selected;
    // Stops at the first selected option. Without one the first option counts, as in a browser,
    // and a select without options gives an empty value.
    for (std::sregex_iterator o(options.begin(), options.end(), option); o != none && !selected; ++o) {
      if (!first) first = (*o)[1];
      if ((*o)[2].matched) selected = (*o)[1];
    }
    out.emplace_back((*it)[1], selected ? *selected : first.value_or(""));
  }
  return out;
}

// The colours a person picks in the slots are the ones booked, though the
// article already has stock of another combination; a combination chosen
// from the list still books itself.
TEST_F(ArticlePages, StockFormBooksTheCombinationTheSlotsName) {
  const std::int64_t id = add_article({{"stock_enabled", 1}});
  add_slot(id, 1, 10.0, "PLA", "Weiß");
  add_slot(id, 2, 5.0, "PLA", "Schwarz");
  db->execute(
      "INSERT INTO filaments (manufacturer, material, color) VALUES ('X', 'PLA', 'Weiß'), ('X', 'PLA', 'Schwarz'), "
      "('Y', 'PLA+', 'Rot')");
  db->commit();
  // The three rows come from one statement, so the id read is that of the last, Rot, and the one
  // before it is Schwarz.
  const std::string red = std::to_string(db->last_insert_rowid());
  const std::string black = std::to_string(db->last_insert_rowid() - 1);
  // Puts the slots' own combination into the list of the form. It must be offered there but not
  // preselected, or it would override the slots.
  book(id, "PLA|Weiß;PLA|Schwarz", 3);
  const std::string path = "/artikel/" + std::to_string(id) + "/lager";

  const auto page = client->get("/artikel/" + std::to_string(id));
  ASSERT_EQ(page.status, 200);
  auto choices = stock_form_choices(page.data());
  // One select for the listed combinations and one per slot. The first is empty, which leaves the
  // choice to the slots, and each slot starts with the filament that fits it: slot 2 with Schwarz.
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0], (std::pair<std::string, std::string>{"combo", ""}));
  EXPECT_EQ(choices[2], (std::pair<std::string, std::string>{"combo_fil", black}));
  EXPECT_TRUE(has(page, "<option value=\"PLA|Weiß;PLA|Schwarz\">Weiß · Schwarz</option>"));

  // Slot 1 changed to PLA+ Rot, the rest as the page left it.
  choices[1].second = red;
  web::MultiDict form;
  // Added one by one, because combo_fil occurs twice and the order of the values says which slot
  // they belong to.
  for (const auto& [name, value] : choices) form.add(name, value);
  form.add("delta", "5");
  flashed();
  EXPECT_EQ(post(path, form).status, 302);
  EXPECT_EQ(flashed(), std::vector<std::string>{"success: Lager: +5 × Rot · Schwarz"});
  // The stored key joins material and colour with "|" and the slots with ";". The message above
  // shows only the colours.
  EXPECT_EQ(moves(id).back(), (std::pair<std::string, std::int64_t>{"PLA+|Rot;PLA|Schwarz", 5}));

  // The listed combination chosen: the slots do not count.
  form.set("combo", "PLA|Weiß;PLA|Schwarz");
  EXPECT_EQ(post(path, form).status, 302);
  // The form still names Rot for slot 1, yet the combination from the list is what gets booked.
  EXPECT_EQ(moves(id).back(), (std::pair<std::string, std::int64_t>{"PLA|Weiß;PLA|Schwarz", 5}));
}

// Two bookings near the 64-bit limit would make the stock of the combination
// a sum SQLite cannot add up, and the article page would fail from then on.
TEST_F(ArticlePages, BookingsThatWouldOverflowTheStockAreNotMade) {
  const std::int64_t id = add_article({{"stock_enabled", 1}});
  const std::string path = "/artikel/" + std::to_string(id) + "/lager";
  // 9e18 alone is below the limit of about 9.22e18 and is accepted. A second one would bring the
  // sum to 1.8e19, so the check has to look at the stock already booked and not only at the number
  // typed.
  EXPECT_EQ(post(path, {{"combo", "PLA|Rot"}, {"delta", "9e18"}}).status, 302);
  EXPECT_EQ(flashed(), std::vector<std::string>{"success: Lager: +9000000000000000000 × Rot"});
  EXPECT_EQ(post(path, {{"combo", "PLA|Rot"}, {"delta", "9e18"}}).status, 302);
  EXPECT_EQ(flashed(), std::vector<std::string>{"error: Die Stückzahl ist zu groß für den Lagerbestand."});
  EXPECT_EQ(moves(id).size(), 1u);
  EXPECT_EQ(client->get("/artikel/" + std::to_string(id)).status, 200);
  // The stock is answered as the exact whole number.
  EXPECT_EQ(search_item(id)["stock"]["PLA|Rot"], 9000000000000000000LL);
}

TEST_F(ArticlePages, RemovingBookingsKeepsTheSameRule) {
  // Stock is switched off here, and the rule about reserved pieces holds for removals all the
  // same.
  const std::int64_t id = add_article({{"stock_enabled", 0}});
  const std::int64_t other = add_article({{"name", "Teller"}});
  // The stock is 5 + 4 - 3 = 6 with 2 reserved. Taking away the 5 would leave 1 and is refused.
  // Once the withdrawal of 3 is gone the stock is 9, and taking away the 5 leaves 4, so the same
  // removal passes at the end.
  const std::int64_t put_on = book(id, "PLA|Rot", 5);
  book(id, "PLA|Rot", 4);
  const std::int64_t withdrawal = book(id, "PLA|Rot", -3);
  add_sale(id, "angefragt", RED, 2, 20.0, 2);  // physical 6, reserved 2
  const std::int64_t foreign = book(other, "PLA|Rot", 1);
  // Checks that each removal, refused or not, leads back to the stock section, and returns the
  // messages it caused.
  const auto remove = [&](std::int64_t article, std::int64_t move) {
    const auto r = post("/artikel/" + std::to_string(article) + "/lager/" + std::to_string(move) + "/loeschen");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/artikel/" + std::to_string(article) + "#lager");
    return flashed();
  };
  flashed();
  EXPECT_EQ(
      remove(id, put_on),
      std::vector<std::string>{"error: Geht nicht: Danach wären weniger als die 2 reservierten Stück Rot auf Lager."});
  EXPECT_EQ(remove(id, withdrawal), std::vector<std::string>{"success: Buchung -3 × Rot entfernt."});
  // A booking of another article and an unknown one are passed over without a message; the checks
  // below show that the foreign booking is still there.
  EXPECT_EQ(remove(id, foreign), std::vector<std::string>{});
  EXPECT_EQ(remove(id, 999), std::vector<std::string>{});
  EXPECT_EQ(moves(id), (std::vector<std::pair<std::string, std::int64_t>>{{"PLA|Rot", 5}, {"PLA|Rot", 4}}));
  EXPECT_EQ(moves(other).size(), 1u);
  EXPECT_EQ(remove(id, put_on), std::vector<std::string>{"success: Buchung +5 × Rot entfernt."});
}

// The page of one article with everything it lists.
TEST_F(ArticlePages, ArticlePageShowsSlotsStockAndBookings) {
  const std::int64_t id = add_article({{"name", "Vase"},
                                       {"stock_enabled", 1},
                                       {"stock_min", 5},
                                       {"article_number", 3},
                                       {"plates", R"([{"plate": 1, "hours": 1.5, "grams": 12.0, "file": "vase.3mf"}])"},
                                       {"print_hours", 1.5}});
  add_slot(id, 1, 12.0, "PLA", "Rot");
  add_accessory(id, 2, 0.5);
  // Together with the next booking the stock is 3, below the minimum of 5, which is what brings up
  // the mark on the list at the end.
  book(id, "PLA|Rot", 1);
  const std::int64_t move = book(id, "PLA|Rot", 2);
  const auto r = client->get("/artikel/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  for (const std::string& text : std::vector<std::string>{
           "ART-0003", "vase.3mf", "Zubehör", "id=\"lager\"", "name=\"combo\"", "name=\"combo_fil\"", "name=\"delta\"",
           "name=\"note\"", "<option value=\"PLA|Rot\">Rot</option>",
           "/artikel/" + std::to_string(id) + "/lager/" + std::to_string(move) + "/loeschen"}) {
    EXPECT_TRUE(has(r, text)) << text;
  }
  EXPECT_TRUE(has(r, "/artikel/" + std::to_string(id) + "/bearbeiten"));
  // Stock below the minimum shows on the list.
  EXPECT_TRUE(has(client->get("/artikel/"), "Lager niedrig (1)"));
}

// Every address the two pages link or load answers: the files, pictures,
// thumbnail and the article form among them.
TEST_F(ArticlePages, PagesLinkOnlyToPagesThatAnswer) {
  // The thumb names a picture of the article; the file itself is written into the folder "bilder"
  // below.
  const std::int64_t id = add_article({{"thumb", "bild:bild.png"}, {"stock_enabled", 1}});
  for (const char* sub : {"dateien", "bilder"}) {
    const std::filesystem::path folder = data_dir / "artikel" / std::to_string(id) / sub;
    std::filesystem::create_directories(folder);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the first request. One character is enough, as only the status of the answer is
    // checked.
    std::ofstream(folder / (std::string(sub) == "dateien" ? "vase.3mf" : "bild.png")) << "x";
  }
  add_sale(id, "in_arbeit", RED, 1, 10.0);
  book(id, "PLA|Rot", 1);
  // Takes the address up to a "#" and drops the rest. A link to a section of the same page becomes
  // empty and is skipped below.
  const std::regex reference(R"((?:href|src)="([^"#]*)[^"]*")");
  for (const std::string& page : {std::string("/artikel/"), "/artikel/" + std::to_string(id)}) {
    const auto r = client->get(page);
    ASSERT_EQ(r.status, 200);
    const std::string html = r.data();
    if (page != "/artikel/") {
      // Makes sure the file is really listed, since the loop below would also pass on a page that
      // links nothing.
      EXPECT_NE(html.find("vase.3mf"), std::string::npos);
    }
    for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) {
      const std::string target = (*it)[1];
      // Only addresses on this site are followed, and static files are left out.
      if (target.empty() || target.rfind("/", 0) != 0 || target.rfind("/static/", 0) == 0) continue;
      SCOPED_TRACE(page + " -> " + target);
      // Any status but 404 counts as an answer, so a redirect passes too.
      EXPECT_NE(client->get(target).status, 404);
    }
  }
}

}  // namespace

namespace {

// Grams and minutes are measures, not money: no cents, a comma only where a
// tenth is left.
TEST_F(ArticlePages, GramsAndMinutesShowWithoutCents) {
  // Rounded to one decimal, which is dropped when it is zero: 321.24 becomes 321,2 and 0.96
  // becomes 1. The 100 minutes show that only zeros behind the comma are dropped.
  const struct {
    double grams;
    double minutes;
    const char* grams_text;
    const char* minutes_text;
  } cases[] = {{38.0, 10.0, ">38 g<", ">10 min<"},
               {321.24, 12.5, ">321,2 g<", ">12,5 min<"},
               {0.96, 100.0, ">1 g<", ">100 min<"}};
  for (const auto& c : cases) {
    const std::int64_t id = add_article({{"name", "Halter"}, {"labor_minutes", c.minutes}, {"print_hours", 1.5}});
    add_slot(id, 1, c.grams, "PLA", "Rot");
    const auto r = client->get("/artikel/" + std::to_string(id));
    ASSERT_EQ(r.status, 200);
    // The brackets around the text demand the whole content of an element, so "1 g" cannot be
    // found at the end of a longer number.
    EXPECT_TRUE(has(r, c.grams_text)) << c.grams;
    EXPECT_TRUE(has(r, c.minutes_text)) << c.minutes;
    EXPECT_FALSE(has(r, ",00 g")) << c.grams;
    EXPECT_FALSE(has(r, ",00 min")) << c.minutes;
  }
}

}  // namespace
