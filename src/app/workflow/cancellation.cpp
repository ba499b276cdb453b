/*
 * Turns an order and the posted form into a plan of what is kept, corrected and refunded, and
 * stores that plan in one transaction. The plan is computed twice by the same function: by the
 * check before the payment link is switched off, and again under the write lock, where only the
 * second result is written. The page context works from the same basis, stage and refund helpers,
 * so its figures agree with what a submission computes. The callers' order is check, link
 * switch-off, store, then finish, which makes the PDF and sends the mail from the result of the
 * stored cancellation.
 */
#include "app/workflow/cancellation.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/core/templating.h"
#include "app/db/rows.h"
#include "app/invoices/correction_mail.h"
#include "app/invoices/corrections.h"
#include "app/invoices/pdf_file.h"
#include "app/invoices/vocabulary.h"
#include "app/mail/settings.h"
#include "app/order_editor/amounts.h"
#include "app/orders/loaders.h"
#include "app/orders/vocabulary.h"
#include "app/db/settings.h"
#include "app/storno.h"
#include "app/workflow/cancellation_basis.h"
#include "app/orders/event_log.h"
#include "app/orders/facts.h"
#include "app/orders/records.h"
#include "app/workflow/payment_link.h"
#include "app/workflow/refunds.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/log.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::workflow {

