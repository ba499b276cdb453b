#pragma once
// The receipt PDF of a received payment that belongs to no order and no
// invoice. The payments ledger owns the receipt's layout and installs the
// maker at start; until one is installed no receipt is written and the
// receipt is made on the payment's first view.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace sql {
class Connection;
}

namespace app::payments {

using ReceiptMaker = std::function<std::optional<std::filesystem::path>(sql::Connection& db, std::int64_t payment_id)>;

void set_receipt_maker(ReceiptMaker maker);

// The receipt's path, made when missing; none for a missing payment, one of an
// order or an invoice, or without a maker. Errors of the maker are not caught.
std::optional<std::filesystem::path> _ensure_receipt_pdf_file(sql::Connection& db, std::int64_t payment_id);

}  // namespace app::payments
