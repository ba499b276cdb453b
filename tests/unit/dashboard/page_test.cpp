// The start page: greeting, trend, activity feed, orders in progress and the
// whole context on a fixed day (15 March 2025, local time), and the page.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/dashboard/page.h"
#include "app/db/connection.h"
#include "common/local_time.h"
#include "fixture.h"
#include "support/local_time.h"
#include "jinja/value.h"
#include "web/response.h"

namespace {

using namespace app::dashboard;
using Json = support::json::Value;
using test_common::local_time;

// The local time is worked out once, when the lambda is made, and the returned clock gives that
// same moment on each call. Without an hour it stands at noon.
Clock at(int y, int mo, int d, int h = 12, int mi = 0) {
  return [t = local_time(y, mo, d, h, mi)] { return t; };
}

// The cases sit on both sides of the limits: 10:59 is still morning and 11:00 is not, 17:59 is
// still day and 18:00 is evening. Half past midnight already counts as morning again.
TEST(Greeting, ByTheLocalHour) {
  struct Case {
    int hour, minute;
    const char* expected;
  } cases[] = {{10, 59, "Guten Morgen"}, {11, 0, "Guten Tag"},    {17, 59, "Guten Tag"},
               {18, 0, "Guten Abend"},   {0, 30, "Guten Morgen"}, {23, 59, "Guten Abend"}};
  for (const Case& c : cases) EXPECT_EQ(detail::_greeting(at(2025, 3, 15, c.hour, c.minute)), c.expected) << c.hour;
}

// 203 against 200 is 1.5 per cent and becomes 2, while 9 against 8 is 12.5 and becomes 12, where
// rounding halves up would give 13. With nothing in the earlier period there is no base to divide
// by, so the result is empty, not 0.
TEST(Trend, PerCentRoundedHalfToEven) {
  struct Case {
    double now, before;
    std::optional<std::int64_t> expected;
  } cases[] = {{1500, 1000, 50}, {500, 1000, -50},     {203, 200, 2},
               {9, 8, 12},       {5, 0, std::nullopt}, {0, 0, std::nullopt}};
  for (const Case& c : cases) {
    // The two amounts lie in different months, January here and February in the other list, so the
    // months must be added up before they are compared. The fourth entries, 7777 and 1, would
    // spoil the result if the limit of 3 were ignored.
    const std::vector<double> now = {c.now, 0, 0, 7777};  // beyond the compared months
    const std::vector<double> before = {0, c.before, 0, 1};
    EXPECT_EQ(detail::_trend(now, before, 3), c.expected) << c.now << " / " << c.before;
  }
  // On 1 January only January counts.
  EXPECT_EQ(detail::_trend({10, 100}, {5, 0}, 1), 100);
}

// Adds a route that builds the start page's values twice with the same year and clock, once as
// JSON and once as template variables, and renders the second. Tests fill the database first, then
// call context(), and read the JSON it returns, the HTML in body or both values side by side.
class StartPage : public dashboard_test::AppTest {
 protected:
  std::shared_ptr<Json> captured = std::make_shared<Json>();
  std::shared_ptr<Json> page_values = std::make_shared<Json>();
  // The route reads this member through the fixture when a request comes in, not when the route is
  // added. At 10:30 the greeting is the morning one.
  Clock clock = at(2025, 3, 15, 10, 30);

  void SetUp() override {
    // The base class has to be set up first, because the route is added to its application.
    AppTest::SetUp();
    // The start page on a fixed day; its context is kept for the test.
    application->add_url_rule("/test/start", "test_start", [this](web::Request& request) {
      const std::optional<std::string> year = request.args.get("year");
      *captured = dashboard_context(app::db::get_db(), year, app::nav::here(), clock);
      // What the page itself renders: the same mapping, its orders in
      // progress made as template values directly.
      const jinja::Dict variables = dashboard_variables(app::db::get_db(), year, app::nav::here(), clock);
      *page_values = jinja::Value(variables).to_json();
      return app::render_page("dashboard.html", variables);
    });
  }
  // Requests the page and returns a copy of what the route captured, so a later call does not
  // change an earlier result. A failed status is reported with EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  Json context(const std::string& query = "") {
    const web::Response page = client->get("/test/start" + query);
    EXPECT_EQ(page.status, 200) << page.data();
    body = page.data();
    return *captured;
  }
  std::string body;
  // Reads the status straight from the table, which shows what a request has written rather than
  // what it displays.
  std::string status_of(std::int64_t invoice_id) {
    return db->scalar("SELECT status FROM invoices WHERE id = ?", {invoice_id}).as_text();
  }
};

