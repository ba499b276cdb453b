// The first-run guard, the wizard's steps and the help pages on a fresh data
// folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/terms.h"
#include "common/pdf_text.h"
#include "common/test_app.h"
#include "platform/pdf_printer.h"
#include "support/files.h"
#include "web/testing.h"

namespace {

class FreshFolder : public test_common::TestApp {
 protected:
  FreshFolder() : TestApp("norvelka-setup", std::string(64, 'k')) { mark_setup_done = false; }
  std::string setting(const char* key) {
    auto db = open_db();
    return app::db::get_setting(db, key).value_or("<none>");
  }
};

TEST_F(FreshFolder, GuardSendsPagesToTheWizardAndLetsItsOwnPathsThrough) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/", 302},
      {"GET", "/kunden/", 302},
      {"GET", "/einstellungen/", 302},
      {"GET", "/einrichtung/", 302},
      {"GET", "/einrichtung/willkommen", 200},
      {"GET", "/hilfe/", 200},
      {"GET", "/hilfe/schnellstart", 200},
      {"GET", "/einstellungen/lizenzen", 200},
      {"GET", "/einstellungen/lizenzen/text/gibt-es-nicht", 404},
      {"GET", "/einstellungen/export", 200},
      {"GET", "/rechtliches/nutzungsbedingungen", 200},
      {"GET", "/api/status", 200},
      {"POST", "/einstellungen/sicherung", 302},
  };
  for (const auto& c : cases) {
    web::TestRequest r;
    r.method = c.method;
    r.path = c.path;
    const auto response = client->open(r);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    if (std::string(c.path) == "/") {
      EXPECT_EQ(response.location().value_or(""), "/einrichtung/");
    }
  }
  EXPECT_EQ(client->get("/einrichtung/").location().value_or(""), "/einrichtung/willkommen");
}

TEST_F(FreshFolder, SkippingTheWizardStillNeedsTheTermsTick) {
  // Without the tick nothing is finished and the welcome step says why.
  EXPECT_EQ(client->post("/einrichtung/abschliessen").location().value_or(""), "/einrichtung/willkommen");
  EXPECT_EQ(setting("setup_completed"), "<none>");
  EXPECT_EQ(client->get("/").status, 302);
  // The skip button sits in the acceptance form: its tick accepts and finishes.
  const std::string welcome = client->get("/einrichtung/willkommen").data();
  EXPECT_NE(welcome.find("formaction=\"/einrichtung/abschliessen\""), std::string::npos);
  EXPECT_EQ(client->post("/einrichtung/abschliessen", {{"terms_accept", "1"}}).status, 302);
  EXPECT_EQ(setting("setup_completed"), "1");
  EXPECT_EQ(setting(std::string(app::terms::ACCEPTED_VERSION_KEY).c_str()), test_common::shipped_terms_version());
  EXPECT_EQ(client->get("/").status, 200);

  {
    auto db = open_db();
    db.execute("DELETE FROM settings WHERE key = 'setup_completed'");
    db.commit();
  }
  // Accepted terms alone end the first-run guard as well.
  EXPECT_EQ(client->get("/").status, 200);
}

// A finished setup whose accepted terms are of another version asks again
// before any page, while the terms' own paths stay open; accepting leads back
// to the start page.
TEST_F(FreshFolder, ANewTermsVersionIsAskedForBeforeAnyPage) {
  {
    auto db = open_db();
    app::db::set_setting(db, "setup_completed", "1");
    app::db::set_setting(db, std::string(app::terms::ACCEPTED_VERSION_KEY), "0.9-alt");
    db.commit();
  }
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/", 302},
      {"/auftraege/", 302},
      {"/einrichtung/willkommen", 200},
      {"/rechtliches/nutzungsbedingungen", 200},
      {"/hilfe/", 200},
      {"/api/status", 200},
  };
  for (const auto& c : cases) {
    const auto response = client->get(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    if (c.status == 302) {
      EXPECT_EQ(response.location().value_or(""), "/einrichtung/willkommen") << c.path;
    }
  }
  const std::string welcome = client->get("/einrichtung/willkommen").data();
  EXPECT_NE(welcome.find("name=\"next\" value=\"/\""), std::string::npos);
  EXPECT_EQ(welcome.find("Einrichtung überspringen"), std::string::npos);
  EXPECT_EQ(client->post("/rechtliches/zustimmen", {{"terms_accept", "1"}, {"next", "/"}}).location().value_or(""),
            "/");
  EXPECT_EQ(client->get("/").status, 200);
}

