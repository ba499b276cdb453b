// One booking per submit: the forms that book money, posted several times at
// once with one token, book once and answer every post alike.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/db/connection.h"
#include "app/form_tokens.h"
#include "app/stripe_client.h"
#include "common/test_app.h"
#include "peers/stripe_double.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "web/testing.h"

namespace {

namespace ft = app::form_tokens;

// What the tests compare of an answer: the status and the redirect target, not the body. The
// defaulted comparison covers both fields, so one EXPECT_EQ tells whether a repeated post was
// answered like the first.
struct Answered {
  int status = 0;
  std::string location;
  bool operator==(const Answered&) const = default;
};

// Runs the application against a database that the tests also open directly. Posts go through test
// clients, while `db` seeds rows beforehand and counts them afterwards, so a test sees what was
// stored and not just what was answered. Payment provider calls go to `peer` for the length of a
// test.
class FormTokens : public test_common::TestApp {
 protected:
  FormTokens() : TestApp("form-tokens") {}
  std::unique_ptr<sql::Connection> db;
  test_peers::StripeDouble peer;

  void SetUp() override {
    // The base part is set up first here and torn down last below, so the extra connection lives
    // wholly inside the life of the base fixture.
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    app::stripe_client::set_api_base(peer.base());
  }
  void TearDown() override {
    // The API base is set through a free function and outlives the fixture, while `peer` is
    // destroyed with it. Without the reset, later code in the process would still call the address
    // of a double that is gone.
    app::stripe_client::set_api_base(std::string(app::stripe_client::DEFAULT_API_BASE));
    db.reset();
    TestApp::TearDown();
  }

  // Reads one number, so the query has to give a row even on an empty table, as COUNT(*) does.
  std::int64_t count(const std::string& query, const sql::Params& params = {}) {
    return db->scalar(query, params).as_int();
  }
  // Commits at once: until then the application's own connections would not see the row, and the
  // open write transaction would keep them from writing. The row id belongs to this connection, so
  // inserts made elsewhere do not change it.
  std::int64_t insert(const std::string& statement, const sql::Params& params = {}) {
    db->execute(statement, params);
    db->commit();
    return db->last_insert_rowid();
  }
  void set(const std::string& key, const std::string& value) {
    app::db::set_setting(*db, key, value);
    db->commit();
  }
  // Gives each company setting a placeholder made from its key, such as "x-company_city". The
  // cases that write an invoice through /rechnungen/neu call it while preparing.
  void company() {
    for (const char* key : {"company_owner_name", "company_street", "company_zip_code", "company_city", "company_email",
                            "company_tax_number"})
      set(key, std::string("x-") + key);
  }
  // Adds another row on each call, with the same name and address, and returns its id. A case that
  // counts customers must therefore take its count after this has run.
  std::int64_t customer() {
    return insert(
        "INSERT INTO customers (name, street, zip_code, city, email) "
        "VALUES ('Anna Beispiel', 'Weg 1', '12345', 'Ort', 'anna@example.org')");
  }
  // The order holds a single part with quantity 1, so its parts add up to exactly `price`.
  std::int64_t order_with_part(std::int64_t customer_id, double price) {
    const std::int64_t order =
        insert("INSERT INTO orders (customer_id, status) VALUES (?, 'in_arbeit')", {customer_id});
    insert(
        "INSERT INTO order_items (order_id, description, item_price, quantity, sort_order) VALUES (?, 'Vase', ?, 1, 0)",
        {order, price});
    return order;
  }