TEST_F(StartPage, EmptyShop) {
  const Json c = context();
  // Counts the keys of the mapping, so a variable added to or removed from the page has to be
  // reflected here.
  EXPECT_EQ(c.size(), 40u);
  EXPECT_EQ(c["today"], "2025-03-15");
  EXPECT_EQ(c["greeting"], "Guten Morgen");
  EXPECT_EQ(c["available_years"], Json::array({2025}));
  EXPECT_EQ(c["selected_year"], 2025);
  EXPECT_EQ(c["previous_year"], 2024);
  EXPECT_EQ(c["einnahmen"], 0.0);
  EXPECT_EQ(c["einnahmen_monate"], Json(std::vector<double>(12, 0.0)));
  EXPECT_TRUE(c["einnahmen_trend"].is_null());
  EXPECT_TRUE(c["ausgaben_trend"].is_null());
  EXPECT_EQ(c["offene_rechnungen"], (Json{{"anzahl", 0}, {"summe", 0}}));
  EXPECT_EQ(c["ueberfaellige_anzahl"], 0);
  EXPECT_TRUE(c["offene_zahlungen"].is_null());  // invoices are made in the program
  EXPECT_EQ(c["pipeline"], (Json{{"angefragt", 0}, {"in_arbeit", 0}, {"versendet", 0}}));
  EXPECT_EQ(c["active_orders_more"], false);
  EXPECT_EQ(c["bambu_status"], (Json{{"configured", false}}));
  EXPECT_EQ(c["umsatz_vorjahr_limit"], 25000.0);
  EXPECT_EQ(c["umsatz_laufend_limit"], 100000.0);
  // The current year is drawn up to March; the shared axis of zeros is 10.
  EXPECT_EQ(c["einnahmen_chart"]["drawn"], 3);
  // Index 2 is March, the last month drawn and the one the fixed day falls in.
  EXPECT_EQ(c["einnahmen_chart"]["points"][2]["is_current"], true);
  EXPECT_EQ(c["einnahmen_chart"]["gridlines"].size(), 6u);
  EXPECT_NE(body.find("Guten Morgen"), std::string::npos);
  EXPECT_NE(body.find("Kein Vergleich mit 2024"), std::string::npos);
  // Without company data the one required setup step is listed, with its way there.
  ASSERT_EQ(c["readiness_missing"].size(), 1u);
  EXPECT_EQ(c["readiness_missing"][0]["label"], "Firmendaten");
  EXPECT_EQ(c["readiness_missing"][0]["url"], "/einrichtung/firma");
  EXPECT_NE(body.find("Noch offen, bevor du loslegen kannst"), std::string::npos);
}

// An invoice due on 14 March is overdue on the 15th, one due on the 15th itself is still open. The
// new status is written to the database by the request, and the count of 1 shows that this happens
// before the numbers are taken.
TEST_F(StartPage, MarksOverdueBeforeCounting) {
  const std::int64_t c = customer("Kunde");
  const std::int64_t yesterday = invoice("2025-0001", c, 100, "offen", std::nullopt, "2025-03-01", "2025-03-14");
  const std::int64_t today = invoice("2025-0002", c, 50, "offen", std::nullopt, "2025-03-01", "2025-03-15");
  const Json ctx = context();
  EXPECT_EQ(status_of(yesterday), "ueberfaellig");
  EXPECT_EQ(status_of(today), "offen");
  EXPECT_EQ(ctx["ueberfaellige_anzahl"], 1);
  // Overdue invoices stay among the unpaid ones: 100 + 50 gives 150 for two invoices.
  EXPECT_EQ(ctx["offene_rechnungen"], (Json{{"anzahl", 2}, {"summe", 150.0}}));
}

