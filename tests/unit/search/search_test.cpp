// The global search: display numbers, wildcards, letter case (umlauts too), the internal
// customer, orders found through several parts, and the page.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/search.h"
#include "fixture.h"
#include "web/app.h"

namespace {

class Search : public search_test::AppTest {
 protected:
  std::int64_t erna = 0, otto = 0, big = 0, shop = 0;
  std::int64_t vase = 0, own = 0, plain = 0;

  void SetUp() override {
    AppTest::SetUp();
    erna = customer("Erna Müller", 12, 0, "Köln");
    otto = customer("otto Schmidt", 7, 0, "Bonn");
    big = customer("Großkunde", 12345);
    shop = customer("Werkstatt intern", 1, 1);
    vase = order(erna, 12, "angefragt", "2025-03-01 10:00:00", "Etsy 4711");
    part(vase, "Vase blau");
    part(vase, "Vase rot");
    own = order(shop, 7, "in_arbeit", "2025-03-02 10:00:00");
    part(own, "Halter");
    plain = order(otto, 3, "fertig", "2025-03-03 10:00:00");
  }

  std::vector<std::string> customer_names(const std::string& q) {
    std::vector<std::string> out;
    for (const sql::Row& row : app::search::find(*db, q).customers) out.push_back(row["name"].as_text());
    return out;
  }
  std::vector<std::int64_t> order_ids(const std::string& q) {
    std::vector<std::int64_t> out;
    for (const sql::Row& row : app::search::find(*db, q).orders) out.push_back(row["id"].as_int());
    return out;
  }
};

TEST_F(Search, CustomersByTheirFieldsAndDisplayNumber) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* query;
    Names expected;
  } cases[] = {
      {"K-0012", {"Erna Müller"}},
      {"0012", {"Erna Müller"}},
      {"K-12", {"Großkunde"}},  // K-12345, but not K-0012
      {"2345", {"Großkunde"}},
      {"müller", {"Erna Müller"}},
      {"MÜLLER", {"Erna Müller"}},  // every letter ignores case, not only A to Z
      {"ERNA", {"Erna Müller"}},    // A to Z ignore case
      {"köln", {"Erna Müller"}},
      {"%", {"Erna Müller", "Großkunde", "otto Schmidt"}},  // sorted without regard to case
      {"o_to", {"otto Schmidt"}},
      {"intern", {}},  // the internal customer is never listed
      {"K-0001", {}},
      {"k-0012", {"Erna Müller"}},  // the letter of the number in either case
      {"_-001_", {"Erna Müller"}},  // wildcards in the number
      {"K-0012x", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(customer_names(c.query), c.expected) << c.query;
}

TEST_F(Search, Orders) {
  using Ids = std::vector<std::int64_t>;
  struct Case {
    const char* query;
    Ids expected;
  } cases[] = {
      {"A-0012", {vase}},
      {"Vase", {vase}},   // two matching parts, listed once
      {"Halter", {own}},  // orders of the internal customer are found
      {"Werkstatt", {own}},
      {"4711", {vase}},
      {"Schmidt", {plain}},       // an order without parts matches by its customer
      {"%", {plain, own, vase}},  // newest first
      {"A-7", {}},
      {"a-0012", {vase}},
      {"_-0012", {vase}},
      {"K-0012", {}},  // a customer number is no order number
  };
  for (const Case& c : cases) EXPECT_EQ(order_ids(c.query), c.expected) << c.query;

  const auto results = app::search::find(*db, "  A-0012 ");
  EXPECT_EQ(results.query, "A-0012");
  ASSERT_EQ(results.orders.size(), 1u);
  EXPECT_EQ(results.orders[0]["customer_name"].as_text(), "Erna Müller");
  EXPECT_EQ(results.order_titles.at(vase), "Vase blau, Vase rot");
}

// Upper- and lower-case umlauts and the sharp s meet in every searched
// field; the sharp s folds to "ss", so it takes two "_" to stand for it.
TEST_F(Search, EveryLetterIgnoresCase) {
  const std::int64_t jaeger = customer("Jäger", 20, 0, "Düsseldorf");
  const std::int64_t eco = order(jaeger, 20, "angefragt", "2025-03-04 10:00:00", "ÖKO-7");
  part(eco, "Ökologische Pflanzschale");
  struct Case {
    const char* query;
    std::vector<std::string> customers;
    std::vector<std::int64_t> orders;
  };
  const Case cases[] = {
      {"JÄGER", {"Jäger"}, {eco}},
      {"jäger", {"Jäger"}, {eco}},
      {"JAGER", {}, {}},  // an umlaut is not its base letter
      {"dÜsseldorf", {"Jäger"}, {}},
      {"KÖLN", {"Erna Müller"}, {}},
      {"ökologische", {}, {eco}},
      {"PFLANZSCHALE", {}, {eco}},
      {"öko-7", {}, {eco}},
      {"GROSSKUNDE", {"Großkunde"}, {}},
      {"GROẞKUNDE", {"Großkunde"}, {}},
      {"gro_kunde", {}, {}},
      {"gro__kunde", {"Großkunde"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(customer_names(c.query), c.customers) << c.query;
    EXPECT_EQ(order_ids(c.query), c.orders) << c.query;
  }
  const std::string page = client->get("/suche/?q=%C3%B6kologische").data();
  EXPECT_NE(page.find("A-0020"), std::string::npos) << page;
}

TEST_F(Search, AnOrderOfAMissingCustomerIsNeverFound) {
  db->execute("PRAGMA foreign_keys = OFF");
  const std::int64_t orphan = order(999, 99, "angefragt", "2025-04-01 10:00:00");
  db->commit();
  db->execute("PRAGMA foreign_keys = ON");
  const auto ids = order_ids("%");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), orphan), 0);
}

