// Document designs: the stored choice, accent shades, the document record,
// which template renders, and the column footer.
#include <gtest/gtest.h>

#include <memory>

#include "app/db/connection.h"
#include "app/pdf/designs.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "web/context.h"

namespace pdf_test {
namespace {

namespace d = app::pdf::designs;

// Tests here write settings through db and then call the design functions on that same connection,
// so what they read back is what store has just committed. Tests that need no database use plain
// TEST instead.
class Designs : public test_common::TestApp {
 protected:
  Designs() : TestApp("pdf-designs") {}
  std::unique_ptr<sql::Connection> db;
  std::unique_ptr<web::AppContext> ctx;

  // The base SetUp runs first because config.DATABASE and the application are read straight after
  // it.
  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    ctx = std::make_unique<web::AppContext>(*application);
  }
  // Release runs in reverse: the context refers to the application and the connection to its
  // database, so both go before the base class tears those down.
  void TearDown() override {
    ctx.reset();
    db.reset();
    TestApp::TearDown();
  }
  // The row is deleted first, so a null value leaves the key absent, which is a different case
  // from a stored empty string. The commit matters to tests that provoke a rollback later: the
  // rollback must return to this value and not undo it.
  void store(std::string_view key, std::optional<std::string> value) {
    db->execute("DELETE FROM settings WHERE key = ?", {std::string(key)});
    if (value) app::db::set_setting(*db, key, *value);
    db->commit();
  }
  // Reads the raw setting without the trimming and fallback that get_design and get_accent apply,
  // so a test can tell what was really written.
  std::optional<std::string> stored(std::string_view key) { return app::db::get_setting(*db, key); }
};

TEST_F(Designs, StoredDesignAndAccentFallBack) {
  struct Case {
    std::optional<std::string> stored;
    std::string design;
  };
  // Surrounding blanks are dropped, but the match is case-sensitive: " klassisch " is found while
  // "Klassisch" falls back to "standard", as do a missing row and an empty one.
  for (const Case& c : std::vector<Case>{{std::nullopt, "standard"},
                                         {" klassisch ", "klassisch"},
                                         {"Klassisch", "standard"},
                                         {"", "standard"},
                                         {"quittung", "quittung"}}) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    store(d::DESIGN_KEY, c.stored);
    EXPECT_EQ(d::get_design(*db), c.design);
  }
  struct AccentCase {
    std::optional<std::string> stored;
    std::string accent;
  };
  // After trimming, an accent counts only as "#" plus exactly six hex digits. The rows break one
  // part each: too short, no "#", the letter g, and a seventh digit. A valid value comes back in
  // lower case, and anything else gives the default "#0f766e".
  for (const AccentCase& c : std::vector<AccentCase>{{std::nullopt, "#0f766e"},
                                                     {"#abc", "#0f766e"},
                                                     {"abcdef", "#0f766e"},
                                                     {"#abcdeg", "#0f766e"},
                                                     {"#abcdef1", "#0f766e"},
                                                     {" #ABCDEF ", "#abcdef"}}) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    store(d::ACCENT_KEY, c.stored);
    EXPECT_EQ(d::get_accent(*db), c.accent);
  }
}

