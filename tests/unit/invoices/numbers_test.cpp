// Invoice statuses, yearly numbers, overdue marking and the company record.
#include <gtest/gtest.h>

#include "app/invoices/vocabulary.h"
#include "unit/invoices/fixture.h"

namespace invoices_test {
namespace {

using app::invoices::_next_correction_number;
using app::invoices::mark_overdue;
using app::invoices::next_invoice_number;

// The helpers read and write the settings table directly, around the numbering functions, so a
// test can set up a counter and afterwards see exactly what was stored.
class Numbers : public DbTest {
 protected:
  // A missing counter gives nullopt, which differs from an empty one. The value may come back as
  // text or as an integer, so both are turned into text before they are compared.
  std::optional<std::string> counter(const std::string& key) {
    auto row = db->query_one("SELECT value FROM settings WHERE key = ?", {key});
    if (!row) return std::nullopt;
    return (*row)["value"].is_text() ? (*row)["value"].as_text() : std::to_string((*row)["value"].as_int());
  }
  // A plain insert: the key must not exist yet, so a test that stores a counter twice has to
  // delete it in between.
  void store(const std::string& key, const std::string& value) {
    db->execute("INSERT INTO settings (key, value) VALUES (?, ?)", {key, value});
    db->commit();
  }
};

TEST_F(Numbers, CountersHandOutNumbersPerYearAndKind) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // invoice counter of 2026 before the calls
    std::vector<std::string> expected;  // two invoice numbers in a row
    // The counter holds the next number to give, not the last one given: after 0001 and 0002 it
    // stands at 3.
    std::string left;                   // the counter afterwards
  };
  // Four digits are a minimum width, not a limit: 9999 is followed by 10000 and leaves 10001.
  const std::vector<Case> cases = {
      {"first of the year", std::nullopt, {"2026-0001", "2026-0002"}, "3"},
      {"past four digits", "9999", {"2026-9999", "2026-10000"}, "10001"},
      {"after deleting 0007", "7", {"2026-0007", "2026-0008"}, "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without counters; a row left by the case before would make the insert in
    // store() fail.
    db->execute("DELETE FROM settings WHERE key LIKE 'next_%'");
    db->commit();
    if (c.stored) store("next_invoice_number_2026", *c.stored);
    EXPECT_EQ(next_invoice_number(*db, "2026"), c.expected[0]);
    EXPECT_EQ(next_invoice_number(*db, "2026"), c.expected[1]);
    db->commit();
    EXPECT_EQ(counter("next_invoice_number_2026"), c.left);
  }
}

TEST_F(Numbers, YearsAndKindsKeepTheirOwnCounters) {
  // Were the counters shared, the correction number or the 2025 number would continue at 12 or
  // move it on. The 2026 invoice counter still gives 0012 after both.
  store("next_invoice_number_2026", "12");
  EXPECT_EQ(_next_correction_number(*db, "2026"), "RK-2026-0001");
  // An invoice issued on 2025-12-31 and made in January takes the 2025 counter.
  EXPECT_EQ(next_invoice_number(*db, "2025"), "2025-0001");
  EXPECT_EQ(next_invoice_number(*db, "2026"), "2026-0012");
  db->commit();
  EXPECT_EQ(counter("next_correction_number_2026"), "2");
  EXPECT_EQ(counter("next_invoice_number_2025"), "2");
}

// The counter moves inside the caller's transaction. Rolling back undoes the step, so the same
// number comes again and no gap is left.
TEST_F(Numbers, NumberNotCommittedIsNotUsedUp) {
  db->execute("BEGIN IMMEDIATE");
  EXPECT_EQ(next_invoice_number(*db, "2026"), "2026-0001");
  db->rollback();
  EXPECT_EQ(next_invoice_number(*db, "2026"), "2026-0001");
}

// An unreadable counter must not restart at 1, which could repeat numbers already given. The call
// throws, and the stored text is still there after the rollback.
TEST_F(Numbers, BrokenCounterHandsOutNothing) {
  store("next_invoice_number_2026", "zwölf");
  EXPECT_THROW(next_invoice_number(*db, "2026"), std::runtime_error);
  db->rollback();
  EXPECT_EQ(counter("next_invoice_number_2026"), "zwölf");
}

TEST_F(Numbers, OverdueTheDayAfterTheDueDate) {
  const auto customer = add_customer("Anna Beispiel");
  struct Case {
    const char* number;
    const char* due;
    const char* status;
    const char* after;
  };
  // Seen from 2026-03-10, a due date of 03-09 has passed while 03-10 itself has not. An empty due
  // date never becomes overdue, and a paid invoice keeps its status however old its date is.
  const std::vector<Case> cases = {
      {"2026-0001", "2026-03-09", "offen", "ueberfaellig"},
      {"2026-0002", "2026-03-10", "offen", "offen"},
      {"2026-0003", "", "offen", "offen"},
      {"2026-0004", "2025-01-01", "bezahlt", "bezahlt"},
      {"2026-0005", "2026-02-01", "ueberfaellig", "ueberfaellig"},
  };
  for (const Case& c : cases) add_invoice(customer, c.number, nullptr, c.due, c.status);
  mark_overdue(*db, "2026-03-10");
  // The test does not commit after mark_overdue, so this connection finds the new status just
  // because mark_overdue commits itself.
  auto other = open_db();  // sees only what was committed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(other.scalar("SELECT status FROM invoices WHERE invoice_number = ?", {c.number}).as_text(), c.after);
  }
}

// A view that finds nothing due does not queue for the write lock another
// connection holds; one that finds an invoice due still marks it, and so
// waits for that lock.
TEST_F(Numbers, OverdueMarkingTakesTheWriteLockOnlyWhenSomethingIsDue) {
  const auto customer = add_customer("Anna Beispiel");
  add_invoice(customer, "2026-0001", nullptr, "2026-03-09", "offen");
  db->commit();
  auto writer = open_db();
  writer.execute("BEGIN IMMEDIATE");
  // With no waiting time, a blocked write fails at once with BusyError instead of holding up the
  // test.
  db->set_busy_timeout(std::chrono::milliseconds(0));
  // On 03-09 the invoice is due but not overdue, so no write is needed. One day later the same
  // call has a row to change and runs into the writer's lock.
  EXPECT_NO_THROW(mark_overdue(*db, "2026-03-09"));
  EXPECT_THROW(mark_overdue(*db, "2026-03-10"), sql::BusyError);
  db->rollback();
  writer.rollback();
  mark_overdue(*db, "2026-03-10");
  EXPECT_EQ(writer.scalar("SELECT status FROM invoices WHERE invoice_number = '2026-0001'").as_text(), "ueberfaellig");
}

TEST_F(Numbers, CompanyRecordHasAllEightFields) {
  // One field is stored empty and the others are missing, so the test tells the two apart: empty
  // stays an empty string, missing becomes nullopt.
  app::db::set_setting(*db, "company_city", "");
  db->commit();
  const auto company = app::invoices::company_settings(*db);
  ASSERT_EQ(company.size(), 8u);
  for (const auto& [key, value] : company) {
    SCOPED_TRACE(key);
    if (key == "company_city")
      EXPECT_EQ(value, std::optional<std::string>(""));
    else
      EXPECT_EQ(value, std::nullopt);
  }
}

TEST(Vocabulary, StatusValuesAreTheStatusKeys) {
  EXPECT_EQ(app::invoices::STATUS_VALUES(), (std::set<std::string, std::less<>>{"offen", "ueberfaellig", "bezahlt"}));
}

}  // namespace
}  // namespace invoices_test
