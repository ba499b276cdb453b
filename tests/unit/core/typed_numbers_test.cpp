// Amounts, prices, quantities and booking dates typed into the pages: every
// form that takes money or a number refuses what it cannot read with a
// German message that says why, stores nothing of it, and shows the form
// again as typed; no value is ever read as missing. Dates of payments,
// expenses and invoices lie within the years the shop books, and a due date
// never lies before its invoice's date.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/test_app.h"
#include "support/local_time.h"
#include "web/testing.h"

namespace {

// The bad texts of the amount fields, with what the message must say; no
// number at all gets the field's own message.
struct BadText {
  const char* text;
  const char* says;  // none: the field's message for text that is no number
};
// 1e309 is beyond the range of a double, whose largest value is about 1.8e308, and must be
// answered with the upper limit. NaN is a word that common number parsers accept, yet here it has
// to count as no number.
const BadText BAD_AMOUNTS[] = {
    {"1.234,56", "ohne Tausenderpunkt, z. B. 1234,56"},
    {"€ 12,50", nullptr},
    {"zwölf", nullptr},
    {"1e309", "10.000.000,00"},
    {"NaN", nullptr},
};
constexpr const char* NO_NUMBER = "Bitte den Betrag als Zahl angeben, z. B. 12,50.";
constexpr const char* NO_AMOUNT = "Bitte einen gültigen Betrag angeben.";

// Fixture for posting forms to the running application and looking at its database afterwards.
// Each test starts with seller details, a payment method and one customer, so that a form is
// refused for the value under test and not for lack of these.
class TypedNumbers : public test_common::TestApp {
 protected:
  TypedNumbers() : TestApp("typed-numbers") {}
  // The test's own connection, beside the requests sent through the client. It is opened after
  // TestApp::SetUp and closed before TestApp::TearDown, so it does not outlive the application's
  // set-up.
  std::unique_ptr<sql::Connection> db;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(open_db());
    // Written as an upsert, since a setting may already have its row and a plain insert would then
    // fail on the key.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"company_owner_name", "Jana Druck"},
                                                          {"company_street", "Weg 1"},
                                                          {"company_zip_code", "12345"},
                                                          {"company_city", "Ort"},
                                                          {"company_email", "shop@example.org"},
                                                          {"company_tax_number", "12/345/67890"},
                                                          {"payment_info_methods", R"(["bank_transfer"])"}})
      db->execute(
          "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          {key, value});
    db->execute(
        "INSERT INTO customers (name, street, zip_code, city, email) VALUES ('Anna', 'Weg 2', '12345', 'Ort', "
        "'anna@example.org')");
    customer = db->last_insert_rowid();
    // Without the commit, requests that use another connection would not see the settings and the
    // customer.
    db->commit();
  }
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }

  std::int64_t customer = 0;

  web::Response post(const std::string& path, web::MultiDict form) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    // A redirect is returned as it is and not followed, which lets the tests check for 302 and
    // fetch the target themselves.
    return client->open(r);
  }
  // The argument is pasted in behind FROM, so callers may append a condition, as in
  // count("settings WHERE key = ...").
  std::int64_t count(const std::string& table) { return db->scalar("SELECT COUNT(*) FROM " + table).as_int(); }
  // The messages of the answer: those on a page rendered at once, and
  // those flashed for the page a redirect leads to.
  std::string messages(const web::Response& r) {
    std::string out = r.data();
    for (const auto& row : db->query("SELECT message FROM notifications ORDER BY id"))
      out += "\n" + row["message"].as_text();
    db->execute("DELETE FROM notifications");
    db->commit();
    return out;
  }
  // Uses local time; the tests send it as the expense date and as the invoice's issue date.
  static std::string today() { return support::format_local_now("%Y-%m-%d"); }
  static std::string year() { return support::format_local_now("%Y"); }
};

