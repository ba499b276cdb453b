// The manual delivery deadline and the tracking number through the test
// client: the accepted and refused inputs, the event with its old and new
// value, the refusals for locked, own and missing orders.

#include <gtest/gtest.h>

#include <string>

#include "app/workflow/delivery.h"
#include "fixture.h"

namespace {

using workflow_test::Flash;

class Delivery : public workflow_test::WorkflowApp {
 protected:
  Delivery() : WorkflowApp("norvelka-delivery") {}
  // Handed out as the raw value, so that null, meaning no manual deadline, stays apart from a
  // number.
  sql::Value days_of(std::int64_t order) { return order_row(order)["delivery_override_days"]; }
};

TEST_F(Delivery, WorkingDaysParsing) {
  // Accepted are plain digits with blanks around them, from 1 up to the largest signed 64-bit
  // number. Leading zeros do not matter ("05" is 5), a sign is refused even when it is a plus, and
  // one above the maximum gives no value instead of wrapping round.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {" 5 ", 5},
      {"05", 5},
      {"1", 1},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"-1", std::nullopt},
      {"+3", std::nullopt},
      {"1.5", std::nullopt},
      {"5 Tage", std::nullopt},
      {"", std::nullopt},
      {"\t7\n", 7},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt},
      {"1234567890123456789012345", std::nullopt},
      {"٣", std::nullopt},  // an Arabic-Indic digit is no decimal digit here
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(app::workflow::parse_working_days(text), expected) << text;
}

TEST_F(Delivery, SetRefuseAndRemoveTheDeadline) {
  const std::int64_t order = add_order(7, "in_arbeit");
  const std::string bad = "Bitte eine gültige Anzahl Werktage angeben.";
  // The five inputs go to the same order one after the other. None may write anything, so the
  // deadline is still null after each of them and the event list is empty after the loop.
  for (const std::string value : {"0", "1234567890123456789012345", "-1", "1.5", "5 Tage"}) {
    SCOPED_TRACE(value);
    const auto response = post(path(order, "lieferfrist"), {{"delivery_override_days", value}, {"back", "/kunden/"}});
    EXPECT_EQ(response.status, 302);
    // The "back" field decides the target even when the input is refused.
    EXPECT_EQ(location(response), "/kunden/");
    EXPECT_EQ(flashed(), (Flash{"error", bad}));
    EXPECT_TRUE(days_of(order).is_null());
  }
  EXPECT_TRUE(events(order).empty());

  // Without "back" the answer leads to the order's page.
  const auto set = post(path(order, "lieferfrist"), {{"delivery_override_days", " 5 "}});
  EXPECT_EQ(location(set), path(order, ""));
  EXPECT_EQ(days_of(order).as_int(), 5);
  EXPECT_EQ(flashed(), (Flash{"success", "Lieferung wurde aktualisiert."}));
  post(path(order, "lieferfrist"), {{"delivery_override_days", "05"}});  // the same value: logged all the same
  // Blank text means removal, not a wrong input. parse_working_days returns no value for "" as
  // well as for "0", so its result alone cannot tell the two apart; yet "0" is refused above and
  // blanks remove the deadline here.
  post(path(order, "lieferfrist"), {{"delivery_override_days", "  "}});
  EXPECT_TRUE(days_of(order).is_null());
  EXPECT_EQ(flashed(), (Flash{"success", "Manuelle Lieferung wurde entfernt."}));
  // A form without the field counts as blank too.
  post(path(order, "lieferfrist"));  // nothing to remove: still written and logged
  EXPECT_FALSE(order_row(order)["delivery_last_changed_at"].is_null());
  // Four accepted posts, four events, each with the value before and after: null to 5, 5 to 5, 5
  // to null, null to null.
  EXPECT_EQ(events(order), (std::vector<std::string>{
                               R"(delivery_changed {"old_override_days": null, "new_override_days": 5})",
                               R"(delivery_changed {"old_override_days": 5, "new_override_days": 5})",
                               R"(delivery_changed {"old_override_days": 5, "new_override_days": null})",
                               R"(delivery_changed {"old_override_days": null, "new_override_days": null})",
                           }));
}

