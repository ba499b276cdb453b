// The order vocabulary: key orders, the second names, the derived tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/orders/vocabulary.h"
#include "app/orders/own_orders.h"

namespace {

namespace o = app::orders;

// Copies the first part of every entry in iteration order, so comparing the result with a plain
// list checks the order of a table as well as its words. Works for any table whose entries have a
// first member that a string can be built from.
template <typename Table>
std::vector<std::string> keys(const Table& table) {
  std::vector<std::string> out;
  for (const auto& entry : table) out.emplace_back(entry.first);
  return out;
}

// The counterpart of keys for sets that hold bare words. It keeps the set's own iteration order,
// so a reordered set fails the comparison too.
template <typename Set>
std::vector<std::string> values(const Set& set) {
  return std::vector<std::string>(set.begin(), set.end());
}

// The four steps in the order they are expected to appear; the comparisons below depend on that
// order.
const std::vector<std::string> PROGRESS = {"angefragt", "in_arbeit", "versendet", "fertig"};
// PROGRESS followed by END: 4 + 5 = 9 words. The three lists are written out separately, so a new
// status has to be added here and in the one of the other two it belongs to.
const std::vector<std::string> ALL_NINE = {"angefragt",  "in_arbeit",   "versendet",      "fertig",    "storniert",
                                           "abgelaufen", "abgebrochen", "widerruf_offen", "widerrufen"};
// The last five words of ALL_NINE, in the same order.
const std::vector<std::string> END = {"storniert", "abgelaufen", "abgebrochen", "widerruf_offen", "widerrufen"};

TEST(OrderVocabulary, KeyOrders) {
  EXPECT_EQ(keys(o::STATUSES), PROGRESS);
  EXPECT_EQ(values(o::STATUS_VALUES), PROGRESS);
  EXPECT_EQ(values(o::PROGRESS_STATUS_VALUES), PROGRESS);
  EXPECT_EQ(keys(o::ALL_STATUS_LABELS), ALL_NINE);
  EXPECT_EQ(keys(o::STEPPER_STATUS_LABELS), ALL_NINE);
  EXPECT_EQ(keys(o::STATUS_DOTS), ALL_NINE);
  EXPECT_EQ(values(o::RED_TERMINAL_STATUSES), END);
  EXPECT_EQ(values(o::FILTERABLE_STATUS_VALUES), ALL_NINE);
  EXPECT_EQ(keys(o::ORDER_TYPES), (std::vector<std::string>{"individual", "standard", "digital"}));
  EXPECT_EQ(values(o::SELECTABLE_ORDER_TYPE_VALUES), (std::vector<std::string>{"individual", "standard", "digital"}));
  // The same order as the selectable types, with individual left out.
  EXPECT_EQ(values(o::POSITION_ORDER_TYPES), (std::vector<std::string>{"standard", "digital"}));
  EXPECT_EQ(keys(o::PAYMENT_STATUS_LABELS),
            (std::vector<std::string>{"wartend", "bezahlt", "erstattet", "teilerstattet"}));
  // Shorter than the label table: the two refund statuses have a label but no dot, which the
  // lookup of erstattet further down relies on.
  EXPECT_EQ(keys(o::PAYMENT_STATUS_DOTS), (std::vector<std::string>{"wartend", "bezahlt"}));
  // Own orders skip versendet, so they go from in_arbeit straight to fertig.
  EXPECT_EQ(keys(app::orders::own::STATUSES), (std::vector<std::string>{"angefragt", "in_arbeit", "fertig"}));
  EXPECT_EQ(values(app::orders::own::STATUS_VALUES), (std::vector<std::string>{"angefragt", "in_arbeit", "fertig"}));
}

TEST(OrderVocabulary, SecondNamesAreTheSameObjects) {
  // Compares addresses, not contents. A second table with equal entries would fail here, so both
  // names have to refer to one object.
  EXPECT_EQ(&o::PROGRESS_STATUSES, &o::STATUSES);
  EXPECT_EQ(&o::LOCKED_STATUSES, &o::RED_TERMINAL_STATUSES);
}

TEST(OrderVocabulary, LabelsAndDotsThatDiffer) {
  // One row per status, checked against three tables at once. Label and stepper are the same word
  // in eight rows; only widerruf_offen differs, with "Rücksendung offen" in one table and
  // "Widerrufen" in the stepper.
  struct Case {
    const char* status;
    const char* label;
    const char* stepper;
    std::string_view dot;
  };
  const Case cases[] = {
      {"angefragt", "Angefragt", "Angefragt", o::DOT_GREY},
      {"in_arbeit", "In Fertigung", "In Fertigung", o::DOT_AMBER_PULSING},
      {"versendet", "Versendet/Abholbereit", "Versendet/Abholbereit", o::DOT_AMBER_PULSING},
      {"fertig", "Abgeschlossen", "Abgeschlossen", o::DOT_EMERALD},
      {"storniert", "Storniert", "Storniert", o::DOT_RED},
      {"abgelaufen", "Abgelaufen", "Abgelaufen", o::DOT_RED},
      {"abgebrochen", "Abgebrochen", "Abgebrochen", o::DOT_RED},
      {"widerruf_offen", "Rücksendung offen", "Widerrufen", o::DOT_RED},
      {"widerrufen", "Widerrufen", "Widerrufen", o::DOT_RED},
  };
  for (const Case& c : cases) {
    // A status without an entry yields nullopt, which equals no label, so a missing row fails here
    // as clearly as a wrong word.
    EXPECT_EQ(o::lookup(o::ALL_STATUS_LABELS, c.status), c.label) << c.status;
    EXPECT_EQ(o::lookup(o::STEPPER_STATUS_LABELS, c.status), c.stepper) << c.status;
    EXPECT_EQ(o::lookup(o::STATUS_DOTS, c.status), c.dot) << c.status;
  }
  // The rows above compare dots with their own constants; this line pins the text of one of them.
  EXPECT_EQ(o::DOT_EMERALD, "bg-emerald-500 shadow-[0_0_8px_2px_rgba(16,185,129,0.55)]");
  // fertig is a progress status, neither red nor locked.
  EXPECT_FALSE(o::contains(o::LOCKED_STATUSES, "fertig"));
  EXPECT_EQ(o::lookup(o::PAYMENT_STATUS_DOTS, "erstattet"), std::nullopt);
  EXPECT_EQ(o::lookup(o::PAYMENT_STATUS_LABELS, "keine"), std::nullopt);
  EXPECT_EQ(o::lookup(o::PAYMENT_STATUS_LABELS, "teilerstattet"), "Teilweise erstattet");
}

TEST(OrderVocabulary, EventTypes) {
  // ASSERT rather than EXPECT, because front() and back() on an empty table would be undefined.
  ASSERT_EQ(o::EVENT_TYPE_META.size(), 33u);
  EXPECT_EQ(o::EVENT_TYPE_META.front().type, "order_created");
  EXPECT_EQ(o::EVENT_TYPE_META.back().type, "status_reset");
  // A state outside these three words is counted nowhere. As 25 + 2 + 6 = 33 is the full size of
  // the table, the three sums together also prove that no other state occurs.
  int done = 0, pending = 0, red = 0;
  for (const auto& meta : o::EVENT_TYPE_META) {
    if (meta.state == "done")
      ++done;
    else if (meta.state == "pending")
      ++pending;
    else if (meta.state == "red")
      ++red;
  }
  EXPECT_EQ(done, 25);
  EXPECT_EQ(pending, 2);
  EXPECT_EQ(red, 6);
  const auto accepted = o::event_meta("offer_accepted");
  EXPECT_EQ(accepted.label, "Angebot bestätigt – Barzahlung bei Abholung");
  EXPECT_EQ(o::event_meta("return_pending").state, "pending");
  // A type without an entry is shown under its own word, done.
  const auto unknown = o::event_meta("stripe_refund_failed");
  EXPECT_EQ(unknown.label, "stripe_refund_failed");
  EXPECT_EQ(unknown.state, "done");
}

TEST(OrderVocabulary, OwnOrderLabelsOverAcopy) {
  // Takes the general labels as input and returns a map of its own, in which only angefragt
  // changes, from "Angefragt" to "Offen".
  const o::LabelMap labels = app::orders::own::status_labels(o::ALL_STATUS_LABELS);
  ASSERT_EQ(keys(labels), ALL_NINE);
  const o::LabelMap expected = {{"angefragt", "Offen"},
                                {"in_arbeit", "In Fertigung"},
                                {"versendet", "Versendet/Abholbereit"},
                                {"fertig", "Abgeschlossen"},
                                {"storniert", "Storniert"},
                                {"abgelaufen", "Abgelaufen"},
                                {"abgebrochen", "Abgebrochen"},
                                {"widerruf_offen", "Rücksendung offen"},
                                {"widerrufen", "Widerrufen"}};
  EXPECT_EQ(labels, expected);
  EXPECT_EQ(o::lookup(o::ALL_STATUS_LABELS, "angefragt"), "Angefragt");  // the table stays
}

}  // namespace