TEST_F(StartPage, SelectedYear) {
  const std::int64_t c = customer("Kunde");
  // Issued last year, paid this year: last year is selectable, the income is this year's.
  invoice("2024-0001", c, 300, "bezahlt", "2025-01-10", "2024-12-20");
  // These two payments make 2023 and 2024 selectable and are the incomes compared further down.
  payment(1000, "2023-06-01 10:00:00");
  payment(200, "2024-05-01 10:00:00");
  // Text, an empty value and a year without data, 1990, fall back to the current year. The last
  // query has encoded spaces around 2024, which are ignored.
  struct Case {
    const char* query;
    int selected;
  } cases[] = {{"", 2025},           {"?year=abc", 2025},  {"?year=", 2025},
               {"?year=1990", 2025}, {"?year=2024", 2024}, {"?year=%202024%20", 2024}};
  for (const Case& cs : cases) EXPECT_EQ(context(cs.query)["selected_year"], cs.selected) << cs.query;

  const Json past = context("?year=2024");
  EXPECT_EQ(past["available_years"], Json::array({2025, 2024, 2023}));
  EXPECT_EQ(past["einnahmen"], 200.0);
  EXPECT_EQ(past["einnahmen_chart"]["drawn"], 12);  // a past year is drawn whole, nothing current
  // 200 in 2024 against 1000 in 2023 is a fall of 80 per cent.
  EXPECT_EQ(past["einnahmen_trend"], -80);          // all twelve months against 2023
  EXPECT_EQ(past["umsatz_vorjahr"], 200.0);         // the turnovers stay with today's calendar years
  // The 300 come from the invoice issued in December 2024 and paid in January 2025: the day of
  // payment decides the year.
  EXPECT_EQ(past["umsatz_laufendes_jahr"], 300.0);
  EXPECT_TRUE(past["ausgaben_trend"].is_null());
}

TEST_F(StartPage, OrdersInProgress) {
  const std::int64_t c = customer("Erna Müller");
  // Odd numbers become three requested orders and even ones three in work, dated 1 to 6 March.
  // Order 9 adds a fourth in work and the own order one sent, which makes 8; the finished order 7
  // is not counted.
  for (int i = 1; i <= 6; ++i)
    part(order(c, i, i % 2 ? "angefragt" : "in_arbeit", "2025-03-0" + std::to_string(i) + " 10:00:00"), "Vase");
  order(c, 7, "fertig", "2025-03-09 10:00:00");
  const std::int64_t own_customer = customer("Eigene Werkstatt", std::nullopt, 1);
  const std::int64_t own = order(own_customer, 8, "versendet", "2025-02-01 10:00:00");
  db->execute("UPDATE orders SET own_order = 1 WHERE id = ?", {own});
  const std::int64_t waiting = order(c, 9, "in_arbeit", "2025-01-01 10:00:00");
  // A price and a payment link without a payment make this order the one that waits for payment.
  db->execute("UPDATE orders SET final_price = 42.5, stripe_payment_link_url = 'https://pay.example/x' WHERE id = ?",
              {waiting});
  db->commit();

  const Json ctx = context();
  EXPECT_EQ(ctx["pipeline"], (Json{{"angefragt", 3}, {"in_arbeit", 4}, {"versendet", 1}}));
  EXPECT_EQ(ctx["pipeline_total"], 8);
  EXPECT_EQ(ctx["waiting_for_payment"], 1);
  // The short list stops at five orders while active_all holds the eight, and active_orders_more
  // tells the page that some were cut off.
  ASSERT_EQ(ctx["active_orders"].size(), 5u);
  EXPECT_EQ(ctx["active_all"].size(), 8u);
  EXPECT_EQ(ctx["active_orders_more"], true);
  const Json& newest = ctx["active_orders"][0];
  EXPECT_EQ(newest["label"], "A-0006");
  EXPECT_EQ(newest["customer"], "Erna Müller");
  EXPECT_EQ(newest["payment"], "keine");
  // The link carries the address of the calling page, with its slashes encoded, so the order page
  // can lead back to it.
  EXPECT_EQ(newest["url"], "/auftraege/6?back=%2Ftest%2Fstart");
  // The list runs from new to old: orders 6 to 1 take the indexes 0 to 5, the own order of
  // February is at 6 and the one of January at 7.
  const Json& own_item = ctx["active_all"][6];
  EXPECT_EQ(own_item["own"], true);
  EXPECT_TRUE(own_item["amount"].is_null());
  EXPECT_EQ(ctx["active_all"][7]["amount"], 42.5);
  // No part of A-0006 has a price: it shows no amount made of self costs.
  EXPECT_TRUE(newest["amount"].is_null());
  EXPECT_EQ(ctx["active_all"][7]["payment"], "wartend");
  EXPECT_NE(body.find("A-0006"), std::string::npos);
  EXPECT_EQ(body.find("A-0001"), std::string::npos);  // only the five newest are listed
  // The page's own variables hold the same values as the mapping.
  for (const auto& [key, value] : ctx.items()) EXPECT_EQ((*page_values)[key], value) << key;
  // The loop above only looks up the keys of the mapping; the equal size rules out extra variables
  // on the page's side.
  EXPECT_EQ(page_values->size(), ctx.size());
}