int count_statements(unsigned, void* counter, void*, void*) {
  ++*static_cast<int*>(counter);
  return 0;
}

TEST_F(Search, AnEmptyQueryAsksNothing) {
  for (const char* q : {"", "   ", "\t"}) {
    int statements = 0;
    sqlite3_trace_v2(db->handle(), SQLITE_TRACE_STMT, count_statements, &statements);
    const auto results = app::search::find(*db, q);
    sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);
    EXPECT_EQ(statements, 0);
    EXPECT_EQ(results.query, "");
    EXPECT_TRUE(results.customers.empty());
    EXPECT_TRUE(results.orders.empty());
    EXPECT_TRUE(results.order_titles.empty());
  }
}

// The number of hits is told once both searches have run and before any
// hit's columns are read (the page counts their memory by it); nothing is
// told when nothing is searched.
TEST_F(Search, TheHitsAreToldBeforeTheyAreRead) {
  struct Case {
    const char* query;
    int told;  // times
    size_t hits;
  };
  for (const Case& c : {Case{"Vase", 1, 1}, Case{"-", 1, 6}, Case{"nirgends", 1, 0}, Case{"  ", 0, 0}}) {
    SCOPED_TRACE(c.query);
    int statements = 0, told = 0, statements_when_told = -1;
    size_t hits = 0;
    sqlite3_trace_v2(db->handle(), SQLITE_TRACE_STMT, count_statements, &statements);
    const auto results = app::search::find(*db, c.query, [&](size_t n) {
      ++told;
      hits = n;
      statements_when_told = statements;
    });
    sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(hits, c.hits);
    EXPECT_EQ(results.customers.size() + results.orders.size(), c.hits);
    if (c.told) {
      EXPECT_EQ(statements_when_told, 2) << "the two searches, no hit read yet";
    }
  }
}