// The hidden fields of the acceptance form on `page`, as the browser sends them.
web::MultiDict acceptance_fields(const std::string& page) {
  const std::size_t form = page.find("action=\"/rechtliches/zustimmen\"");
  EXPECT_NE(form, std::string::npos);
  if (form == std::string::npos) return {};
  const std::string inside = page.substr(form, page.find("</form>", form) - form);
  web::MultiDict fields;
  static const std::regex hidden("<input type=\"hidden\" name=\"([a-z_]+)\" value=\"([^\"]*)\">");
  for (std::sregex_iterator it(inside.begin(), inside.end(), hidden), end; it != end; ++it)
    fields.add((*it)[1], (*it)[2]);
  return fields;
}

// "Zustimmen und loslegen" without the tick stays on the welcome step with
// the message; with it, the wizard goes on to its second step.
TEST_F(FreshFolder, AgreeingWithoutTheTickStaysOnTheWelcomeStep) {
  const web::MultiDict form = acceptance_fields(client->get("/einrichtung/willkommen").data());
  EXPECT_EQ(form.get("next"), std::optional<std::string>("/einrichtung/firma"));
  const auto refused = client->post("/rechtliches/zustimmen", form);
  EXPECT_EQ(refused.location().value_or(""), "/einrichtung/willkommen");
  const std::string again = client->get("/einrichtung/willkommen").data();
  EXPECT_NE(again.find("Bitte zuerst das Häkchen bei den Nutzungs- und Lizenzbedingungen setzen."), std::string::npos);
  EXPECT_NE(again.find("name=\"terms_accept\""), std::string::npos) << "the tick is still offered";
  EXPECT_EQ(setting(std::string(app::terms::ACCEPTED_VERSION_KEY).c_str()), "<none>");

  web::MultiDict ticked = form;
  ticked.add("terms_accept", "1");
  EXPECT_EQ(client->post("/rechtliches/zustimmen", ticked).location().value_or(""), "/einrichtung/firma");
  EXPECT_EQ(setting(std::string(app::terms::ACCEPTED_VERSION_KEY).c_str()), test_common::shipped_terms_version());
}

// The terms say one may agree on their page: it carries the acceptance form
// while the current version is not accepted, and leads back where it was
// opened from.
TEST_F(FreshFolder, TermsPageCarriesItsAcceptanceWhileNeeded) {
  const std::string path = "/rechtliches/nutzungsbedingungen?back=/einrichtung/willkommen";
  const std::string page = client->get(path).data();
  const web::MultiDict form = acceptance_fields(page);
  EXPECT_EQ(form.get("next"), std::optional<std::string>("/einrichtung/willkommen"));
  EXPECT_EQ(client->post("/rechtliches/zustimmen", form).location().value_or(""), path);
  EXPECT_NE(client->get(path).data().find("Bitte zuerst das Häkchen"), std::string::npos);

  web::MultiDict ticked = form;
  ticked.add("terms_accept", "1");
  EXPECT_EQ(client->post("/rechtliches/zustimmen", ticked).location().value_or(""), "/einrichtung/willkommen");
  EXPECT_EQ(setting(std::string(app::terms::ACCEPTED_VERSION_KEY).c_str()), test_common::shipped_terms_version());
  // Accepted, the page shows the terms alone; opened from the menu it leads on to the start page.
  EXPECT_EQ(client->get(path).data().find("/rechtliches/zustimmen"), std::string::npos);
  {
    auto db = open_db();
    db.execute("DELETE FROM settings WHERE key LIKE 'terms_accepted_%'");
    db.commit();
  }
  EXPECT_EQ(acceptance_fields(client->get("/rechtliches/nutzungsbedingungen").data()).get("next"),
            std::optional<std::string>("/"));
}

