/*
 * Books provider fees as expenses and keeps the expense category they need in the stored list.
 */
#include "app/payments/fees.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/text.h"

namespace app::payments {

void ensure_stripe_fee_category(sql::Connection& db) {
  std::vector<std::string> categories =
      settings::list_setting(db, settings::EXPENSE_CATEGORIES_KEY, settings::DEFAULT_EXPENSE_CATEGORIES);
  if (std::find(categories.begin(), categories.end(), settings::STRIPE_FEE_CATEGORY) != categories.end()) return;
  categories.emplace_back(settings::STRIPE_FEE_CATEGORY);
  // The list is stored as one text with a category per line, and the new one goes to the end.
  db::set_setting(db, settings::EXPENSE_CATEGORIES_KEY, support::text::join(categories, "\n"));
}

void _create_stripe_fee_expense(sql::Connection& db, std::int64_t payment_id, std::string_view payment_number,
                                std::optional<Cents> fee, std::string_view expense_date) {
  if (!fee || !(*fee > Cents())) return;
  db.transaction([&] {
    // This return leaves only the lambda, so a payment that has its fee expense ends the
    // transaction without a write.
    if (db.query_one("SELECT 1 FROM expenses WHERE payment_id = ? AND expense_type = 'stripe_fee'", {payment_id}))
      return;
    // Runs inside the transaction, so the category list is read and extended under the same lock
    // as the expense insert.
    ensure_stripe_fee_category(db);
    db.execute(
        "INSERT INTO expenses (date, category, description, amount, payment_id, expense_type) "
        "VALUES (?, ?, ?, ?, ?, 'stripe_fee')",
        {std::string(expense_date), std::string(settings::STRIPE_FEE_CATEGORY),
         "Stripe-Gebühr zu " + std::string(payment_number), fee->to_real(), payment_id});
  });
}

}  // namespace app::payments