  // Touches no member of the fixture, only its arguments, so several threads can run it together
  // as long as each has its own client. An answer without a Location header gives an empty
  // location.
  Answered post_with(web::TestClient& client, const std::string& path, const web::MultiDict& form) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = form;
    const web::Response answer = client.open(r);
    return {answer.status, answer.location().value_or("")};
  }
  // Posts `form` from `n` clients at once, each in a thread of its own.
  std::vector<Answered> post_at_once(int n, const std::string& path, const web::MultiDict& form) {
    // Sized before the threads start: each one writes to its own element, and the vector never
    // grows under them, so no lock is needed.
    std::vector<Answered> answers(static_cast<std::size_t>(n));
    std::vector<std::unique_ptr<web::TestClient>> clients;
    // The clients are made here on the calling thread, so that the threads do nothing but post.
    for (int i = 0; i < n; ++i) clients.push_back(application->test_client());
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference.
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = post_with(*clients[i], path, form); });
    // All threads must be joined before the return, since they still refer to `answers`, `clients`
    // and the parameters.
    for (auto& t : threads) t.join();
    return answers;
  }
  // The messages flashed after notification `after`, as "category: text".
  std::vector<std::string> flashed_since(std::int64_t after) {
    std::vector<std::string> out;
    // Takes ids strictly above `after`, so a value from last_notification() read before the posts
    // leaves out whatever was flashed earlier.
    for (const auto& r : db->query("SELECT category, message FROM notifications WHERE id > ? ORDER BY id", {after}))
      out.push_back(r["category"].as_text() + ": " + r["message"].as_text());
    return out;
  }
  // Gives 0 for an empty table, where MAX alone would be null; flashed_since(0) then returns all
  // messages.
  std::int64_t last_notification() { return count("SELECT COALESCE(MAX(id), 0) FROM notifications"); }
};

