#pragma once
// The order vocabulary: what an order can be (status, order type), the events
// of its event log and its payment state, with the German labels and the dot
// classes the pages show. The values are the words stored in the database.
//
// Every table is a compile-time constant, derived from the one before it so
// that a status or label is written down once. Ordered maps and pair lists are
// arrays of (key, value) pairs in their key order; sets are arrays of values.
// A second name of a table (PROGRESS_STATUSES, LOCKED_STATUSES) is a reference
// to the very same object. Nothing here changes while the program runs, so
// every request thread reads the tables without a lock.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::orders {

using Pair = std::pair<std::string_view, std::string_view>;
template <std::size_t N>
using PairList = std::array<Pair, N>;
template <std::size_t N>
using ValueSet = std::array<std::string_view, N>;

// A label map that a page changes for one order (a copy of a table).
using LabelMap = std::vector<std::pair<std::string, std::string>>;

namespace detail {

template <std::size_t N>
constexpr ValueSet<N> keys_of(const PairList<N>& pairs) {
  ValueSet<N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = pairs[i].first;
  return out;
}

template <std::size_t N, std::size_t M>
constexpr PairList<N + M> concat(const PairList<N>& a, const PairList<M>& b) {
  PairList<N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

template <std::size_t N, std::size_t M>
constexpr ValueSet<N + M> concat(const ValueSet<N>& a, const ValueSet<M>& b) {
  ValueSet<N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

// `base` with the entries of `over` put over it: a known key keeps its place,
// a new key is appended (the merge of two ordered maps). Every key of `over`
// must already be in `base` for the size to stay N.
template <std::size_t N, std::size_t M>
constexpr PairList<N> override_values(PairList<N> base, const PairList<M>& over) {
  for (const Pair& entry : over)
    for (Pair& own : base)
      if (own.first == entry.first) own.second = entry.second;
  return base;
}

template <std::size_t N, std::size_t M>
constexpr PairList<N> with_values(const ValueSet<N>& keys, const PairList<M>& values_by_key) {
  PairList<N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i].first = keys[i];
    for (const Pair& entry : values_by_key)
      if (entry.first == keys[i]) out[i].second = entry.second;
  }
  return out;
}

}  // namespace detail

// The value of `key` in an ordered map, or none.
template <std::size_t N>
constexpr std::optional<std::string_view> lookup(const PairList<N>& table, std::string_view key) {
  for (const Pair& entry : table)
    if (entry.first == key) return entry.second;
  return std::nullopt;
}

