// Consent and checkout texts, the files of a delivery, the paid and consent
// state and the checks before a delivery.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/digital.h"
#include "fixture.h"

namespace {

namespace d = app::digital;
using digital_test::DigitalFixture;
namespace fs = std::filesystem;

class Digital : public DigitalFixture {};

const std::string DEFAULT_WITH = [] {
  return std::string(
      "Ich stimme ausdrücklich zu, dass NAME vor Ablauf der Widerrufsfrist mit der Bereitstellung der digitalen "
      "Inhalte beginnt. Mir ist bekannt, dass ich mit Beginn der Bereitstellung mein Widerrufsrecht verliere.");
}();
std::string default_with(const std::string& name) {
  std::string out = DEFAULT_WITH;
  out.replace(out.find("NAME"), 4, name);
  return out;
}

// ---------------------------------------------------------------- texts

TEST_F(Digital, ConsentTextFollowsTheShopName) {
  struct Case {
    const char* company;
    const char* owner;
    const char* stored;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Druck & Co", "Anna", "", default_with("Druck & Co")},
      {"  ", "  Anna Muster ", "", default_with("Anna Muster")},
      {"", "", "   ", default_with("der Verkäufer")},
      {"Druck", "", "{Firmenname} und {Firmenname}", "Druck und Druck"},
      {"Druck", "", "  Ohne Platzhalter. ", "Ohne Platzhalter."},
  };
  for (const Case& c : cases) {
    set({{"company_name", c.company}, {"company_owner_name", c.owner}, {"digital_consent_text", c.stored}});
    web::AppContext context(*application);
    EXPECT_EQ(d::get_consent_text(app::db::get_db()), c.expected) << c.stored;
  }
}

TEST_F(Digital, SavingTheDefaultStoresNothing) {
  set({{"company_name", "Druck"}});
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, ""},
      {"   ", ""},
      {std::string(d::DEFAULT_CONSENT_TEMPLATE), ""},
      {" " + default_with("Druck") + " ", ""},
      {default_with("Andere GmbH"), default_with("Andere GmbH")},
  };
  for (const auto& [text, stored] : cases) {
    web::AppContext context(*application);
    sql::Connection& c = app::db::get_db();
    d::save_consent_text(c, text ? std::optional<std::string_view>(*text) : std::nullopt);
    EXPECT_EQ(app::db::get_setting(c, d::CONSENT_TEXT_KEY), stored);
  }
  for (const char* mode : {"combined", "separate"}) {
    set({{"legal_documents_mode", mode}});
    for (const char* saved : {"combined", "separate"}) {
      web::AppContext context(*application);
      sql::Connection& c = app::db::get_db();
      d::save_notice_text(c, d::default_notice_for(saved));
      EXPECT_EQ(app::db::get_setting(c, d::NOTICE_KEY), "") << mode << saved;
      EXPECT_EQ(d::get_notice_text(c), d::default_notice_for(mode));
    }
  }
}

TEST_F(Digital, CheckoutNoticeLinks) {
  const std::string end(d::NOTICE_END);
  struct Case {
    const char* mode;
    const char* terms;
    const char* withdrawal;
    const char* notice;  // empty: the default
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"separate", "https://a.de/agb", "", "",
       "Es gelten die [AGB](https://a.de/agb) und die Widerrufsbelehrung einschließlich Muster-Widerrufsformular." +
           end},
      {"separate", "https://a.de/agb", "https://a.de/w", "",
       "Es gelten die [AGB](https://a.de/agb) und die [Widerrufsbelehrung einschließlich "
       "Muster-Widerrufsformular](https://a.de/w)." +
           end},
      {"combined", "https://a.de/agb", "", "",
       "Es gelten die [AGB und die Widerrufsbelehrung einschließlich Muster-Widerrufsformular](https://a.de/agb)." +
           end},
      // The combined document holds the withdrawal instructions; a stored
      // withdrawal address is never used in this mode.
      {"combined", "", "https://a.de/w", "[A](agb) [W](widerruf)", "A W"},
      {"combined", "https://a.de/agb", "https://a.de/w", "[W](widerruf)", "[W](https://a.de/agb)"},
      {"separate", "https://a.de/agb", "https://a.de/w", "[A](AGB) [W](WIDERRUF) [B]",
       "[A](https://a.de/agb) [W](https://a.de/w) [B](https://a.de/agb)"},
      {"separate", "https://a.de/agb", "", "[Seite](https://x.de) und [] bleiben",
       "[Seite](https://x.de) und [] bleiben"},
      {"separate", "https://a.de/agb", "", "Ohne Klammern.", "Ohne Klammern."},
  };
  for (const Case& c : cases) {
    set({{"legal_documents_mode", c.mode},
         {"legal_terms_link_url", c.terms},
         {"legal_withdrawal_link_url", c.withdrawal},
         {"digital_checkout_notice", c.notice}});
    web::AppContext context(*application);
    EXPECT_EQ(d::checkout_notice(app::db::get_db()), c.expected) << c.notice;
  }
}