TEST_F(Designs, SaveRefusesUnknownDesignsAndMalformedAccents) {
  struct Case {
    const char* name;
    std::string design;
    // Null means the caller gives no accent and the stored one stays. An empty string is a given
    // value, and it is refused.
    std::optional<std::string> accent;
    bool refused;
    std::optional<std::string> design_after;  // after commit on success, rollback on refusal
    std::optional<std::string> accent_after;
  };
  // The second row is the one that needs the transaction: "betrag" is a valid design and only the
  // accent fails, yet the design must still read "minimal" afterwards. In the third row the accent
  // is fine, so the error has to come from the design.
  const std::vector<Case> cases = {
      {"design only", "betrag", std::nullopt, false, "betrag", "#123456"},
      {"empty accent refused after the design", "betrag", "", true, "minimal", "#123456"},
      {"unknown design refused first", "Betrag", "#ABCDEF", true, "minimal", "#123456"},
      {"both, accent lowered", "akzent", "#ABCDEF", false, "akzent", "#abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the same two committed values, because a successful row before it has
    // changed them.
    store(d::DESIGN_KEY, "minimal");
    store(d::ACCENT_KEY, "#123456");
    bool refused = false;
    try {
      // The exception has to leave the lambda so that the transaction rolls back before the catch
      // block runs. Catching it inside would let a half-finished save be committed.
      db->transaction([&] { d::save(*db, c.design, c.accent); });
    } catch (const d::InvalidValue& e) {
      refused = true;
      // The error carries the rejected input unchanged. Reading the accent here relies on each
      // refused row with a valid design also giving one.
      EXPECT_EQ(e.value(), c.design == "Betrag" ? c.design : *c.accent);
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(stored(d::DESIGN_KEY), c.design_after);
    EXPECT_EQ(stored(d::ACCENT_KEY), c.accent_after);
  }
}

TEST_F(Designs, OptionsMarkExactlyTheUsedDesign) {
  // The second name is no known design. The list must then mark "standard", so a form built from
  // it still has one choice selected.
  for (const char* s : {"elegant", "gibtsnicht"}) {
    SCOPED_TRACE(s);
    store(d::DESIGN_KEY, s);
    const auto opts = d::options(*db);
    // Adding or removing a design means changing this count.
    ASSERT_EQ(opts.size(), 8u);
    int selected = 0;
    for (const auto& o : opts) {
      if (o.selected) {
        ++selected;
        EXPECT_EQ(o.key, std::string(s) == "elegant" ? "elegant" : "standard");
      }
    }
    EXPECT_EQ(selected, 1);
  }
}

TEST(AccentShades, MixTowardWhiteRoundingHalfToEven) {
  struct Case {
    const char* accent;
    double mix;
    const char* expected;
  };
  // The mix is the share of white: 0.0 keeps the colour and 1.0 gives white. Two rows hit exact
  // ties. Black at 0.7 gives 255 * 0.7 = 178.5, which goes down to 178 (b2). The blue channel 6e
  // at 0.7 gives 110 + 145 * 0.7 = 211.5, which goes up to 212 (d4). Plain rounding up or down
  // would fail one of them.
  for (const Case& c : std::vector<Case>{{"#000000", 0.7, "#b2b2b2"},
                                         {"#ffffff", 0.7, "#ffffff"},
                                         {"#ffffff", 0.0, "#ffffff"},
                                         {"#0f766e", 0.92, "#ecf4f3"},
                                         {"#0f766e", 0.7, "#b7d6d4"},
                                         {"#0f766e", 0.0, "#0f766e"},
                                         {"#0f766e", 1.0, "#ffffff"}}) {
    SCOPED_TRACE(std::string(c.accent) + " " + std::to_string(c.mix));
    EXPECT_EQ(d::detail::_accent_soft(c.accent, c.mix), c.expected);
  }
}

// The paid date is filled in by default even for unpaid invoices, so the tests can show that the
// record leaves it out unless the state calls for it.
jinja::Value invoice(jinja::Value credit, const char* due, const char* status, const char* paid = "2026-03-05") {
  jinja::Dict i;
  i.set("credit_for_invoice_id", credit);
  i.set("due_date", due);
  i.set("status", status);
  i.set("invoice_number", "2026-0001");
  i.set("issue_date", "2026-03-01");
  i.set("paid_date", paid);
  i.set("amount", 30.0);
  return jinja::Value(std::move(i));
}

// The smallest context used for an invoice record: the invoice itself and one line item with no
// quantity.
jinja::Dict invoice_ctx(jinja::Value inv) {
  jinja::Dict c;
  c.set("invoice", std::move(inv));
  jinja::Dict line;
  line.set("description", "Vase");
  line.set("price", 30.0);
  c.set("items", jinja::Value(jinja::List{jinja::Value(std::move(line))}));
  return c;
}

// Keeps an absent key apart from a key holding none, since a template may treat the two
// differently. Booleans come out as "True" and "False". The value passed in must be a dict.
std::string field(const jinja::Value& doc, const char* key) {
  const jinja::Value* v = doc.dict().find(std::string_view(key));
  if (!v) return "(missing)";
  if (v->is_none()) return "(none)";
  return v->to_string();
}

TEST(DocRecord, InvoiceStates) {
  struct Case {
    const char* name;
    jinja::Value inv;
    const char* title;
    const char* is_open;
    const char* due;
    const char* paid;
    const char* total_label;
  };
  // A credit id of 0 counts as no credit, just like null; 1 turns the invoice into a correction
  // with its own title and total label. The due date appears only while the invoice is open, and
  // an unpaid invoice without a due date does not count as open. A correction shows neither date,
  // even though its status is "bezahlt" and both dates are set.
  const std::vector<Case> cases = {
      {"open", invoice(nullptr, "2026-03-15", "offen"), "Rechnung", "True", "2026-03-15", "(none)", "Rechnungsbetrag"},
      {"overdue", invoice(0, "2026-03-15", "ueberfaellig"), "Rechnung", "True", "2026-03-15", "(none)",
       "Rechnungsbetrag"},
      {"no due date", invoice(nullptr, "", "offen"), "Rechnung", "False", "(none)", "(none)", "Rechnungsbetrag"},
      {"paid", invoice(nullptr, "2026-03-15", "bezahlt"), "Rechnung", "False", "(none)", "2026-03-05",
       "Rechnungsbetrag"},
      {"correction", invoice(1, "2026-03-15", "bezahlt"), "Korrekturrechnung", "False", "(none)", "(none)",
       "Korrekturbetrag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const jinja::Value doc = d::detail::_doc("invoice", invoice_ctx(c.inv));
    EXPECT_EQ(field(doc, "title"), c.title);
    EXPECT_EQ(field(doc, "is_open"), c.is_open);
    EXPECT_EQ(field(doc, "due_date"), c.due);
    EXPECT_EQ(field(doc, "paid_date"), c.paid);
    EXPECT_EQ(field(doc, "total_label"), c.total_label);
    EXPECT_EQ(field(doc, "preview_text"), "Vorschau – noch nicht erstellt");
    EXPECT_EQ(doc.dict().find(std::string_view("positions"))->list().size(), 1u);
  }
}

// A null today leaves the key out of the context, while an empty string sets it to an empty value.
// The cost may likewise be null or 0.0, so both forms of "no shipping" can be built.
jinja::Dict offer_ctx(jinja::Value cost, const char* method, const char* created, std::optional<std::string> today) {
  jinja::Dict o;
  o.set("shipping_cost", cost);
  o.set("shipping_method", method);
  o.set("offer_number", "2026-0003");
  o.set("offer_created_at", created);
  jinja::Dict c;
  c.set("order", jinja::Value(std::move(o)));
  jinja::Dict line;
  line.set("description", "Vase");
  line.set("price", 30.0);
  c.set("items", jinja::Value(jinja::List{jinja::Value(std::move(line))}));
  c.set("amount", 34.9);
  if (today) c.set("today", *today);
  return c;
}

TEST(DocRecord, OfferShippingLineAndDate) {
  struct Case {
    const char* name;
    jinja::Dict ctx;
    const char* last;  // description of the last position
    std::size_t count;
    const char* date;
  };
  // Shipping becomes an extra last position only when the cost is neither null nor zero, and the
  // method goes in brackets only when there is one. The date comes from the creation timestamp cut
  // to its day, as in "2026-03-01 12:30:00", or from today; when neither holds a value, the third
  // argument of _doc is used.
  const std::vector<Case> cases = {
      {"shipping with method", offer_ctx(4.9, "DHL", "2026-03-01 12:30:00", std::nullopt), "Versand (DHL)", 2,
       "2026-03-01"},
      {"shipping without method", offer_ctx(4.9, "", "", "2026-04-02"), "Versand", 2, "2026-04-02"},
      {"free shipping", offer_ctx(0.0, "DHL", "", std::nullopt), "Vase", 1, "2026-05-06"},
      {"no shipping cost", offer_ctx(nullptr, "DHL", "", ""), "Vase", 1, "2026-05-06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const jinja::Value doc = d::detail::_doc("offer", c.ctx, "2026-05-06");
    const jinja::List& positions = doc.dict().find(std::string_view("positions"))->list();
    // This must stop the test on failure, because back() on an empty list is undefined.
    ASSERT_EQ(positions.size(), c.count);
    EXPECT_EQ(field(positions.back(), "description"), c.last);
    if (c.count == 2) {
      // The shipping position does have these keys, set to none, so a template can look them up as
      // on any other line.
      EXPECT_EQ(field(positions.back(), "quantity"), "(none)");
      EXPECT_EQ(field(positions.back(), "unit_price"), "(none)");
    }
    // The caller's list stays as it was.
    EXPECT_EQ(c.ctx.find(std::string_view("items"))->list().size(), 1u);
    EXPECT_EQ(field(doc, "date"), c.date);
    EXPECT_EQ(field(doc, "title"), "Angebot");
    EXPECT_EQ(field(doc, "due_date"), "(none)");
  }
}

// The subject line: title and number, and a preview's note in place of a
// number still to be given.
TEST(DocRecord, Subject) {
  // With an empty number the title stands alone, with no trailing space or empty brackets.
  struct Case {
    const char* title;
    const char* number;
    const char* expected;
  } cases[] = {
      {"Rechnung", "R-2026-0001", "Rechnung R-2026-0001"},
      {"Korrekturrechnung", "K-2026-0002", "Korrekturrechnung K-2026-0002"},
      {"Rechnung", "wird beim Erstellen vergeben", "Rechnung (Nummer wird beim Erstellen vergeben)"},
      {"Angebot", "wird beim Senden vergeben", "Angebot (Nummer wird beim Senden vergeben)"},
      {"Angebot", "", "Angebot"},
  };
  for (const Case& c : cases) EXPECT_EQ(d::subject(c.title, c.number), c.expected);
}

TEST(DocRecord, MissingKeysAreErrors) {
  // An empty context raises an error instead of giving a record with gaps, so callers must supply
  // the document and its items.
  EXPECT_THROW(d::detail::_doc("invoice", jinja::Dict{}), std::out_of_range);
  EXPECT_THROW(d::detail::_doc("offer", jinja::Dict{}), std::out_of_range);
}

TEST_F(Designs, RenderPicksTheTemplateAndFillsDefaults) {
  store(d::DESIGN_KEY, "minimal");
  // Only the invoice, its items and an empty company are given. Rendering has to fill in whatever
  // else the templates read.
  jinja::Dict c = invoice_ctx(invoice(1, "", "bezahlt"));
  c.set("company", jinja::Dict{});
  struct Case {
    std::optional<std::string> design;
    const char* marker;  // a text only that design's page has
  };
  // No design, an empty one and an unknown one all lead to the stored "minimal", not to
  // "standard". A known name overrides the stored choice.
  for (const Case& k : std::vector<Case>{{std::nullopt, "text-transform: uppercase; letter-spacing: 0.08em"},
                                         {"", "text-transform: uppercase; letter-spacing: 0.08em"},
                                         {"gibtsnicht", "text-transform: uppercase; letter-spacing: 0.08em"},
                                         {"quittung", "class=\"receipt\""},
                                         {"klassisch", "class=\"window\""},
                                         {"standard", "background: #1e293b"}}) {
    SCOPED_TRACE(k.design.value_or("(none)"));
    const std::string html = d::render(*db, "invoice", c, k.design);
    EXPECT_NE(html.find(k.marker), std::string::npos);
    EXPECT_NE(html.find("Korrekturrechnung"), std::string::npos);
    EXPECT_NE(html.find("Vase"), std::string::npos);
  }
  // The untidy value is cleaned on reading, so the page contains the trimmed, lower-case colour.
  store(d::ACCENT_KEY, " #ABCDEF ");
  EXPECT_NE(d::render(*db, "invoice", c, "akzent").find("background: #abcdef"), std::string::npos);
  // Naming a design for one rendering must not change the saved choice.
  EXPECT_EQ(stored(d::DESIGN_KEY), "minimal");
}

TEST_F(Designs, EveryDesignRendersAnOfferWithItsDefaults) {
  jinja::Dict c = offer_ctx(4.9, "DHL", "2026-03-01 10:00:00", std::nullopt);
  c.set("company", jinja::Dict{});
  c.set("customer", jinja::Value::none());
  c.set("payment_blocks", jinja::Value(jinja::List{}));
  c.set("payment_link", "https://buy.stripe.com/vorschau");
  c.set("payment_link_qr", "data:image/png;base64,AAAA");
  c.set("offer_valid_until", "2026-03-15");
  c.set("preview", true);
  // Looping over the table itself means a newly added design is tested without touching this test.
  for (const d::Design& design : d::DESIGNS) {
    SCOPED_TRACE(std::string(design.key));
    const std::string html = d::render(*db, "offer", c, std::string(design.key));
    // These texts must survive in every layout. They also cover formatting: the amount 34.9 (30.0
    // plus 4.9 shipping) prints as "34,90", and the date 2026-03-15 as "15.03.2026".
    for (const char* text : {"Angebot", "2026-0003", "Versand (DHL)", "34,90", "15.03.2026",
                             "https://buy.stripe.com/vorschau", "Vorschau – noch nicht versendet"})
      EXPECT_NE(html.find(text), std::string::npos) << text;
  }
}

app::settings::CompanySettings company(std::optional<std::string> owner, std::optional<std::string> name,
                                       std::optional<std::string> street, std::optional<std::string> zip,
                                       std::optional<std::string> city, std::optional<std::string> email,
                                       std::optional<std::string> tax) {
  // All eight keys are present even when their value is null, because the letter footer throws on
  // a missing key. The owner is the first argument and the company name the second.
  return {{"company_name", name},          {"company_owner_name", owner}, {"company_street", street},
          {"company_zip_code", zip},       {"company_city", city},        {"company_email", email},
          {"company_phone", std::nullopt}, {"company_tax_number", tax}};
}

// The three columns' text, tags dropped, columns separated by "|".
std::string columns_text(const std::string& html) {
  std::string out;
  int depth = 0;
  bool in_tag = false;
  std::string tag;
  for (char ch : html) {
    if (ch == '<') {
      in_tag = true;
      tag.clear();
      continue;
    }
    if (in_tag) {
      if (ch == '>') {
        in_tag = false;
        // Matches by prefix so that a div with attributes counts too. Other tags leave the depth
        // alone.
        if (tag.rfind("div", 0) == 0) ++depth;
        if (tag == "/div") {
          --depth;
          // The columns are divs at the third level, so closing one brings the depth back to 2.
          // Each column therefore ends with a bar, the last one included. Entities are copied as
          // they stand, which keeps escaping visible in the result.
          if (depth == 2) out += "|";
        }
        if (tag == "br") out += "/";
      } else {
        tag += ch;
      }
      continue;
    }
    out += ch;
  }
  return out;
}

TEST_F(Designs, ColumnFooterForTheLetterDesignOnly) {
  store(d::DESIGN_KEY, "klassisch");
  // The shop's own footer is a template, so the expected "OWN Anna Beispiel" also proves that the
  // owner was filled in.
  const std::string own = "OWN {{ owner }}";
  const auto full = company("Anna Beispiel", "Druckerei", "Weg 1", "12345", "Berlin", "a@b.de", "DE123456789");
  EXPECT_EQ(d::footer(*db, full, own), d::footer(*db, full, own, "klassisch"));
  EXPECT_EQ(d::footer(*db, full, own, "minimal"), "OWN Anna Beispiel");
  // An unknown name gets the shop's own footer even though the stored design is the letter one.
  // This differs from render, which falls back to the stored design.
  EXPECT_EQ(d::footer(*db, full, own, "gibtsnicht"), "OWN Anna Beispiel");
  store(d::DESIGN_KEY, "akzent");
  EXPECT_EQ(d::footer(*db, full, own), "OWN Anna Beispiel");

  struct Case {
    const char* name;
    app::settings::CompanySettings company;
    const char* expected;
  };
  // In the first column the owner comes first, then the company name; with neither, the line stays
  // empty so that the address keeps its place on line two. The tax line keeps its place in the
  // same way when there is no e-mail. The form of the tax number selects the label: "DE123456789"
  // gets "USt-IdNr." and "12/345/67890" gets "St.-Nr.".
  const std::vector<Case> cases = {
      {"full", full, "Anna Beispiel/Weg 1 · 12345 Berlin|E-Mail: a@b.de/USt-IdNr. DE123456789|/Seite  von |"},
      {"company name stands in", company("", "Druckerei", std::nullopt, "", "", "", ""), "Druckerei||/Seite  von |"},
      {"no name keeps the address on line two", company("", "", "Weg 1", "", "", "", "12/345/67890"),
       "/Weg 1|/St.-Nr. 12/345/67890|/Seite  von |"},
      {"zip code alone", company("A", "", "", "12345", "", "", ""), "A/12345||/Seite  von |"},
      {"values escaped", company("<b>&", "", "", "", "", "", ""), "&lt;b&gt;&amp;||/Seite  von |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(columns_text(d::footer(*db, c.company, own, "klassisch")), c.expected);
  }
  // Null values are accepted, but absent keys are not.
  EXPECT_THROW(d::footer(*db, {}, own, "klassisch"), std::out_of_range);
}

TEST_F(Designs, ColumnFooterLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    const char* column3;
  };
  const std::string terms = "legal_terms_link_url", withdrawal = "legal_withdrawal_link_url",
                    privacy = "legal_privacy_link_url", mode = "legal_documents_mode";
  // In combined mode a single label covers terms and withdrawal together; in separate mode each
  // link has its own. Empty links disappear along with their separator, and with no links at all
  // the first line stays empty so the page line does not move up.
  const std::vector<Case> cases = {
      {"none: the page line is the second line",
       {{mode, "combined"}, {terms, ""}, {withdrawal, ""}, {privacy, ""}},
       "|/Seite  von |"},
      {"combined terms and privacy",
       {{mode, "combined"}, {terms, "https://x.de/agb"}, {privacy, "https://x.de/ds"}},
       "|AGB und Widerrufsbelehrung: https://x.de/agb · Datenschutz: https://x.de/ds/Seite  von |"},
      {"separate, all three",
       {{mode, "separate"}, {terms, "https://x.de/agb"}, {withdrawal, "https://x.de/w"}, {privacy, "https://x.de/ds"}},
       "|AGB: https://x.de/agb · Widerrufsbelehrung: https://x.de/w · Datenschutz: https://x.de/ds/Seite  von |"},
      {"withdrawal alone",
       {{mode, "separate"}, {terms, ""}, {withdrawal, "https://x.de/w"}, {privacy, ""}},
       "|Widerrufsbelehrung: https://x.de/w/Seite  von |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one database, so a key that a row leaves out keeps its earlier value. The second
    // row depends on this: its withdrawal link is still the empty one from the first row.
    for (const auto& [k, v] : c.settings) store(k, v);
    const std::string text = columns_text(d::footer(*db, company("A", "", "", "", "", "", ""), "", "klassisch"));
    // Cuts from the second bar onwards, which leaves the third column with the bar before it. For
    // "A||/Seite  von |" that is "|/Seite  von |".
    EXPECT_EQ(text.substr(text.find('|', text.find('|') + 1)), c.column3) << text;
  }
}

}  // namespace
}  // namespace pdf_test