// Each amount field with each bad text: refused with why, nothing stored,
// the stored value kept.
TEST_F(TypedNumbers, EveryAmountFieldRefusesWhatItCannotRead) {
  // The price of 10 is the stored value that a refused article form has to leave alone.
  db->execute("INSERT INTO articles (kind, name, price, article_number, active) VALUES ('druck', 'Vase', 10, 1, 1)");
  const std::int64_t article = db->last_insert_rowid();
  db->commit();

  // One amount field under test. send posts an otherwise acceptable form with the given text in
  // that field, and nothing_stored looks in the database for traces of it. shown_as_typed is set
  // where the form has to carry the refused text again.
  struct Form {
    const char* name;
    std::function<web::Response(const std::string&)> send;
    // For the free invoice this also covers the next_invoice settings, so a refused form must not
    // start the numbering either.
    std::function<bool()> nothing_stored;
    const char* names;  // the field or line the message names, when it names one
    bool shown_as_typed;
    const char* no_number;  // the message for text that is no number
  };
  const std::vector<Form> forms = {
      {"free invoice",
       [&](const std::string& bad) {
         // The repeated item fields are paired by their order: the bad text belongs to Gehäuse and
         // 4,90 to Versand. The message must therefore name Gehäuse, the position that cannot be
         // read.
         return post("/rechnungen/neu", {{"customer_id", std::to_string(customer)},
                                         {"item_description", "Gehäuse"},
                                         {"item_price", bad},
                                         {"item_description", "Versand"},
                                         {"item_price", "4,90"}});
       },
       [&] { return count("invoices") == 0 && count("settings WHERE key LIKE 'next_invoice%'") == 0; },
       "Position \u201eGehäuse\u201c", true, NO_NUMBER},
      {"article price",
       [&](const std::string& bad) {
         return post("/artikel/" + std::to_string(article) + "/bearbeiten",
                     {{"name", "Vase"}, {"kind", "standard"}, {"price", bad}, {"active", "1"}});
       },
       [&] { return db->scalar("SELECT price FROM articles WHERE id = ?", {article}).as_double() == 10.0; }, "Preis",
       true, NO_NUMBER},
      {"order part price",
       [&](const std::string& bad) {
         return post("/auftraege/neu", {{"customer_id", std::to_string(customer)},
                                        {"order_type", "individual"},
                                        {"status", "angefragt"},
                                        {"item_description", "Halter"},
                                        {"item_price", bad},
                                        {"item_quantity", "1"}});
       },
       [&] { return count("orders") == 0; }, "Preis bei \u201eHalter\u201c", false, NO_NUMBER},
      {"order shipping cost",
       [&](const std::string& bad) {
         // The part price of 5 is readable, so the refusal can come from the shipping cost alone.
         return post("/auftraege/neu", {{"customer_id", std::to_string(customer)},
                                        {"order_type", "individual"},
                                        {"status", "angefragt"},
                                        {"shipping_provider", "DHL"},
                                        {"shipping_method", "Paket"},
                                        {"shipping_cost", bad},
                                        {"item_description", "Halter"},
                                        {"item_price", "5"}});
       },
       [&] { return count("orders") == 0; }, "Versandkosten", true, NO_AMOUNT},
      {"manual payment",
       [&](const std::string& bad) {
         return post("/zahlungen/erfassen",
                     {{"amount", bad}, {"payment_method_type", "bank_transfer"}, {"description", "Vase"}});
       },
       [&] { return count("payments") == 0; }, nullptr, false, NO_AMOUNT},
      {"expense",
       [&](const std::string& bad) {
         // Today's date lies within the accepted years, which leaves the amount as the reason to
         // refuse.
         return post("/ausgaben/neu",
                     {{"date", today()}, {"category", "Material"}, {"description", "PLA"}, {"amount", bad}});
       },
       [&] { return count("expenses") == 0; }, nullptr, true, NO_AMOUNT},
      {"filament price",
       [&](const std::string& bad) {
         return post("/filamente/speichern", {{"material", "PLA"}, {"color", "Rot"}, {"price_per_kg", bad}});
       },
       [&] { return count("filaments WHERE material = 'PLA' AND color = 'Rot'") == 0; }, "Preis pro kg", false,
       "Bitte einen gültigen Preis pro kg angeben."},
      {"packaging cost rate",
       [&](const std::string& bad) {
         // The check after this post ignores a row with an empty value, since such a row holds no
         // rate.
         return post("/einstellungen/selbstkosten", {{"packaging_cost_per_order", bad}});
       },
       [&] { return count("settings WHERE key = 'packaging_cost_per_order' AND value != ''") == 0; }, "Verpackung",
       false, "Bitte bei \u201eVerpackung\u201c eine Zahl ab 0 angeben"},
  };
  // Eight forms times five texts give 40 posts against one database. Nothing is cleaned up in
  // between, so a row stored by one pass would also fail the later passes of that form.
  for (const Form& form : forms) {
    for (const BadText& bad : BAD_AMOUNTS) {
      SCOPED_TRACE(std::string(form.name) + " with " + bad.text);
      const web::Response r = form.send(bad.text);
      const std::string said = messages(r);
      // A text with its own message must get it in each form: 1e309 has to name 10.000.000,00
      // everywhere, while NaN falls back to the form's no_number text.
      EXPECT_NE(said.find(bad.says ? bad.says : form.no_number), std::string::npos) << said.substr(0, 400);
      if (form.names) {
        EXPECT_NE(said.find(form.names), std::string::npos);
      }
      EXPECT_TRUE(form.nothing_stored());
      if (form.shown_as_typed) {
        // On the page answered at once, or on the next view of the form.
        const std::string page = r.status == 302 ? client->get(r.location().value_or("/")).data() : r.data();
        // Looks for the raw text in a value attribute, for example value="1e309", so a form that
        // shows a converted or emptied number fails.
        EXPECT_NE(page.find(std::string("value=\"") + bad.text + "\""), std::string::npos) << "kept as typed";
        // Called for its side effect: it drops notifications left by viewing the form, so the next
        // pass starts with none.
        messages(r);
      }
    }
  }
  // The same forms with what they can read store it.
  auto r = post("/rechnungen/neu", {{"customer_id", std::to_string(customer)},
                                    {"item_description", "Gehäuse"},
                                    {"item_price", "1234,56"},
                                    {"item_description", "Versand"},
                                    {"item_price", "4,90"}});
  EXPECT_EQ(r.status, 302) << messages(r);
  // 1234.56 plus 4.90 is 1239.46. The query needs no condition because the refused posts left the
  // table empty, making this the sole invoice.
  EXPECT_DOUBLE_EQ(db->scalar("SELECT amount FROM invoices").as_double(), 1239.46);
  r = post("/artikel/" + std::to_string(article) + "/bearbeiten",
           {{"name", "Vase"}, {"kind", "standard"}, {"price", "1234,56"}, {"active", "1"}});
  EXPECT_EQ(r.status, 302) << messages(r);
  EXPECT_DOUBLE_EQ(db->scalar("SELECT price FROM articles WHERE id = ?", {article}).as_double(), 1234.56);
}