// ---------------------------------------------------------------- files

TEST_F(Digital, DeliveryFilesFolderThenChosenArticleFiles) {
  const std::int64_t order = add_order(7);
  write_file(delivery_folder(7) / "b.pdf", 10);
  write_file(delivery_folder(7) / "a.png", 5);
  write_file(delivery_folder(7) / "unter" / "versteckt.txt", 3);
  const std::int64_t chosen = add_article("digital", R"(["z.stl", "a.png", "fehlt.txt"])");
  write_file(article_folder(chosen) / "z.stl", 7);
  write_file(article_folder(chosen) / "a.png", 4);
  write_file(article_folder(chosen) / "nicht-gewaehlt.txt", 4);
  const std::int64_t printed = add_article("druck", R"(["p.txt"])");
  write_file(article_folder(printed) / "p.txt", 4);
  const std::int64_t broken = add_article("digital", "kein json");
  write_file(article_folder(broken) / "kein", 4);
  for (int i = 0; i < 3; ++i) add_item(order, chosen);
  add_item(order, printed);
  add_item(order, broken);
  add_item(order, 999);  // an article deleted since
  add_item(order, nullptr);

  web::AppContext context(*application);
  const std::vector<d::DeliveryFile> files = d::delivery_files(customer_row(anna), order_row(order));
  std::vector<std::tuple<std::string, std::int64_t, bool, bool>> seen;
  for (const d::DeliveryFile& f : files) seen.emplace_back(f.name, f.size, f.path.has_value(), f.is_image);
  const std::vector<std::tuple<std::string, std::int64_t, bool, bool>> expected = {
      {"a.png", 5, false, true}, {"b.pdf", 10, false, false}, {"a.png", 4, true, true}, {"z.stl", 7, true, false}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(d::files_size(files), 26);
  EXPECT_FALSE(files[0].article_id);
  EXPECT_FALSE(files[0].download_url);
  EXPECT_EQ(*files[3].path, article_folder(chosen) / "z.stl");
  EXPECT_EQ(*files[3].article_id, chosen);
  // Built from the route table in an application context, without a request.
  EXPECT_EQ(*files[3].download_url, "/artikel/" + support::int_str(chosen) + "/dateien/z.stl");
  EXPECT_TRUE(files[3].is_3d_preview);

  const std::int64_t empty = add_order(8);
  EXPECT_TRUE(d::delivery_files(customer_row(anna), order_row(empty)).empty());
  EXPECT_EQ(d::files_size({}), 0);
}

// ---------------------------------------------------------------- state

TEST_F(Digital, IsPaidInBothInvoiceModes) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t)> make;
    bool own_mode;
    bool extern_mode;
  };
  const std::vector<Case> cases = {
      {"nothing", [](std::int64_t) {}, false, false},
      {"card payment", [this](std::int64_t o) { update(o, "stripe_paid_at = '2026-03-01 10:00:00'"); }, true, true},
      {"payment row of 0", [this](std::int64_t o) { add_payment(o, 0); }, false, true},
      {"paid invoice", [this](std::int64_t o) { add_invoice(o, "R-" + support::int_str(o), "bezahlt"); }, true, true},
      {"open invoice", [this](std::int64_t o) { add_invoice(o, "R-" + support::int_str(o), "offen"); }, false, false},
      {"only a paid correction",
       [this](std::int64_t o) {
         const std::int64_t first = add_invoice(o, "R-" + support::int_str(o), "offen");
         add_invoice(o, "S-" + support::int_str(o), "bezahlt", first);
       },
       false, false},
  };
  int number = 1;
  for (const Case& c : cases) {
    const std::int64_t order = add_order(number++);
    c.make(order);
    for (const bool own : {true, false}) {
      set({{"invoice_mode", own ? "" : "extern"}});
      web::AppContext context(*application);
      EXPECT_EQ(d::is_paid(app::db::get_db(), order_row(order)), own ? c.own_mode : c.extern_mode)
          << c.name << (own ? " own" : " extern");
    }
  }
}

