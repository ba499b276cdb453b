#pragma once
// The writers of the `orders` table: every module that changes an order's
// row goes through these named steps (the editor's saves, the offer's
// answers and numbers, the payment link and the card payment, shipping,
// delivery, cancellation, abort, withdrawal, deletion). Each step is one
// statement; none of them opens a transaction or commits: their caller
// writes them inside its own transaction, in its own order, together with
// the event it logs.
//
// "Empty" of a text column means NULL or ''. A step whose WHERE carries a
// guard (a value still unset, a status still as read) answers whether it
// changed the row, so that of two overlapping requests only the first goes
// on. The schema steps and the data reset of the system settings keep
// writes of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sql {
class Connection;
}

namespace app::orders::records {

// ---- a new order and the editor's saves ----

// The fields the order form sets, on a new order and on each save of the
// edit page alike.
struct OrderFields {
  std::optional<std::int64_t> customer_id;
  std::optional<std::string> reference;
  std::string status;
  std::string order_type;
  std::optional<double> final_price;
  std::optional<std::string> shipping_provider;
  std::optional<std::string> shipping_method;
  std::optional<double> shipping_cost;
  std::string notes;
  std::optional<std::int64_t> delivery_calculated_days;
  std::optional<std::int64_t> delivery_range_min;
  std::optional<std::int64_t> delivery_range_max;
  std::optional<std::int64_t> delivery_override_days;
};

// The row of a new order as the new-order page makes it: its number, whether
// it is the shop's own, the cost rates it is costed at from now on (an edit
// keeps them as they are) and the form's fields.
struct NewOrder {
  std::int64_t order_number = 0;
  int own_order = 0;
  std::optional<double> power_watts;
  std::optional<double> electricity_price_per_kwh;
  std::optional<double> machine_rate_per_hour;
  std::optional<double> failure_buffer_percent;
  std::optional<double> labor_rate_per_hour;
  std::optional<double> packaging_cost_per_order;
  OrderFields fields;
};

// Inserts the new order and answers its id.
std::int64_t insert_order(sql::Connection& db, const NewOrder& order);

// Stores the edited fields on the order and stamps `updated_at`.
void save_edited_order(sql::Connection& db, std::int64_t order_id, const OrderFields& order);

// Deletes the order. An invoice that still names it makes the database
// refuse (sql::ConstraintError); its parts and events go with it, its
// payments keep no order.
void delete_order(sql::Connection& db, std::int64_t order_id);

// ---- status ----

// Sets the status and stamps `updated_at`; nothing else changes.
void set_status(sql::Connection& db, std::int64_t order_id, std::string_view status);

// Moves the status from `from` to `to` and stamps `updated_at`, only while
// the order still has `from`. True when the row changed.
bool move_status(sql::Connection& db, std::int64_t order_id, std::string_view from, std::string_view to);

// ---- the offer ----

// Gives the order its offer number and date while it has no number yet.
// True when the row changed.
bool set_offer_number(sql::Connection& db, std::int64_t order_id, std::string_view number, std::string_view created_on);

// Gives the order a new offer number and date in place of `old_number`,
// while it still carries that one. True when the row changed.
bool replace_offer_number(sql::Connection& db, std::int64_t order_id, std::string_view old_number,
                          std::string_view number, std::string_view created_on);

// Stamps the customer's acceptance of the offer while none is recorded,
// with `updated_at`. True when the row changed.
bool mark_offer_accepted(sql::Connection& db, std::int64_t order_id);

// Stores the way of payment the offer names while the offer is not sent,
// with `updated_at`. True when the row changed.
bool set_offer_payment_choice(sql::Connection& db, std::int64_t order_id, std::string_view choice);

// Stamps the offer as sent (the mail went out); an earlier stamp is
// replaced.
void mark_offer_sent(sql::Connection& db, std::int64_t order_id);

// Stamps the offer as sent by hand while it is not stamped. True when the
// row changed.
bool mark_offer_sent_once(sql::Connection& db, std::int64_t order_id);

// Notes the number of an offer made outside the program (none: NULL); the
// offer counts as sent from the first such note on. Stamps `updated_at`.
void note_outside_offer(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& number);

// Notes the number of an invoice made outside the program (none: NULL); the
// first note's time stays its time. Stamps `updated_at`.
void note_outside_invoice(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& number);

// ---- the card payment link and the card payment ----

// Stores a new payment link while the order has none. True when the row
// changed.
bool set_payment_link_if_none(sql::Connection& db, std::int64_t order_id, std::string_view link_id,
                              std::string_view link_url);

// Replaces the link `old_link_id` (none: no link) by a new one while the
// order is not paid by card. True when the row changed.
bool replace_payment_link(sql::Connection& db, std::int64_t order_id, std::string_view link_id,
                          std::string_view link_url, const std::optional<std::string>& old_link_id);

// Takes the payment link off the order.
void clear_payment_link(sql::Connection& db, std::int64_t order_id);

// Takes the payment link off the order while it is still `link_id`.
void clear_payment_link_of(sql::Connection& db, std::int64_t order_id, std::string_view link_id);

// Takes the payment link off the order while it is not paid by card. True
// when the row changed.
bool clear_unpaid_payment_link(sql::Connection& db, std::int64_t order_id);

// Marks the order paid by card through its link `link_id` at `paid_at_utc`
// (none: now), only while it is unpaid and the link is still its link. True
// when the row changed: this call records the payment.
bool mark_card_paid(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& paid_at_utc,
                    std::string_view link_id);

// Flags a payment that came in after the offer had expired: it waits for
// the shop's decision.
void flag_payment_after_expiry(sql::Connection& db, std::int64_t order_id);

// The two decisions about such a payment. Each clears the flag and stamps
// `updated_at`, only while the order is flagged and expired; true when the
// row changed (this call took the decision). Accepting restores `status`;
// refunding notes the amount that goes back.
bool accept_late_payment(sql::Connection& db, std::int64_t order_id, std::string_view status);
bool refund_late_payment(sql::Connection& db, std::int64_t order_id, double amount);

// Stores the provider's refund reference (none: NULL).
void set_refund_reference(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& reference);

// ---- delivery and shipping ----

// Sets the delivery time the shop promised by hand (none: the computed one
// holds again), stamps the change and `updated_at`.
void set_delivery_override(sql::Connection& db, std::int64_t order_id, std::optional<std::int64_t> days);

// Sets the tracking number (none: NULL) and stamps `updated_at`.
void set_tracking_number(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& number);

// Marks the order shipped; a tracking number given replaces the stored
// one, none keeps it. Stamps `updated_at`.
void mark_shipped(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& tracking_number);

// Stamps the mails of a shipped order: the tracking mail, the pickup notice.
void mark_tracking_sent(sql::Connection& db, std::int64_t order_id);
void mark_pickup_notified(sql::Connection& db, std::int64_t order_id);

// ---- digital goods ----

// The address a delivery of a digital order goes to.
void set_delivery_email(sql::Connection& db, std::int64_t order_id, std::string_view email);

// The customer's consent to an immediate delivery as entered by hand: its
// moment, the text consented to, how it was given and a note (none: NULL).
void record_consent(sql::Connection& db, std::int64_t order_id, std::string_view at, std::string_view text,
                    std::string_view source, const std::optional<std::string>& note);

// The consent ticked on the provider's checkout page: at `at` (none: now),
// with the provider's session as its note (none: NULL).
void record_checkout_consent(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& at,
                             std::string_view text, const std::optional<std::string>& session_id);

// Marks the digital order delivered now to `email`; it is then complete
// (status "fertig"). Stamps `updated_at`.
void mark_digital_delivered(sql::Connection& db, std::int64_t order_id, std::string_view email);

// ---- ends of an order ----

// The rule text a cancellation or abort is recorded with.
void set_cancellation_rule_text(sql::Connection& db, std::int64_t order_id, std::string_view text);

// Ends the order before payment (status "abgebrochen"), stamps the moment
// and `updated_at`.
void mark_aborted(sql::Connection& db, std::int64_t order_id);

// A cancellation as it is recorded on the order; the columns are named.
struct Cancellation {
  std::optional<std::string> production_started_at;  // fertigungsbeginn_am
  std::optional<std::string> completed_at;           // fertigstellung_am
  std::optional<std::string> reason;                 // storno_grund
  int stage = 1;                                     // storno_stufe
  std::optional<double> stage_percent;               // storno_stufe_prozent
  double retained = 0.0;                             // einbehalt_betrag
  double refund = 0.0;                               // erstattung_betrag
  std::optional<std::string> goodwill_reason;        // kulanz_grund
  std::string rule_text;                             // storno_regel_text
  double rule_fee = 0.0;                             // storno_regel_entgelt
};

// Cancels the order (status "storniert") as `cancellation` says, stamps the
// moment and `updated_at`.
void mark_cancelled(sql::Connection& db, std::int64_t order_id, const Cancellation& cancellation);

// A withdrawal of a shipped order: it waits for the goods or the proof of
// their return (status "widerruf_offen", return "offen"); stamps its
// receipt and `updated_at`.
void open_withdrawal_return(sql::Connection& db, std::int64_t order_id);

// A withdrawal before shipping: received and completed now (status
// "widerrufen"), with `updated_at`.
void mark_withdrawn(sql::Connection& db, std::int64_t order_id);

// The amount that goes back to the customer (erstattung_betrag).
void set_refund_amount(sql::Connection& db, std::int64_t order_id, double amount);

// The close of an open return: the goods are back (`goods_back`) or their
// return is proven, each stamped now; the deduction for lost value (none:
// NULL) with its reason, and the refund.
struct ReturnClosing {
  bool goods_back = false;
  std::optional<double> deduction;
  std::optional<std::string> deduction_reason;
  double refund = 0.0;
};

// Completes the withdrawal (status "widerrufen") as `closing` says, with
// `updated_at`.
void complete_withdrawal_return(sql::Connection& db, std::int64_t order_id, const ReturnClosing& closing);

}  // namespace app::orders::records