namespace {

const support::log::Logger logger = support::log::get_logger("app.workflow.cancellation");

constexpr const char* MSG_ALREADY_CLOSED = "Auftrag befindet sich bereits in einem abgeschlossenen Zustand.";
constexpr const char* MSG_NO_INVOICE = "Für diesen Auftrag existiert keine Rechnung.";
constexpr const char* MSG_PAYMENT_WITHOUT_INVOICE =
    "Für diesen Auftrag liegt bereits eine Zahlung vor, aber noch keine Rechnung - bitte zuerst eine Rechnung "
    "erstellen, bevor du stornierst.";
// An order without any payment has nothing to cancel with a fee: the abort
// on its page ends it, and says so on the cancellation page too, which can
// be opened from a bookmark or the browser's history.
constexpr const char* MSG_NO_PAYMENT =
    "Für diesen Auftrag liegt noch keine Zahlung vor – es gibt nichts zu stornieren. Einen Auftrag ohne Zahlung "
    "brichst du auf seiner Seite mit „Abbrechen / Stornieren / Widerruf“ ab.";
// Handed to read_money as its message for unreadable input and recognised again in
// retained_refusal, which passes it on unchanged because it already names the field.
constexpr const char* MSG_NOT_A_NUMBER = "Bitte beim einbehaltenen Betrag eine Zahl angeben, z. B. 12,50.";
constexpr const char* MSG_REASON_MISSING = "Bitte einen Grund für die Abweichung von der Stornoregelung angeben.";
// The leading space matters: the hint is appended straight after a finished sentence, and it stays
// last, behind the news about the mail.
constexpr const char* HINT_OUTSIDE_INVOICE = " Korrekturrechnung in deinem Rechnungsprogramm erstellen.";

// Half a cent, in euros. Amounts are doubles here, so two that differ by less than this count as
// equal: 12.50 against 12.499 is no deviation, 12.50 against 12.49 is one.
constexpr double CENT_TOLERANCE = 0.005;

using db::stored_amount;
using db::text_only;

// Why an order without a basis cannot be cancelled: `otherwise` once it has
// a payment.
const char* no_basis_message(sql::Connection& db, const sql::Row& order, const char* otherwise) {
  // The page and the submission pass different texts for a paid order without an invoice, while an
  // order without payment gets the same pointer to the abort from both.
  return order_has_payment(db, order["id"].as_int()) ? otherwise : MSG_NO_PAYMENT;
}

// Every refusal of the typed amount names the field, so that it reads on its
// own above the form.
std::string retained_refusal(const std::string& message) {
  // The reader's refusals are told apart by comparing their text with its constants. A message
  // that matches none of them still reaches the user, with the field's name put in front by the
  // last line.
  if (message == numbers::MONEY_DECIMALS_MESSAGE)
    return "Bitte beim einbehaltenen Betrag höchstens zwei Nachkommastellen angeben.";
  if (message == numbers::THOUSANDS_POINT_MESSAGE)
    return "Bitte beim einbehaltenen Betrag ohne Tausenderpunkt schreiben, z. B. 1234,50.";
  if (message == numbers::MONEY_TOO_LARGE_MESSAGE)
    return "Bitte beim einbehaltenen Betrag höchstens 10.000.000,00 € angeben.";
  if (message == MSG_NOT_A_NUMBER) return message;
  return "Einbehaltener Betrag: " + message;
}

// Whether the order can still be cancelled, refused with why not.
support::Outcome<> may_cancel(const sql::Row& order) {
  const std::string status = text_only(order["status"]);
  // The end states are tested first, so a closed order is told that it is closed, whatever its
  // type. Both refusals depend on the order row alone, so the answer is only as fresh as the row
  // passed in.
  if (orders::contains(orders::RED_TERMINAL_STATUSES, status)) return support::Outcome<>::refused(MSG_ALREADY_CLOSED);
  if (_completed_custom_order(order)) return support::Outcome<>::refused(COMPLETED_CUSTOM_CANCEL_ERROR);
  return support::Outcome<>::ok({});
}

// Everything one cancellation writes, computed from the order as it stands
// and the posted form.
struct Plan {
  StornoBasis basis;
  int stufe = 1;
  StornoStages stages;
  // The fee of the chosen stage under the shop's rule. It is kept beside the amount really
  // retained, because the two together decide whether a reason is needed and whether a refund is
  // marked as goodwill.
  double default_retained = 0.0;
  double retained = 0.0;
  // None unless the form sent one of the three known reasons.
  std::optional<std::string> storno_grund;
  std::string kulanz_grund;
  std::string note;
  bool needs_refund = false;  // the invoice is corrected by more than half a cent
  bool needs_pdf = false;     // a correction invoice is made in the program
  double refund = 0.0;        // what goes back: at most what the customer paid less the amount kept
  std::string regel_text;
};

// What goes back to the customer when `retained` is kept of an invoice of
// `amount` of which `paid` was paid: the correction, never more than was
// paid less what is kept.
double refund_for(double amount, double paid, double retained) {
  // With an invoice of 100 and 30 kept, the correction is 70. Paid in full, 70 goes back; with 40
  // paid, only 40 - 30 = 10; with 20 paid, the difference is -10 and the lower limit makes it 0.
  // An overpayment of 120 still gives 70, since the correction is the smaller value.
  const Cents correction = Cents::from_real(amount - retained);
  return std::max(Cents(), std::min(correction, Cents::from_real(paid - retained))).to_real();
}

// Adds up the order's payments rows; COALESCE turns the null sum of an order without payments into
// 0.
double paid_for(sql::Connection& db, std::int64_t order_id) {
  return stored_amount(db.scalar("SELECT COALESCE(SUM(amount), 0) FROM payments WHERE order_id = ?", {order_id}));
}

// Computes the whole cancellation without storing anything, so it can run both as a mere check and
// inside the transaction. The first rule broken ends it, and refusals of typed values carry the
// name of their form field.
support::Outcome<Plan> plan_cancellation(sql::Connection& db, const sql::Row& order, const CancelForm& form) {
  const std::int64_t order_id = order["id"].as_int();
  Plan plan;
  auto basis = storno_basis(db, order);
  if (!basis) return support::Outcome<Plan>::refused(no_basis_message(db, order, MSG_NO_INVOICE));
  plan.basis = std::move(*basis);
  // Only a basis taken from an invoice row has an id, so a missing id means the payments stand in
  // for an invoice made outside the program.
  const bool external = !plan.basis.id;

  plan.stufe = _chosen_storno_stufe(db, order_id, form.stage);
  plan.stages = _storno_stages(db, order, plan.basis, plan.stufe);
  // The stages were built with the chosen stage as their minimum, so the map begins with exactly
  // the entry looked up here; at() would throw if it were missing.
  plan.default_retained = plan.stages.stages.at(plan.stufe).fee;

  const bool goodwill_allowed = settings::get_cancel_goodwill_allowed(db);
  const bool goodwill_requires_reason = settings::get_cancel_goodwill_requires_reason(db);
  const bool increase_allowed = settings::get_cancel_fee_increase_allowed(db);

  const std::string grund(support::text::strip(form.reason));
  // Any other value is dropped, not refused: the cancellation goes ahead with no reason stored.
  if (grund == "customer_request" || grund == "provider" || grund == "not_deliverable") plan.storno_grund = grund;

  const std::string raw_retained(support::text::strip(form.retained));
  plan.retained = plan.default_retained;
  // A typed amount counts only when the settings allow a deviation in at least one direction.
  // Otherwise it is ignored, even if it is not a number, and the rule's fee stands; an empty field
  // means the fee as well.
  if ((goodwill_allowed || increase_allowed) && !raw_retained.empty()) {
    // Negative amounts reach the bounds below, with their own message.
    const auto typed = numbers::read_money(raw_retained, {MSG_NOT_A_NUMBER, true});
    if (!typed) return support::Outcome<Plan>::refused_field("retained_amount", retained_refusal(typed.error()));
    plan.retained = typed.value().value_or(Cents()).to_real();
  }
  plan.kulanz_grund = std::string(support::text::strip(form.goodwill_reason));
  plan.note = std::string(support::text::strip(form.note));

  // With a fee of 20 and goods worth 80, goodwill alone allows 0 to 20, an increase alone 20 to
  // 80, and both together 0 to 80. With neither, both bounds are 20, which the untouched default
  // meets.
  const double lower_bound = goodwill_allowed ? 0.0 : plan.default_retained;
  const double upper_bound = increase_allowed ? plan.stages.goods : plan.default_retained;
  // The tolerance lets a fee be typed back in whole cents: 16.66 for a fee of 16.664 passes even
  // when goodwill is not allowed.
  if (plan.retained < lower_bound - CENT_TOLERANCE || plan.retained > upper_bound + CENT_TOLERANCE)
    return support::Outcome<Plan>::refused_field(
        "retained_amount", "Einbehalt muss zwischen " + numbers::format_money_de(lower_bound) + " € und " +
                               numbers::format_money_de(upper_bound) + " € liegen.");
  // Measured in both directions, so the setting that demands a reason covers a raised amount as
  // well as a lowered one.
  const bool deviates = std::abs(plan.retained - plan.default_retained) > CENT_TOLERANCE;
  if (deviates && goodwill_requires_reason && plan.kulanz_grund.empty())
    return support::Outcome<Plan>::refused_field("kulanz_grund", MSG_REASON_MISSING);

  // The correction invoice corrects the invoice by what is not kept, paid or
  // not; the refund recorded for the customer never exceeds what was paid.
  const Cents correction = Cents::from_real(plan.basis.amount - plan.retained);
  // Rests on the invoice, not on the payments: an unpaid invoice of 100 with 30 kept is corrected
  // by 70 while the refund below is 0. A true value therefore does not mean that money goes back.
  plan.needs_refund = correction > Cents();
  // An external basis has no invoice row to correct. Since this flag is false for it, cancel_order
  // may dereference the basis's invoice whenever the flag is set.
  plan.needs_pdf = plan.needs_refund && !external;
  plan.refund = refund_for(plan.basis.amount, paid_for(db, order_id), plan.retained);

  plan.regel_text =
      storno::credit_note_notice(plan.stages.rule, plan.stufe, plan.stages.costs, plan.stages.goods,
                                 plan.default_retained, plan.retained, settings::get_cancel_legal_reference(db));
  return support::Outcome<Plan>::ok(std::move(plan));
}

}  // namespace