// An order with two invoices (correction invoices aside) is listed and
// counted once, with the payment state of its older invoice.
TEST_F(StartPage, AnOrderWithTwoInvoicesIsListedOnce) {
  const std::int64_t c = customer("Kunde");
  struct Case {
    const char* older;
    const char* newer;
    const char* payment;
  } cases[] = {{"offen", "bezahlt", "wartend"}, {"bezahlt", "offen", "bezahlt"}};
  int number = 0;
  for (const Case& cs : cases) {
    // The counter serves orders and invoices alike: the first round uses 1 for the order and 2 and
    // 3 for its invoices, the second 4, then 5 and 6. The orders are therefore dated 1 and 4
    // March.
    ++number;
    const std::int64_t o = order(c, number, "in_arbeit", "2025-03-0" + std::to_string(number) + " 10:00:00");
    part(o, "Vase", 2);
    part(o, "Deckel");
    // Both invoices get the same issue, due and creation dates, so only the order in which they
    // are inserted, with their rising ids and numbers, makes one the older.
    for (const char* status : {cs.older, cs.newer})
      invoice("2025-000" + std::to_string(++number), c, 10, status,
              std::string(status) == "bezahlt" ? std::optional<std::string>("2025-03-05") : std::nullopt, "2025-01-01",
              "2099-01-01", "2025-01-01 00:00:00", o);
  }
  const Json ctx = context();
  EXPECT_EQ(ctx["pipeline_total"], 2);
  ASSERT_EQ(ctx["active_all"].size(), 2u);
  // Newest first: the second case's order leads.
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& item = ctx["active_all"][1 - i];
    EXPECT_EQ(item["title"], "Vase, Deckel") << i;
    EXPECT_EQ(item["payment"], cases[i].payment) << cases[i].older << " before " << cases[i].newer;
  }
  // Only the first case's order waits, since the other one's older invoice is paid.
  EXPECT_EQ(ctx["waiting_for_payment"], 1);
  EXPECT_EQ((*page_values)["active_all"], ctx["active_all"]);
}

TEST_F(StartPage, TheFirstPrinterIsShown) {
  db->execute(
      "INSERT INTO printers (name, device_id, sort_order, kind, lan_ip) VALUES "
      "('Voron', 'moonraker:0000000000a1', 1, 'moonraker', 'http://127.0.0.1:9'), "
      "('Prusa', 'prusalink:0000000000a2', 2, 'prusalink', 'http://127.0.0.1:9')");
  db->commit();
  const Json ctx = context();
  EXPECT_EQ(ctx["bambu"]["configured"], true);
  ASSERT_EQ(ctx["bambu"]["printers"].size(), 2u);
  // The single status shown on the start page is the entry of the printer with the lowest
  // sort_order, here 1.
  EXPECT_EQ(ctx["bambu_status"], ctx["bambu"]["printers"][0]);
  EXPECT_EQ(ctx["bambu_status"]["printer_name"], "Voron");
  EXPECT_NE(body.find("Voron"), std::string::npos);
  // Two printers less the one shown leave one more to mention.
  EXPECT_NE(body.find("und 1 weitere"), std::string::npos);
}

