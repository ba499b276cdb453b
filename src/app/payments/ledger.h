#pragma once
// How the payments ledger shows a stored payment: its method (icon and
// label), the payer's name, its kind (direct sale or order payment) and its
// refund note, the shared head of the payments query, and the contexts of the
// list and of the page of one payment.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jinja/value.h"
#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::payments {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> BANK_METHOD_LABELS = {{
    {"bancontact", "Bancontact"},
    {"eps", "eps-Überweisung"},
    {"sepa_debit", "SEPA-Lastschrift"},
    {"ideal", "iDEAL"},
    {"giropay", "Giropay"},
    {"sofort", "Sofort"},
    {"p24", "Przelewy24"},
}};

// The reasons a refund carries, in the order the refund form offers them.
// "storno" marks the payment of an invoice set aside by its correction
// invoice; the refund form does not offer it.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> REFUND_REASON_LABELS = {{
    {"widerruf", "Widerruf"},
    {"stornierung", "Stornierung"},
    {"kulanz", "Kulanz"},
    {"fristablauf", "Zahlung nach Fristablauf"},
    {"sonstiges", "Sonstiges"},
    {"storno", "Aufgehoben durch Korrekturrechnung"},
}};

// The label of a refund reason key, or none.
std::optional<std::string_view> refund_reason_label(std::string_view key);

// Every column of the payment plus the linked customer's name
// (`linked_customer_name`) and the order's number (`order_number`); no WHERE
// and no ORDER BY, ending with a blank for the caller's clause.
inline constexpr const char* PAYMENTS_LIST_SQL =
    "SELECT p.*, c.name AS linked_customer_name, o.order_number AS order_number FROM payments p "
    "LEFT JOIN customers c ON c.id = p.customer_id "
    "LEFT JOIN orders o ON o.id = p.order_id ";

struct MethodDisplay {
  std::string icon;
  std::string label;
  bool operator==(const MethodDisplay&) const = default;
};

// The method of a payment row. Reads the shop's method list only for a type
// that no provider rule names.
MethodDisplay _payment_method_display(sql::Connection& db, const sql::Row& payment);
namespace detail {
// The linked customer's name, else the payer's name, else "Endverbraucher".
std::string _payment_display_name(const sql::Row& payment);
// "Direktverkauf" without order and invoice, else "Auftragszahlung".
std::string _payment_kind(const sql::Row& payment);
// Whether the refunded amount (none as 0) reaches the amount less 0.01.
bool _is_full_refund(const sql::Row& payment);
// None without refund, "Vollständig erstattet", or "Teilweise erstattet: 12,00 €".
std::optional<std::string> _payment_refund_badge(const sql::Row& payment);
}  // namespace detail

// The list page's context: `payments` (newest day first, then highest id),
// each with the columns the list shows and its `method` (icon and label),
// payer `name`, `kind` and `refund_badge`; the same four as mappings by
// payment id `payment_method_display`, `payment_display_name`,
// `payment_kind`, `payment_refund_badge`; and the gross sums `total_amount`
// and `total_fees`. Each payment's page leads back to `back_url`.
jinja::Dict payment_list_context(sql::Connection& db, const std::string& back_url);

// The payment page's context, or none for an unknown id. `back_url` is the
// page's way back.
std::optional<jinja::Dict> payment_detail_context(sql::Connection& db, std::int64_t payment_id,
                                                  const std::string& back_url);

}  // namespace app::payments