nlohmann::json session(const char* email, bool ticked) {
  nlohmann::json s = {{"id", "cs_test_1"},
                      {"custom_text", {{"terms_of_service_acceptance", {{"message", "Ich stimme zu."}}}}}};
  if (email) s["customer_details"] = {{"email", email}, {"name", "Anna"}};
  if (ticked) s["consent"] = {{"terms_of_service", "accepted"}};
  return s;
}

TEST_F(Digital, RecordStripeConsent) {
  const std::int64_t other = add_customer("Ben", "ben@example.org", 2);
  (void)other;
  const std::int64_t without = add_customer("Cleo", nullptr, 3);
  const std::int64_t with = add_customer("Dora", "dora@example.org", 4);
  struct Case {
    const char* name;
    std::int64_t customer;
    nlohmann::json session;
    std::string paid_at;
    bool consent_before;
    const char* delivery_email;
    const char* customer_email;  // nullptr: stays empty
    const char* consent_at;      // nullptr: none recorded
    const char* source;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"address of another customer",
       without,
       session(" BEN@example.org", true),
       "2026-03-01 10:00:00",
       false,
       " BEN@example.org",
       nullptr,
       "2026-03-01 10:00:00",
       "stripe",
       {R"(digital_consent {"source": "stripe"})"}},
      {"customer address kept",
       with,
       session("neu@example.org", true),
       "2026-03-01 10:00:00",
       false,
       "neu@example.org",
       "dora@example.org",
       "2026-03-01 10:00:00",
       "stripe",
       {R"(digital_consent {"source": "stripe"})"}},
      {"address given to a customer without one",
       without,
       session("cleo@example.org", false),
       "",
       false,
       "cleo@example.org",
       "cleo@example.org",
       nullptr,
       nullptr,
       {}},
      {"box not ticked",
       with,
       session("dora@example.org", false),
       "2026-03-01 10:00:00",
       false,
       "dora@example.org",
       "dora@example.org",
       nullptr,
       nullptr,
       {}},
      {"consent recorded before",
       with,
       session(nullptr, true),
       "2026-03-01 10:00:00",
       true,
       nullptr,
       "dora@example.org",
       "2026-02-01",
       "email",
       {}},
  };
  int number = 10;
  for (const Case& c : cases) {
    db->execute("UPDATE customers SET email = NULL WHERE id = ?", {without});
    db->commit();
    const std::int64_t order = add_order(number++, "digital", "in_arbeit", c.customer);
    if (c.consent_before)
      update(order, "digital_consent_at = '2026-02-01', digital_consent_source = 'email', digital_consent_note = 'x'");
    {
      web::AppContext context(*application);
      sql::Connection& conn = app::db::get_db();
      d::record_stripe_consent(conn, *conn.query_one("SELECT * FROM orders WHERE id = ?", {order}), c.session,
                               c.paid_at);
      conn.commit();
    }
    const sql::Row o = order_row(order);
    const sql::Row cust = customer_row(c.customer);
    EXPECT_EQ(o["digital_delivery_email"].is_text() ? o["digital_delivery_email"].as_text() : "",
              c.delivery_email ? c.delivery_email : "")
        << c.name;
    EXPECT_EQ(cust["email"].is_text() ? cust["email"].as_text() : "", c.customer_email ? c.customer_email : "")
        << c.name;
    EXPECT_EQ(o["digital_consent_at"].is_text() ? o["digital_consent_at"].as_text() : "",
              c.consent_at ? c.consent_at : "")
        << c.name;
    EXPECT_EQ(o["digital_consent_source"].is_text() ? o["digital_consent_source"].as_text() : "",
              c.source ? c.source : "")
        << c.name;
    if (c.source && std::string(c.source) == "stripe") {
      EXPECT_EQ(o["digital_consent_note"].as_text(), "cs_test_1");
      EXPECT_EQ(o["digital_consent_text"].as_text(), "Ich stimme zu.");
    }
    EXPECT_EQ(events(order), c.events) << c.name;
  }
  // Without a payment time the database's clock gives the moment.
  const std::int64_t order = add_order(number++, "digital", "in_arbeit", with);
  {
    web::AppContext context(*application);
    sql::Connection& conn = app::db::get_db();
    d::record_stripe_consent(conn, *conn.query_one("SELECT * FROM orders WHERE id = ?", {order}),
                             session(nullptr, true), "");
    conn.commit();
  }
  EXPECT_EQ(order_row(order)["digital_consent_at"].as_text().size(), 19u);
}