std::filesystem::path _credit_note_pdf(sql::Connection& db, std::int64_t credit_note_id) {
  return invoices::ensure_invoice_pdf_file(db, credit_note_id);
}

support::Outcome<jinja::Dict> cancel_page_context(sql::Connection& db, const sql::Row& order_row,
                                                  const std::optional<sql::Row>& customer, const std::string& back_url,
                                                  const CancelForm* typed) {
  const std::optional<sql::Row> order = order_row;
  const std::int64_t order_id = order_row["id"].as_int();
  if (const auto allowed = may_cancel(*order); !allowed)
    return support::Outcome<jinja::Dict>::refused(allowed.errors());
  const auto basis = storno_basis(db, *order);
  if (!basis) return support::Outcome<jinja::Dict>::refused(no_basis_message(db, *order, MSG_PAYMENT_WITHOUT_INVOICE));

  // The list starts at the stage the order has reached, not at the one typed, so after a refused
  // submission the user can still go back to a lower stage. The default amounts further down also
  // belong to this stage; the others carry their own fee and refund in the list.
  const int stufe = _derive_storno_stufe(db, order_id);
  const StornoStages stages = _storno_stages(db, *order, *basis, stufe);
  const double default_retained = stages.stages.at(stufe).fee;

  const double paid = paid_for(db, order_id);
  jinja::List stage_list;
  for (const auto& [number, stage] : stages.stages) {
    jinja::Dict d;
    d.set("stufe", jinja::Value(static_cast<long long>(stage.stufe)));
    d.set("title", jinja::Value(stage.title));
    d.set("fee", jinja::Value(stage.fee));
    d.set("capped", jinja::Value(stage.capped));
    // The same calculation as on submission, so a partly paid order shows what would really go
    // back: invoice 100, paid 50, fee 20 gives 30, not 80.
    d.set("refund", jinja::Value(refund_for(basis->amount, paid, stage.fee)));
    d.set("text", jinja::Value(stage.text));
    stage_list.push_back(jinja::Value(std::move(d)));
  }
  jinja::Dict invoice;
  invoice.set("id", basis->id ? jinja::Value(static_cast<long long>(*basis->id)) : jinja::Value::none());
  invoice.set("amount", jinja::Value(basis->amount));
  invoice.set("invoice_number", basis->invoice_number ? jinja::Value(*basis->invoice_number) : jinja::Value::none());
  invoice.set("external", jinja::Value(basis->external));

  // Stays empty when the rule's model has no entry in the labels.
  std::string model_label;
  for (const auto& [model, label] : storno::MODEL_LABELS)
    if (model == stages.rule.model) model_label = label;
  const auto started = production_started_at(db, order_id);

  jinja::Dict context;
  context.set("order", template_row(*order));
  context.set("customer", customer ? template_row(*customer) : jinja::Value::none());
  context.set("invoice", jinja::Value(std::move(invoice)));
  context.set("order_title", jinja::Value(order_editor::order_title_of(order_editor::order_items(db, order_id))));
  context.set("stufe", jinja::Value(static_cast<long long>(stufe)));
  // The typed stage goes through the same test as on submission, so an unusable value falls back
  // to the derived stage here too.
  const int chosen = typed ? _chosen_storno_stufe(db, order_id, typed->stage) : stufe;
  context.set("chosen_stufe", jinja::Value(static_cast<long long>(chosen)));
  // The values go back as the raw strings, so an unreadable amount stays in the field for
  // correction. The key is missing on the first view of the page, and the template has to allow
  // for that.
  if (typed) {
    jinja::Dict values;
    values.set("storno_grund", jinja::Value(typed->reason));
    values.set("retained_amount", jinja::Value(typed->retained));
    values.set("kulanz_grund", jinja::Value(typed->goodwill_reason));
    values.set("note", jinja::Value(typed->note));
    context.set("typed", jinja::Value(std::move(values)));
  }
  context.set("stages", jinja::Value(std::move(stage_list)));
  context.set("model_label", jinja::Value(model_label));
  context.set("production_started_at", started ? jinja::Value(*started) : jinja::Value::none());
  context.set("warenwert_ohne_versand", jinja::Value(stages.goods));
  context.set("shipping_cost", jinja::Value(stored_amount((*order)["shipping_cost"])));
  context.set("default_retained", jinja::Value(default_retained));
  context.set("default_refund", jinja::Value(refund_for(basis->amount, paid, default_retained)));
  context.set("paid_amount", jinja::Value(paid));
  context.set("retention_cap", jinja::Value(stages.goods));
  context.set("cancel_goodwill_allowed", jinja::Value(settings::get_cancel_goodwill_allowed(db)));
  context.set("cancel_goodwill_requires_reason", jinja::Value(settings::get_cancel_goodwill_requires_reason(db)));
  context.set("cancel_fee_increase_allowed", jinja::Value(settings::get_cancel_fee_increase_allowed(db)));
  context.set("stripe_refund_available", jinja::Value(_stripe_refund_available(db, order_id)));
  context.set("email_configured", jinja::Value(app::mail::client::is_enabled(db)));
  context.set("back_url", jinja::Value(back_url));
  return support::Outcome<jinja::Dict>::ok(std::move(context));
}

