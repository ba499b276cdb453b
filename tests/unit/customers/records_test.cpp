// Form checks, the duplicate guard and the customer numbers.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "app/customers/records.h"
#include "app/db/connection.h"
#include "fixture.h"

namespace {

using namespace app::customers;
using customers_test::AppTest;

// The whole list is compared, so a row fails on a missing message, an extra one or the wrong
// order; the name is complained about before the address. An empty address passes because the
// field is optional.
TEST(CustomerValidation, MessagesInOrder) {
  struct Case {
    std::string name, email;
    std::vector<std::string> expected;
  };
  const std::string no_name = "Bitte einen Namen angeben.";
  const std::string bad_mail = "Die E-Mail-Adresse sieht nicht gültig aus.";
  // The accepted rows have one @, text before it, and a dot in the domain with text on both sides.
  // In the no-break space row the hex escape ends at the x only because x is no hex digit; a
  // letter from a to f there would be read into the escape.
  const std::vector<Case> cases = {
      {"Anna", "", {}},
      {"Anna", "anna@example.de", {}},
      {"Anna", "a@b.c", {}},
      {"Anna", "anna@mail.example.de", {}},
      {"Anna", "anna@example", {bad_mail}},
      {"Anna", "anna@@example.de", {bad_mail}},
      {"Anna", "an na@example.de", {bad_mail}},
      {"Anna", "anna@.de", {bad_mail}},
      {"Anna", "anna@example.", {bad_mail}},
      {"Anna", "@example.de", {bad_mail}},
      {"Anna", "anna\xC2\xA0x@example.de", {bad_mail}},  // no-break space counts as white space
      {"", "", {no_name}},
      {"", "kaputt", {no_name, bad_mail}},
  };
  for (const Case& c : cases) {
    CustomerFormData data;
    data.name = c.name;
    data.email = c.email;
    EXPECT_EQ(validate(data), c.expected) << c.name << " / " << c.email;
  }
}

// Numbers are padded to at least four digits and never cut: 7 becomes 0007 and 12345 stays whole.
// A missing number is shown as 0000.
TEST(CustomerLabels, NumbersAndDuplicateMessage) {
  EXPECT_EQ(customer_label(7), "K-0007");
  EXPECT_EQ(customer_label(12345), "K-12345");
  EXPECT_EQ(customer_label(std::nullopt), "K-0000");
  // The label comes from the last field, the customer number 7, and not from the row id 3.
  EXPECT_EQ(duplicate_message({3, "Anna Muster", "a@b.de", 7}),
            "Die E-Mail-Adresse gehört schon zu Kunde K-0007 „Anna Muster“.");
  EXPECT_EQ(duplicate_message({3, "Bert", "", std::nullopt}),
            "Die E-Mail-Adresse gehört schon zu Kunde K-0000 „Bert“.");
  EXPECT_EQ(duplicate_message({3, "Cem", "", 10000}), "Die E-Mail-Adresse gehört schon zu Kunde K-10000 „Cem“.");
}

class CustomerDb : public AppTest {};

TEST_F(CustomerDb, EmailOwnerRules) {
  // The closing 1 marks this customer as internal, and it has no number.
  const auto internal = add_customer("Eigener Auftrag", "shop@example.de", "", std::nullopt, 1);
  // Blanks and capitals are passed on purpose: the lookups below find this address only if both
  // sides are brought to the same form. The next customer has the same address, which lets the two
  // compete.
  const auto first = add_customer("Anna", "  Anna@Example.de ", "", 7);
  const auto second = add_customer("Anna Zwei", "anna@example.de", "", 8);
  add_customer("Jürgen", "ÄRGER@example.de");
  (void)internal;

  auto owner = email_owner(*db, std::string_view("anna@EXAMPLE.de"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->id, first);  // the lower id wins
  // The last argument leaves one customer out, so a customer does not collide with their own
  // address. Without the first one, the next holder of the address is found.
  owner = email_owner(*db, std::string_view("  anna@example.de  "), first);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->id, second);
  // Case folding covers A to Z only, not umlauts.
  EXPECT_FALSE(email_owner(*db, std::string_view("ärger@example.de")));
  // The Ä is the same on both sides here, and only the letters from A to Z differ in case, so this
  // one matches.
  EXPECT_TRUE(email_owner(*db, std::string_view("ÄRGER@EXAMPLE.DE")));
  // The internal customer never owns an address; an empty address has no owner.
  EXPECT_FALSE(email_owner(*db, std::string_view("shop@example.de")));
  // Blanks alone are trimmed to nothing and count as no address, just like a missing value.
  EXPECT_FALSE(email_owner(*db, std::string_view("   ")));
  EXPECT_FALSE(email_owner(*db, std::nullopt));

  // Four customers were added. Without the first and the internal one, Anna Zwei and Jürgen are
  // left.
  const auto others = form_customers(*db, first);
  ASSERT_EQ(others.size(), 2u);
  for (const auto& o : others) EXPECT_NE(o.id, first);
}

TEST_F(CustomerDb, CounterStartsAtOneAndRefusesGarbage) {
  // With no counter stored yet the first number is 1, and the call itself stores the following
  // one, 2.
  EXPECT_EQ(next_customer_number(*db), 1);
  db->commit();
  EXPECT_EQ(app::db::get_setting(*db, "next_customer_number"), "2");
  app::db::set_setting(*db, "next_customer_number", "41");
  db->commit();
  // The counter must also work inside a transaction the caller has opened. The commit above comes
  // first because SQLite refuses BEGIN while a transaction is open.
  db->execute("BEGIN IMMEDIATE");
  EXPECT_EQ(next_customer_number(*db), 41);
  db->rollback();  // a creation that fails before its commit leaves the counter alone
  EXPECT_EQ(app::db::get_setting(*db, "next_customer_number"), "41");
  app::db::set_setting(*db, "next_customer_number", "vier");
  db->commit();
  // Caught by hand instead of with EXPECT_THROW because the text of the message is checked too.
  try {
    next_customer_number(*db);
    ADD_FAILURE() << "a counter \"vier\" was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Kundennummern-Zähler ist keine ganze Zahl: " + sql::Value("vier").repr());
  }
  // A refused counter leaves no transaction open, so the caller can go on without a rollback, and
  // the stored text stays as it was instead of starting again at 1.
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(app::db::get_setting(*db, "next_customer_number"), "vier");
}

