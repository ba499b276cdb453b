// A module's result or its refusal: which outcomes count as ok, and what a
// view reads from each.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "support/outcome.h"

namespace {

using support::Outcome;

TEST(Outcome, OkOrRefusedAndWhatAViewReads) {
  // For the refused rows the value column is only a filler and is never compared. The empty result
  // shows that ok depends on how the outcome was made and not on whether its value is empty.
  const struct {
    const char* what;
    Outcome<std::string> outcome;
    bool ok;
    std::string value;
    std::vector<std::string> errors;
  } cases[] = {
      {"a result", Outcome<std::string>::ok("Lager: +3"), true, "Lager: +3", {}},
      {"an empty result is still ok", Outcome<std::string>::ok(""), true, "", {}},
      {"one message", Outcome<std::string>::refused("Geht nicht."), false, "", {"Geht nicht."}},
      {"messages in their order",
       Outcome<std::string>::refused(std::vector<std::string>{"Erstens.", "Zweitens."}),
       false,
       "",
       {"Erstens.", "Zweitens."}},
      // A view then shows the page again without a message.
      {"refused without a message", Outcome<std::string>::refused(std::vector<std::string>{}), false, "", {}},
  };
  for (const auto& c : cases) {
    // The trace adds the row's description to any failure in the checks below, which could
    // otherwise not be told apart.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.outcome.ok(), c.ok);
    // The conversion to bool must agree with ok(), so that callers can write a plain if.
    EXPECT_EQ(static_cast<bool>(c.outcome), c.ok);
    if (c.ok) {
      EXPECT_EQ(c.outcome.value(), c.value);
    }
    EXPECT_EQ(c.outcome.errors(), c.errors);
    // The single-message form gives the first of several messages, here "Erstens.", and an empty
    // text when there is none, so a view can read it in every case.
    EXPECT_EQ(c.outcome.error(), c.errors.empty() ? "" : c.errors.front());
  }
}

TEST(Outcome, TheFieldARefusedValueCameFrom) {
  // Both refusals carry int as their value type, so handing them on to Outcome<> below has to move
  // the messages and the field across types.
  const auto typed = Outcome<int>::refused_field("retained_amount", "Bitte einen Betrag angeben.");
  const auto state = Outcome<int>::refused("Auftrag ist bereits storniert.");
  const struct {
    const char* what;
    Outcome<> outcome;
    std::string field;
    std::vector<std::string> errors;
  } cases[] = {
      {"a refused value names its field",
       Outcome<>::refused_field("kulanz_grund", "Grund fehlt."),
       "kulanz_grund",
       {"Grund fehlt."}},
      {"any other refusal names none", Outcome<>::refused("Geht nicht."), "", {"Geht nicht."}},
      {"ok names none", Outcome<>::ok({}), "", {}},
      // Handed on from a step of another type, the refusal stays as it was.
      {"a refused value handed on", Outcome<>::refused_as(typed), "retained_amount", {"Bitte einen Betrag angeben."}},
      {"another refusal handed on", Outcome<>::refused_as(state), "", {"Auftrag ist bereits storniert."}},
      {"messages handed on in their order",
       Outcome<>::refused_as(Outcome<std::string>::refused(std::vector<std::string>{"Erstens.", "Zweitens."})),
       "",
       {"Erstens.", "Zweitens."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty message list stands for ok in this table. That holds only because no row is a
    // refusal without messages, which the test above shows to be possible; such a row would need a
    // column of its own.
    EXPECT_EQ(c.outcome.ok(), c.errors.empty());
    // An empty field name means that the refusal belongs to no single input, or that there was no
    // refusal.
    EXPECT_EQ(c.outcome.field(), c.field);
    EXPECT_EQ(c.outcome.errors(), c.errors);
  }
}

// The default type is for steps that succeed without anything to return; ok still takes an
// argument, and {} is enough.
TEST(Outcome, WithoutAValue) {
  EXPECT_TRUE(Outcome<>::ok({}).ok());
  EXPECT_FALSE(Outcome<>::refused("Kunde kann nicht gelöscht werden.").ok());
  EXPECT_EQ(Outcome<>::refused("Kunde kann nicht gelöscht werden.").error(), "Kunde kann nicht gelöscht werden.");
}

}  // namespace