template <std::size_t N>
constexpr bool contains(const ValueSet<N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// A copy of a table as a label map that can be changed.
template <std::size_t N>
LabelMap to_label_map(const PairList<N>& table) {
  return LabelMap(table.begin(), table.end());
}

// ---- statuses ----

// Dot classes of the style sheet.
inline constexpr std::string_view DOT_GREY =
    "bg-neutral-400 dark:bg-neutral-300 shadow-[0_0_8px_2px_rgba(163,163,163,0.45)]";
inline constexpr std::string_view DOT_AMBER_PULSING =
    "bg-amber-500 pulse-dot shadow-[0_0_8px_2px_rgba(245,158,11,0.55)]";
inline constexpr std::string_view DOT_EMERALD = "bg-emerald-500 shadow-[0_0_8px_2px_rgba(16,185,129,0.55)]";
inline constexpr std::string_view DOT_RED = "bg-red-500 shadow-[0_0_8px_2px_rgba(239,68,68,0.55)]";

// The four progress statuses in the order an order passes through them.
inline constexpr PairList<4> STATUSES = {{
    {"angefragt", "Angefragt"},
    {"in_arbeit", "In Fertigung"},
    {"versendet", "Versendet/Abholbereit"},
    {"fertig", "Abgeschlossen"},
}};
inline constexpr ValueSet<4> STATUS_VALUES = detail::keys_of(STATUSES);

// ---- order types ----

inline constexpr PairList<3> ORDER_TYPES = {{
    {"individual", "Individualanfertigung"},
    {"standard", "Standardware"},
    {"digital", "Digital"},
}};
// The order types whose parts are priced positions rather than costed print jobs.
inline constexpr std::array<std::string_view, 2> POSITION_ORDER_TYPES = {"standard", "digital"};
inline constexpr ValueSet<3> SELECTABLE_ORDER_TYPE_VALUES = detail::keys_of(ORDER_TYPES);

inline constexpr const PairList<4>& PROGRESS_STATUSES = STATUSES;
inline constexpr ValueSet<4> PROGRESS_STATUS_VALUES = detail::keys_of(PROGRESS_STATUSES);

// The five end statuses with their labels.
inline constexpr PairList<5> END_STATUS_LABELS = {{
    {"storniert", "Storniert"},
    {"abgelaufen", "Abgelaufen"},
    {"abgebrochen", "Abgebrochen"},
    {"widerruf_offen", "Rücksendung offen"},
    {"widerrufen", "Widerrufen"},
}};
inline constexpr ValueSet<5> END_STATUSES = detail::keys_of(END_STATUS_LABELS);

// Status to dot classes, keyed angefragt, in_arbeit, versendet, fertig, then
// the five end statuses (all red).
inline constexpr PairList<9> STATUS_DOTS = detail::concat(PairList<4>{{{"angefragt", DOT_GREY},
                                                                       {"in_arbeit", DOT_AMBER_PULSING},
                                                                       {"versendet", DOT_AMBER_PULSING},
                                                                       {"fertig", DOT_EMERALD}}},
                                                          PairList<5>{{{"storniert", DOT_RED},
                                                                       {"abgelaufen", DOT_RED},
                                                                       {"abgebrochen", DOT_RED},
                                                                       {"widerruf_offen", DOT_RED},
                                                                       {"widerrufen", DOT_RED}}});

inline constexpr PairList<9> ALL_STATUS_LABELS = detail::concat(STATUSES, END_STATUS_LABELS);
// The stepper names a withdrawal that waits for its return "Widerrufen" too.
inline constexpr PairList<9> STEPPER_STATUS_LABELS =
    detail::override_values(ALL_STATUS_LABELS, PairList<1>{{{"widerruf_offen", "Widerrufen"}}});

inline constexpr ValueSet<5> RED_TERMINAL_STATUSES = END_STATUSES;
inline constexpr const ValueSet<5>& LOCKED_STATUSES = RED_TERMINAL_STATUSES;
inline constexpr ValueSet<9> FILTERABLE_STATUS_VALUES = detail::concat(STATUS_VALUES, END_STATUSES);

// ---- the event log ----

struct EventMeta {
  std::string_view type;
  std::string_view label;
  std::string_view state;  // "done", "pending" or "red"
};

inline constexpr std::array<EventMeta, 33> EVENT_TYPE_META = {{
    {"order_created", "Auftrag angelegt", "done"},
    {"offer_created", "Angebot erstellt", "done"},
    {"offer_sent", "Angebot gesendet", "done"},
    {"payment_pending", "Wartet auf Zahlung", "pending"},
    {"payment_received", "Zahlung eingegangen", "done"},
    {"invoice_created", "Rechnung erstellt", "done"},
    {"invoice_sent", "Rechnung gesendet", "done"},
    {"credit_note_sent", "Korrekturrechnung gesendet", "done"},
    {"invoice_deleted", "Rechnung gelöscht (Versehen)", "done"},
    {"offer_accepted", "Angebot bestätigt – Barzahlung bei Abholung", "done"},
    {"invoice_external", "Rechnung aus eigenem Programm", "done"},
    {"offer_external", "Angebot aus eigenem Programm", "done"},
    {"production_started", "In Fertigung", "done"},
    {"shipped", "Versendet/Abholbereit", "done"},
    {"tracking_sent", "Versandbestätigung gesendet", "done"},
    {"pickup_notified", "Abholbereit-Mail gesendet", "done"},
    {"completed", "Abgeschlossen", "done"},
    {"offer_expired", "Abgelaufen", "red"},
    {"offer_expiry_revoked", "Ablauf aufgehoben – rechtzeitig bezahlt", "done"},
    {"late_payment_accepted", "Zahlung angenommen – Auftrag fortgesetzt", "done"},
    {"late_payment_refunded", "Zahlung erstattet – Auftrag bleibt abgelaufen", "red"},
    {"cancelled", "Storniert", "red"},
    {"delivery_changed", "Lieferung angepasst", "done"},
    {"digital_consent", "Zustimmung zur sofortigen Lieferung", "done"},
    {"digital_delivered", "Dateien geliefert", "done"},
    {"order_aborted", "Auftrag abgebrochen", "red"},
    {"withdrawal_received", "Widerruf eingegangen", "done"},
    {"return_pending", "Rücksendung offen", "pending"},
    {"withdrawal_completed", "Widerrufen", "red"},
    {"refund_issued", "Erstattung durchgeführt", "done"},
    {"stripe_refund", "Über Stripe erstattet", "done"},
    {"status_changed", "Status geändert", "done"},
    {"status_reset", "Status zurückgesetzt", "red"},
}};

// Label and state of an event type; a type without an entry is shown under
// its own word with the state "done".
EventMeta event_meta(std::string_view event_type);

// ---- payment state ----

inline constexpr PairList<4> PAYMENT_STATUS_LABELS = {{
    {"wartend", "Wartet auf Zahlung"},
    {"bezahlt", "Bezahlt"},
    {"erstattet", "Erstattet"},
    {"teilerstattet", "Teilweise erstattet"},
}};
inline constexpr PairList<2> PAYMENT_STATUS_DOTS = {{
    {"wartend", DOT_AMBER_PULSING},
    {"bezahlt", DOT_EMERALD},
}};

// Three columns for a select list over `orders` aliased `o`: the sum paid, the
// sum refunded, and 1 for a refund noted on a card payment but not yet made at
// the payment provider. Placed right after a select list ending in ", " and
// right before its FROM; ends with one blank.
inline constexpr std::string_view REFUND_STATE_COLUMNS =
    "(SELECT SUM(p.amount) FROM payments p WHERE p.order_id = o.id) AS paid_sum, "
    "(SELECT SUM(p.refunded_amount) FROM payments p WHERE p.order_id = o.id) AS refunded_sum, "
    "(SELECT 1 FROM payments p WHERE p.order_id = o.id AND p.refunded_amount > 0 "
    "AND COALESCE(p.stripe_checkout_session_id, '') != '' AND COALESCE(p.stripe_refund_id, '') = '' LIMIT 1) "
    "AS stripe_refund_pending ";

}  // namespace app::orders