TEST_F(FreshFolder, EveryStepRendersAndUnknownStepsAreNotFound) {
  const char* steps[] = {"willkommen", "firma",   "email",   "belege",      "zahlungswege", "kalkulation",
                         "filamente",  "drucker", "versand", "rechtstexte", "fertig"};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto response = client->get(std::string("/einrichtung/") + steps[i]);
    ASSERT_EQ(response.status, 200) << steps[i] << "\n" << response.data().substr(0, 2000);
    const std::string body = response.data();
    if (i + 1 < std::size(steps)) {
      EXPECT_NE(body.find(std::string("href=\"/einrichtung/") + steps[i + 1] + "\""), std::string::npos) << steps[i];
    }
    if (i > 0) {
      EXPECT_NE(body.find(std::string("href=\"/einrichtung/") + steps[i - 1] + "\""), std::string::npos) << steps[i];
    }
  }
  EXPECT_EQ(client->get("/einrichtung/gibt-es-nicht").status, 404);
}

// The filament step's form reads as the filament list's own: the colour
// codes too, and the price by the rule of every money field. A refused
// filament shows the step again with what was typed.
TEST_F(FreshFolder, FilamentStepAddsWithItsPriceAndColourCode) {
  struct Case {
    const char* material;
    const char* price;
    const char* codes;
    const char* message;  // none: stored
  } cases[] = {
      {"PLA", "24,99", "#1f1f1f", nullptr},
      {"", "20", "", "Bitte ein Material angeben, z. B. PLA."},
      {"PETG", "teuer", "", "Bitte einen gültigen Preis pro kg angeben."},
      {"PETG", "1.234,56", "", "Preis pro kg: Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56."},
      {"PETG", "20", "schwarz", "Farbcodes müssen so aussehen: #D32F2F"},
      {"PLA", "19", "", "Dieses Filament steht schon in der Liste."},
      {"ASA", "1234,56", "#FFFFFF;#000000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.material) + " / " + c.price);
    const auto r = client->post("/einrichtung/filamente/neu", {{"manufacturer", "Bambu"},
                                                               {"material", c.material},
                                                               {"color", "Schwarz"},
                                                               {"color_hex", c.codes},
                                                               {"price_per_kg", c.price}});
    if (!c.message) {
      EXPECT_EQ(r.location().value_or(""), "/einrichtung/filamente");
      continue;
    }
    ASSERT_EQ(r.status, 200);
    const std::string page = r.data();
    EXPECT_NE(page.find(c.message), std::string::npos);
    for (const std::string& typed : {std::string("name=\"price_per_kg\" inputmode=\"decimal\" value=\"") + c.price,
                                     std::string("name=\"color_hex\" placeholder=\"#D32F2F oder #FFFFFF;#000000\" "
                                                 "value=\"") +
                                         c.codes,
                                     std::string("name=\"manufacturer\" value=\"Bambu\"")})
      EXPECT_NE(page.find(typed), std::string::npos) << typed;
  }
  auto db = open_db();
  const auto rows = db.query("SELECT material, price_per_kg, color_hex FROM filaments ORDER BY material");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["material"].as_text(), "ASA");
  EXPECT_DOUBLE_EQ(rows[0]["price_per_kg"].get<double>(), 1234.56);
  EXPECT_EQ(rows[0]["color_hex"].as_text(), "#FFFFFF;#000000");
  EXPECT_EQ(rows[1]["material"].as_text(), "PLA");
  EXPECT_DOUBLE_EQ(rows[1]["price_per_kg"].get<double>(), 24.99);
  EXPECT_EQ(rows[1]["color_hex"].as_text(), "#1F1F1F");
  // The step lists the codes with the filaments.
  EXPECT_NE(client->get("/einrichtung/filamente").data().find("<td>#1F1F1F</td>"), std::string::npos);
}

// The wizard's import is the materials page's: the same summary, skipped
// rows included.
TEST_F(FreshFolder, FilamentStepImportsLikeTheMaterialsPage) {
  web::TestRequest upload;
  upload.method = "POST";
  upload.path = "/einrichtung/filamente/import";
  upload.files.push_back({"file", "liste.csv", "Material;Farbe\r\nPLA;Rot\r\nPETG;\r\n;Blau\r\n", "text/csv"});
  EXPECT_EQ(client->open(upload).location().value_or(""), "/einrichtung/filamente");
  const std::string page = client->get("/einrichtung/filamente").data();
  EXPECT_NE(page.find("Import abgeschlossen: 2 neu, 0 aktualisiert, 1 Zeile ohne Material übersprungen."),
            std::string::npos);
}

