// The yearly and monthly figures of the start page on a small database.
#include <gtest/gtest.h>

#include <vector>

#include "app/accounting/figures.h"
#include "fixture.h"

namespace {

using namespace app::accounting;

// The figures in euros, as the expectations write them.
double euros(app::Cents amount) {
  return amount.to_real();
}
std::vector<double> euros(const std::vector<app::Cents>& amounts) {
  std::vector<double> out;
  for (const app::Cents amount : amounts) out.push_back(amount.to_real());
  return out;
}

class Figures : public dashboard_test::AppTest {};

TEST_F(Figures, YearsAndMonthsCountPaidInvoicesAndDirectSalesNetOfRefunds) {
  const std::int64_t c = customer("Erna Müller");
  // Direct sales: 100 with 30 refunded, a full refund, an empty refund, one
  // at 23:30 on the last day of March.
  payment(100, "2025-02-10 10:00:00", 30.0);
  payment(50, "2025-02-11 09:00:00", 50.0);
  payment(20, "2025-05-01 12:00:00");
  payment(10, "2025-03-31 23:30:00");
  // A payment of an invoice counts only through its invoice, also while open.
  const std::int64_t open = invoice("2025-0001", c, 300, "offen", std::nullopt);
  payment(999, "2025-02-01 08:00:00", std::nullopt, open);
  // Paid in March, corrected by -40 in March.
  invoice("2025-0002", c, 200, "bezahlt", "2025-03-05");
  invoice("RK-2025-0001", c, -40, "bezahlt", "2025-03-20");
  // Issued in December, paid on 3 January.
  invoice("2024-0007", c, 80, "bezahlt", "2025-01-03", "2024-12-20");
  // Paid without a paid date: in no year.
  invoice("2025-0003", c, 500, "bezahlt", "");
  invoice("2025-0004", c, 700, "bezahlt", std::nullopt);
  expense("2024-12-31", 15);
  expense("2025-01-01", 25);
  expense("", 99);

  EXPECT_DOUBLE_EQ(euros(direktverkaeufe_fuer_jahr(*db, 2025)), 100);
  EXPECT_DOUBLE_EQ(euros(einnahmen_fuer_jahr(*db, 2025)), 340);
  EXPECT_DOUBLE_EQ(euros(einnahmen_fuer_jahr(*db, 2024)), 0);
  EXPECT_DOUBLE_EQ(euros(ausgaben_fuer_jahr(*db, 2025)), 25);
  EXPECT_DOUBLE_EQ(euros(ausgaben_fuer_jahr(*db, 2024)), 15);
  EXPECT_EQ(euros(einnahmen_pro_monat(*db, 2025)), (std::vector<double>{80, 70, 170, 0, 20, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(euros(ausgaben_pro_monat(*db, 2025)), (std::vector<double>{25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(euros(ausgaben_pro_monat(*db, 2024)), (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15}));
}

// A refund on an invoice's payment lowers the income in the month and year
// the invoice is counted (its paid date), not when the payment or the refund
// was made; one that a correction invoice books counts only there, and one on
// an invoice not counted (open) lowers nothing.
TEST_F(Figures, RefundsOnInvoicePaymentsCountWhereTheInvoiceCounts) {
  const std::int64_t c = customer("Erna Müller");
  const std::int64_t march = invoice("2025-0001", c, 50, "bezahlt", "2025-03-05");
  payment(50, "2025-02-27 10:00:00", 7.5, march);
  const std::int64_t corrected = invoice("2025-0002", c, 30, "bezahlt", "2025-04-02");
  const std::int64_t credit = invoice("RK-2025-0001", c, -30, "bezahlt", "2025-04-20");
  payment(30, "2025-04-02 10:00:00", 30.0, corrected);
  db->execute("UPDATE invoices SET credit_for_invoice_id = ? WHERE id = ?", {corrected, credit});
  db->execute("UPDATE payments SET credit_note_id = ? WHERE invoice_id = ?", {credit, corrected});
  db->commit();
  const std::int64_t open = invoice("2025-0003", c, 40, "offen", std::nullopt);
  payment(40, "2025-05-02 10:00:00", 40.0, open);
  // Paid in the old year, refunded now: the old year's income is lower.
  const std::int64_t december = invoice("2024-0009", c, 10, "bezahlt", "2024-12-30", "2024-12-01");
  payment(10, "2024-12-30 10:00:00", 2.0, december);

  EXPECT_DOUBLE_EQ(euros(einnahmen_fuer_jahr(*db, 2025)), 50 - 7.5 + 30 - 30);
  EXPECT_DOUBLE_EQ(euros(einnahmen_fuer_jahr(*db, 2024)), 8);
  EXPECT_EQ(euros(einnahmen_pro_monat(*db, 2025)), (std::vector<double>{0, 0, 42.5, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(euros(einnahmen_pro_monat(*db, 2024)[11]), 8);
}

TEST_F(Figures, AYearWithoutRowsIsZero) {
  const std::vector<double> zeros(12, 0.0);
  EXPECT_EQ(euros(einnahmen_fuer_jahr(*db, 2023)), 0);
  EXPECT_EQ(euros(direktverkaeufe_fuer_jahr(*db, 2023)), 0);
  EXPECT_EQ(euros(ausgaben_fuer_jahr(*db, 2023)), 0);
  EXPECT_EQ(euros(einnahmen_pro_monat(*db, 2023)), zeros);
  EXPECT_EQ(euros(ausgaben_pro_monat(*db, 2023)), zeros);
}

TEST_F(Figures, AMonthWithBothKindsShowsTheirSum) {
  const std::int64_t c = customer("Kunde");
  payment(12.5, "2025-07-02 10:00:00");
  invoice("2025-0010", c, 7.25, "bezahlt", "2025-07-30");
  payment(3, "2025-08-02 10:00:00");
  const std::vector<double> months = euros(einnahmen_pro_monat(*db, 2025));
  EXPECT_DOUBLE_EQ(months[6], 19.75);
  EXPECT_DOUBLE_EQ(months[7], 3);
}

}  // namespace

namespace {

// Amounts stored with more than two decimals (written before amounts were
// kept to the cent) count as the cents the lists show them with, a half cent
// away from zero as written: a year is the sum of its shown amounts, not the
// rounded sum of the stored ones (3 × 0,005 shows 0,01 three times: 0,03,
// where the stored sum 0,015 would round to 0,02).
TEST_F(Figures, AmountsOfHalfCentsCountAsTheCentsTheListsShow) {
  const std::int64_t c = customer("Kunde");
  for (int i = 0; i < 3; ++i) expense("2025-04-0" + std::to_string(i + 1), 0.005);
  invoice("2025-0020", c, 1.005, "bezahlt", "2025-06-01");
  invoice("2025-0021", c, 2.675, "bezahlt", "2025-06-02");
  payment(0.335, "2025-06-03 10:00:00", 0.105);

  EXPECT_EQ(ausgaben_fuer_jahr(*db, 2025), app::Cents::of(3));
  EXPECT_EQ(ausgaben_pro_monat(*db, 2025)[3], app::Cents::of(3));
  // 1,01 + 2,68 + (0,34 - 0,11)
  EXPECT_EQ(einnahmen_fuer_jahr(*db, 2025), app::Cents::of(101 + 268 + 23));
  EXPECT_EQ(einnahmen_pro_monat(*db, 2025)[5], app::Cents::of(101 + 268 + 23));
  EXPECT_EQ(direktverkaeufe_fuer_jahr(*db, 2025), app::Cents::of(23));
}

}  // namespace
