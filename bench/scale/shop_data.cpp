/*
 * Fills a database with invented shop rows through plain SQL inserts and finds ids that fit the
 * arguments of page URLs. A fill runs in one transaction and works downwards: filaments,
 * customers, orders, invoices, payments, expenses, articles, then the settings that hold the next
 * free numbers. Ids are computed before the insert, so later rows refer to earlier ones without
 * reading them back, and vectors indexed by order carry customer, total, time and year over to the
 * invoice and payment loops. A single seeded generator feeds the draws, while dates count back
 * from the current day, so the same seed on another day gives shifted dates.
 */
#include "shop_data.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.h"

namespace bench_scale {

namespace {

// filament_name() picks from this list and the next two with the literal remainders 8, 6 and 10.
// Their lengths must change together with those numbers, otherwise it reads past the end or leaves
// entries unused.
constexpr std::array<const char*, 8> MANUFACTURERS = {"Bambu Lab", "Prusament", "Polymaker", "eSun",
                                                      "Sunlu",     "Elegoo",    "Extrudr",   "Fiberlogy"};
constexpr std::array<const char*, 6> MATERIALS = {"PLA", "PETG", "ABS", "ASA", "TPU", "PLA Matt"};
struct Colour {
  const char* name;
  const char* hex;
};
constexpr std::array<Colour, 10> COLOURS = {{{"Schwarz", "#1F1F1F"},
                                             {"Weiß", "#F5F5F5"},
                                             {"Grau", "#9CA3AF"},
                                             {"Rot", "#DC2626"},
                                             {"Blau", "#2563EB"},
                                             {"Grün", "#16A34A"},
                                             {"Gelb", "#FACC15"},
                                             {"Orange", "#F97316"},
                                             {"Lila", "#9333EA"},
                                             {"Silber", "#C0C0C0"}}};
// Repeated entries weight the draw: three of nine orders come out as "fertig", two of nine as open
// ("angefragt" or "in_arbeit").
constexpr std::array<const char*, 9> STATUSES = {"angefragt", "in_arbeit", "versendet",      "fertig",    "fertig",
                                                 "fertig",    "storniert", "widerruf_offen", "abgelaufen"};
constexpr std::array<const char*, 8> SURNAMES = {"Müller", "Schmidt", "Schneider", "Fischer",
                                                 "Weber",  "Meyer",   "Wagner",    "Becker"};
constexpr std::array<const char*, 6> CITIES = {"Berlin", "Hamburg", "München", "Köln", "Leipzig", "Dresden"};

// The filament with number `n` of an endless list of distinct names: the
// first 480 combine manufacturer, material and a plain colour word (order
// parts use these); the later ones carry the number in a colour name of
// their own, as long lists of special colours do.
struct FilamentName {
  std::string manufacturer, material, color, hex;
};
// Manufacturer changes fastest, then material, then colour, which gives 8 * 6 * 10 = 480
// combinations. Number 100 takes manufacturer 4, material 12 % 6 = 0 and colour 2, "Grau". From
// 480 on the last digit picks the colour and the rest goes into its name: 485 becomes "Grün 48",
// which no other number yields.
FilamentName filament_name(int n) {
  const int m = n % 8, mat = (n / 8) % 6, col = n < 480 ? (n / 48) % 10 : n % 10;
  FilamentName name{MANUFACTURERS[m], MATERIALS[mat], COLOURS[col].name, COLOURS[col].hex};
  if (n >= 480) name.color += " " + std::to_string(n / 10);
  return name;
}

// Pads with a leading zero (7 becomes "07"), which keeps the date strings at a fixed width, so
// that they sort by time and can be cut at position 10.
std::string two(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

// A moment of the three years up to yesterday as SQLite writes it
// ("2024-05-17 14:03:00"): a shop's history runs into the current year, whose
// figures the start page and the EÜR show first.
std::string moment(std::mt19937& random, int* year_out = nullptr) {
  using namespace std::chrono;
  // Static, so the day is read once and all rows of a run count from the same date, even when it
  // passes midnight.
  static const sys_days today = floor<days>(system_clock::now());
  // Goes back 1 to 1095 days, so no row is dated today or later.
  const year_month_day date{today - days(1 + static_cast<int>(random() % (3 * 365)))};
  const int year = static_cast<int>(date.year());
  // Hands the year out separately, so that invoice and payment numbers can use it without parsing
  // the text.
  if (year_out) *year_out = year;
  return std::to_string(year) + "-" + two(static_cast<int>(static_cast<unsigned>(date.month()))) + "-" +
         two(static_cast<int>(static_cast<unsigned>(date.day()))) + " " + two(8 + random() % 10) + ":" +
         two(random() % 60) + ":" + two(random() % 60);
}

// Draws whole cents and divides at the end: 5 and 80 give 5.00 to 79.99, the upper bound excluded.
// `high` must be greater than `low`, since their difference is the divisor of the remainder.
double money(std::mt19937& random, int low, int high) {
  return (low * 100 + static_cast<int>(random() % ((high - low) * 100))) / 100.0;
}

}  // namespace

namespace {

// Opens no transaction itself; add_filaments() wraps it in one.
void add_filament_rows(sql::Connection& db, int count, int first) {
  for (int n = first; n < first + count; ++n) {
    const FilamentName name = filament_name(n);
    // Every seventh without colour code, every eleventh without price,
    // every thirteenth with two colours.
    sql::Value hex, price;
    // The missing colour code wins over the second colour: number 12 gets two colours, but 90
    // matches both conditions and stays without a code.
    if (n % 7 != 6) hex = sql::Value(name.hex + (n % 13 == 12 ? ";#FFFFFF" : ""));
    // Prices run from 14.99 to 33.99 in steps of one.
    if (n % 11 != 10) price = sql::Value(14.99 + (n % 20));
    db.execute("INSERT INTO filaments (manufacturer, material, color, color_hex, price_per_kg) VALUES (?, ?, ?, ?, ?)",
               {name.manufacturer, name.material, name.color, hex, price});
  }
}

// The loops depend on their order, as invoices, payments and settings use what the earlier ones
// collected. With orders wanted, `size.customers` must be at least 1, because each order draws its
// customer by a remainder.
void fill_rows(sql::Connection& db, const ShopSize& size, std::uint32_t seed) {
  // Takes nothing from the random generator, so the draws below start at the same point whatever
  // the length of the filament list.
  add_filaments(db, size.filaments);
  // Everything below shares this one stream. A draw added, removed or moved changes all values
  // drawn after it, and figures measured before and after then belong to different shops.
  std::mt19937 random(seed);
  // New ids continue after the highest one present; COALESCE turns the NULL of an empty table into
  // 0, so that they start at 1. Row `c` then has the id `first_customer + c`.
  const std::int64_t first_customer = db.scalar("SELECT COALESCE(MAX(id), 0) FROM customers").as_int() + 1;
  const std::int64_t first_number = db.scalar("SELECT COALESCE(MAX(customer_number), 0) FROM customers").as_int() + 1;
  for (int c = 0; c < size.customers; ++c) {
    const std::string surname = SURNAMES[random() % SURNAMES.size()];
    // The zip code stays within five digits: 10000 to 99998, for example 10111 for `c` = 3.
    db.execute(
        "INSERT INTO customers (id, name, street, zip_code, city, email, phone, created_at, customer_number) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {first_customer + c, "Kunde " + std::to_string(c + 1) + " " + surname,
         "Hauptstraße " + std::to_string(1 + c % 120), std::to_string(10000 + (c * 37) % 89999),
         CITIES[c % CITIES.size()], "kunde" + std::to_string(c + 1) + "@example.org",
         "030 " + std::to_string(1000000 + c), moment(random), first_number + c});
  }

