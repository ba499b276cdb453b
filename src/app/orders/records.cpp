/*
 * Writes the orders table, one statement per step in an order's life, from its creation to
 * cancellation or withdrawal. The functions that return bool put their precondition into the WHERE
 * clause, so check and write are one atomic statement and false means that no row matched. The
 * others report nothing, even for an unknown id. No transaction is opened here; a caller that
 * combines several steps has to group them. Stamps come from SQLite's datetime('now'), which is
 * UTC, and only some of the statements also move updated_at.
 */
#include "app/orders/records.h"

#include "sql/connection.h"

namespace app::orders::records {

namespace {

// True when the statement just run changed a row.
bool changed(const sql::Cursor& cursor) {
  // SQLite counts the rows the WHERE clause matched, even when the new values equal the old ones,
  // so false means the condition failed and not that nothing differed.
  return cursor.rowcount() != 0;
}

}  // namespace

// ---- a new order and the editor's saves ----

std::int64_t insert_order(sql::Connection& db, const NewOrder& order) {
  // The fields shared with save_edited_order come from here; the number, the own_order flag and
  // the cost rates belong to the new order alone.
  const OrderFields& fields = order.fields;
  // Values are bound by name, so the 21 entries need not follow the column order, but a new column
  // has to be added to the column list, the placeholders and the bindings.
  db.execute(
      "INSERT INTO orders (order_number, reference, customer_id, own_order, status, order_type, power_watts, "
      "electricity_price_per_kwh, machine_rate_per_hour, failure_buffer_percent, labor_rate_per_hour, "
      "packaging_cost_per_order, final_price, shipping_provider, shipping_method, shipping_cost, notes, "
      "delivery_calculated_days, delivery_range_min, delivery_range_max, delivery_override_days) VALUES "
      "(:order_number, :reference, :customer_id, :own_order, :status, :order_type, :power_watts, "
      ":electricity_price_per_kwh, :machine_rate_per_hour, :failure_buffer_percent, :labor_rate_per_hour, "
      ":packaging_cost_per_order, :final_price, :shipping_provider, :shipping_method, :shipping_cost, :notes, "
      ":delivery_calculated_days, :delivery_range_min, :delivery_range_max, :delivery_override_days)",
      sql::Params::named({
          {"order_number", order.order_number},
          {"reference", fields.reference},
          {"customer_id", fields.customer_id},
          {"own_order", order.own_order},
          {"status", fields.status},
          {"order_type", fields.order_type},
          {"power_watts", order.power_watts},
          {"electricity_price_per_kwh", order.electricity_price_per_kwh},
          {"machine_rate_per_hour", order.machine_rate_per_hour},
          {"failure_buffer_percent", order.failure_buffer_percent},
          {"labor_rate_per_hour", order.labor_rate_per_hour},
          {"packaging_cost_per_order", order.packaging_cost_per_order},
          {"final_price", fields.final_price},
          {"shipping_provider", fields.shipping_provider},
          {"shipping_method", fields.shipping_method},
          {"shipping_cost", fields.shipping_cost},
          {"notes", fields.notes},
          {"delivery_calculated_days", fields.delivery_calculated_days},
          {"delivery_range_min", fields.delivery_range_min},
          {"delivery_range_max", fields.delivery_range_max},
          {"delivery_override_days", fields.delivery_override_days},
      }));
  // Must directly follow the insert, because another insert on this connection would change the
  // value.
  return db.last_insert_rowid();
}

// Overwrites all the listed fields, so the caller must pass the complete set and not just the
// changed ones. The order number, own_order and the cost rates stay as insert_order stored them.
void save_edited_order(sql::Connection& db, std::int64_t order_id, const OrderFields& order) {
  db.execute(
      "UPDATE orders SET customer_id = :customer_id, reference = :reference, status = :status, "
      "order_type = :order_type, final_price = :final_price, shipping_provider = :shipping_provider, "
      "shipping_method = :shipping_method, shipping_cost = :shipping_cost, notes = :notes, "
      "delivery_calculated_days = :delivery_calculated_days, delivery_range_min = :delivery_range_min, "
      "delivery_range_max = :delivery_range_max, delivery_override_days = :delivery_override_days, "
      "updated_at = datetime('now') WHERE id = :id",
      sql::Params::named({
          {"customer_id", order.customer_id},
          {"reference", order.reference},
          {"status", order.status},
          {"order_type", order.order_type},
          {"final_price", order.final_price},
          {"shipping_provider", order.shipping_provider},
          {"shipping_method", order.shipping_method},
          {"shipping_cost", order.shipping_cost},
          {"notes", order.notes},
          {"delivery_calculated_days", order.delivery_calculated_days},
          {"delivery_range_min", order.delivery_range_min},
          {"delivery_range_max", order.delivery_range_max},
          {"delivery_override_days", order.delivery_override_days},
          {"id", order_id},
      }));
}

// The statement names only the orders table; rows elsewhere that refer to the order are left to
// the caller or the schema.
void delete_order(sql::Connection& db, std::int64_t order_id) {
  db.execute("DELETE FROM orders WHERE id = ?", {order_id});
}

// ---- status ----

void set_status(sql::Connection& db, std::int64_t order_id, std::string_view status) {
  // Sets the status whatever it was before; move_status is the variant that checks the starting
  // point.
  db.execute("UPDATE orders SET status = ?, updated_at = datetime('now') WHERE id = ?", {status, order_id});
}

// If two requests both move an order from "angefragt" to "in_arbeit", the first gets true and the
// second false, because the status no longer matches. Side effects tied to the move can hang on
// that result.
bool move_status(sql::Connection& db, std::int64_t order_id, std::string_view from, std::string_view to) {
  return changed(db.execute("UPDATE orders SET status = ?, updated_at = datetime('now') WHERE id = ? AND status = ?",
                            {to, order_id, from}));
}

// ---- the offer ----

bool set_offer_number(sql::Connection& db, std::int64_t order_id, std::string_view number,
                      std::string_view created_on) {
  // Null and empty text both count as no number. An existing number is kept together with its
  // creation date, and the caller gets false.
  return changed(
      db.execute("UPDATE orders SET offer_number = ?, offer_created_at = ? "
                 "WHERE id = ? AND (offer_number IS NULL OR offer_number = '')",
                 {number, created_on, order_id}));
}

bool replace_offer_number(sql::Connection& db, std::int64_t order_id, std::string_view old_number,
                          std::string_view number, std::string_view created_on) {
  // Works only while the order still carries the number the caller read, so a number assigned in
  // the meantime is not overwritten.
  return changed(
      db.execute("UPDATE orders SET offer_number = ?, offer_created_at = ? WHERE id = ? AND offer_number = ?",
                 {number, created_on, order_id, old_number}));
}

bool mark_offer_accepted(sql::Connection& db, std::int64_t order_id) {
  // Only the first acceptance is stamped; repeating it returns false and keeps the original
  // moment.
  return changed(
      db.execute("UPDATE orders SET offer_accepted_at = datetime('now'), updated_at = datetime('now') "
                 "WHERE id = ? AND (offer_accepted_at IS NULL OR offer_accepted_at = '')",
                 {order_id}));
}

bool set_offer_payment_choice(sql::Connection& db, std::int64_t order_id, std::string_view choice) {
  // The choice is open only until the offer is sent. After that the payment state relies on it, so
  // a late change is refused with false.
  return changed(
      db.execute("UPDATE orders SET offer_payment_choice = ?, updated_at = datetime('now') "
                 "WHERE id = ? AND (offer_sent_at IS NULL OR offer_sent_at = '')",
                 {choice, order_id}));
}

void mark_offer_sent(sql::Connection& db, std::int64_t order_id) {
  // Each call moves the stamp to the present, unlike mark_offer_sent_once.
  db.execute("UPDATE orders SET offer_sent_at = datetime('now') WHERE id = ?", {order_id});
}

bool mark_offer_sent_once(sql::Connection& db, std::int64_t order_id) {
  // Keeps the first stamp; of two concurrent calls just one gets true.
  return changed(
      db.execute("UPDATE orders SET offer_sent_at = datetime('now') "
                 "WHERE id = ? AND (offer_sent_at IS NULL OR offer_sent_at = '')",
                 {order_id}));
}

void note_outside_offer(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& number) {
  // NULLIF turns an empty stamp into null and COALESCE then fills in the present. An existing
  // stamp stays, so correcting the number later does not move the sending date. Passing no number
  // clears the stored one.
  db.execute(
      "UPDATE orders SET external_offer_number = ?, "
      "offer_sent_at = COALESCE(NULLIF(offer_sent_at, ''), datetime('now')), updated_at = datetime('now') "
      "WHERE id = ?",
      {number, order_id});
}

void note_outside_invoice(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& number) {
  // Keeps the first stamp in the same way as note_outside_offer. The stamp, not the number, is
  // what makes the payment state "wartend", so an invoice without a number counts too.
  db.execute(
      "UPDATE orders SET external_invoice_number = ?, "
      "external_invoice_at = COALESCE(NULLIF(external_invoice_at, ''), datetime('now')), "
      "updated_at = datetime('now') WHERE id = ?",
      {number, order_id});
}

// ---- the card payment link and the card payment ----

bool set_payment_link_if_none(sql::Connection& db, std::int64_t order_id, std::string_view link_id,
                              std::string_view link_url) {
  // Only null means no link here. False tells the caller that another link is already stored and
  // the one just passed was not saved.
  return changed(
      db.execute("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = ? "
                 "WHERE id = ? AND stripe_payment_link_id IS NULL",
                 {link_id, link_url, order_id}));
}

bool replace_payment_link(sql::Connection& db, std::int64_t order_id, std::string_view link_id,
                          std::string_view link_url, const std::optional<std::string>& old_link_id) {
  // SQLite's IS also matches null with null, so passing no old link id fits an order without a
  // link, where "=" would never match. A paid order, or one whose link has changed since it was
  // read, is left alone.
  return changed(
      db.execute("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = ?, stripe_paid_at = NULL "
                 "WHERE id = ? AND stripe_paid_at IS NULL AND stripe_payment_link_id IS ?",
                 {link_id, link_url, order_id, old_link_id}));
}

void clear_payment_link(sql::Connection& db, std::int64_t order_id) {
  // Id and address are cleared together, since set_payment_link_if_none looks only at the id while
  // the payment state looks only at the address.
  db.execute("UPDATE orders SET stripe_payment_link_id = NULL, stripe_payment_link_url = NULL WHERE id = ?",
             {order_id});
}

void clear_payment_link_of(sql::Connection& db, std::int64_t order_id, std::string_view link_id) {
  // Naming the link protects a newer one: if the order has meanwhile been given another link,
  // nothing changes.
  db.execute(
      "UPDATE orders SET stripe_payment_link_id = NULL, stripe_payment_link_url = NULL "
      "WHERE id = ? AND stripe_payment_link_id = ?",
      {order_id, link_id});
}

bool clear_unpaid_payment_link(sql::Connection& db, std::int64_t order_id) {
  // Leaves the link of a paid order in place; false can also mean that the order does not exist.
  // An unpaid order without a link still matches and gives true.
  return changed(
      db.execute("UPDATE orders SET stripe_payment_link_id = NULL, stripe_payment_link_url = NULL "
                 "WHERE id = ? AND stripe_paid_at IS NULL",
                 {order_id}));
}

bool mark_card_paid(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& paid_at_utc,
                    std::string_view link_id) {
  // The payment must belong to the link the order holds now, and only the first report is stored.
  // A repeated report, or one for a replaced link, returns false. Without a given time the present
  // is used.
  return changed(
      db.execute("UPDATE orders SET stripe_paid_at = COALESCE(?, datetime('now')) "
                 "WHERE id = ? AND stripe_paid_at IS NULL AND stripe_payment_link_id = ?",
                 {paid_at_utc, order_id, link_id}));
}

void flag_payment_after_expiry(sql::Connection& db, std::int64_t order_id) {
  // Sets the mark that accept_late_payment and refund_late_payment require; either of them takes
  // it off again.
  db.execute("UPDATE orders SET payment_after_expiry = 1 WHERE id = ?", {order_id});
}

bool accept_late_payment(sql::Connection& db, std::int64_t order_id, std::string_view status) {
  // Needs both the mark and the status "abgelaufen". Clearing the mark in the same statement means
  // that accepting and refunding exclude each other: whichever runs second matches no row.
  return changed(
      db.execute("UPDATE orders SET status = ?, payment_after_expiry = 0, updated_at = datetime('now') "
                 "WHERE id = ? AND payment_after_expiry = 1 AND status = 'abgelaufen'",
                 {status, order_id}));
}

bool refund_late_payment(sql::Connection& db, std::int64_t order_id, double amount) {
  // Records the amount and settles the mark but leaves the status at "abgelaufen", as the order
  // itself is not revived.
  return changed(
      db.execute("UPDATE orders SET erstattung_betrag = ?, payment_after_expiry = 0, updated_at = datetime('now') "
                 "WHERE id = ? AND payment_after_expiry = 1 AND status = 'abgelaufen'",
                 {amount, order_id}));
}

void set_refund_reference(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& reference) {
  // No reference stores null and so removes an earlier one.
  db.execute("UPDATE orders SET stripe_refund_id = ? WHERE id = ?", {reference, order_id});
}

// ---- delivery and shipping ----

void set_delivery_override(sql::Connection& db, std::int64_t order_id, std::optional<std::int64_t> days) {
  // No days removes the override, and that too counts as a change of the delivery time and is
  // stamped.
  db.execute(
      "UPDATE orders SET delivery_override_days=?, delivery_last_changed_at=datetime('now'), "
      "updated_at=datetime('now') WHERE id=?",
      {days, order_id});
}

void set_tracking_number(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& number) {
  // No number erases the stored one, unlike in mark_shipped. The status is not touched.
  db.execute("UPDATE orders SET tracking_number = ?, updated_at = datetime('now') WHERE id = ?", {number, order_id});
}

void mark_shipped(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& tracking_number) {
  // COALESCE keeps a tracking number saved earlier when none is given, so shipping without one
  // does not erase it. An empty string is not null and would replace it.
  db.execute(
      "UPDATE orders SET status = 'versendet', tracking_number = COALESCE(?, tracking_number), "
      "updated_at = datetime('now') WHERE id = ?",
      {tracking_number, order_id});
}

void mark_tracking_sent(sql::Connection& db, std::int64_t order_id) {
  // Holds the latest sending only, as a repeat overwrites the stamp.
  db.execute("UPDATE orders SET tracking_sent_at = datetime('now') WHERE id = ?", {order_id});
}

void mark_pickup_notified(sql::Connection& db, std::int64_t order_id) {
  db.execute("UPDATE orders SET pickup_notified_at = datetime('now') WHERE id = ?", {order_id});
}

// ---- digital goods ----

void set_delivery_email(sql::Connection& db, std::int64_t order_id, std::string_view email) {
  // Stores the address ahead of delivery; mark_digital_delivered writes the same column again with
  // the address it is given.
  db.execute("UPDATE orders SET digital_delivery_email = ? WHERE id = ?", {email, order_id});
}

void record_consent(sql::Connection& db, std::int64_t order_id, std::string_view at, std::string_view text,
                    std::string_view source, const std::optional<std::string>& note) {
  // Time, wording, source and note go in together, so they describe one and the same consent. A
  // second call replaces the earlier record entirely.
  db.execute(
      "UPDATE orders SET digital_consent_at = ?, digital_consent_text = ?, digital_consent_source = ?, "
      "digital_consent_note = ? WHERE id = ?",
      {at, text, source, note, order_id});
}

void record_checkout_consent(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& at,
                             std::string_view text, const std::optional<std::string>& session_id) {
  // Writes the same four columns as record_consent, with the source fixed to "stripe" and the
  // session id as the note. If no time is given, the moment of recording stands in for it.
  db.execute(
      "UPDATE orders SET digital_consent_at = COALESCE(?, datetime('now')), digital_consent_text = ?, "
      "digital_consent_source = 'stripe', digital_consent_note = ? WHERE id = ?",
      {at, text, session_id, order_id});
}

void mark_digital_delivered(sql::Connection& db, std::int64_t order_id, std::string_view email) {
  // Stamp, address and status change in one statement, so an order is not left "fertig" without
  // its delivery record.
  db.execute(
      "UPDATE orders SET digital_delivered_at = datetime('now'), digital_delivery_email = ?, status = 'fertig', "
      "updated_at = datetime('now') WHERE id = ?",
      {email, order_id});
}

// ---- ends of an order ----

void set_cancellation_rule_text(sql::Connection& db, std::int64_t order_id, std::string_view text) {
  // Stores the text alone; mark_cancelled later overwrites the same column with the text in its
  // Cancellation.
  db.execute("UPDATE orders SET storno_regel_text = ? WHERE id = ?", {text, order_id});
}

void mark_aborted(sql::Connection& db, std::int64_t order_id) {
  // Shares the storniert_am stamp with mark_cancelled but leaves the reason, stage and amounts as
  // they are.
  db.execute(
      "UPDATE orders SET status='abgebrochen', storniert_am=datetime('now'), updated_at=datetime('now') "
      "WHERE id=?",
      {order_id});
}

void mark_cancelled(sql::Connection& db, std::int64_t order_id, const Cancellation& cancellation) {
  // The values are bound by position: ten from the cancellation in the order of the question
  // marks, then the id. A column added to the SET list needs its value at the same place, or the
  // following ones shift into wrong columns.
  db.execute(
      "UPDATE orders SET status='storniert', fertigungsbeginn_am=?, fertigstellung_am=?, "
      "storniert_am=datetime('now'), storno_grund=?, storno_stufe=?, storno_stufe_prozent=?, einbehalt_betrag=?, "
      "erstattung_betrag=?, kulanz_grund=?, storno_regel_text=?, storno_regel_entgelt=?, "
      "updated_at=datetime('now') WHERE id=?",
      {cancellation.production_started_at, cancellation.completed_at, cancellation.reason, cancellation.stage,
       cancellation.stage_percent, cancellation.retained, cancellation.refund, cancellation.goodwill_reason,
       cancellation.rule_text, cancellation.rule_fee, order_id});
}

void open_withdrawal_return(sql::Connection& db, std::int64_t order_id) {
  // First of two steps when goods have to come back: it stamps the receipt of the withdrawal and
  // leaves widerrufen_am unset for complete_withdrawal_return.
  db.execute(
      "UPDATE orders SET status='widerruf_offen', widerruf_eingegangen_am=datetime('now'), "
      "ruecksendung_status='offen', updated_at=datetime('now') WHERE id=?",
      {order_id});
}

void mark_withdrawn(sql::Connection& db, std::int64_t order_id) {
  // Withdrawal in a single step, without a return. SQLite keeps 'now' constant within one
  // statement, so the three stamps are equal.
  db.execute(
      "UPDATE orders SET status='widerrufen', widerruf_eingegangen_am=datetime('now'), "
      "widerrufen_am=datetime('now'), updated_at=datetime('now') WHERE id=?",
      {order_id});
}

void set_refund_amount(sql::Connection& db, std::int64_t order_id, double amount) {
  // Changes the amount alone, with no condition on the status or on an amount already stored.
  db.execute("UPDATE orders SET erstattung_betrag = ? WHERE id = ?", {amount, order_id});
}

void complete_withdrawal_return(sql::Connection& db, std::int64_t order_id, const ReturnClosing& closing) {
  // One moment for the stamp of the return, read just before the write.
  const sql::Value now = db.scalar("SELECT datetime('now')");
  // Exactly one of the two return stamps is filled and the other set to null: with goods_back
  // ware_erhalten_am gets the moment, otherwise ruecksendung_nachweis_am does, matching the
  // ruecksendung_status written beside it. The receipt stamp from open_withdrawal_return is not
  // touched. The current status is not checked, so the caller must know that a return is open.
  db.execute(
      "UPDATE orders SET status='widerrufen', widerrufen_am=datetime('now'), ruecksendung_status=?, "
      "ruecksendung_nachweis_am=?, ware_erhalten_am=?, wertverlust_abzug=?, wertverlust_grund=?, "
      "erstattung_betrag=?, updated_at=datetime('now') WHERE id=?",
      {closing.goods_back ? "ware_erhalten" : "nachweis_erhalten", closing.goods_back ? sql::Value() : now,
       closing.goods_back ? now : sql::Value(), closing.deduction, closing.deduction_reason, closing.refund, order_id});
}

}  // namespace app::orders::records
