#pragma once
// Payments entered by hand (direct sales with their own number) and the
// refund of a payment that belongs to no order, recorded in the ledger only:
// nothing goes to the payment provider.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jinja/value.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::payments {

inline constexpr const char* MSG_BAD_AMOUNT = "Bitte einen gültigen Betrag angeben.";
inline constexpr const char* MSG_NO_METHOD = "Bitte eine Zahlungsart auswählen.";
inline constexpr const char* MSG_NO_DESCRIPTION = "Bitte eine Beschreibung angeben.";
inline constexpr const char* MSG_BAD_PAID_AT = "Bitte ein gültiges Zahlungsdatum angeben.";
inline constexpr const char* MSG_NOT_FOUND = "Zahlung wurde nicht gefunden.";
inline constexpr const char* MSG_ORDER_REFUND = "Erstattungen für auftragsbasierte Zahlungen laufen über den Auftrag.";
inline constexpr const char* MSG_ALREADY_REFUNDED = "Für diese Zahlung wurde bereits eine Erstattung erfasst.";
inline constexpr const char* MSG_NO_REASON = "Bitte einen Grund auswählen.";

// The fields of the entry form as posted (absent fields as none).
struct ManualPaymentForm {
  std::optional<std::string> amount;
  std::optional<std::string> payment_method_type;
  std::optional<std::string> description;
  std::optional<std::string> customer_name;
  std::optional<std::string> customer_email;
  std::optional<std::string> provider_reference;
  std::optional<std::string> paid_at;
};

struct RecordedManualPayment {
  std::int64_t payment_id = 0;
  std::string payment_number;
};

// Checks the form and, when it passes, stores the payment with the next
// number of its year and commits. `today` (YYYY-MM-DD) stands in for an
// empty date. A date other than a real YYYY-MM-DD day is refused, since its
// year names the number, the counter and the receipt folder. The receipt is
// the caller's next step.
// Refused with the messages in the order they are shown.
support::Outcome<RecordedManualPayment> record_manual_payment(sql::Connection& db, const ManualPaymentForm& form,
                                                              const std::string& today);

struct RefundForm {
  std::optional<std::string> refunded_amount;
  std::optional<std::string> refund_reason;
  std::optional<std::string> refund_note;
  std::optional<std::string> stripe_refund_id;
};

// Records the refund of payment `payment_id` and commits. Refused for an
// order's payment and for a payment that has a refund already; the update
// applies only while none is stored, so of two posts at once one records.
// None when there is no such payment (MSG_NOT_FOUND).
std::optional<support::Outcome<>> record_refund(sql::Connection& db, std::int64_t payment_id, const RefundForm& form);

// The entry form's context: `customers` (not internal, by name without
// regard to case) and `methods` (the active methods with their icon).
jinja::Dict manual_form_context(sql::Connection& db);

}  // namespace app::payments