  const std::int64_t first_order = db.scalar("SELECT COALESCE(MAX(id), 0) FROM orders").as_int() + 1;
  const std::int64_t first_order_number = db.scalar("SELECT COALESCE(MAX(order_number), 0) FROM orders").as_int() + 1;
  // Indexed by the loop counter `o`, not by the order id.
  std::vector<std::int64_t> order_customer(size.orders);
  std::vector<double> order_total(size.orders);
  std::vector<std::string> order_time(size.orders);
  std::vector<int> order_year(size.orders);
  for (int o = 0; o < size.orders; ++o) {
    const std::int64_t id = first_order + o;
    order_customer[o] = first_customer + static_cast<std::int64_t>(random() % size.customers);
    order_time[o] = moment(random, &order_year[o]);
    // Drawn even when `open_orders` replaces the result below, so that customers, times and prices
    // stay the same whatever that setting is.
    const char* status = STATUSES[random() % STATUSES.size()];
    if (size.open_orders >= 0) {
      // Marks evenly spaced orders as open. With 10 orders and 3 open ones the remainders fall
      // below 3 at 0, 4 and 7: the first two become "angefragt", the last "in_arbeit". The product
      // is taken in 64 bits because it can exceed an int. With 0 open orders the comparison never
      // holds.
      const bool open = static_cast<std::int64_t>(o) * size.open_orders % size.orders < size.open_orders;
      if (open)
        status = o % 2 == 0 ? "angefragt" : "in_arbeit";
      else if (std::string_view(status) == "angefragt" || std::string_view(status) == "in_arbeit")
        status = "fertig";
    }
    // The newest order is the one whose form and withdrawal page the
    // benchmark opens: it is in progress, as those pages need.
    if (o + 1 == size.orders) status = "in_arbeit";
    struct Part {
      FilamentName name;
      double grams, price;
      int quantity;
    };
    // The parts are collected before anything is inserted, because the order row comes first and
    // already needs their total.
    std::vector<Part> parts;
    double total = 0;
    // Part filaments are drawn from twice the length of the list: with 60 filaments, numbers 0 to
    // 59 are in the list and 60 to 119 are not. The lower bound of 30 keeps the divisor above zero
    // when the list is empty.
    for (int p = 0; p < size.parts_per_order; ++p) {
      // Half of the parts name a filament of the list.
      Part part{filament_name(static_cast<int>(random() % (2 * std::max(size.filaments, 30)))), 20.0 + random() % 400,
                money(random, 5, 80), 1 + static_cast<int>(random() % 3)};
      // The price counts once per part, whatever its quantity.
      total += part.price;
      parts.push_back(std::move(part));
    }
    order_total[o] = total;
    // `final_price` is the sum of the parts alone; the shipping cost stands in its own column.
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, final_price, shipping_method, shipping_cost, "
        "notes, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, first_order_number + o, order_customer[o], status, total, "Versand", 5.49, "", order_time[o],
         order_time[o]});
    // The print time follows from the weight at 15 grams an hour, so 300 g take 20 hours.
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const Part& part = parts[p];
      db.execute(
          "INSERT INTO order_items (order_id, description, material, color, filament_grams, "
          "filament_price_per_kg, print_time_hours, item_price, sort_order, quantity, manufacturer, color_hex) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {id, "Teil " + std::to_string(p + 1) + " Halterung", part.name.material, part.name.color, part.grams, 24.99,
           part.grams / 15.0, part.price, static_cast<std::int64_t>(p), part.quantity, part.name.manufacturer,
           part.name.hex});
    }
    static constexpr const char* EVENTS[] = {"order_created", "production_started", "shipped", "completed",
                                             "payment_received"};
    // More than five events per order start the list again. Each event carries the order's final
    // status and its creation time, so the history does not trace a real course.
    for (int e = 0; e < size.events_per_order; ++e) {
      const char* type = EVENTS[e % 5];
      db.execute(
          "INSERT INTO order_status_history (order_id, event_type, old_status, new_status, created_at) "
          "VALUES (?, ?, ?, ?, ?)",
          {id, type, sql::Value(), status, order_time[o]});
    }
  }

  std::map<int, int> invoice_count;  // by year
  const std::int64_t first_invoice = db.scalar("SELECT COALESCE(MAX(id), 0) FROM invoices").as_int() + 1;
  // Invoice `i` belongs to order `i`, so there can be no more invoices than orders.
  for (int i = 0; i < size.invoices && i < size.orders; ++i) {
    const int year = order_year[i];
    // Adding 100000 and cutting the first digit pads the counter to five places: the first invoice
    // of 2024 becomes "2024-00001". This holds up to 99999 invoices a year.
    const std::string number = std::to_string(year) + "-" + std::to_string(100000 + ++invoice_count[year]).substr(1);
    const std::string issued = order_time[i].substr(0, 10);
    // The test for 5 comes first: invoices 17 and 34 are overdue, but 85, divisible by both, is
    // open.
    const char* status = i % 5 == 0 ? "offen" : (i % 17 == 0 ? "ueberfaellig" : "bezahlt");
    // The issue date is bound twice, the second time as the base from which SQLite computes the
    // due date: 2024-05-17 gives 2024-05-31. Only paid invoices get a `paid_date`.
    db.execute(
        "INSERT INTO invoices (id, invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
        "paid_date, created_at) VALUES (?, ?, ?, ?, ?, date(?, '+14 days'), ?, ?, ?, ?)",
        {first_invoice + i, number, first_order + i, order_customer[i], issued, issued, status, order_total[i],
         std::string(status) == "bezahlt" ? sql::Value(issued) : sql::Value(), order_time[i]});
    // Splits the total evenly, so the lines add up to the invoice amount but differ from the
    // prices of the order's parts. Without parts the loop does not run and nothing is divided by
    // zero.
    for (int p = 0; p < size.parts_per_order; ++p)
      db.execute("INSERT INTO invoice_items (invoice_id, description, price, sort_order) VALUES (?, ?, ?, ?)",
                 {first_invoice + i, "Teil " + std::to_string(p + 1) + " Halterung",
                  order_total[i] / size.parts_per_order, p});
    // The JSON is put together by hand, which works because the number consists of digits and a
    // hyphen and needs no escaping.
    db.execute(
        "INSERT INTO order_status_history (order_id, event_type, new_status, created_at, metadata_json) "
        "VALUES (?, 'invoice_created', NULL, ?, ?)",
        {first_order + i, order_time[i], "{\"invoice_number\": \"" + number + "\"}"});
  }

  std::map<int, int> payment_count;  // by year
  for (int p = 0; p < size.payments; ++p) {
    // Payments of the invoices first, then payments of orders without one.
    const int o = p < size.invoices ? p : p % size.orders;
    // As invoice and order share their position, `p` leads to both ids. With 10 orders and 4
    // invoices, payments 0 to 3 carry an invoice id, while 4 and 5 go to orders 4 and 5 without
    // one.
    const bool with_invoice = p < size.invoices && p < size.orders;
    const int year = order_year[o];
    const std::string number =
        "PAY-" + std::to_string(year) + "-" + std::to_string(100000 + ++payment_count[year]).substr(1);
    db.execute(
        "INSERT INTO payments (order_id, invoice_id, customer_id, amount, fee_amount, payment_method_type, "
        "paid_at, created_at, payment_number, description) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {first_order + o, with_invoice ? sql::Value(first_invoice + p) : sql::Value(), order_customer[o],
         order_total[o], 0.35, p % 3 == 0 ? "card" : "paypal", order_time[o], order_time[o], number,
         "Auftrag " + std::to_string(first_order_number + o)});
  }
  static constexpr const char* EXPENSE_CATEGORIES[] = {"Material", "Strom", "Werkzeug", "Software/Sonstiges"};
  for (int e = 0; e < size.expenses; ++e) {
    const char* category = EXPENSE_CATEGORIES[random() % 4];
    // Date and creation time are two separate draws and usually fall on different days. The braced
    // list is evaluated from left to right, which fixes the order of the draws.
    db.execute("INSERT INTO expenses (date, category, description, amount, created_at) VALUES (?, ?, ?, ?, ?)",
               {moment(random).substr(0, 10), category, std::string(category) + " Nr. " + std::to_string(e + 1),
                money(random, 3, 250), moment(random)});
  }

  // Articles: every tenth digital, every seventh individual, every
  // thirteenth no longer offered; the printed ones with a filament and an
  // accessory.
  const std::int64_t first_article = db.scalar("SELECT COALESCE(MAX(id), 0) FROM articles").as_int() + 1;
  const std::int64_t first_article_number =
      db.scalar("SELECT COALESCE(MAX(article_number), 0) FROM articles").as_int() + 1;
  for (int a = 0; a < size.articles; ++a) {
    const std::int64_t id = first_article + a;
    const bool digital = a % 10 == 9;
    // Stays within the numbers of the filament list, unlike the order parts; the lower bound of 1
    // avoids a remainder by zero when the list is empty.
    const FilamentName filament = filament_name(a % std::max(size.filaments, 1));
    // Digital articles have NULL for print hours and labour. Every fourth article has stock
    // keeping enabled, with a minimum of 2.
    db.execute(
        "INSERT INTO articles (id, kind, individual, name, article_number, sku, description, price, print_hours, "
        "labor_minutes, active, stock_enabled, stock_min, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        {id, digital ? "digital" : "druck", a % 7 == 3 ? 1 : 0,
         std::string(digital ? "Druckdatei " : "Halterung ") + std::to_string(a + 1) + " " + filament.color,
         first_article_number + a, "SKU-" + std::to_string(10000 + a),
         "Robuste Halterung aus " + filament.material + ", passend für viele Geräte.", money(random, 4, 90),
         digital ? sql::Value() : sql::Value(0.5 + (a % 12) * 0.75), digital ? sql::Value() : sql::Value(5.0 + a % 20),
         a % 13 == 12 ? 0 : 1, a % 4 == 0 ? 1 : 0, a % 4 == 0 ? sql::Value(2) : sql::Value(), moment(random)});
    if (digital) continue;
    // The colour code comes from filament_name() and so is always set, even where the row in the
    // filament list has none; the price is fixed as well.
    db.execute(
        "INSERT INTO article_filaments (article_id, slot, usage, grams, manufacturer, material, color, color_hex, "
        "price_per_kg) VALUES (?, 1, 'Hauptteil', ?, ?, ?, ?, ?, 24.99)",
        {id, 20.0 + a % 200, filament.manufacturer, filament.material, filament.color, filament.hex});
    db.execute(
        "INSERT INTO article_accessories (article_id, name, quantity, unit_price, sort_order) VALUES (?, ?, 4, 0.12, "
        "0)",
        {id, "Schraube M3"});
  }

  // Stores the number after the last one given out: 12 invoices in a year leave 13. Years without
  // an invoice get no entry. This has to follow the loops above, when the counts are final.
  for (const auto& [year, count] : invoice_count)
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
               {"next_invoice_number_" + std::to_string(year), std::to_string(count + 1)});
  for (const auto& [year, count] : payment_count)
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
               {"next_payment_number_" + std::to_string(year), std::to_string(count + 1)});
}

}  // namespace