// Passing here reserves nothing. The order may change before cancel_order runs, which is why that
// repeats both steps on a row it reads itself.
support::Outcome<> check_cancellation(sql::Connection& db, const sql::Row& order, const CancelForm& form) {
  if (const auto allowed = may_cancel(order); !allowed) return support::Outcome<>::refused(allowed.error());
  // Checked once before anything is asked of the payment provider, so that a
  // mistyped amount leaves the payment link as it is.
  if (const auto checked = plan_cancellation(db, order, form); !checked) return support::Outcome<>::refused_as(checked);
  return support::Outcome<>::ok({});
}

std::optional<support::Outcome<Cancelled>> cancel_order(sql::Connection& db, std::int64_t order_id,
                                                        const CancelForm& form, const LinkSwitchOff& link) {
  // One cancellation is written whole: the state is read again under the
  // write lock, so that of two posts only one cancels, and a payment found
  // at the switch-off enters the basis and the refund.
  Plan plan;
  // Declared outside the transaction, like the plan, because the result is put together from them
  // after the commit.
  std::optional<std::int64_t> credit_note_id;
  bool gone = false;
  std::optional<support::Outcome<Cancelled>> early;
  db.transaction([&] {
    const auto order = orders::get_order_and_customer(db, order_id).order;
    if (!order) {
      gone = true;
      // Leaves the transaction with nothing stored; the flag or the early result set just before
      // tells the code after it which way it ended.
      throw sql::Rollback{};
    }
    if (const auto allowed = may_cancel(*order); !allowed) {
      early = support::Outcome<Cancelled>::refused(allowed.error());
      throw sql::Rollback{};
    }
    auto planned = plan_cancellation(db, *order, form);
    if (!planned) {
      early = support::Outcome<Cancelled>::refused_as(planned);
      throw sql::Rollback{};
    }
    plan = std::move(planned.value());
    // Taken from the row read before the order is marked, so the event below records the status
    // the order is leaving.
    const std::string old_status = text_only((*order)["status"]);
    orders::records::mark_cancelled(
        db, order_id,
        {.production_started_at = production_started_at(db, order_id),
         .completed_at = completed_at(db, order_id),
         .reason = plan.storno_grund,
         .stage = plan.stufe,
         .stage_percent = storno::stage_percent(plan.stages.rule, plan.stufe),
         .retained = plan.retained,
         .refund = plan.refund,
         .goodwill_reason = plan.kulanz_grund.empty() ? std::nullopt : std::optional<std::string>(plan.kulanz_grund),
         .rule_text = plan.regel_text,
         .rule_fee = plan.default_retained});
    support::json::Value metadata = support::json::Value::object();
    metadata["stufe"] = support::json::Value(static_cast<std::int64_t>(plan.stufe));
    metadata["retained"] = support::json::Value(plan.retained);
    log_status_event(db, order_id, "cancelled", old_status, std::string("storniert"), metadata);

    // Comes before the refund marks, which carry the new correction invoice's id.
    if (plan.needs_pdf)
      credit_note_id = invoices::create_cancellation_credit_note(db, *order, *plan.basis.invoice,
                                                                 Cents::from_real(plan.retained), plan.note);
    // Both tests count: an unpaid invoice needs a correction but has a refund of 0, and then no
    // payment is marked.
    if (plan.needs_refund && plan.refund > CENT_TOLERANCE) {
      // Only keeping less than the rule's fee is goodwill; the exact fee or a raised amount is
      // recorded as an ordinary cancellation.
      const bool goodwill = plan.retained < plan.default_retained - CENT_TOLERANCE;
      RefundMarks marks;
      marks.refunded_amount = plan.refund;
      marks.refund_reason = std::string(goodwill ? "kulanz" : "stornierung");
      marks.credit_note_id = credit_note_id;
      marks.refund_note = plan.note.empty() ? std::optional<std::string>() : plan.note;
      _apply_refund_to_payment(db, order_id, marks);
    }
    // Part of the same transaction, so the link's columns are cleared only if the cancellation
    // itself is stored.
    _clear_payment_link(db, order_id, link);
  });
  // Must come before the plan is used, since after a rollback it was never filled or never stored.
  if (gone) return std::nullopt;
  if (early) return std::move(*early);

  const bool external = !plan.basis.id;
  Cancelled cancelled;
  cancelled.credit_note_id = credit_note_id;
  std::string& outcome = cancelled.outcome;
  std::string& hint = cancelled.hint;
  outcome = "Auftrag wurde storniert";
  if (!plan.needs_refund)
    outcome += " (keine Erstattung fällig).";
  else if (!external)
    outcome += ", Korrekturrechnung erstellt.";
  else {
    outcome += " – Erstattung " + numbers::format_money_de(plan.refund) + " € vermerkt.";
    hint = HINT_OUTSIDE_INVOICE;
  }

  return support::Outcome<Cancelled>::ok(std::move(cancelled));
}