TEST_F(FreshFolder, QuickStartPdf) {
  if (!platform::find_pdf_browser()) GTEST_SKIP() << "Chromium ist nicht installiert";
  const auto response = client->get("/hilfe/schnellstart.pdf?t=abc123");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.mimetype(), "application/pdf");
  EXPECT_EQ(response.data().rfind("%PDF", 0), 0u);
  EXPECT_NE(response.headers.get("Content-Disposition").value_or("").find("Norvelka-Schnellstart.pdf"),
            std::string::npos);
  EXPECT_NE(response.headers.get("Set-Cookie").value_or("").find("hilfe_pdf_fertig=abc123"), std::string::npos);
  const auto without = client->get("/hilfe/schnellstart.pdf?t=a%3Bb");
  EXPECT_EQ(without.headers.get("Set-Cookie").value_or("").find("hilfe_pdf_fertig"), std::string::npos);
}

// The guide sends each kind of payment to the page that records it (the
// order page has no payment form), says what a backup holds and what stays
// in the data folder, and how a backup is brought back into this data
// folder; the printed guide says the same.
TEST_F(FreshFolder, QuickStartSaysWherePaymentsGoAndWhatABackupHolds) {
  const std::vector<std::string> said = {
      "Als bezahlt markieren",
      "Zahlung erfassen",
      "Rechnung und Zahlung vermerken",
      "bleiben im Datenordner",
      "Dein Datenordner ist " + data_dir.string(),
      "beenden",
      "database.db-journal",
      "in database.db umbenennen",
      "den ganzen Datenordner",
  };
  const auto plain = [](std::string html) {
    return std::regex_replace(std::regex_replace(html, std::regex("<[^>]*>"), ""), std::regex("\\s+"), " ");
  };
  const std::string page = plain(client->get("/hilfe/schnellstart").data());
  for (const std::string& text : said) EXPECT_NE(page.find(text), std::string::npos) << text;
  EXPECT_EQ(page.find("am Auftrag ein"), std::string::npos);

  if (!platform::find_pdf_browser()) GTEST_SKIP() << "Chromium ist nicht installiert";
  const auto pdf = client->get("/hilfe/schnellstart.pdf");
  ASSERT_EQ(pdf.status, 200);
  const std::filesystem::path file = data_dir / "schnellstart.pdf";
  support::files::write_atomic(file, pdf.data());
  std::string printed = test_common::pdf_text(file);
  // A line may end after a hyphen of a file name.
  printed = std::regex_replace(std::regex_replace(printed, std::regex("\\s+"), " "), std::regex("- "), "-");
  if (printed.empty()) GTEST_SKIP() << "pdftotext fehlt";
  for (const std::string& text : said) EXPECT_NE(printed.find(text), std::string::npos) << text;
}

// Each of these steps carries the forms of its settings section; the forms
// post to the settings routes and come back to the same step.
TEST_F(FreshFolder, StepsEmbedTheirSettingsFormsReturningToTheStep) {
  struct Case {
    const char* step;
    const char* action;
  } cases[] = {
      {"firma", "/einstellungen/firma"},
      {"email", "/einstellungen/email"},
      {"email", "/einstellungen/anrede"},
      {"belege", "/einstellungen/belege"},
      {"versand", "/einstellungen/versandoptionen"},
      {"rechtstexte", "/einstellungen/rechtstexte"},
      {"kalkulation", "/einstellungen/kalkulation"},
  };
  for (const auto& c : cases) {
    const std::string page = client->get(std::string("/einrichtung/") + c.step).data();
    const std::size_t form = page.find(std::string("<form method=\"post\" action=\"") + c.action + "\"");
    ASSERT_NE(form, std::string::npos) << c.step << " " << c.action;
    const std::string body = page.substr(form, page.find("</form>", form) - form);
    const std::string back = std::string("value=\"/einrichtung/") + c.step + "\"";
    EXPECT_NE(body.find("name=\"wizard_ok\" " + back), std::string::npos) << c.step << " " << c.action;
    EXPECT_NE(body.find("name=\"wizard_err\" " + back), std::string::npos) << c.step << " " << c.action;
  }
  // The company step holds the company form, the document step points to its tab.
  EXPECT_NE(client->get("/einrichtung/firma").data().find("name=\"company_name\""), std::string::npos);
  EXPECT_NE(client->get("/einrichtung/belege").data().find("?tab=zahlungen"), std::string::npos);
}