// Quantities and other numbers of an order part and an article: the same.
TEST_F(TypedNumbers, QuantitiesAndOtherNumbersAreReadOrRefused) {
  // One unreadable text for a field of an order part and a piece of the message it must bring,
  // mostly with the part's name in it.
  struct Case {
    const char* field;
    const char* text;
    const char* says;
  } cases[] = {
      {"item_quantity", "1e309", "Menge bei \u201eHalter\u201c: Die Zahl ist zu groß."},
      // A print part is made in whole pieces: its example is a whole number.
      {"item_quantity", "zwei", "Menge bei \u201eHalter\u201c: Bitte eine ganze Stückzahl ab 1 angeben, z. B. 2."},
      {"item_filament_grams", "1.234,5", "Filament bei \u201eHalter\u201c: Bitte so schreiben: ohne Tausenderpunkt"},
      {"item_print_time_hours", "NaN", "Druckzeit bei \u201eHalter\u201c"},
      {"item_labor_minutes", "viel", "Arbeit bei \u201eHalter\u201c"},
      {"item_filament_price_per_kg", "zwoelf", "Preis pro kg bei \u201eHalter\u201c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.text);
    // These fields are valid and do not include the one under test, so the value added below is
    // the only one of its name and the only reason to refuse.
    web::MultiDict form = {{"customer_id", std::to_string(customer)},
                           {"order_type", "individual"},
                           {"status", "angefragt"},
                           {"item_description", "Halter"},
                           {"item_price", "5"}};
    form.add(c.field, c.text);
    // A refused order is answered with the page itself, not with a redirect. Its data therefore
    // holds the typed parts as JSON, such as "item_quantity": "zwei", which the last check of the
    // loop looks for.
    const web::Response r = post("/auftraege/neu", form);
    EXPECT_NE(messages(r).find(c.says), std::string::npos);
    EXPECT_EQ(count("orders"), 0);
    // The refused field comes back as typed.
    EXPECT_NE(r.data().find(std::string("\"") + c.field + "\": \"" + c.text + "\""), std::string::npos)
        << r.data().substr(0, 200);
  }
  // An article position: the quantity is read or refused as well.
  const web::Response r = post("/auftraege/neu", {{"customer_id", std::to_string(customer)},
                                                  {"order_type", "standard"},
                                                  {"status", "angefragt"},
                                                  {"item_description", "Vase"},
                                                  {"item_quantity", "2 Stück"},
                                                  {"item_unit_price", "5"}});
  // The text starts with a readable 2, but the word behind it makes the whole value unreadable; it
  // must not be cut down to 2. Unlike the print part above, an article position may have a
  // fraction, so its example includes 1,5.
  EXPECT_NE(messages(r).find("Menge bei \u201eVase\u201c: Bitte eine Zahl angeben, z. B. 2 oder 1,5."),
            std::string::npos);
  EXPECT_EQ(count("orders"), 0);

  // The article form's hours, minutes and accessories.
  struct ArticleCase {
    // Added to the valid base form below. An accessory needs its name, quantity and price
    // together, and the message uses the name to say which accessory is meant.
    web::MultiDict extra;
    const char* says;
  } article_cases[] = {
      {{{"print_hours", "1.234,5"}}, "Druckzeit: Bitte so schreiben: ohne Tausenderpunkt"},
      {{{"labor_minutes", "zehn"}}, "Arbeitszeit: Bitte eine Zahl angeben"},
      {{{"acc_name", "Magnet"}, {"acc_qty", "1e309"}, {"acc_price", "1"}}, "Menge bei \u201eMagnet\u201c"},
      {{{"acc_name", "Magnet"}, {"acc_qty", "2"}, {"acc_price", "1.234,56"}}, "Stückpreis bei \u201eMagnet\u201c"},
  };
  for (const ArticleCase& c : article_cases) {
    web::MultiDict form = {{"name", "Halter"}, {"kind", "standard"}, {"price", "5"}};
    for (const auto& [key, value] : c.extra.items()) form.add(key, value);
    const web::Response answer = post("/artikel/neu", form);
    EXPECT_NE(messages(answer).find(c.says), std::string::npos) << c.says;
    EXPECT_EQ(count("articles"), 0) << c.says;
    // The article form differs from the order form: what was typed is kept for the next view
    // instead of being taken from the answer to the post.
    const std::string page = client->get("/artikel/neu").data();
    EXPECT_NE(page.find("value=\"Halter\""), std::string::npos) << "the form is kept";
    // The first view has used up the kept form, so a second one starts blank. This also keeps one
    // case from showing in the next.
    EXPECT_EQ(client->get("/artikel/neu").data().find("value=\"Halter\""), std::string::npos) << "kept once";
  }
}

// Payment, expense and invoice dates: within the years the shop books; a
// due date neither before its invoice's date nor a year after it.
TEST_F(TypedNumbers, BookingDatesLieWithinTheShopsYears) {
  // The window opens on 1 January of the previous year: in 2030 it would be 2029-01-01.
  const std::string earliest = std::to_string(std::stoi(year()) - 1) + "-01-01";
  // Both are well-formed calendar dates at the far ends of four-digit years, so they must fail on
  // the window and not on their format.
  for (const std::string& date : {std::string("0001-01-01"), std::string("9999-12-31")}) {
    SCOPED_TRACE(date);
    auto r = post(
        "/zahlungen/erfassen",
        {{"amount", "12,50"}, {"payment_method_type", "bank_transfer"}, {"description", "Vase"}, {"paid_at", date}});
    std::string said = messages(r);
    EXPECT_NE(said.find("Das Zahlungsdatum darf"), std::string::npos) << said.substr(0, 300);
    EXPECT_EQ(count("payments"), 0);
    // A refused payment must not use up a number, so no counter row may exist yet.
    EXPECT_EQ(count("settings WHERE key LIKE 'next_payment_number_%'"), 0);

    r = post("/ausgaben/neu", {{"date", date}, {"category", "Material"}, {"description", "PLA"}, {"amount", "20"}});
    said = messages(r);
    EXPECT_NE(said.find("Das Datum der Ausgabe darf"), std::string::npos);
    EXPECT_EQ(count("expenses"), 0);

    // already_paid is set, so paid_date is judged as a payment date and brings the same message as
    // the payment form.
    r = post("/rechnungen/neu", {{"customer_id", std::to_string(customer)},
                                 {"item_description", "Vase"},
                                 {"item_price", "30"},
                                 {"already_paid", "on"},
                                 {"paid_date", date}});
    said = messages(r);
    EXPECT_NE(said.find("Das Zahlungsdatum darf"), std::string::npos);
    EXPECT_EQ(count("invoices"), 0);
  }
  // The limits are named.
  auto r = post("/zahlungen/erfassen", {{"amount", "12,50"},
                                        {"payment_method_type", "bank_transfer"},
                                        {"description", "Vase"},
                                        {"paid_at", "0001-01-01"}});
  // Takes the year from the ISO date and writes it the German way: 2029-01-01 becomes 01.01.2029.
  const std::string german_earliest = "01.01." + earliest.substr(0, 4);
  EXPECT_NE(messages(r).find("nicht vor dem " + german_earliest), std::string::npos);

  // Due dates of an unpaid invoice.
  const std::string issue = today();
  struct Due {
    std::string due;
    const char* says;  // none: the invoice is made
  };
  // The cases are a date before the issue date, one far beyond 365 days after it, and the issue
  // date itself, which is the earliest due date allowed.
  const Due dues[] = {
      {"2000-01-01", "Das Fälligkeitsdatum darf nicht vor dem Rechnungsdatum"},
      {"9999-12-31", "Das Fälligkeitsdatum darf höchstens 365 Tage nach dem Rechnungsdatum liegen"},
      {issue, nullptr},
  };
  for (const Due& d : dues) {
    SCOPED_TRACE(d.due);
    // Counted afresh for each case, so the check does not depend on whether an earlier case stored
    // an invoice.
    const auto before = count("invoices");
    r = post("/rechnungen/neu", {{"customer_id", std::to_string(customer)},
                                 {"item_description", "Vase"},
                                 {"item_price", "30"},
                                 {"issue_date", issue},
                                 {"due_date", d.due}});
    const std::string said = messages(r);
    if (d.says) {
      EXPECT_NE(said.find(d.says), std::string::npos) << said.substr(0, 300);
      EXPECT_EQ(count("invoices"), before);
    } else {
      EXPECT_EQ(r.status, 302) << said.substr(0, 300);
      EXPECT_EQ(count("invoices"), before + 1);
      // The highest id is the invoice just made. It was posted without already_paid, so it has to
      // be open.
      EXPECT_EQ(db->scalar("SELECT status FROM invoices ORDER BY id DESC LIMIT 1").as_text(), "offen");
    }
  }

  // An expense stored before the window keeps its date through an
  // unchanged save.
  db->execute(
      "INSERT INTO expenses (date, category, description, amount) VALUES ('2001-05-02', 'Material', 'PLA', 20)");
  const std::int64_t old = db->last_insert_rowid();
  // Committed before the post, so that the edit request can find the row.
  db->commit();
  // Sends the stored date again and changes the description. As a new expense this date would lie
  // before the window; here it must not block the save.
  r = post("/ausgaben/" + std::to_string(old) + "/bearbeiten",
           {{"date", "2001-05-02"}, {"category", "Material"}, {"description", "PLA neu"}, {"amount", "20,00"}});
  messages(r);
  // The new description proves that the edit was stored and not refused because of the old date.
  EXPECT_EQ(db->scalar("SELECT description FROM expenses WHERE id = ?", {old}).as_text(), "PLA neu");
}

}  // namespace
