// The writers of the orders table on a database of the program's schema:
// a guarded step changes the row only while its guard holds, and every step
// changes its own columns and leaves the others as they were.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/orders/records.h"
#include "common/test_app.h"

namespace {

namespace rec = app::orders::records;

// Opens a database for each test with one customer, and offers the three tools of the tests:
// busy_order makes an order, row reads it whole, and changed_columns compares two such readings.
class OrderRecords : public test_common::TestApp {
 protected:
  OrderRecords() : TestApp("orders-records") {}
  // An in-memory connection stands here until SetUp assigns the one from open_db(), since the
  // member needs some connection when the fixture is constructed.
  sql::Connection db{":memory:"};
  std::int64_t customer = 0;
  int next_number = 1;
  void SetUp() override {
    // The base class is set up before open_db() is called, and TearDown goes the other way round:
    // the connection is closed before the base class cleans up.
    TestApp::SetUp();
    db = open_db();
    db.execute("INSERT INTO customers (name) VALUES ('Anna')");
    customer = db.last_insert_rowid();
  }
  void TearDown() override {
    db.close();
    TestApp::TearDown();
  }

  // A running order with a value in every column the steps write, so that
  // any write shows; `setup` (a SET list) then gives it the state a case needs.
  std::int64_t busy_order(const std::string& setup) {
    // Each call takes the next order number, so a test can make many orders without two sharing
    // one.
    db.execute("INSERT INTO orders (order_number, customer_id) VALUES (?, ?)", {next_number++, customer});
    const std::int64_t id = db.last_insert_rowid();
    // The values are chosen to differ from what the steps write. The timestamps lie in the year
    // 2000, so a step that sets updated_at to the current time is seen at once; with a fresh
    // timestamp, a write within the same second would look like no change.
    db.execute(
        "UPDATE orders SET status = 'in_arbeit', updated_at = '2000-01-01 00:00:00', offer_number = 'A-2000-0001', "
        "offer_created_at = '2000-01-01', offer_sent_at = '2000-01-02 00:00:00', "
        "offer_accepted_at = '2000-01-03 00:00:00', offer_payment_choice = 'bank', external_offer_number = 'EA-1', "
        "external_invoice_number = 'ER-1', external_invoice_at = '2000-01-04 00:00:00', "
        "stripe_payment_link_id = 'plink_old', stripe_payment_link_url = 'https://pay.example/old', "
        "stripe_paid_at = NULL, payment_after_expiry = 0, stripe_refund_id = 're_old', tracking_number = 'OLD-1', "
        "tracking_sent_at = '2000-01-05 00:00:00', erstattung_betrag = 1.5, ruecksendung_status = 'offen' "
        "WHERE id = ?",
        {id});
    // The text goes into the statement as it is, so it must be valid SQL with its own quotes. An
    // empty one is skipped because a SET without assignments is a syntax error. As it runs second,
    // it overrides the values above.
    if (!setup.empty()) db.execute("UPDATE orders SET " + setup + " WHERE id = ?", {id});
    return id;
  }

  // Reads all columns, so that a write to an unexpected column is found too. The order must exist,
  // because the result is dereferenced unchecked.
  sql::Row row(std::int64_t id) { return *db.query_one("SELECT * FROM orders WHERE id = ?", {id}); }

