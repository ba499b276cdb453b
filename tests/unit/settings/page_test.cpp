// The settings page through the test client of an application built by
// create_app: the six tabs, the page's own form, the context parts and the
// company draft.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/db/connection.h"
#include "app/settings/page_frame.h"
#include "settings_test_util.h"
#include "test_views.h"

namespace {

using settings_test::AppFixture;
namespace page = app::settings::page;

// The context as the last contributor sees it (everything before it).
jinja::Dict* captured = nullptr;

// Fixture for the page tests. SetUp puts a capturing function into the payment_methods slot, so
// that each page request leaves a copy of its template context in seen. Tests then check the HTML
// of the response and the context behind it side by side.
class SettingsPage : public AppFixture {
 protected:
  // Overwritten whenever the page builds its context, so it describes the latest page request
  // only. A test that makes several requests must read it before the next one or expect the last
  // one's values.
  jinja::Dict seen;
  void before_build() override { settings_test::add_test_views(); }
  void SetUp() override {
    AppFixture::SetUp();
    // GoogleTest makes a new fixture object for each test, so the pointer has to be aimed at this
    // object's dictionary every time.
    captured = &seen;
    page::set_context_part(page::Part::payment_methods,
                           [](sql::Connection&, const app::settings::Drafts&, jinja::Dict& ctx) {
                             // The assignment copies the dictionary, so the keys and their order
                             // can still be read once the request has ended.
                             if (captured) *captured = ctx;
                           });
  }
  void TearDown() override {
    // The slot is set through a free function and is not tied to this object, so it is emptied
    // here. The pointer is cleared as well, because seen dies with the fixture and a later call
    // must not write into it.
    page::set_context_part(page::Part::payment_methods, nullptr);
    captured = nullptr;
    AppFixture::TearDown();
  }
  // Gives the value in Python notation: a text in single quotes, None, True or False. A key that
  // was never set gives "<missing>", which keeps it apart from a key that is present and holds
  // None.
  std::string seen_text(const char* name) {
    const jinja::Value* v = seen.find(std::string_view(name));
    return v ? v->repr() : "<missing>";
  }
  // The key of the tab panel that is not hidden.
  static std::string shown_tab(const std::string& html) {
    // Group 1 is the tab key. The whole match runs to the end of the opening tag, so it also holds
    // the attributes after the id, which is where the hidden marker is looked for.
    static const std::regex panel(R"re(<div class="settings-panel" id="tab-panel-([a-z]+)"[^>]*>)re");
    std::string shown;
    int visible = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), panel); it != std::sregex_iterator(); ++it) {
      if ((*it)[0].str().find(" hidden") == std::string::npos) {
        shown = (*it)[1].str();
        ++visible;
      }
    }
    // Exactly one panel may be visible. Otherwise the result is a text such as "<0 shown>" or "<2
    // shown>", which equals no tab key, so the comparison fails and its message tells the count.
    return visible == 1 ? shown : "<" + std::to_string(visible) + " shown>";
  }
  // Opens its own connection on each call, so it sees what the application has committed. No row
  // gives nullopt, which is different from a row with an empty text.
  std::optional<std::string> setting(const std::string& key) {
    sql::Connection db = open_db();
    auto row = db.query_one("SELECT value FROM settings WHERE key = ?", {key});
    if (!row) return std::nullopt;
    return (*row)[0].get<std::string>();
  }
  nlohmann::json pending_flashes() { return client->get("/einstellungen/_test/flashes").json(); }
};