// The search holds memory by its hits and a whole-table list by its rows:
// each tells it once it knows, beyond what it was admitted by.
TEST_F(Search, PagesThatGrowWithWhatTheyFindTellWhatTheyHold) {
  struct Recorder : web::HeavyPlace {
    std::uint64_t most = 0;
    void hold(std::uint64_t bytes) override { most = std::max(most, bytes); }
  };
  std::shared_ptr<Recorder> place;
  std::uint64_t admitted = 0;
  application->set_admission([&](std::uint64_t cost, web::HeavyKind) {
    admitted = cost;
    place = std::make_shared<Recorder>();
    return place;
  });
  const std::uint64_t orders = db->query_one("SELECT COUNT(*) FROM orders")->values()[0].as_int();
  const std::uint64_t customers = db->query_one("SELECT COUNT(*) FROM customers")->values()[0].as_int();
  struct Case {
    const char* path;
    std::uint64_t rows;  // that it holds memory for
  };
  for (const Case& c :
       {Case{"/suche/?q=-", 6}, Case{"/suche/?q=Vase", 1}, Case{"/suche/?q=nirgends", 0}, Case{"/auftraege/", orders},
        Case{"/auftraege/?status=fertig", orders}, Case{"/kunden/", customers}}) {
    SCOPED_TRACE(c.path);
    place.reset();
    ASSERT_EQ(client->get(c.path).status, 200);
    ASSERT_TRUE(place) << "admitted as a heavy page";
    EXPECT_GT(admitted, 0u);
    // Per row at least a few hundred bytes, far below the admitted cost here.
    EXPECT_GE(place->most, c.rows * 500);
    EXPECT_LT(place->most, admitted);
  }
  // The same with many more rows than the admission counts for: a hit costs
  // more than its text.
  db->execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
      "INSERT INTO customers (name, customer_number, internal) SELECT 'Kunde ' || i, 1000 + i, 0 FROM n");
  db->commit();
  ASSERT_EQ(client->get("/suche/?q=Kunde").status, 200);
  ASSERT_TRUE(place);
  EXPECT_GT(place->most, admitted);
  ASSERT_EQ(client->get("/kunden/").status, 200);
  EXPECT_GT(place->most, admitted);
  application->set_admission(nullptr);
}

TEST_F(Search, ThePage) {
  struct Case {
    const char* path;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  } cases[] = {
      {"/suche/?q=K-0012", {"K-0012", "Erna Müller"}, {"Nichts gefunden"}},
      {"/suche/?q=K-12", {"Großkunde"}, {"Erna Müller"}},
      {"/suche/?q=zzz", {"Nichts gefunden"}, {"Kunden ("}},
      {"/suche/?q=2345", {"K-12345", "Großkunde"}, {}},
      {"/suche/?q=m%C3%BCller", {"Erna Müller"}, {}},
      {"/suche/?q=M%C3%9CLLER", {"Erna Müller"}, {"Nichts gefunden"}},
      {"/suche/?q=K%C3%96LN", {"Erna Müller"}, {"Nichts gefunden"}},
      {"/suche/?q=A-0007", {"A-0007", "Werkstatt intern", "Halter"}, {}},
      {"/suche/?q=intern", {"A-0007"}, {"K-0001"}},
      {"/suche/?q=", {}, {"Nichts gefunden", "Kunden ("}},
      {"/suche/", {}, {"Nichts gefunden", "Kunden ("}},
  };
  for (const Case& c : cases) {
    const web::Response page = client->get(c.path);
    ASSERT_EQ(page.status, 200) << c.path;
    for (const std::string& text : c.shown)
      EXPECT_NE(page.data().find(text), std::string::npos) << c.path << " " << text;
    for (const std::string& text : c.not_shown)
      EXPECT_EQ(page.data().find(text), std::string::npos) << c.path << " " << text;
  }
  // The customer page is built: the result links to it and back to the search.
  EXPECT_NE(client->get("/suche/?q=K-0012").data().find("href=\"/kunden/" + std::to_string(erna) + "?back="),
            std::string::npos);
}

}  // namespace