TEST_F(Digital, ConsentMomentInLocalTime) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases = {
      {"2026-03-14 23:30:00", "15.03.2026", "00:30"},         // late evening UTC is the next day here
      {"2026-07-01 21:59:59", "01.07.2026", "23:59"},         // summer time
      {"2026-03-14 10:05:07.123456", "14.03.2026", "11:05"},  // only the first 19 characters count
      {"2026-03-14", "14.03.2026", ""},                       // a date alone is not converted
      {"14.03.2026", "14.03.2026", ""},                       // 10 characters, no such date
      {"2026-02-30", "2026-02-30", ""},
      {"2026-03-14 10:05", "2026-03-14 10:05", ""},  // without seconds
      {"gestern", "gestern", ""},
      {"", "–", ""},
      {std::nullopt, "–", ""},
  };
  for (const auto& [value, date, time] : cases) {
    const auto moment = d::_consent_moment(value ? std::optional<std::string_view>(*value) : std::nullopt);
    EXPECT_EQ(moment.first, date) << value.value_or("(none)");
    EXPECT_EQ(moment.second, time) << value.value_or("(none)");
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// ---------------------------------------------------------------- checks

TEST_F(Digital, ChecksBeforeDeliveryOneMissingConditionPerRow) {
  const std::string mail = "Der E-Mail-Versand ist nicht eingerichtet (Einstellungen → Firma & E-Mail).";
  const std::string company =
      "Für Rechnungen fehlt in den Firmendaten noch: Name des Inhabers – bitte zuerst eintragen (Einstellungen → "
      "Firma).";
  struct Case {
    const char* name;
    std::function<void(std::int64_t, int)> change;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"all set", [](std::int64_t, int) {}, std::nullopt},
      {"standard order, nothing else set",
       [this](std::int64_t o, int) {
         update(o, "order_type = 'standard', stripe_paid_at = NULL, digital_consent_at = NULL");
       },
       "Kein digitaler Auftrag."},
      {"delivered, payment and consent gone",
       [this](std::int64_t o, int) {
         update(o, "digital_delivered_at = '2026-03-02 10:00:00', stripe_paid_at = NULL, digital_consent_at = NULL");
       },
       "Die Dateien wurden bereits geliefert."},
      {"neither paid nor agreed",
       [this](std::int64_t o, int) { update(o, "stripe_paid_at = NULL, digital_consent_at = NULL"); },
       "Es liegt noch keine Zahlung vor."},
      {"no consent", [this](std::int64_t o, int) { update(o, "digital_consent_at = ''"); },
       "Die Zustimmung des Kunden zur sofortigen Lieferung fehlt."},
      {"no files", [this](std::int64_t, int n) { fs::remove_all(delivery_folder(n)); },
       "Es sind noch keine Dateien für den Kunden hinterlegt."},
      {"files of exactly the limit",
       [this](std::int64_t, int n) {
         fs::remove(delivery_folder(n) / "datei.pdf");
         write_file(delivery_folder(n) / "f.bin", d::MAX_ATTACHMENT_BYTES);
       },
       std::nullopt},
      {"files one byte over the limit",
       [this](std::int64_t, int n) {
         fs::remove(delivery_folder(n) / "datei.pdf");
         write_file(delivery_folder(n) / "f.bin", d::MAX_ATTACHMENT_BYTES + 1);
       },
       "Die Dateien sind zusammen größer als 18 MB und passen nicht in eine E-Mail – bitte selbst senden (z. B. per "
       "Cloud-Link) und dann als geliefert markieren."},
      {"no sender", [this](std::int64_t, int) { unset("confirmation_sender_email"); }, mail},
      {"no password",
       [this](std::int64_t, int) {
         set({{"confirmation_sender_app_password", ""}});
       },
       mail},
      {"no address anywhere",
       [this](std::int64_t o, int) {
         update(o, "digital_delivery_email = ''");
         db->execute("UPDATE customers SET email = NULL WHERE id = ?", {anna});
         db->commit();
       },
       "Für den Kunden ist keine E-Mail-Adresse bekannt."},
      {"only the order's own address",
       [this](std::int64_t o, int) {
         update(o, "digital_delivery_email = 'eigen@example.org'");
         db->execute("UPDATE customers SET email = '' WHERE id = ?", {anna});
         db->commit();
       },
       std::nullopt},
      {"combined document missing",
       [this](std::int64_t, int) { fs::remove(data_dir / "rechtstexte" / "agb-und-widerrufsbelehrung.pdf"); },
       "Kombinierte AGB- und Widerrufsbelehrung ist unter Einstellungen → Rechtliches nicht hinterlegt."},
      {"separate documents, neither stored",
       [this](std::int64_t, int) {
         set({{"legal_documents_mode", "separate"}});
       },
       "AGB ist unter Einstellungen → Rechtliches nicht hinterlegt."},
      {"separate documents, terms stored",
       [this](std::int64_t, int) {
         set({{"legal_documents_mode", "separate"}});
         store_legal("agb.pdf");
       },
       "Widerrufsbelehrung ist unter Einstellungen → Rechtliches nicht hinterlegt."},
      {"no invoice, company data incomplete", [this](std::int64_t, int) { unset("company_owner_name"); }, company},
      {"an invoice, company data incomplete",
       [this](std::int64_t o, int n) {
         unset("company_owner_name");
         add_invoice(o, "R-" + std::to_string(n));
       },
       std::nullopt},
      {"only a correction invoice, company data incomplete",
       [this](std::int64_t o, int n) {
         unset("company_owner_name");
         // The invoice it corrects belongs to another order.
         const std::int64_t elsewhere = add_invoice(add_order(900 + n), "R-9" + std::to_string(n));
         add_invoice(o, "S-" + std::to_string(n), "offen", elsewhere);
       },
       company},
  };
  int number = 1;
  for (const Case& c : cases) {
    fs::remove_all(data_dir / "rechtstexte");
    set({{"legal_documents_mode", "combined"},
         {"confirmation_sender_email", "shop@example.org"},
         {"confirmation_sender_app_password", "geheim"},
         {"company_name", "Druck"},
         {"company_owner_name", "Anna Muster"},
         {"company_street", "Hauptstr. 1"},
         {"company_zip_code", "12345"},
         {"company_city", "Berlin"},
         {"company_email", "shop@example.org"},
         {"company_tax_number", "12/345"}});
    db->execute("UPDATE customers SET email = 'anna@example.org' WHERE id = ?", {anna});
    db->commit();
    store_legal("agb-und-widerrufsbelehrung.pdf");
    const int n = number++;
    const std::int64_t order = add_order(n);
    update(order, "stripe_paid_at = '2026-03-01 10:00:00', digital_consent_at = '2026-03-01'");
    write_file(delivery_folder(n) / "datei.pdf", 100);
    c.change(order, n);
    web::AppContext context(*application);
    const support::Outcome<> ready = d::delivery_problem(app::db::get_db(), order_row(order), customer_row(anna));
    EXPECT_EQ(ready ? std::nullopt : std::optional<std::string>(ready.error()), c.expected) << c.name;
  }
}

}  // namespace