  // Compares by position and takes the names from the first row, so both rows must come from the
  // same SELECT. A column rewritten with its old value does not count as changed.
  static std::set<std::string> changed_columns(const sql::Row& before, const sql::Row& after) {
    std::set<std::string> changed;
    for (std::size_t i = 0; i < before.size(); ++i)
      if (!(before[i] == after[i])) changed.insert(before.keys()[i]);
    return changed;
  }
};

using Step = std::function<std::optional<bool>(sql::Connection&, std::int64_t)>;

// A step that answers nothing.
template <class F>
Step plain(F f) {
  // Returns an empty answer instead of true or false, so one table can hold both kinds of step and
  // a step without an answer is not mistaken for a refused one.
  return [f](sql::Connection& db, std::int64_t id) -> std::optional<bool> {
    f(db, id);
    return std::nullopt;
  };
}

// For each case both the answer and the exact set of changed columns are checked. A refused step
// must answer false and change nothing, not even updated_at; a step that succeeds must touch no
// column beyond those listed.
TEST_F(OrderRecords, GuardsHoldAndOtherColumnsStay) {
  struct Case {
    const char* what;
    // The assignments that bring the order into the state the case is about; empty means the order
    // as busy_order makes it.
    std::string setup;
    Step step;
    std::optional<bool> answer;
    std::set<std::string> changed;
  };
  // Guards treat an empty text like a missing value: with offer_accepted_at, offer_number or
  // offer_sent_at set to '' the step still writes. Not every step touches updated_at: the offer
  // number, the payment link and the card payment leave it alone, so adding it there would fail
  // these cases.
  const std::vector<Case> cases = {
      {"status",
       "",
       plain([](auto& db, auto id) { rec::set_status(db, id, "versendet"); }),
       std::nullopt,
       {"status", "updated_at"}},
      {"status moves from the status read",
       "",
       [](auto& db, auto id) { return rec::move_status(db, id, "in_arbeit", "fertig"); },
       true,
       {"status", "updated_at"}},
      {"status moved meanwhile",
       "",
       [](auto& db, auto id) { return rec::move_status(db, id, "angefragt", "in_arbeit"); },
       false,
       {}},

      {"offer accepted",
       "offer_accepted_at = ''",
       [](auto& db, auto id) { return rec::mark_offer_accepted(db, id); },
       true,
       {"offer_accepted_at", "updated_at"}},
      {"offer accepted twice", "", [](auto& db, auto id) { return rec::mark_offer_accepted(db, id); }, false, {}},
      {"payment choice before sending",
       "offer_sent_at = NULL",
       [](auto& db, auto id) { return rec::set_offer_payment_choice(db, id, "stripe"); },
       true,
       {"offer_payment_choice", "updated_at"}},
      {"payment choice of a sent offer",
       "",
       [](auto& db, auto id) { return rec::set_offer_payment_choice(db, id, "stripe"); },
       false,
       {}},
      {"offer sent by hand twice", "", [](auto& db, auto id) { return rec::mark_offer_sent_once(db, id); }, false, {}},
      {"offer number",
       "offer_number = ''",
       [](auto& db, auto id) { return rec::set_offer_number(db, id, "A-2026-0007", "2026-03-01"); },
       true,
       {"offer_number", "offer_created_at"}},
      {"offer numbered meanwhile",
       "",
       [](auto& db, auto id) { return rec::set_offer_number(db, id, "A-2026-0007", "2026-03-01"); },
       false,
       {}},
      {"outside offer keeps the sent time",
       "",
       plain([](auto& db, auto id) { rec::note_outside_offer(db, id, std::string("EA-2")); }),
       std::nullopt,
       {"external_offer_number", "updated_at"}},
      {"outside offer counts as sent",
       "offer_sent_at = ''",
       plain([](auto& db, auto id) { rec::note_outside_offer(db, id, std::string("EA-2")); }),
       std::nullopt,
       {"external_offer_number", "offer_sent_at", "updated_at"}},
      {"outside invoice keeps its first time",
       "",
       plain([](auto& db, auto id) { rec::note_outside_invoice(db, id, std::nullopt); }),
       std::nullopt,
       {"external_invoice_number", "updated_at"}},

      {"link on an order with a link",
       "",
       [](auto& db, auto id) { return rec::set_payment_link_if_none(db, id, "plink_new", "https://pay.example/n"); },
       false,
       {}},
      {"link replaces the link read",
       "",
       [](auto& db, auto id) {
         // The last argument is the link id the caller read before. It equals the stored
         // plink_old, so the swap goes through; id and address change together.
         return rec::replace_payment_link(db, id, "plink_new", "https://pay.example/n", std::string("plink_old"));
       },
       true,
       {"stripe_payment_link_id", "stripe_payment_link_url"}},
      {"link on an order that had none",
       "stripe_payment_link_id = NULL",
       [](auto& db, auto id) {
         // An empty last argument says that the caller saw no link. The setup clears just the id,
         // and the old address is still overwritten with the new one.
         return rec::replace_payment_link(db, id, "plink_new", "https://pay.example/n", std::nullopt);
       },
       true,
       {"stripe_payment_link_id", "stripe_payment_link_url"}},
      {"link given meanwhile",
       "",
       [](auto& db, auto id) {
         // The caller saw no link, but plink_old is stored by now. The step answers false, so the
         // caller learns that its new link was not saved and the earlier one stays.
         return rec::replace_payment_link(db, id, "plink_new", "https://pay.example/n", std::nullopt);
       },
       false,
       {}},
      {"link of an order paid meanwhile",
       "stripe_paid_at = '2026-03-01 10:00:00'",
       [](auto& db, auto id) {
         // The link id still matches, yet the payment date alone is enough to refuse. Both
         // conditions have to hold for a replacement.
         return rec::replace_payment_link(db, id, "plink_new", "https://pay.example/n", std::string("plink_old"));
       },
       false,
       {}},
      {"link cleared while it is the one read",
       "",
       plain([](auto& db, auto id) { rec::clear_payment_link_of(db, id, "plink_old"); }),
       std::nullopt,
       {"stripe_payment_link_id", "stripe_payment_link_url"}},
      {"another link stays",
       "",
       plain([](auto& db, auto id) { rec::clear_payment_link_of(db, id, "plink_other"); }),
       std::nullopt,
       {}},
      {"link of a paid order stays",
       "stripe_paid_at = '2026-03-01 10:00:00'",
       [](auto& db, auto id) { return rec::clear_unpaid_payment_link(db, id); },
       false,
       {}},
      {"card payment through the order's link",
       "",
       [](auto& db, auto id) { return rec::mark_card_paid(db, id, std::string("2026-03-01 10:00:00"), "plink_old"); },
       true,
       {"stripe_paid_at"}},
      {"card payment through a replaced link",
       "",
       [](auto& db, auto id) { return rec::mark_card_paid(db, id, std::string("2026-03-01 10:00:00"), "plink_other"); },
       false,
       {}},
      {"card payment recorded twice",
       "stripe_paid_at = '2026-03-01 10:00:00'",
       [](auto& db, auto id) { return rec::mark_card_paid(db, id, std::nullopt, "plink_old"); },
       false,
       {}},

      {"late payment accepted",
       "status = 'abgelaufen', payment_after_expiry = 1",
       [](auto& db, auto id) { return rec::accept_late_payment(db, id, "angefragt"); },
       true,
       {"status", "payment_after_expiry", "updated_at"}},
      {"late payment decided meanwhile",
       "status = 'abgelaufen'",
       [](auto& db, auto id) { return rec::accept_late_payment(db, id, "angefragt"); },
       false,
       {}},
      {"late payment refunded",
       "status = 'abgelaufen', payment_after_expiry = 1",
       [](auto& db, auto id) { return rec::refund_late_payment(db, id, 12.5); },
       true,
       {"erstattung_betrag", "payment_after_expiry", "updated_at"}},
      {"late payment of an order no longer expired",
       "payment_after_expiry = 1",
       [](auto& db, auto id) { return rec::refund_late_payment(db, id, 12.5); },
       false,
       {}},

      {"shipped without a number keeps the stored one",
       "",
       plain([](auto& db, auto id) { rec::mark_shipped(db, id, std::nullopt); }),
       std::nullopt,
       {"status", "updated_at"}},
      {"shipped with a number",
       "",
       plain([](auto& db, auto id) { rec::mark_shipped(db, id, std::string("NEW-2")); }),
       std::nullopt,
       {"status", "tracking_number", "updated_at"}},
      {"return with the goods back",
       "",
       plain([](auto& db, auto id) { rec::complete_withdrawal_return(db, id, {.goods_back = true, .refund = 20.0}); }),
       std::nullopt,
       {"status", "widerrufen_am", "ruecksendung_status", "ware_erhalten_am", "erstattung_betrag", "updated_at"}},
      {"return proven, with a deduction",
       "",
       plain([](auto& db, auto id) {
         // Without goods_back the return counts as proven, so ruecksendung_nachweis_am is stamped
         // and ware_erhalten_am stays as it was. The deduction and its reason fill two further
         // columns, and the refund changes from the stored 1.5 to 15.0.
         rec::complete_withdrawal_return(
             db, id, {.deduction = 5.0, .deduction_reason = std::string("Kratzer"), .refund = 15.0});
       }),
       std::nullopt,
       {"status", "widerrufen_am", "ruecksendung_status", "ruecksendung_nachweis_am", "wertverlust_abzug",
        "wertverlust_grund", "erstattung_betrag", "updated_at"}},
  };
  // Inside a transaction, as their callers write them.
  for (const Case& c : cases) {
    db.transaction([&] {
      // A new order for each case, so no case sees what an earlier step wrote.
      const std::int64_t id = busy_order(c.setup);
      // Must be read after the setup and before the step; otherwise the setup's own changes would
      // count as the step's.
      const sql::Row before = row(id);
      EXPECT_EQ(c.step(db, id), c.answer) << c.what;
      // Set comparison fails in both directions, on a column changed without being listed and on a
      // listed one that stayed the same.
      EXPECT_EQ(changed_columns(before, row(id)), c.changed) << c.what;
    });
  }
}

// The table above shows which columns change; here their contents are checked for both ways of
// closing a return.
TEST_F(OrderRecords, ClosedReturnNamesHowTheGoodsCameBack) {
  for (const bool goods_back : {true, false}) {
    const std::int64_t id = busy_order("");
    rec::complete_withdrawal_return(db, id, {.goods_back = goods_back, .refund = 20.0});
    const sql::Row after = row(id);
    EXPECT_EQ(after["ruecksendung_status"].as_text(), goods_back ? "ware_erhalten" : "nachweis_erhalten");
    // Exactly one of the two dates is set, matching the status. The other one must stay null, or
    // the order would claim both goods received and mere proof of sending.
    const char* stamped = goods_back ? "ware_erhalten_am" : "ruecksendung_nachweis_am";
    const char* empty = goods_back ? "ruecksendung_nachweis_am" : "ware_erhalten_am";
    EXPECT_FALSE(after[stamped].is_null()) << goods_back;
    EXPECT_TRUE(after[empty].is_null()) << goods_back;
    // No deduction was passed, so the column stays null and is not filled with 0.
    EXPECT_TRUE(after["wertverlust_abzug"].is_null()) << goods_back;
  }
}

}  // namespace