// Every form that books money: prepared, posted at once with one token,
// booked once, every answer alike with the first one's message.
TEST_F(FormTokens, ParallelPostsOfOneTokenBookOnce) {
  struct Form {
    const char* name;
    // Both the number of threads and the number of messages expected, since a repeat flashes the
    // message again.
    int posts;
    // Prepares the data and gives the path and the fields to post.
    std::function<std::pair<std::string, web::MultiDict>()> prepare;
    // Run after `prepare` and again after the posts; only the difference counts, so rows from
    // earlier cases do no harm.
    const char* counted;  // what the booking adds one row to
    // Just the start, because the id of a new record is not known beforehand.
    const char* location_start;
    // Begins with the category, in the "category: text" form that flashed_since() builds.
    const char* message_start;
  };
  const std::string year = support::format_local_now("%Y");
  // The cases share one database and run in this order, each prepared only when its turn comes.
  // Settings stay in place for the cases after: the cancellation switches "invoice_mode" to
  // "extern", and as the last entry it cannot affect the invoice cases above it.
  const Form forms[] = {
      {"manual payment", 5,
       [&] {
         return std::pair<std::string, web::MultiDict>(
             "/zahlungen/erfassen", {{"amount", "12,50"}, {"payment_method_type", "cash"}, {"description", "Vase"}});
       },
       "SELECT COUNT(*) FROM payments", "/zahlungen/", "success: Zahlung „PAY-"},
      {"refund of a manual payment", 3,
       [&] {
         // The payment exists before the posts, so counting payments would show no change. The
         // case counts those with a refunded amount instead, which this row does not have yet.
         const auto id = insert(
             "INSERT INTO payments (payment_number, amount, payment_method_type, paid_at) "
             "VALUES ('PAY-2025-0100', 20, 'cash', '2025-03-01')");
         return std::pair<std::string, web::MultiDict>("/zahlungen/" + std::to_string(id) + "/erstattung",
                                                       {{"refunded_amount", "5,00"}, {"refund_reason", "kulanz"}});
       },
       "SELECT COUNT(*) FROM payments WHERE refunded_amount IS NOT NULL", "/zahlungen/",
       "success: Erstattung wurde erfasst."},
      {"free-form invoice", 3,
       [&] {
         company();
         return std::pair<std::string, web::MultiDict>(
             "/rechnungen/neu",
             {{"customer_id", std::to_string(customer())}, {"item_description", "Vase"}, {"item_price", "30,00"}});
       },
       "SELECT COUNT(*) FROM invoices", "/rechnungen/", "success: Rechnung „"},
      {"invoice of an order", 3,
       [&] {
         company();
         const auto anna = customer();
         const auto order = order_with_part(anna, 25);
         return std::pair<std::string, web::MultiDict>("/rechnungen/neu?order_id=" + std::to_string(order),
                                                       {{"customer_id", std::to_string(anna)}});
       },
       "SELECT COUNT(*) FROM invoices", "/auftraege/", "success: Rechnung „"},
      {"invoice marked paid", 3,
       [&] {
         // The invoice is open and has no payment yet. Marking it paid must add one row to
         // payments, and its fixed number turns up in the expected message.
         const auto id = insert(
             "INSERT INTO invoices (invoice_number, customer_id, issue_date, due_date, status, amount) "
             "VALUES ('2025-0050', ?, '2025-03-01', '2025-03-15', 'offen', 40)",
             {customer()});
         return std::pair<std::string, web::MultiDict>("/rechnungen/" + std::to_string(id) + "/bezahlt",
                                                       {{"paid_date", "2025-03-14"}, {"payment_method", "cash"}});
       },
       "SELECT COUNT(*) FROM payments", "/rechnungen/", "success: Rechnung „2025-0050“ wurde als bezahlt markiert."},
      {"expense", 3,
       [&] {
         return std::pair<std::string, web::MultiDict>(
             "/ausgaben/neu",
             {{"date", "2025-03-01"}, {"category", "Material"}, {"description", "Filament"}, {"amount", "19,99"}});
       },
       "SELECT COUNT(*) FROM expenses", "/ausgaben/", "success: Ausgabe wurde erfasst."},
      {"standalone payment link", 3,
       [&] {
         set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), peer.key());
         // The provider answers slowly: the repeats wait for the first post.
         peer.stall_next("POST", "/v1/payment_links", 600);
         return std::pair<std::string, web::MultiDict>("/zahlungslinks/erstellen",
                                                       {{"item_description", "Vase"}, {"item_amount", "19,99"}});
       },
       "SELECT COUNT(*) FROM standalone_payment_links", "/zahlungslinks/", "success: Zahlungslink wurde erstellt."},
      // The forms that create an order, a customer or an article: a double
      // post creates one record.
      {"new order", 3,
       [&] {
         return std::pair<std::string, web::MultiDict>("/auftraege/neu", {{"customer_id", std::to_string(customer())},
                                                                          {"order_type", "standard"},
                                                                          {"status", "angefragt"},
                                                                          {"item_description", "Vase"},
                                                                          {"item_article_id", ""},
                                                                          {"item_quantity", "1"},
                                                                          {"item_unit_price", "15"},
                                                                          {"item_article_colors", ""},
                                                                          {"item_id", ""},
                                                                          {"item_file_token", "a"}});
       },
       "SELECT COUNT(*) FROM orders", "/auftraege/", "success: Auftrag wurde angelegt."},
      {"new customer", 3,
       [&] {
         return std::pair<std::string, web::MultiDict>("/kunden/neu", {{"name", "Bruno"}, {"city", "Ulm"}});
       },
       "SELECT COUNT(*) FROM customers", "/kunden/", "success: Kunde „Bruno“ wurde angelegt."},
      {"new article", 3,
       [&] {
         return std::pair<std::string, web::MultiDict>("/artikel/neu", {{"name", "Schale"}});
       },
       "SELECT COUNT(*) FROM articles", "/artikel/", "success: Artikel wurde angelegt"},
      // A view that answers its form itself: the repeat gets the first
      // answer, not the refusal of a second cancellation.
      {"cancellation with a refund", 3,
       [&] {
         set("invoice_mode", "extern");
         set("cancel_model", "flat");
         set("cancel_flat_amount", "10");
         // The order has 30 paid and a flat cancellation amount of 10 is set, so there is money to
         // give back.
         const auto order =
             insert("INSERT INTO orders (customer_id, order_number, status) VALUES (?, 7, 'in_arbeit')", {customer()});
         // This event is history too, but of another type than the counted 'cancelled', so it does
         // not disturb the count.
         insert("INSERT INTO order_status_history (order_id, event_type) VALUES (?, 'production_started')", {order});
         insert("INSERT INTO payments (order_id, amount, paid_at) VALUES (?, 30, '2025-12-01')", {order});
         return std::pair<std::string, web::MultiDict>(
             "/auftraege/" + std::to_string(order) + "/stornieren",
             {{"storno_stufe", "1"}, {"storno_grund", "customer_request"}, {"retained_amount", ""}});
       },
       "SELECT COUNT(*) FROM order_status_history WHERE event_type = 'cancelled'", "/auftraege/",
       "success: Auftrag wurde storniert"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // Has to run before the counts below. The new order's customer, for instance, is inserted here
    // and must not be taken for something the posts booked.
    auto [path, fields] = form.prepare();
    // Added once to the shared fields, so the parallel posts and the later one all carry the same
    // token.
    fields.add(ft::FIELD, ft::new_token());
    const std::int64_t before = count(form.counted);
    const std::int64_t notified = last_notification();
    const auto answers = post_at_once(form.posts, path, fields);
    EXPECT_EQ(count(form.counted), before + 1);
    for (const Answered& a : answers) {
      EXPECT_EQ(a, answers.front());
      EXPECT_EQ(a.status, 302);
      // rfind with position 0 looks at the very start only, which makes this a test for a prefix.
      EXPECT_EQ(a.location.rfind(form.location_start, 0), 0u) << a.location;
    }
    const auto messages = flashed_since(notified);
    // The first post and each repeat leave one message, so five posts give five. A wrong number
    // ends the whole test here, and the remaining forms are not tried.
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(form.posts));
    for (const std::string& m : messages) {
      EXPECT_EQ(m, messages.front());
      EXPECT_EQ(m.rfind(form.message_start, 0), 0u) << m;
    }
    // Posted once more later, the form still books nothing.
    EXPECT_EQ(post_with(*client, path, fields), answers.front());
    // The late post meets a finished record, not a post still running, and the count must stay
    // where the parallel posts left it.
    EXPECT_EQ(count(form.counted), before + 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE payment_number = 'PAY-" + year + "-0002'"), 0)
      << "five posts of one manual payment booked one number";
}

