#pragma once
// What an order's invoice prints of the order, line by line: each part's
// description, quantity and price, then the shipping line. An invoice made
// from an order stores no lines of its own; its page, every reprint of its
// PDF and a later correction invoice read the order's parts again. Once the
// order has an invoice, the edit page compares these lines before and after
// a submission, so that what was issued stays as it was issued; the order of
// the parts is no part of that, so a reordering alone passes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/order_editor/form.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::order_editor {

struct DocumentLine {
  std::string description;
  double quantity = 1;          // none and anything up to one piece count as one piece
  std::optional<double> price;  // to the cent; none when the line shows no price
  bool operator==(const DocumentLine&) const = default;
};

// The lines of the stored order `order` with its parts `items` (in order).
std::vector<DocumentLine> stored_document_lines(const sql::Row& order, const std::vector<sql::Row>& items);

// The lines the order would print once the submission is saved; `suggestions`
// are the price suggestions the save stores for `items` (_price_suggestions).
std::vector<DocumentLine> submitted_document_lines(const OrderForm& data, const std::vector<OrderPart>& items,
                                                   const std::vector<std::optional<double>>& suggestions);

// Whether two sets of lines print the same lines, in whatever order: each
// line of one matches a line of the other, as often as it occurs.
bool same_lines(std::vector<DocumentLine> a, std::vector<DocumentLine> b);

// The parts of the stored order `order` that have no price of their own
// (0,00 € typed is a price), by description, in order; none when a final
// price prices the whole order. Such a part would stand on an invoice
// without an amount, or the invoice would total the self costs of parts
// nobody priced: no invoice is issued while one is left.
std::vector<std::string> unpriced_lines(sql::Connection& db, const sql::Row& order);

// The same from part rows read already (with item_price): whether one is
// left without a price.
bool lacks_prices(const sql::Row& order, const std::vector<sql::Row>& items);

// What a refusal of check_lines_priced begins with: the document or the
// charge that waits for the prices.
inline constexpr const char* INVOICE_WAITS_FOR_PRICES = "Die Rechnung lässt sich noch nicht erstellen";
inline constexpr const char* OFFER_WAITS_FOR_PRICES = "Das Angebot lässt sich noch nicht erstellen";
inline constexpr const char* LINK_WAITS_FOR_PRICES = "Der Zahlungslink lässt sich noch nicht erstellen";
inline constexpr const char* PAYMENT_WAITS_FOR_PRICES = "Die Zahlung lässt sich noch nicht erfassen";

// Whether `order`'s lines may be charged: every line has a price; refused
// naming the unpriced lines, the sentence beginning with `waiting` (one of
// the texts above). What is shown, printed and charged is the sum of the
// prices the shop set: the self costs of parts nobody priced are never
// offered or charged in their place.
support::Outcome<> check_lines_priced(sql::Connection& db, const sql::Row& order,
                                      std::string_view waiting = INVOICE_WAITS_FOR_PRICES);

// check_lines_priced's refusal for the unpriced `lines` (unpriced_lines
// read already), for a page that tells several of them at once.
std::string unpriced_message(const std::vector<std::string>& lines, std::string_view waiting);

inline constexpr const char* LINES_LOCKED_MESSAGE =
    "Für diesen Auftrag existiert bereits eine Rechnung – Beschreibung, Menge und Preis der Teile sowie die "
    "Versandart bleiben, wie sie auf der Rechnung stehen; Teile lassen sich nicht mehr hinzufügen oder entfernen.";

}  // namespace app::order_editor
