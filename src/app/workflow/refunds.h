#pragma once
// Refund marks on an order's payments: how much went back to the customer
// and when, why, under which provider reference, with which correction
// invoice and with what note. Cancellation, withdrawal and the offers'
// provider refunds all mark through _apply_refund_to_payment, which changes
// only the fields its caller names and never commits: the caller commits
// the marks together with its own writes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::workflow {

// One field of the marks: left out (the column keeps its value), or given
// as a value or as nothing (std::nullopt or nullptr write NULL).
template <typename T>
class RefundField {
 public:
  RefundField() = default;
  RefundField(std::nullptr_t) : given_(true) {}
  template <typename U>
  requires(!std::same_as<std::remove_cvref_t<U>, std::nullptr_t> &&
           !std::same_as<std::remove_cvref_t<U>, RefundField> && std::constructible_from<std::optional<T>, U>)
      RefundField(U&& value)
      : given_(true), value_(std::forward<U>(value)) {}

  bool given() const { return given_; }
  const std::optional<T>& value() const { return value_; }

 private:
  bool given_ = false;
  std::optional<T> value_;
};

// The fields a caller wants written; pass them by name:
// _apply_refund_to_payment(db, id, {.refunded_amount = 40.0, .refund_reason = "stornierung"}).
struct RefundMarks {
  RefundField<double> refunded_amount;  // also stamps refunded_at with the current time
  RefundField<std::string> refund_reason;
  RefundField<std::string> stripe_refund_id;
  RefundField<std::int64_t> credit_note_id;
  RefundField<std::string> refund_note;
};

// Marks the order's payments. Without an amount the given fields go onto
// the newest payment (a provider reference found later lands where the
// refund was marked). With an amount the refund is spread over the payments
// newest first, each taking at most its own amount, so that no payment
// shows more refunded than was paid with it; every payment that takes a
// share gets the other given fields too. An older payment that takes no
// share loses an amount, time and reason marked earlier: a new refund
// replaces the old one, nothing sums refunds. What the payments cannot
// cover stays unmarked. An order without payment, or a call without any
// field, changes nothing. Does not commit.
void _apply_refund_to_payment(sql::Connection& db, std::int64_t order_id, const RefundMarks& marks);

// The order's newest payment row, or none; moves no money.
std::optional<sql::Row> _refund_payment(sql::Connection& db, std::int64_t order_id);

// Whether the refund recorded on the order can be paid back through the
// payment provider: the newest payment came through a checkout session and
// a provider key is stored. Asks the provider nothing.
bool _stripe_refund_available(sql::Connection& db, std::int64_t order_id);

}  // namespace app::workflow