// Each case pairs a query with the tab that must be visible. An unknown key falls back to firma
// with status 200 instead of an error, and "System" shows that keys are matched with their case.
TEST_F(SettingsPage, EveryTabOpensAndAnUnknownOneGivesTheCompanyTab) {
  struct Case {
    const char* query;
    const char* tab;
    std::vector<const char*> anchors;
  } cases[] = {
      {"", "firma", {"section-firma"}},
      {"?tab=firma", "firma", {"section-firma"}},
      {"?tab=kalkulation", "kalkulation", {"section-preis", "section-selbstkosten"}},
      {"?tab=versand", "versand", {"section-versand"}},
      {"?tab=zahlungen", "zahlungen", {"section-zahlungsarten", "section-ausgaben"}},
      {"?tab=rechtliches", "rechtliches", {}},
      {"?tab=system", "system", {}},
      {"?tab=drucker", "firma", {}},
      {"?tab=System", "firma", {}},
  };
  for (const auto& c : cases) {
    const web::Response r = client->get(std::string("/einstellungen/") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.data();
    const std::string html = r.data();
    EXPECT_EQ(shown_tab(html), c.tab) << c.query;
    // The links to all six tabs have to be there whichever tab is open.
    for (const char* tab : {"firma", "kalkulation", "versand", "zahlungen", "rechtliches", "system"})
      EXPECT_NE(html.find(std::string("href=\"?tab=") + tab + "\""), std::string::npos) << tab;
    for (const char* anchor : c.anchors)
      EXPECT_NE(html.find(std::string("id=\"") + anchor + "\""), std::string::npos) << anchor;
  }
}

// Hidden panels are part of the HTML too, so one request for the versand tab is enough to check
// fields that belong to the costing and payment tabs.
TEST_F(SettingsPage, EmptyDatabaseShowsTheDefaultsOnTheirTabs) {
  const std::string html = client->get("/einstellungen/?tab=versand").data();
  // The attribute is in single quotes because its value is JSON, which uses double quotes itself.
  // With nothing stored it is an empty list, not an empty text.
  EXPECT_NE(html.find(R"(name="shipping_providers_json" id="shipping_providers_json" value='[]')"), std::string::npos);
  EXPECT_NE(html.find(R"(name="offer_validity_days" value="14")"), std::string::npos);
  EXPECT_NE(html.find(R"(name="standard_delivery_days_min" value="3")"), std::string::npos);
  EXPECT_NE(html.find(R"(name="standard_delivery_days_max" value="5")"), std::string::npos);
  EXPECT_NE(html.find(R"(name="pricing_percent")"), std::string::npos);
  EXPECT_NE(html.find(R"(value="40")"), std::string::npos);
  // The default is a margin of 40 %. As a markup on cost that is 40 / (100 - 40) = 66.67 %,
  // written with a decimal comma.
  EXPECT_NE(html.find("Entspricht einem Aufschlag von 66,67 %"), std::string::npos);
  EXPECT_NE(html.find(R"(name="expense_category" value="Software/Sonstiges")"), std::string::npos);
  EXPECT_NE(html.find("Noch kein Logo hinterlegt."), std::string::npos);
  EXPECT_EQ(seen_text("electricity_price"), "None");
  EXPECT_EQ(seen_text("printer_power"), "None");
  EXPECT_EQ(seen_text("pdf_preview_invoice_id"), "None");
  // The context holds the markup unrounded; only the page rounds it to 66,67. The text pins the
  // exact double, so reordering the arithmetic can change the last digit and fail this line.
  EXPECT_EQ(seen_text("pricing"), "{'mode': 'marge', 'percent': 40.0, 'markup': 66.66666666666666}");
  EXPECT_EQ(seen_text("stripe_configured"), "False");
}

TEST_F(SettingsPage, StoredValuesReachTheContextInTheirOrder) {
  {
    // The braces end this connection before the first request. The commit inside them is needed
    // because SQLite shows uncommitted rows to no other connection.
    sql::Connection db = open_db();
    db.execute("INSERT INTO settings (key, value) VALUES ('shipping_options', ?)",
               {R"([{"name": "DHL", "methods": [{"name": "Paket", "price": 4.99}]}])"});
    db.execute("INSERT INTO settings (key, value) VALUES ('company_name', 'Druckwerk <GmbH>')");
    db.execute("INSERT INTO settings (key, value) VALUES ('stripe_secret_key', 'sk_test_0123456789abcdef')");
    db.execute("INSERT INTO customers (name) VALUES ('K')");
    // The row id has to be fetched before the next insert, which would replace it.
    const auto customer = db.last_insert_rowid();
    db.execute(
        "INSERT INTO invoices (customer_id, invoice_number, amount, issue_date, due_date) VALUES (?, 'R1', 10, "
        "'2025-01-01', '2025-01-15')",
        {customer});
    const auto first = db.last_insert_rowid();
    db.execute(
        "INSERT INTO invoices (customer_id, invoice_number, amount, issue_date, due_date) VALUES (?, 'R2', 20, "
        "'2025-01-02', '2025-01-16')",
        {customer});
    const auto second = db.last_insert_rowid();
    // A credit note for R2. It has the highest id and the latest issue date, so it would win if
    // the preview simply took the newest row.
    db.execute(
        "INSERT INTO invoices (customer_id, invoice_number, amount, issue_date, due_date, credit_for_invoice_id) "
        "VALUES (?, 'R2-S', -20, '2025-01-03', '2025-01-03', ?)",
        {customer, second});
    db.commit();
    (void)first;
  }
  const std::string html = client->get("/einstellungen/").data();
  // The stored name contains angle brackets on purpose: they must arrive escaped.
  EXPECT_NE(html.find("Druckwerk &lt;GmbH&gt;"), std::string::npos);
  EXPECT_EQ(html.find("sk_test_0123456789abcdef"), std::string::npos);  // the key itself never shows
  // In the fresh tables R1, R2 and R2-S get the ids 1, 2 and 3. The preview takes 2: the newest
  // invoice that is not itself a credit note, even though a credit note points to it.
  EXPECT_EQ(seen_text("pdf_preview_invoice_id"), "2");
  // Each design can be tried on that invoice.
  const std::string documents = client->get("/einstellungen/?tab=zahlungen").data();
  for (const char* design : {"minimal", "akzent", "betrag"})
    EXPECT_NE(documents.find(std::string("/rechnungen/2/pdf-vorschau?design=") + design), std::string::npos) << design;
  EXPECT_EQ(seen_text("shipping_providers"), "[{'name': 'DHL', 'methods': [{'name': 'Paket', 'price': 4.99}]}]");
  // The shipping editor reads the stored providers whole from its field; a
  // double-quoted attribute once cut the JSON at its first quote.
  const std::string shipping = client->get("/einstellungen/?tab=versand").data();
  // The match results hold iterators into shipping, so that string has to outlive field. The group
  // ends at the first single quote, the one that closes the attribute.
  const std::smatch field = [&] {
    std::smatch m;
    std::regex_search(shipping, m, std::regex(R"(id="shipping_providers_json" value='([^']*)')"));
    return m;
  }();
  // A failed search leaves the match empty with size 0. Stopping here keeps field[1] from being
  // parsed as JSON when there was no match.
  ASSERT_EQ(field.size(), 2u);
  // Both sides are parsed, so spacing does not matter. The attribute is parsed as it stands in the
  // HTML, without decoding entities, so its double quotes must be there literally.
  EXPECT_EQ(nlohmann::json::parse(field[1].str()),
            nlohmann::json::parse(R"([{"name": "DHL", "methods": [{"name": "Paket", "price": 4.99}]}])"));
  // The stored key starts with sk_test_, the prefix Stripe gives to test mode keys.
  EXPECT_EQ(seen_text("stripe_test_mode"), "True");
  std::vector<std::string> names;
  for (const auto& [key, value] : seen) names.push_back(key.str());
  // The complete list of keys in the order they were set, up to the payment_methods slot where the
  // copy is taken. Adding, removing or moving a key before that slot means changing this list too.
  const std::vector<std::string> expected = {"electricity_price",
                                             "pricing",
                                             "cost_rates",
                                             "printer_power",
                                             "expense_categories",
                                             "shipping_providers",
                                             "offer_validity_days",
                                             "pdf_design_options",
                                             "pdf_accent",
                                             "own_offers",
                                             "own_invoices",
                                             "small_trader_note",
                                             "pdf_preview_invoice_id",
                                             "shipping_days",
                                             "workday_hours",
                                             "min_production_days",
                                             "standard_delivery_days_min",
                                             "standard_delivery_days_max",
                                             "company",
                                             "has_logo",
                                             "logo_filename",
                                             "logo_size_label",
                                             "stripe_configured",
                                             "stripe_test_mode",
                                             "confirmation_sender_email",
                                             "has_app_password",
                                             "email_signature_plain",
                                             "email_signature_mode",
                                             "email_signature_html",
                                             "email_signature_preview",
                                             "email_signature_is_html",
                                             "mail_style",
                                             "mail_server",
                                             "storno_rule",
                                             "storno_models",
                                             "storno_stage_titles",
                                             "cancel_mail_text",
                                             "cancel_mail_default",
                                             "cancel_goodwill_allowed",
                                             "cancel_goodwill_requires_reason",
                                             "cancel_fee_increase_allowed",
                                             "cancel_legal_reference",
                                             "return_address",
                                             "storno_draft",
                                             "legal_documents_mode",
                                             "legal_docs",
                                             "legal_inactive_docs",
                                             "legal_documents_version_label",
                                             "legal_footer_links",
                                             "legal_archive",
                                             "digital_consent_custom",
                                             "digital_consent_default",
                                             "digital_notice_custom",
                                             "digital_notice_default",
                                             "legal_withdrawal_link",
                                             "bambu_configured",
                                             "bambu_has_account",
                                             "bambu_user_id",
                                             "bambu_token_masked",
                                             "bambu_printers",
                                             "net_kinds",
                                             "net_key_required",
                                             "app_version",
                                             "update",
                                             "readiness",
                                             "backups",
                                             "backups_size_label",
                                             "backup_keep_days",
                                             "record_counts",
                                             "in_use_since",
                                             "db_size_label",
                                             "data_dir_size_label",
                                             "data_dir_path",
                                             "data_folder_changeable",
                                             "runtime_version_label",
                                             "framework_version_label",
                                             "os_label",
                                             "lan_access_enabled",
                                             "firewall_repair_offered",
                                             "lan_url_running",
                                             "server_hostname",
                                             "third_party_count"};
  EXPECT_EQ(names, expected);
}

// Swaps two parts for small stand-alone functions and checks that their keys land at the position
// of the slot, not at the end of the context.
TEST_F(SettingsPage, ContributorsAddTheirPartsInPlace) {
  page::set_context_part(page::Part::cost_rates, [](sql::Connection&, const app::settings::Drafts&, jinja::Dict& ctx) {
    ctx.set(std::string("cost_rates"), jinja::Value("rates"));
  });
  page::set_context_part(page::Part::email, [](sql::Connection&, const app::settings::Drafts&, jinja::Dict& ctx) {
    ctx.set(std::string("has_app_password"), jinja::Value(true));
  });
  ASSERT_EQ(client->get("/einstellungen/").status, 200);
  // Emptied by hand, because the TearDown of this class clears only the payment_methods slot.
  page::set_context_part(page::Part::cost_rates, nullptr);
  page::set_context_part(page::Part::email, nullptr);
  std::vector<std::string> names;
  for (const auto& [key, value] : seen) names.push_back(key.str());
  // Protects the indexed reads below from running past the end of a short list.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[1], "pricing");
  EXPECT_EQ(names[2], "cost_rates");
  // The mail part comes before the cancellation and legal parts, then the printers part,
  // which comes before the updater's about part (app_version, update).
  const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  // In the full list several signature and mail keys stand between these two. Here the email
  // function sets a single key, so storno_rule follows directly.
  EXPECT_EQ(at("has_app_password") + 1, at("storno_rule"));
  EXPECT_EQ(at("storno_draft") + 1, at("legal_documents_mode"));
  EXPECT_EQ(at("legal_withdrawal_link") + 1, at("bambu_configured"));
  EXPECT_EQ(at("net_key_required") + 1, at("app_version"));
}

// Follows both numbers through storing and showing. "0,35" is stored as "0.35" and "120" as
// "120.0"; the page turns them back into "0,35" and "120".
TEST_F(SettingsPage, OwnFormStoresPriceAndPower) {
  const web::Response r =
      client->post("/einstellungen/", {{"electricity_price_per_kwh", "0,35"}, {"printer_power_watts", "120"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/einstellungen/?tab=kalkulation");
  EXPECT_EQ(setting("electricity_price_per_kwh"), "0.35");
  EXPECT_EQ(setting("printer_power_watts"), "120.0");
  EXPECT_EQ(pending_flashes(), nlohmann::json::parse(R"([["success", "Einstellungen wurden gespeichert."]])"));
  const std::string html = client->get("/einstellungen/?tab=kalkulation").data();
  EXPECT_NE(html.find("value=\"0,35\""), std::string::npos);
  EXPECT_NE(html.find("value=\"120\""), std::string::npos);
}

// Zero, negative, empty, unreadable and infinite values are refused. The answer is the page itself
// with status 200 instead of the redirect that follows a successful save.
TEST_F(SettingsPage, RefusedValuesShowTheCostingTabAndStoreNothing) {
  const char* price_msg = "Bitte einen gültigen Strompreis (€/kWh) angeben.";
  const char* power_msg = "Bitte eine gültige Leistung (W) angeben.";
  struct Case {
    // nullopt leaves the field out of the form altogether, while "" sends it empty. Both must give
    // the same messages.
    std::optional<std::string> price, power;
    std::vector<const char*> messages;
  } cases[] = {
      {"0", "120", {price_msg}},
      {"", "", {price_msg, power_msg}},
      {std::nullopt, std::nullopt, {price_msg, power_msg}},
      {"0,3", "-5", {power_msg}},
      {"abc", "100", {price_msg}},
      {"1.234,5", "100", {"Strompreis: Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56."}},
      {"inf", "100", {price_msg}},
  };
  for (const auto& c : cases) {
    web::MultiDict form;
    if (c.price) form.add("electricity_price_per_kwh", *c.price);
    if (c.power) form.add("printer_power_watts", *c.power);
    const web::Response r = client->post("/einstellungen/", form);
    ASSERT_EQ(r.status, 200) << c.price.value_or("-");
    const std::string html = r.data();
    EXPECT_EQ(shown_tab(html), "kalkulation");
    // Position of the previous message. Each one must be found at or after it, so the price
    // message comes before the power message when both are shown.
    std::size_t last = 0;
    for (const char* message : c.messages) {
      const std::size_t at = html.find(message);
      ASSERT_NE(at, std::string::npos) << message;
      EXPECT_GE(at, last);
      last = at;
    }
    if (c.messages.size() == 1) {
      // Compares pointers, which works because the table holds the very pointers price_msg and
      // power_msg. The thousands point case has a literal of its own, so there the general price
      // message is the one that must be absent.
      EXPECT_EQ(html.find(c.messages[0] == price_msg ? power_msg : price_msg), std::string::npos);
    }
    // Neither value may be stored, not even the valid one: in the first case the price "0" is
    // refused and the good power "120" is dropped with it. The cases share one database, so a
    // value stored by one would also show up in the next.
    EXPECT_EQ(setting("electricity_price_per_kwh"), std::nullopt);
    EXPECT_EQ(setting("printer_power_watts"), std::nullopt);
  }
  // The fields come back as typed, an unreadable one too.
  const std::string html =
      client->post("/einstellungen/", {{"electricity_price_per_kwh", "0,5"}, {"printer_power_watts", "x"}}).data();
  // The line break and the spaces repeat the layout of the template between the two attributes, so
  // indenting the template differently fails these two lines.
  EXPECT_NE(html.find("name=\"electricity_price_per_kwh\"\n             value=\"0,5\""), std::string::npos);
  EXPECT_NE(html.find("name=\"printer_power_watts\"\n             value=\"x\""), std::string::npos);
}

// A draft replaces the stored company data for exactly one page view. The first view shows the
// draft without the stored name, the second the stored name without the draft.
TEST_F(SettingsPage, CompanyDraftShowsOnceThenTheStoredData) {
  {
    sql::Connection db = open_db();
    db.execute("INSERT INTO settings (key, value) VALUES ('company_name', 'Gespeichert AG')");
    db.commit();
  }
  ASSERT_EQ(client->post("/einstellungen/_test/draft").status, 302);
  // The company section only (the page title carries the stored name).
  auto company_section = [this] {
    // Every call is a page view of its own and so counts towards using up the draft; calling it an
    // extra time would change what the next call sees. The local name page hides the namespace
    // alias here.
    const std::string page = client->get("/einstellungen/").data();
    const std::size_t begin = page.find("settings-company");
    // Cuts from the section's marker to the end of its form. If the marker is absent, substr
    // throws std::out_of_range and the test fails.
    return page.substr(begin, page.find("</form>", begin) - begin);
  };
  std::string html = company_section();
  EXPECT_NE(html.find("Entwurf GmbH"), std::string::npos);
  EXPECT_NE(html.find("Köln"), std::string::npos);
  EXPECT_EQ(html.find("Gespeichert AG"), std::string::npos);
  html = company_section();
  EXPECT_NE(html.find("Gespeichert AG"), std::string::npos);
  EXPECT_EQ(html.find("Entwurf GmbH"), std::string::npos);
}

// Calls add_net_form directly with the printer id as it would be typed in a query. Only the
// moonraker and prusalink rows give a form; the bambu row exists but gives none.
TEST_F(SettingsPage, NetFormOnlyForStoredHttpPrinters) {
  sql::Connection db = open_db();
  db.execute("INSERT INTO printers (id, kind, name, lan_ip) VALUES (1, 'moonraker', 'Voron', 'http://192.168.1.20')");
  // The only printer here with an access code. It turns net_key_known to True, while the code
  // itself does not appear in the form's values.
  db.execute(
      "INSERT INTO printers (id, kind, name, lan_ip, lan_access_code) VALUES (2, 'prusalink', 'MK4', '192.168.1.21', "
      "'geheim')");
  db.execute("INSERT INTO printers (id, kind, name, device_id) VALUES (3, 'bambu', 'X1C', '00M')");
  db.commit();
  struct Case {
    std::optional<std::string> requested;
    const char* net_form;  // nullptr: not added
    const char* key_known;
  } cases[] = {
      {"1", "{'id': 1, 'kind': 'moonraker', 'name': 'Voron', 'url': 'http://192.168.1.20'}", "False"},
      {" 2 ", "{'id': 2, 'kind': 'prusalink', 'name': 'MK4', 'url': '192.168.1.21'}", "True"},
      {"3", nullptr, nullptr},
      {"99", nullptr, nullptr},
      {"0", nullptr, nullptr},
      {"abc", nullptr, nullptr},
      {"1.0", nullptr, nullptr},
      {std::nullopt, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh dictionary for each case, so that keys from an earlier printer cannot be mistaken
    // for this one's.
    jinja::Dict ctx;
    page::add_net_form(db, c.requested, ctx);
    const jinja::Value* form = ctx.find(std::string_view("net_form"));
    const jinja::Value* known = ctx.find(std::string_view("net_key_known"));
    // The two keys come as a pair: either both are set or neither is.
    if (!c.net_form) {
      EXPECT_EQ(form, nullptr) << c.requested.value_or("-");
      EXPECT_EQ(known, nullptr);
      continue;
    }
    ASSERT_NE(form, nullptr) << *c.requested;
    EXPECT_EQ(form->repr(), c.net_form);
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->repr(), c.key_known);
  }
  // Through the whole page, an unreadable id still opens the tab normally.
  EXPECT_EQ(client->get("/einstellungen/?tab=kalkulation&drucker_bearbeiten=abc").status, 200);
}

// Checks the masking first on a hand-made context and then on the rendered page. The secrets are
// stored before the call, since scrub_secrets gets only the connection and the context and is not
// told which texts to mask.
TEST_F(SettingsPage, StoredSecretsNeverReachThePageUnmasked) {
  sql::Connection db = open_db();
  const std::string stripe = "sk_live_" + std::string(40, 'a') + "WXYZ";
  db.execute("INSERT INTO settings (key, value) VALUES ('stripe_secret_key', ?)", {stripe});
  db.execute("INSERT INTO settings (key, value) VALUES ('bambu_access_token', 'tok_1234567890abcdef')");
  db.execute("INSERT INTO settings (key, value) VALUES ('confirmation_sender_app_password', 'kurz')");
  // Contains the short password as a word. Such ordinary text has to stay whole, which the "text"
  // entry below checks.
  db.execute("INSERT INTO settings (key, value) VALUES ('company_name', 'kurz und gut')");
  db.commit();
  jinja::Dict ctx;
  ctx.set(std::string("key"), jinja::Value(stripe));
  ctx.set(std::string("embedded"), jinja::Value("Token: tok_1234567890abcdef."));
  ctx.set(std::string("password"), jinja::Value("kurz"));
  ctx.set(std::string("text"), jinja::Value("kurz und gut"));  // short secrets only as whole texts
  // A list inside a dictionary shows that the masking goes down through both kinds of container
  // and leaves the number 1 alone.
  jinja::Dict inner;
  inner.set(std::string("list"), jinja::Value(jinja::List{jinja::Value(stripe), jinja::Value(1)}));
  ctx.set(std::string("nested"), jinja::Value(std::move(inner)));
  page::scrub_secrets(db, ctx);
  // A long secret keeps its first eight and last four characters: the 52 characters of this key
  // become sk_live_…WXYZ. The four-character password becomes dots only, since keeping that many
  // characters would show all of it.
  EXPECT_EQ(ctx.find(std::string_view("key"))->str(), "sk_live_…WXYZ");
  EXPECT_EQ(ctx.find(std::string_view("embedded"))->str(), "Token: tok_1234…cdef.");
  EXPECT_EQ(ctx.find(std::string_view("password"))->str(), "••••");
  EXPECT_EQ(ctx.find(std::string_view("text"))->str(), "kurz und gut");
  EXPECT_EQ(ctx.find(std::string_view("nested"))->repr(), "{'list': ['sk_live_…WXYZ', 1]}");
  const std::string html = client->get("/einstellungen/?tab=zahlungen").data();
  EXPECT_EQ(html.find(stripe), std::string::npos);
  EXPECT_NE(html.find("eingerichtet"), std::string::npos);
}

// The visible text of one tab panel: tags, scripts and styles dropped, so that
// values inside attributes (field values, links) do not count.
std::string panel_text(const std::string& html, const std::string& tab) {
  const std::string start_mark = "id=\"tab-panel-" + tab + "\"";
  const std::size_t start = html.find(start_mark);
  if (start == std::string::npos) return "<no panel " + tab + ">";
  // start already lies behind the class attribute of this panel's own tag, so the search finds the
  // next panel. The last panel has none after it and runs to the end of the page.
  std::size_t end = html.find("<div class=\"settings-panel\"", start);
  if (end == std::string::npos) end = html.size();
  std::string part = html.substr(start, end - start);
  // The back reference pairs each opening tag with its own closing tag, and the lazy middle part
  // stops at the first one. [\s\S] is used because a dot does not match line breaks.
  static const std::regex code(R"re(<(script|style)\b[\s\S]*?</\1>)re");
  static const std::regex tag(R"re(<[^>]*>)re");
  // Has to run before the tags are dropped, otherwise the script and style code would be left
  // behind as if it were visible text.
  part = std::regex_replace(part, code, " ");
  // Tags become a space, not nothing. Without it, neighbouring cells holding 1 and 2,5 would run
  // together as 12,5.
  return std::regex_replace(std::regex_replace(part, tag, " "), std::regex("\\s+"), " ");
}

// Pieces of text a German reader would not write: an ISO date, and a number
// with one decimal point (a version such as 1.2.3 has two and is no decimal,
// "GCC 12.2.0" neither).
std::vector<std::string> foreign_formats(const std::string& text) {
  std::vector<std::string> found;
  // A backup's file name carries its day by design: a name, not a date shown.
  static const std::regex iso(R"(\d{4}-\d{2}-\d{2}(\S*\.db\b)?)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), iso); it != std::sregex_iterator(); ++it)
    if (!(*it)[1].matched) found.push_back(it->str());
  static const std::regex number(R"([0-9][0-9.]*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
    std::string token = it->str();
    while (!token.empty() && token.back() == '.') token.pop_back();  // the end of a sentence
    // "79.5" has one point and is reported. "18.12.2026" has two and passes, and "79,5" is split
    // at the comma into two tokens without a point.
    if (std::count(token.begin(), token.end(), '.') == 1) found.push_back(token);
  }
  return found;
}

// Stores numbers and times in their raw form and checks how the two tabs write them, once by
// searching for foreign formats and once by the exact expected pieces.
TEST_F(SettingsPage, CostingAndSystemTabsShowGermanNumbersAndLocalTimes) {
  {
    sql::Connection db = open_db();
    app::db::set_setting(db, "machine_rate_per_hour", 0.8);
    app::db::set_setting(db, "failure_buffer_percent", 10.0);
    app::db::set_setting(db, "labor_rate_per_hour", 25.0);
    app::db::set_setting(db, "packaging_cost_per_order", 1.5);
    app::db::set_setting(db, "electricity_price_per_kwh", 0.35);
    app::db::set_setting(db, "printer_power_watts", 150.0);
    // A fraction, so that the visible markup is one as well: 32.5 / 67.5 gives about 48.15 %,
    // which has to appear with a comma.
    app::db::set_setting(db, "pricing_percent", 32.5);
    // Stored in UTC. In December German time is one hour ahead, so the page must show 09:00:09.
    app::db::set_setting(db, "update_checked_at", "2026-12-18 08:00:09");
    db.execute("INSERT INTO customers (name, created_at) VALUES ('Anna Beispiel', '2026-12-18 08:05:28')");
    db.commit();
  }
  const std::filesystem::path backups = data_dir / "backups";
  std::filesystem::create_directories(backups);
  // 79.5 * 1024 = 81408 bytes. The temporary stream closes at the end of the statement, so the
  // file has its full size before the page measures it.
  std::ofstream(backups / "database-2026-12-18.db") << std::string(81408, 'x');  // 79,5 KB

  const std::string costing = client->get("/einstellungen/?tab=kalkulation").data();
  const std::string system = client->get("/einstellungen/?tab=system").data();
  struct Case {
    const char* tab;
    // References to the two strings above, which outlive the table, so the pages are not copied.
    const std::string& html;
    std::vector<const char*> shown;
  } cases[] = {
      {"kalkulation",
       costing,
       {"value=\"0,80\"", "value=\"10\"", "value=\"25,00\"", "value=\"1,50\"", "value=\"0,35\"", "value=\"150\""}},
      {"system", system, {"18.12.2026 09:00:09", "In Benutzung seit</dt><dd>18.12.2026<", "79,5 KB"}},
  };
  for (const auto& c : cases) {
    // Formats are checked in the visible text only, because attributes may hold raw values. The
    // expected pieces are searched in the full HTML instead, as they include attributes and tags.
    const std::string text = panel_text(c.html, c.tab);
    EXPECT_EQ(foreign_formats(text), std::vector<std::string>{}) << c.tab << ": " << text;
    EXPECT_EQ(text.find("UTC"), std::string::npos) << c.tab;
    for (const char* piece : c.shown) EXPECT_NE(c.html.find(piece), std::string::npos) << c.tab << ": " << piece;
  }
}

}  // namespace