// fill_rows() calls this from inside the transaction of fill_shop(), so `transaction` has to
// accept being nested.
void add_filaments(sql::Connection& db, int count, int first) {
  db.transaction([&] { add_filament_rows(db, count, first); });
}

// One transaction spares SQLite a commit per row; the default size writes 60000 rows for orders,
// parts and events alone.
void fill_shop(sql::Connection& db, const ShopSize& size, std::uint32_t seed) {
  db.transaction([&] { fill_rows(db, size, seed); });
}

std::map<std::string, std::string> sample_arguments(sql::Connection& db) {
  std::map<std::string, std::string> values;
  // On a tie the lowest customer id wins, which keeps the choice stable between runs. It is set
  // before the loop over the tables, whose check for present values then leaves it alone.
  auto customer =
      db.query_one("SELECT customer_id FROM orders GROUP BY customer_id ORDER BY COUNT(*) DESC, customer_id LIMIT 1");
  if (!customer) customer = db.query_one("SELECT id FROM customers ORDER BY id DESC LIMIT 1");
  if (customer) values["customer_id"] = std::to_string((*customer)[0].as_int());
  // Takes tables whose name ends in "s" and cuts off just that letter: "orders" gives "order_id",
  // but "article_accessories" gives "article_accessorie_id".
  for (const sql::Row& table : db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%s'")) {
    const std::string name = table[0].as_text();
    const std::string argument = name.substr(0, name.size() - 1) + "_id";
    if (values.count(argument)) continue;
    // Only tables with an id column name a row by it.
    bool has_id = false;
    // Checked first, because selecting `id` from a table without that column would be an SQL
    // error.
    for (const sql::Row& column : db.query("SELECT name FROM pragma_table_info(?)", {name}))
      has_id = has_id || column[0].as_text() == "id";
    if (!has_id) continue;
    // A table name cannot be bound as a parameter, so it is quoted into the statement; it comes
    // from the database's own schema.
    if (auto row = db.query_one("SELECT id FROM \"" + name + "\" ORDER BY id DESC LIMIT 1"))
      values[argument] = std::to_string((*row)[0].as_int());
  }
  return values;
}

}  // namespace bench_scale