TEST_F(Delivery, RefusalsForLockedOwnAndMissingOrders) {
  const std::int64_t cancelled = add_order(1, "storniert");
  const auto locked = post(path(cancelled, "lieferfrist"), {{"delivery_override_days", "5"}, {"back", "/kunden/"}});
  // For a locked order "back" is ignored and the answer leads to the order itself.
  EXPECT_EQ(location(locked), path(cancelled, ""));
  EXPECT_EQ(flashed().second,
            "Auftrag befindet sich in einem abgeschlossenen Zustand - Lieferung kann nicht mehr geändert werden.");
  EXPECT_TRUE(days_of(cancelled).is_null());

  // The state is one in which an ordinary order accepts a deadline, so the refusal comes from the
  // own order alone.
  const std::int64_t own = add_order(2, "in_arbeit", 1);
  // One form with both fields serves both actions, and "back" is ignored for both.
  for (const std::string action : {"lieferfrist", "sendungsnummer"}) {
    const auto refused =
        post(path(own, action), {{"delivery_override_days", "5"}, {"tracking_number", "X"}, {"back", "/kunden/"}});
    EXPECT_EQ(location(refused), path(own, ""));
    EXPECT_EQ(flashed(),
              (Flash{"error", "Bei eigenen Aufträgen gibt es kein Angebot, keine Rechnung und keinen Versand."}));
  }
  EXPECT_TRUE(days_of(own).is_null());
  EXPECT_TRUE(order_row(own)["tracking_number"].is_null());
  EXPECT_TRUE(events(own).empty());

  // The two actions treat a missing order differently: the deadline redirects to the list with a
  // message, the tracking number answers 404.
  EXPECT_EQ(location(post(path(999, "lieferfrist"), {{"delivery_override_days", "5"}})), "/auftraege/");
  EXPECT_EQ(flashed(), (Flash{"error", "Auftrag wurde nicht gefunden."}));
  EXPECT_EQ(post(path(999, "sendungsnummer"), {{"tracking_number", "X"}}).status, 404);
}

TEST_F(Delivery, TrackingNumberIsCutAndClearedInAnyState) {
  const std::int64_t order = add_order(7, "widerrufen");
  // 100 characters; the first 80 are 60 times A and 20 times B, so the check also shows that the
  // end is cut off and not the beginning.
  const std::string hundred = std::string(60, 'A') + std::string(40, 'B');
  const auto saved = post(path(order, "sendungsnummer"), {{"tracking_number", hundred}, {"back", "/auftraege/"}});
  EXPECT_EQ(location(saved), "/auftraege/");
  EXPECT_EQ(order_row(order)["tracking_number"].as_text(), hundred.substr(0, 80));
  EXPECT_EQ(flashed(), (Flash{"success", "Sendungsnummer gespeichert."}));
  // Characters, not bytes: 81 umlauts keep 80 whole ones.
  std::string umlauts;
  for (int i = 0; i < 81; ++i) umlauts += "Ü";
  // The blanks must go before the cut. Cut first, the leading blank would take one of the 80
  // places and only 79 umlauts would remain.
  post(path(order, "sendungsnummer"), {{"tracking_number", " " + umlauts + " "}});
  // "Ü" takes two bytes in UTF-8, so 80 characters are 160 bytes of the 162.
  EXPECT_EQ(order_row(order)["tracking_number"].as_text(), umlauts.substr(0, 160));
  post(path(order, "sendungsnummer"), {{"tracking_number", "   "}});
  // Blank input stores null, not an empty text.
  EXPECT_TRUE(order_row(order)["tracking_number"].is_null());
  EXPECT_EQ(status_of(order), "widerrufen");
  // In contrast to the deadline, saving or clearing the tracking number writes no event.
  EXPECT_TRUE(events(order).empty());
}

TEST_F(Delivery, StatusChangeFollowedByDeadlineRemovalCannotBeUndone) {
  const std::int64_t order = add_order(7, "angefragt");
  post(path(order, "status"), {{"status", "in_arbeit"}});
  // No deadline was set, so no value changes. The removal is still logged, as shown above, and
  // that is enough to end the undo of the status change.
  post(path(order, "lieferfrist"), {{"delivery_override_days", ""}});
  EXPECT_EQ(flashed().second, "Manuelle Lieferung wurde entfernt.");
  // The path names no order: the undo finds the last status change by itself.
  post("/auftraege/status/rueckgaengig");
  EXPECT_EQ(flashed(),
            (Flash{"error", "Rückgängig ist nicht mehr möglich – am Auftrag hat sich inzwischen etwas geändert."}));
  EXPECT_EQ(status_of(order), "in_arbeit");
}

}  // namespace
