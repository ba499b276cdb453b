// The costing tab's profit rule and cost rates forms through the test client.

#include "costing_tab.h"

namespace {

using costing_tab::CostingTab;

// Posts the profit rule and the cost rates and checks the redirect, the messages and the stored
// settings. Before each case the settings concerned are filled with the marker "alt", so a refused
// form shows as "alt" left in place and an accepted one as "alt" replaced. Both tests end by
// loading the tab to see how stored values return to the fields. Each address ends in the section
// that the user must land on again.
const char* PRICING_URL = "/einstellungen/?tab=kalkulation#section-preis";
const char* COSTS_URL = "/einstellungen/?tab=kalkulation#section-selbstkosten";

TEST_F(CostingTab, ProfitRuleChecksModeThenPercentThenMargin) {
  const std::string mode_msg = "Bitte eine Rechenart wählen.";
  const std::string percent_msg = "Bitte einen gültigen Prozentwert angeben.";
  const std::string margin_msg = "Eine Marge muss unter 100 % liegen – sonst dürfte das Teil gar nichts kosten.";
  struct Case {
    // Empty optional means the field is not sent at all, which is different from sending an empty
    // text.
    std::optional<std::string> mode, percent;
    std::string message;         // an error, or empty when stored
    const char* stored_percent;  // the text stored on success
  } cases[] = {
      {std::nullopt, "40", mode_msg, nullptr},
      {std::nullopt, std::nullopt, mode_msg, nullptr},
      {" marge", "40", mode_msg, nullptr},  // the mode is not trimmed
      {"marge", "-1", percent_msg, nullptr},
      {"aufschlag", "", percent_msg, nullptr},
      {"aufschlag", "viel", percent_msg, nullptr},
      {"marge", "100", margin_msg, nullptr},
      {"marge", "0", "", "0.0"},
      {"aufschlag", "250", "", "250.0"},
      {"marge", "99,9", "", "99.9"},
  };
  // The case with 99,9 has to stay last, because the page check after the loop looks for the
  // percentage it stored. The order of the checks shows in the cases: without mode and percent
  // only the mode is reported, and -1 is a wrong number before it could be a wrong margin. The
  // limit of 100 holds for "marge" only; "aufschlag" takes 250.
  for (const auto& c : cases) {
    store_setting("pricing_mode", "alt");
    store_setting("pricing_percent", "alt");
    web::MultiDict form;
    if (c.mode) form.add("pricing_mode", *c.mode);
    if (c.percent) form.add("pricing_percent", *c.percent);
    const web::Response r = client->post("/einstellungen/preiskalkulation", form);
    const std::string label = c.mode.value_or("-") + "/" + c.percent.value_or("-");
    EXPECT_EQ(r.status, 302) << label;
    EXPECT_EQ(r.location(), PRICING_URL) << label;
    if (c.message.empty()) {
      EXPECT_EQ(flashes(), one("success", "Gewinn wurde gespeichert.")) << label;
      EXPECT_EQ(setting("pricing_mode"), c.mode) << label;
      // The number is stored in plain notation with a decimal place, so "0" becomes "0.0" and
      // "99,9" becomes "99.9".
      EXPECT_EQ(setting("pricing_percent"), c.stored_percent) << label;
    } else {
      EXPECT_EQ(flashes(), one("error", c.message)) << label;
      EXPECT_EQ(setting("pricing_mode"), "alt") << label;
      EXPECT_EQ(setting("pricing_percent"), "alt") << label;
    }
  }
  // The stored percent comes back into the form unrounded, with a comma.
  EXPECT_NE(client->get("/einstellungen/?tab=kalkulation").data().find(R"(value="99,9")"), std::string::npos);
}

TEST_F(CostingTab, CostRatesAreAllStoredOrNone) {
  auto field_msg = [](const char* label) {
    return std::string("Bitte bei „") + label + "“ eine Zahl ab 0 angeben (oder leer lassen).";
  };
  const std::string buffer_msg = "Der Fehldruck-Puffer muss unter 100 % liegen.";
  struct Case {
    // The order must match that of the keys array below, as field and key are paired by index.
    std::vector<std::string> fields;  // machine, buffer, labour, packaging
    // In the order of the fields. "abc" with "120" gives two messages, so the check goes on after
    // the first fault.
    std::vector<std::string> messages;
    // An empty list means refused, with "alt" expected in all four settings. Four empty texts mean
    // something else: the form was accepted and the settings were cleared.
    std::vector<std::string> stored;
  } cases[] = {
      {{"", "", "", ""}, {}, {"", "", "", ""}},
      {{" 12,5 ", "", "", ""}, {}, {"12.5", "", "", ""}},
      {{"   ", "99,99", "30", "0"}, {}, {"", "99.99", "30.0", "0.0"}},
      {{"abc", "120", "", ""}, {field_msg("Maschinenstunde"), buffer_msg}, {}},
      {{"", "150", "", ""}, {buffer_msg}, {}},
      {{"", "100", "", ""}, {buffer_msg}, {}},
      {{"", "-5", "", ""}, {field_msg("Fehldruck-Puffer")}, {}},
      {{"10", "", "1.234,50", "-1"},
       {"Stundensatz Arbeit: Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56.", field_msg("Verpackung")},
       {}},
      {{"", "", "", "1.234,56"}, {"Verpackung: Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56."}, {}},
      // The packaging is money, the hourly rates are rates.
      {{"2,125", "", "", "0,125"}, {"Verpackung: Bitte höchstens zwei Nachkommastellen angeben."}, {}},
      {{"", "", "", "1e300"}, {"Verpackung: Bitte einen Betrag bis höchstens 10.000.000,00 € angeben."}, {}},
      {{"2,125", "", "", "1,50"}, {}, {"2.125", "", "", "1.5"}},
  };
  const char* keys[] = {"machine_rate_per_hour", "failure_buffer_percent", "labor_rate_per_hour",
                        "packaging_cost_per_order"};
  for (const auto& c : cases) {
    // All four are reset for each case, or values accepted earlier would pass for values left
    // alone.
    for (const char* key : keys) store_setting(key, "alt");
    web::MultiDict form;
    for (std::size_t i = 0; i < 4; ++i) form.add(keys[i], c.fields[i]);
    const web::Response r = client->post("/einstellungen/selbstkosten", form);
    EXPECT_EQ(r.location(), COSTS_URL);
    nlohmann::json want = nlohmann::json::array();
    // Pushed to an array, the two texts in braces become one [category, message] pair.
    for (const auto& m : c.messages) want.push_back({"error", m});
    if (c.messages.empty()) want.push_back({"success", "Selbstkosten wurden gespeichert."});
    EXPECT_EQ(flashes(), want) << c.fields[0] << "|" << c.fields[1];
    // Checks the good fields of a refused form too: in the case with "10", "1.234,50" and "-1" the
    // valid 10 must not be stored either.
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_EQ(setting(keys[i]), c.stored.empty() ? "alt" : c.stored[i]) << keys[i] << " " << c.fields[i];
  }
  // The stored rates come back into the form: the hourly rates as money
  // (a finer rate with its places), the buffer as a percentage.
  client->post("/einstellungen/selbstkosten", {{"machine_rate_per_hour", "12,5"},
                                               {"failure_buffer_percent", "8"},
                                               {"labor_rate_per_hour", "0,125"},
                                               {"packaging_cost_per_order", "0,5"}});
  const std::string page = client->get("/einstellungen/?tab=kalkulation").data();
  // The expected text includes the line break and the indent between the two attributes, so a
  // change in the layout of the page template breaks this check. An amount is filled up to two
  // places, 12,50, while 0,125 keeps its three and the buffer stays 8.
  for (const auto& [key, shown] :
       std::vector<std::pair<std::string, std::string>>{{"machine_rate_per_hour", "12,50"},
                                                        {"failure_buffer_percent", "8"},
                                                        {"labor_rate_per_hour", "0,125"},
                                                        {"packaging_cost_per_order", "0,50"}})
    EXPECT_NE(page.find("name=\"" + key + "\"\n             value=\"" + shown + "\""), std::string::npos) << key;
}

}  // namespace