// What a post without a usable token comes to.
TEST_F(FormTokens, TokensOutsideTheirLife) {
  const web::MultiDict payment = {{"amount", "3"}, {"payment_method_type", "cash"}, {"description", "Halter"}};
  // Copies `payment` before adding the token, so the form for the case without a token stays as it
  // is.
  auto with = [&](const std::string& token) {
    web::MultiDict form = payment;
    form.add(ft::FIELD, token);
    return form;
  };
  // Read once, so that the ages below are all measured from the same second.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  struct Case {
    const char* name;
    web::MultiDict form;
    int booked;  // payments booked by two posts
  };
  // The ages keep 60 seconds away from the limit on either side, so a slow run does not change the
  // outcome: the last token still has a minute to live when it is made. The upper-case token has a
  // current time and 32 digits, which leaves the case of its letters as the reason for the
  // refusal.
  const Case cases[] = {
      {"no token: a caller outside the pages books every post", payment, 2},
      {"a day and a minute old", with(ft::new_token(now - ft::LIFETIME_SECONDS - 60)), 0},
      {"issued an hour ahead", with(ft::new_token(now + 3600)), 0},
      {"not of this program's making", with("1234-abc"), 0},
      {"a random part of upper-case digits", with(std::to_string(now) + "-" + std::string(32, 'A')), 0},
      {"almost a day old", with(ft::new_token(now - ft::LIFETIME_SECONDS + 60)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = count("SELECT COUNT(*) FROM payments");
    const std::int64_t notified = last_notification();
    // Each form is posted twice: two bookings mean no protection, one means the token worked, none
    // means it was refused. Only the first answer is looked at further.
    const Answered first = post_with(*client, "/zahlungen/erfassen", c.form);
    post_with(*client, "/zahlungen/erfassen", c.form);
    EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), before + c.booked);
    // Too old, too early and malformed all end alike, back at the empty form with the same
    // message.
    if (c.booked == 0) {
      EXPECT_EQ(first.location, "/zahlungen/neu");
      EXPECT_EQ(flashed_since(notified).front(), std::string("error: ") + ft::EXPIRED_MESSAGE);
    }
  }
}

