/*
 * Holds the receipt maker installed at start, so code that stores payments can ask for a receipt
 * without depending on the printing code.
 */
#include "app/payments/receipts.h"

#include "support/shared_value.h"

namespace app::payments {

namespace {
support::SharedValue<ReceiptMaker> receipt_maker;
}

void set_receipt_maker(ReceiptMaker maker) {
  receipt_maker.set(std::move(maker));
}

std::optional<std::filesystem::path> _ensure_receipt_pdf_file(sql::Connection& db, std::int64_t payment_id) {
  // A local copy, so a maker replaced during the call lives on until it returns.
  const ReceiptMaker maker = receipt_maker.get();
  if (!maker) return std::nullopt;
  return maker(db, payment_id);
}

}  // namespace app::payments