// Six workers create 15 customers each, so the numbers 1 to 90 must be given out once each and the
// counter must end at 91.
TEST_F(CustomerDb, ConcurrentCreationsGetDistinctNumbers) {
  constexpr int threads = 6;
  constexpr int per_thread = 15;
  std::vector<std::thread> workers;
  // One slot per worker, made before the threads start, so no two threads write to the same string
  // and no lock is needed.
  std::vector<std::string> failures(threads);
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while the worker runs. The rest is taken by
    // reference and outlives the workers, which are joined below. An exception that left the
    // thread would end the whole program, so it is kept as text.
    workers.emplace_back([&, t] {
      try {
        sql::Connection conn = app::db::open_connection(config.DATABASE);
        for (int i = 0; i < per_thread; ++i) {
          // Taking the number and storing the customer end in the same commit. If the counter were
          // free again before that, a second worker could read the same number.
          const std::int64_t number = next_customer_number(conn);
          // Give another writer the chance to read the counter in between.
          std::this_thread::yield();
          conn.execute("INSERT INTO customers (customer_number, name) VALUES (?, ?)",
                       {number, "T" + std::to_string(t)});
          conn.commit();
        }
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  std::set<std::int64_t> numbers;
  for (const auto& row : db->query("SELECT customer_number FROM customers")) numbers.insert(row[0].as_int());
  // The set drops duplicates, so 90 entries mean no number was given twice. With 90 also the
  // largest, there is no gap either.
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_EQ(*numbers.rbegin(), threads * per_thread);
  EXPECT_EQ(app::db::get_setting(*db, "next_customer_number"), std::to_string(threads * per_thread + 1));
}

}  // namespace

namespace {

// The customer page titles its orders with the order editor's rule (parts
// in sort order, wish groups merged), an order without parts named as such.
TEST_F(CustomerDb, PageTitlesOrdersFromTheirParts) {
  const auto customer = add_customer("Anna");
  // Returns the row id, which the parts refer to, not the order number.
  auto add_order = [&](std::int64_t number) {
    db->execute("INSERT INTO orders (order_number, customer_id) VALUES (?, ?)", {number, customer});
    return db->last_insert_rowid();
  };
  const auto vases = add_order(1);
  add_order(2);
  auto add_item = [&](std::int64_t order, int sort, const char* description, const char* label, const char* wish,
                      std::optional<double> quantity) {
    db->execute(
        "INSERT INTO order_items (order_id, sort_order, description, wish_label, wish_text, quantity) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {order, sort, description, label, wish, quantity});
  };
  // The parts are added out of order. Sorted, they are rot, Halter, blau; blau still joins rot in
  // the Vase group, which stands where its first part does. A quantity of 2 gives "2×", a missing
  // one gives no count.
  add_item(vases, 2, "Vase – Farbe: blau", "Farbe", "blau", std::nullopt);
  add_item(vases, 0, "Vase – Farbe: rot", "Farbe", "rot", 2.0);
  add_item(vases, 1, "Halter", "", "", 3.0);
  // Rows not yet committed are seen only by the connection that wrote them, so this comes before
  // the request.
  db->commit();
  const auto page = client->get("/kunden/" + std::to_string(customer));
  ASSERT_EQ(page.status, 200);
  const std::string body = page.data();
  // The text searched for ends at Halter, so it does not settle whether the quantity 3 is shown
  // there.
  EXPECT_NE(body.find("Vase (2× rot, blau), Halter"), std::string::npos);
  EXPECT_NE(body.find("Auftrag ohne Beschreibung"), std::string::npos);
}

}  // namespace
