#pragma once
// The writers of the `payments` table: every payment booked (by hand, with
// an invoice, through a paid checkout), its link to an invoice, its refund
// marks and its receipt file go through these. A new payment draws the next
// payment number of its paid date's year (the first four characters of
// `paid_at`) in the same transaction. None of them commits: their caller
// ends the transaction once after all of its writes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/money.h"

namespace sql {
class Connection;
}

namespace app::payment_records {

// A payment just inserted: its row id and its payment number.
struct Recorded {
  std::int64_t id = 0;
  std::string number;
};

// A payment booked by hand against an order or an invoice (or both): the
// amount of the order or invoice, paid with `method` on `paid_at`.
struct BookedPayment {
  std::optional<std::int64_t> order_id;
  std::optional<std::int64_t> invoice_id;
  std::optional<std::int64_t> customer_id;
  Cents amount;
  std::string method;
  std::string paid_at;  // YYYY-MM-DD
};
Recorded record_booked_payment(sql::Connection& db, const BookedPayment& payment);

// A payment entered by hand that belongs to no order, invoice or customer
// (a direct sale); the payer is told by name and e-mail.
struct DirectPayment {
  Cents amount;
  std::string method;
  std::optional<std::string> customer_name;
  std::optional<std::string> customer_email;
  std::string description;
  std::optional<std::string> provider_reference;
  std::string paid_at;  // YYYY-MM-DD
};
Recorded record_direct_payment(sql::Connection& db, const DirectPayment& payment);

// A paid checkout session of a payment link: an order's link (order and
// customer, maybe its open invoice) or a standalone link (the link and the
// payer it names), with what the provider tells about the payment.
struct CardPayment {
  std::optional<std::int64_t> order_id;
  std::optional<std::int64_t> invoice_id;
  std::optional<std::int64_t> customer_id;
  std::optional<std::int64_t> standalone_payment_link_id;
  double amount = 0;
  std::optional<double> fee_amount;
  std::optional<std::string> payment_method_type;
  std::optional<std::string> payment_method_brand;
  std::optional<std::string> payment_method_last4;
  std::optional<std::string> payment_method_wallet;
  std::optional<std::string> checkout_session_id;  // kept as given: a missing id and "" differ
  std::optional<std::string> stripe_payment_intent_id;
  std::optional<std::string> stripe_charge_id;
  std::optional<std::string> customer_name;
  std::optional<std::string> customer_email;
  std::optional<std::string> description;
  std::string paid_at;  // YYYY-MM-DD
};
Recorded record_card_payment(sql::Connection& db, const CardPayment& payment);

// Puts the payments `payment_ids` on the invoice `invoice_id`; no ids, no write.
void link_to_invoice(sql::Connection& db, std::int64_t invoice_id, const std::vector<std::int64_t>& payment_ids);

// Puts every payment of the order that belongs to no invoice yet on the
// invoice `invoice_id`.
void link_order_payments_to_invoice(sql::Connection& db, std::int64_t order_id, std::int64_t invoice_id);

// One field of the refund marks: left out (the column keeps its value), or
// given as a value or as nothing (std::nullopt or nullptr write NULL).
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

// The refund fields a caller wants written; pass them by name:
// mark_refund(db, id, {.refunded_amount = 40.0, .refund_reason = "stornierung"}).
struct RefundMarks {
  RefundField<double> refunded_amount;  // also stamps refunded_at with the current time
  RefundField<std::string> refund_reason;
  RefundField<std::string> stripe_refund_id;
  RefundField<std::int64_t> credit_note_id;
  RefundField<std::string> refund_note;
};

// Writes the given fields onto the payment `payment_id`; no field given,
// no write.
void mark_refund(sql::Connection& db, std::int64_t payment_id, const RefundMarks& marks);

// Marks the refund of a payment that carries none yet (no amount or 0):
// amount, reason, provider reference and note, the time now. False when the
// payment already carried a refund (or is not there): nothing written.
bool mark_first_refund(sql::Connection& db, std::int64_t payment_id, Cents refunded_amount,
                       std::string_view refund_reason, const std::optional<std::string>& stripe_refund_id,
                       const std::optional<std::string>& refund_note);

// Takes an earlier refund's amount, time and reason off the payment.
void clear_refund(sql::Connection& db, std::int64_t payment_id);

// Notes the stored receipt PDF of the payment and the time it was made.
void store_receipt_file(sql::Connection& db, std::int64_t payment_id, std::string_view path);

}  // namespace app::payment_records
