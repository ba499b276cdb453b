#pragma once
// What the pages show about one order row: the order types the form offers,
// the label of the status "versendet" for this order, its whole status-label
// set, the refund state of its payments and its payment state. Rows may come
// from different queries: optional columns the row lacks count as null.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/orders/vocabulary.h"
#include "app/payment_methods.h"
#include "sql/value.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::orders {

namespace detail {
// All three order types in order, whatever the order being edited is.
std::vector<Pair> _order_types(sql::Connection& db, std::optional<std::string_view> current);
}  // namespace detail

// "versendet" for this order: the general label for a digital order, else
// "Versendet" with a shipping method and "Abholbereit" without (pickup).
// Needs the columns order_type and shipping_method.
std::string shipped_label(const sql::Row& order);

// A new label map for this order: `base` (ALL_STATUS_LABELS when none or
// empty) with its own "versendet" label and, for an own order, the own-order
// labels.
LabelMap status_labels_for(const sql::Row& order, std::optional<LabelMap> base = std::nullopt);

// The label of the order row's own `status` among status_labels_for(order);
// a status without a label is shown as it is.
std::string status_label(const sql::Row& order);

// "erstattet", "teilerstattet" or none, from the refund columns of
// REFUND_STATE_COLUMNS. A refund still pending at the payment provider shows none.
std::optional<std::string_view> refund_state(const sql::Value& paid_sum, const sql::Value& refunded_sum,
                                             const sql::Value& stripe_refund_pending);

namespace detail {
// The payment state of an order row: keine, wartend, bezahlt, erstattet or
// teilerstattet. The row must carry stripe_paid_at, stripe_payment_link_url
// and external_invoice_at (std::out_of_range otherwise). Only a sent offer
// asks the payment methods, on `db` or else the request's connection.
std::string_view _payment_status(const sql::Row& row, sql::Connection* db = nullptr);
}  // namespace detail

// What an order's payments and its invoice say about its payment state,
// read elsewhere than from the order row: whether any payment names it, the
// three columns of REFUND_STATE_COLUMNS, and the id and status of its
// invoice (no correction invoice).
struct PaymentFacts {
  sql::Value has_payment, paid_sum, refunded_sum, stripe_refund_pending, invoice_id, invoice_status;
};
// Where the columns the payment state reads sit in the rows of one query:
// found by name once, from any of its rows, for a count over thousands of
// them (the start page's orders in progress), instead of by name in each.
// Columns the rows lack count as null, as above.
class PaymentColumns {
 public:
  explicit PaymentColumns(const sql::Row& row);
  // The payment state of a row of that query, as _payment_status gives it.
  std::string_view status(const sql::Row& row, sql::Connection* db = nullptr) const;
  // The same for rows without the payment and invoice columns, given apart
  // as `facts` (a list reads them for all its orders at once); `is_pickup`
  // answers whether the payment choice of a sent offer is paid on pickup.
  std::string_view status(const sql::Row& row, const PaymentFacts& facts,
                          const std::function<bool(std::optional<std::string_view>)>& is_pickup) const;

 private:
  std::optional<std::size_t> own_order_, stripe_paid_at_, stripe_payment_link_url_, external_invoice_at_,
      offer_accepted_at_, offer_sent_at_, offer_payment_choice_, has_payment_, paid_sum_, refunded_sum_,
      stripe_refund_pending_, invoice_id_, invoice_status_;
};

// The payment method to preselect for the order among `methods`, in their
// order: the order's payment choice (provider's way off) when it is one of
// them, else the first; "other" when the list is empty.
std::string preselected_method(sql::Connection& db, const sql::Row& order,
                               const std::vector<payment_methods::Method>& methods);

}  // namespace app::orders