support::Outcome<std::string> finish_cancellation(sql::Connection& db, std::int64_t order_id,
                                                  const Cancelled& cancelled) {
  const std::optional<std::int64_t>& credit_note_id = cancelled.credit_note_id;
  const std::string& outcome = cancelled.outcome;
  const std::string& hint = cancelled.hint;
  // The cancellation is stored; what follows cannot undo it.
  if (credit_note_id) {
    // The PDF comes before the mail, and a failure returns at once, so no confirmation goes out
    // without it. The refusal still opens with the outcome, because the order is cancelled all the
    // same and the user must not take it for a failed cancellation.
    try {
      _credit_note_pdf(db, *credit_note_id);
    } catch (const std::exception&) {
      logger.exception("Korrekturrechnung-PDF nach Stornierung fehlgeschlagen");
      return support::Outcome<std::string>::refused(
          outcome +
          " Die PDF-Datei der Korrekturrechnung konnte aber nicht erstellt werden, die Bestätigung "
          "wurde nicht gesendet." +
          hint);
    }
  }
  // Without configured mail this step is skipped and the result is still ok, with the outcome and
  // hint alone.
  if (app::mail::client::is_enabled(db)) {
    try {
      const std::string to_email = invoices::send_cancellation_email(db, order_id, credit_note_id);
      return support::Outcome<std::string>::ok(outcome + " Bestätigung an " + to_email + " wurde gesendet." + hint);
    } catch (const invoices::InvoiceSendError& error) {
      // The mail errors are whole sentences already; a second full stop would follow.
      std::string reason = error.what();
      if (reason.empty() || (reason.back() != '.' && reason.back() != '!' && reason.back() != '?')) reason += ".";
      return support::Outcome<std::string>::refused(outcome + " Die Bestätigung wurde aber nicht gesendet: " + reason +
                                                    hint);
    }
  }
  return support::Outcome<std::string>::ok(outcome + hint);
}

}  // namespace app::workflow