// A refused post books nothing and leaves its token free: the corrected form
// books with it once.
TEST_F(FormTokens, RefusedPostLeavesTheTokenFree) {
  const std::string token = ft::new_token();
  const Answered refused = post_with(*client, "/zahlungen/erfassen",
                                     {{"amount", "abc"}, {"payment_method_type", "cash"}, {ft::FIELD, token}});
  EXPECT_EQ(refused.location, "/zahlungen/neu");
  // The refused post left no record, which is what allows the same token to be used again below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM form_submissions"), 0);
  const web::MultiDict corrected = {
      {"amount", "4"}, {"payment_method_type", "cash"}, {"description", "Halter"}, {ft::FIELD, token}};
  const Answered booked = post_with(*client, "/zahlungen/erfassen", corrected);
  EXPECT_EQ(post_with(*client, "/zahlungen/erfassen", corrected), booked);
  // Three posts carried this token: one refused, one booked, one repeated. They add up to one
  // payment.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 1);
}

// Records of tokens past their life are dropped when the next token is used.
TEST_F(FormTokens, OldRecordsAreForgotten) {
  // The two rows lie on either side of a token's life of one day: 26 hours is past it, 23 hours is
  // not.
  insert("INSERT INTO form_submissions (token, answer, created_at) VALUES ('alt', '{}', datetime('now', '-26 hours'))");
  insert("INSERT INTO form_submissions (token, answer, created_at) VALUES ('neu', '{}', datetime('now', '-23 hours'))");
  // A valid booking is needed here, as it is the use of a token that clears old records; it also
  // adds a record of its own.
  post_with(
      *client, "/zahlungen/erfassen",
      {{"amount", "4"}, {"payment_method_type", "cash"}, {"description", "Halter"}, {ft::FIELD, ft::new_token()}});
  std::vector<std::string> kept;
  for (const auto& r : db->query("SELECT token FROM form_submissions ORDER BY created_at"))
    kept.push_back(r[0].as_text());
  // The two are 'neu' and the record of the post just made. Sorted by age, 'neu' comes first.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], "neu");
}

// The booking pages and the forms that create a record put a fresh token
// into their forms.
TEST_F(FormTokens, PagesCarryAFreshToken) {
  // The markup up to the opening quote of the value, so the token starts right where a match ends.
  const std::string field = std::string("name=\"") + ft::FIELD + "\" value=\"";
  for (const char* path :
       {"/zahlungen/neu", "/rechnungen/neu", "/ausgaben/neu", "/auftraege/neu", "/kunden/neu", "/artikel/neu"}) {
    const std::string page = client->get(path).data();
    const auto at = page.find(field);
    ASSERT_NE(at, std::string::npos) << path;
    const std::string again = client->get(path).data();
    // A token of ten digits for the seconds, a hyphen and 32 random digits has 43 characters, so
    // 45 past the prefix take it in whole. Two pages loaded within the same second still differ in
    // the random part.
    EXPECT_NE(page.substr(at, field.size() + 45), again.substr(again.find(field), field.size() + 45))
        << path << ": every page gets a token of its own";
  }
}

}  // namespace
