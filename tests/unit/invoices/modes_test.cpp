// The document modes: the reading and writing rules, the cache of one
// application context, the refusal texts and the document flags the page
// templates see.
#include <gtest/gtest.h>

#include "app/context.h"
#include "app/packages.h"
#include "unit/invoices/fixture.h"
#include "web/context.h"

namespace invoices_test {
namespace {

namespace pk = app::packages;

const std::string OFFER_TEXT = "Angebote erstellst du mit deinem eigenen Programm (Einstellungen \u2192 Zahlungen).";
const std::string INVOICE_TEXT =
    "Rechnungen erstellst du mit deinem eigenen Programm (Einstellungen \u2192 Zahlungen).";

class Modes : public DbTest {
 protected:
  void store(const std::string& key, const std::optional<std::string>& value) {
    db->execute("DELETE FROM settings WHERE key = ?", {key});
    if (value) db->execute("INSERT INTO settings (key, value) VALUES (?, ?)", {key, *value});
    db->commit();
  }
  std::string stored(const std::string& key) {
    return db->scalar("SELECT value FROM settings WHERE key = ?", {key}).as_text();
  }
};

TEST_F(Modes, ReadingRuleOutsideAnyContext) {
  ASSERT_FALSE(web::has_app_context());
  struct Case {
    std::optional<std::string> value;
    bool own;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true},        {"norvelka", true}, {"Extern", true},
      {" extern", true},    {"extern ", true}, {"papier", true},   {"extern", false},
  };
  for (const Case& c : cases) {
    store("invoice_mode", c.value);
    store("offer_mode", c.value);
    // Outside a context every call reads the setting again.
    EXPECT_EQ(pk::own_invoices(*db), c.own) << c.value.value_or("(missing)");
    EXPECT_EQ(pk::own_offers(*db), c.own) << c.value.value_or("(missing)");
  }
}

TEST_F(Modes, WritingRule) {
  struct Case {
    std::optional<std::string> offer, invoice;
    std::string stored_offer, stored_invoice;
  };
  const Case cases[] = {
      {"extern", "papier", "extern", "norvelka"},
      {std::nullopt, std::nullopt, "norvelka", "norvelka"},
      {"norvelka", "extern", "norvelka", "extern"},
      {"Extern", "", "norvelka", "norvelka"},
  };
  for (const Case& c : cases) {
    pk::set_document_modes(*db, c.offer, c.invoice);
    db->commit();
    EXPECT_EQ(stored("offer_mode"), c.stored_offer);
    EXPECT_EQ(stored("invoice_mode"), c.stored_invoice);
  }
}

TEST_F(Modes, CachePerContextAndFlags) {
  web::AppContext ctx(*application);
  EXPECT_TRUE(pk::own_invoices(*db));
  auto flags = pk::feature_flags(*db);
  EXPECT_EQ(flags,
            (std::map<std::string, bool>{{"own_offers", true}, {"own_invoices", true}, {"invoice_archive", true}}));

  // Another connection's change is not seen within the same context ...
  {
    sql::Connection other = open_db();
    other.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('invoice_mode', 'extern')");
    other.commit();
  }
  EXPECT_TRUE(pk::own_invoices(*db));
  // ... but the context's own write drops the cache.
  pk::set_document_modes(*db, "norvelka", "extern");
  db->commit();
  EXPECT_FALSE(pk::own_invoices(*db));
  flags = pk::feature_flags(*db);
  EXPECT_FALSE(flags["own_invoices"]);
  EXPECT_FALSE(flags["invoice_archive"]) << "no invoice made in the program";
  add_invoice(add_customer("Anna"), "2026-0001");
  EXPECT_TRUE(pk::feature_flags(*db)["invoice_archive"]);

  // The templates' view: known flags by value, unknown names true.
  const jinja::Dict status = app::inject_status(application->static_folder().value_or(std::filesystem::path()));
  const jinja::Value* templ = status.find(std::string_view("feature_flags"));
  ASSERT_NE(templ, nullptr);
  EXPECT_FALSE(templ->getattr("own_invoices").truthy());
  EXPECT_TRUE(templ->getattr("own_offers").truthy());
  EXPECT_TRUE(templ->getattr("something_else").truthy());
}

// The refusal's message; none when the endpoint passes.
std::optional<std::string> blocked(const support::Outcome<>& allowed) {
  if (allowed) return std::nullopt;
  return allowed.error();
}

TEST_F(Modes, RefusalTexts) {
  web::AppContext ctx(*application);
  EXPECT_EQ(blocked(pk::mode_blocked_message(*db, "invoices.new")), std::nullopt) << "both made in the program";
  pk::set_document_modes(*db, "extern", "norvelka");
  db->commit();
  EXPECT_EQ(blocked(pk::mode_blocked_message(*db, "orders.offer_pdf")), OFFER_TEXT);
  EXPECT_EQ(blocked(pk::mode_blocked_message(*db, "payments.send_offer")), OFFER_TEXT);
  EXPECT_EQ(blocked(pk::mode_blocked_message(*db, "payments.create_invoice")), std::nullopt);
  pk::set_document_modes(*db, "extern", "extern");
  db->commit();
  for (const char* endpoint :
       {"invoices.new", "invoices.form_preview", "payments.create_invoice", "payments.invoice_preview"})
    EXPECT_EQ(blocked(pk::mode_blocked_message(*db, endpoint)), INVOICE_TEXT) << endpoint;
  for (const char* endpoint : {"orders.show", "invoices.index", "invoices.show", ""})
    EXPECT_EQ(blocked(pk::mode_blocked_message(*db, endpoint)), std::nullopt) << endpoint;
}

// What the pages offer of the invoices by the invoice mode and the stored
// invoices: the menu and the start page lead to the invoice list only while
// it can hold invoices, and no page offers a new invoice that would only be
// refused.
TEST_F(Modes, PagesOfferTheArchiveOnlyWhileItCanHoldInvoices) {
  const auto anna = add_customer("Anna");
  const auto order = add_order(anna);
  add_part(order, "Vase", 25.0, 1);
  const std::string order_page = "/auftraege/" + std::to_string(order);
  const std::vector<std::string> pages = {"/", "/rechnungen/", "/auftraege/", order_page,
                                          "/kunden/" + std::to_string(anna)};
  struct Case {
    const char* mode;
    bool invoice_stored;
    bool archive;  // the menu's and the start page's link to the list
    bool new_invoice;
  };
  const Case cases[] = {
      {"norvelka", false, true, true},
      {"extern", false, false, false},
      {"extern", true, true, false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.mode) + (c.invoice_stored ? " with an invoice" : " without invoices");
    store("invoice_mode", c.mode);
    db->execute("DELETE FROM invoices");
    db->commit();
    if (c.invoice_stored) add_invoice(anna, "2026-0001");
    for (const std::string& path : pages) {
      const auto r = client->get(path);
      ASSERT_EQ(r.status, 200) << name << " " << path;
      const std::string html = r.data();
      EXPECT_EQ(html.find(">Rechnungen</a>") != std::string::npos, c.archive) << name << " " << path;
      EXPECT_EQ(html.find("Neue Rechnung") != std::string::npos, c.new_invoice && path == "/rechnungen/")
          << name << " " << path;
      EXPECT_EQ(html.find("/rechnungen/neu") != std::string::npos,
                c.new_invoice && (path == "/rechnungen/" || path == order_page))
          << name << " " << path;
    }
    EXPECT_EQ(client->get("/").data().find("Zu den Rechnungen") != std::string::npos, c.archive) << name;
  }
  // Opened all the same (a bookmark), the list says where invoices are made.
  store("invoice_mode", "extern");
  db->execute("DELETE FROM invoices");
  db->commit();
  EXPECT_NE(client->get("/rechnungen/").data().find(INVOICE_TEXT.substr(0, 40)), std::string::npos);
}

}  // namespace
}  // namespace invoices_test
