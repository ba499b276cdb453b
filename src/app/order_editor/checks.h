#pragma once
// Order numbers and the checks around saving an order. Nothing here commits:
// the page that saves the order commits once, after the order and its parts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/order_editor/form.h"
#include "app/orders/vocabulary.h"

namespace sql {
class Connection;
}

namespace app::order_editor {

inline constexpr const char* NEXT_ORDER_NUMBER_KEY = "next_order_number";
inline constexpr const char* SHIPPING_ADDRESS_ERROR =
    "Für den Versand fehlt beim Kunden die vollständige Adresse (Straße, PLZ, Ort) – bitte zuerst beim Kunden "
    "ergänzen oder Selbstabholung wählen.";

// The order number to use now; the counter is advanced in db.transaction()
// (inside the caller's, which stores the order, both are committed
// together). A stored counter that is no
// whole number throws.
std::int64_t _next_order_number(sql::Connection& db);

// The statuses a new customer order may start with. Shipping and completing
// are steps of the order page, which asks for the invoice or payment a
// finished order needs; an order created as shipped or finished would skip
// them. The shop's own orders start with any of their statuses.
inline constexpr orders::PairList<2> NEW_ORDER_STATUSES = {{orders::STATUSES[0], orders::STATUSES[1]}};
inline constexpr const char* NEW_ORDER_STATUS_ERROR =
    "Ein neuer Auftrag beginnt als \u201eAngefragt\u201c oder \u201eIn Fertigung\u201c; versenden und abschließen "
    "kannst du ihn danach auf seiner Seite.";

// The German messages of everything wrong with the form, in a fixed order.
// Without `old_status` the form is that of a new order.
std::vector<std::string> validate(const OrderForm& data, const std::vector<OrderPart>& items,
                                  const std::optional<std::string>& old_status = std::nullopt);

// One message when the order is shipped to a customer without a full address.
std::vector<std::string> _shipping_address_errors(sql::Connection& db, const OrderForm& data);

// Whether completing the order must wait for an invoice or a payment.
bool complete_blocked(sql::Connection& db, std::int64_t order_id);
// Whether the order has an invoice that is no correction invoice.
bool _has_invoice(sql::Connection& db, std::int64_t order_id);

}  // namespace app::order_editor