// The payment step shows the preselected choice from the start and ticks
// card payment links only when they are stored so or a provider key is there.
TEST_F(FreshFolder, PaymentStepShowsTheDefaultAndCardLinksOnlyWithAKey) {
  struct Case {
    const char* name;
    const char* key;    // stored provider key, or none
    const char* links;  // stored switch, or none
    bool ticked;
  } cases[] = {
      {"fresh", nullptr, nullptr, false},
      {"key stored", "sk_test_123", nullptr, true},
      {"key stored, links switched off", "sk_test_123", "0", false},
      {"links switched on, key removed", nullptr, "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = open_db();
      db.execute("DELETE FROM settings WHERE key IN ('stripe_secret_key', 'stripe_offered')");
      if (c.key) app::db::set_setting(db, "stripe_secret_key", c.key);
      if (c.links) app::db::set_setting(db, "stripe_offered", c.links);
      db.commit();
    }
    const std::string page = client->get("/einrichtung/zahlungswege").data();
    const std::size_t from = page.find("<select name=\"payment_info_default\">");
    ASSERT_NE(from, std::string::npos);
    const std::string select = page.substr(from, page.find("</select>", from) - from);
    EXPECT_NE(select.find(" selected>"), std::string::npos) << select;
    EXPECT_EQ(page.find("name=\"stripe_offered\" value=\"1\" checked") != std::string::npos, c.ticked);
  }
}

// The costing step stores every value it is given with its one button, and
// a refused value shows the step again with everything as typed.
TEST_F(FreshFolder, CostingStepKeepsEveryValue) {
  const web::MultiDict typed = {{"electricity_price_per_kwh", "0,34"},
                                {"printer_power_watts", "150"},
                                {"pricing_mode", "aufschlag"},
                                {"pricing_percent", "35,5"},
                                {"machine_rate_per_hour", "1,25"},
                                {"failure_buffer_percent", "8"},
                                {"labor_rate_per_hour", "20"},
                                {"packaging_cost_per_order", "0,9"},
                                {"wizard_ok", "/einrichtung/kalkulation"},
                                {"wizard_err", "/einrichtung/kalkulation"}};
  const web::Response saved = client->post("/einstellungen/kalkulation", typed);
  EXPECT_EQ(saved.location().value_or(""), "/einrichtung/kalkulation");
  const struct {
    const char* key;
    double value;
  } stored[] = {{"electricity_price_per_kwh", 0.34}, {"printer_power_watts", 150},  {"pricing_percent", 35.5},
                {"machine_rate_per_hour", 1.25},     {"failure_buffer_percent", 8}, {"labor_rate_per_hour", 20},
                {"packaging_cost_per_order", 0.9}};
  for (const auto& c : stored) EXPECT_DOUBLE_EQ(std::stod(setting(c.key)), c.value) << c.key;
  EXPECT_EQ(setting("pricing_mode"), "aufschlag");
  const std::string page = client->get("/einrichtung/kalkulation").data();
  EXPECT_NE(page.find("Kalkulation wurde gespeichert."), std::string::npos);
  EXPECT_NE(page.find("value=\"0,34\""), std::string::npos);

  // A refused rate: the valid parts are stored, the step shows the messages
  // and every field as typed.
  web::MultiDict refused = typed;
  refused.set("failure_buffer_percent", "120");
  refused.set("electricity_price_per_kwh", "0,41");
  const web::Response again = client->post("/einstellungen/kalkulation", refused);
  EXPECT_EQ(again.status, 200);
  const std::string shown = again.data();
  EXPECT_NE(shown.find("Der Fehldruck-Puffer muss unter 100 % liegen."), std::string::npos);
  EXPECT_NE(shown.find("value=\"120\""), std::string::npos);
  EXPECT_NE(shown.find("value=\"0,41\""), std::string::npos);
  EXPECT_DOUBLE_EQ(std::stod(setting("electricity_price_per_kwh")), 0.41);
  EXPECT_DOUBLE_EQ(std::stod(setting("failure_buffer_percent")), 8);
}

}  // namespace