TEST_F(StartPage, UnpaidOutsideInvoicesWhileInvoicesAreMadeOutside) {
  app::db::set_setting(*db, "invoice_mode", "extern");
  const std::int64_t c = customer("Kunde");
  const std::int64_t done = order(c, 1, "fertig", "2025-03-01 10:00:00");
  const std::int64_t cancelled = order(c, 2, "storniert", "2025-03-01 10:00:00");
  // Both orders are billed outside with a price of 80, but the cancelled one is not expected to be
  // paid, so the sum is 80 and not 160.
  db->execute("UPDATE orders SET external_invoice_at = '2025-03-02', final_price = 80 WHERE id IN (?, ?)",
              {done, cancelled});
  db->commit();
  EXPECT_EQ(context()["offene_zahlungen"], (Json{{"anzahl", 1}, {"summe", 80.0}}));
  // One payment booked on the order takes it off the list, even though 10 is less than its price
  // of 80.
  payment(10, "2025-03-03 10:00:00", std::nullopt, std::nullopt, done);
  EXPECT_EQ(context()["offene_zahlungen"], (Json{{"anzahl", 0}, {"summe", 0.0}}));
}

// Counts the statements that look up one customer's name.
int trace_names(unsigned, void* counter, void* statement, void*) {
  // For statement events SQLite passes the prepared statement here. sqlite3_sql gives its text
  // with the placeholder still in it, so one comparison fits whatever customer id is bound.
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  // The match is on the exact text: if the feed's query is worded differently, the count stays at
  // 0 and the test fails.
  if (sql && std::string(sql) == "SELECT name FROM customers WHERE id = ?") ++*static_cast<int*>(counter);
  return 0;
}

TEST_F(StartPage, ActivityFeed) {
  EXPECT_TRUE(detail::_recent_activity(*db).empty());
  const std::int64_t erna = customer("Erna");
  const std::int64_t otto = customer("Otto");
  const std::int64_t first = order(erna, 1, "angefragt", "2025-03-01 09:00:00");
  part(first, "Vase");
  const std::int64_t second = order(erna, 2, "angefragt", "2025-03-02 09:00:00");
  invoice("2025-0001", otto, 10, "offen", std::nullopt, "2025-03-02", "2099-01-01", "2025-03-02 09:00:00");
  invoice("2025-0002", otto, 10, "offen", std::nullopt, "2025-03-03", "2099-01-01", "2025-03-03 09:00:00");
  // Customers 999 and 998 do not exist, so with foreign keys enforced these two rows would be
  // rejected.
  db->execute("PRAGMA foreign_keys = OFF");
  const std::int64_t orphan = order(999, 3, "angefragt", "2025-02-01 09:00:00");
  db->execute(
      "INSERT INTO invoices (invoice_number, customer_id, issue_date, due_date, amount, created_at) "
      "VALUES ('2025-0003', 998, '2025-03-04', '2099-01-01', 5, '2025-03-04 09:00:00')");
  db->commit();
  db->execute("PRAGMA foreign_keys = ON");

  int name_queries = 0;
  sqlite3_trace_v2(db->handle(), SQLITE_TRACE_STMT, trace_names, &name_queries);
  const std::vector<ActivityEntry> entries = detail::_recent_activity(*db, 4);
  // Tracing ends before the next queries, so the counter covers this one call and its address is
  // not used after the test.
  sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);

  std::vector<std::tuple<std::string, std::int64_t, std::string, std::string>> got;
  for (const ActivityEntry& e : entries) got.emplace_back(e.type, e.id, e.title, e.customer_name);
  // The invoice of a missing customer is left out; an order in the same
  // second as an invoice comes first.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::int64_t, std::string, std::string>>{
                     {"invoice", 2, "2025-0002", "Otto"},
                     {"order", second, "Auftrag ohne Beschreibung", "Erna"},
                     {"invoice", 1, "2025-0001", "Otto"},
                     {"order", first, "Vase", "Erna"},
                 }));
  // The orphaned order of February is too old for the four entries, yet its customer is looked up
  // as well: names are fetched before the list is cut.
  EXPECT_EQ(name_queries, 2);  // Erna once for two orders, and the orphan's "?"

  const std::vector<ActivityEntry> all = detail::_recent_activity(*db, 10);
  // Three orders and two invoices remain. An order whose customer is missing stays in the feed
  // under a question mark, unlike such an invoice.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().id, orphan);
  EXPECT_EQ(all.back().customer_name, "?");
}

}  // namespace

namespace {

TEST_F(StartPage, TheStartPageItselfShowsTheCurrentYearForABadYear) {
  // The real route runs on the real clock, so the expected year is taken from the clock too
  // instead of being 2025.
  const std::string year = support::format_local_now("%Y");
  const web::Response page = client->get("/?year=abc");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.data().find("Einnahmen " + year), std::string::npos);
}

}  // namespace
