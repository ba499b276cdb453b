// Readiness: the company fields invoices need, the customer's address above
// the small-amount limit, and the checklist's required entry.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/readiness.h"
#include "common/test_app.h"
#include "web/context.h"

namespace {

using CompanyValues = std::map<std::string, std::string, std::less<>>;
using Labels = std::vector<std::string>;

// A baseline that passes with and without the invoice requirement; the table test blanks or erases
// single entries of its own copy. The keys double as setting names, since the database test stores
// the whole map. The tax number alone satisfies the choice "Steuernummer oder USt-IdNr.".
CompanyValues complete() {
  return {{"company_owner_name", "Ada"}, {"company_street", "Weg 1"}, {"company_zip_code", "12345"},
          {"company_city", "Ort"},       {"company_email", "a@b.de"}, {"company_tax_number", "12/345"}};
}

TEST(MissingCompanyFields, Table) {
  struct Case {
    const char* label;
    CompanyValues values;
    bool for_invoice;
    // Compared as a vector, so the order of the labels counts as well as their presence.
    Labels expected;
  } cases[] = {
      {"complete", complete(), true, {}},
      {"nothing, without invoice", {}, false, {"Name des Inhabers", "Straße", "PLZ", "Ort", "E-Mail"}},
      {"nothing, for invoice",
       {},
       true,
       {"Name des Inhabers", "Straße", "PLZ", "Ort", "E-Mail", "Steuernummer oder USt-IdNr."}},
      {"blank and absent count as missing",
       [] {
         // The city stays in the map with only spaces while the email key is gone, which covers
         // both ways a field can be missing.
         auto v = complete();
         v["company_city"] = "   ";
         v.erase("company_email");
         return v;
       }(),
       false,
       {"Ort", "E-Mail"}},
      {"tax number only for invoices",
       [] {
         auto v = complete();
         v.erase("company_tax_number");
         return v;
       }(),
       false,
       {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::readiness::missing_company_fields(c.values, c.for_invoice), c.expected) << c.label;
}

class ReadinessDb : public test_common::TestApp {
 protected:
  ReadinessDb() : TestApp("norvelka-readiness") {}
};

TEST_F(ReadinessDb, InvoiceMessagesAndRequiredChecks) {
  // Held in an optional so that the context can be ended in the middle of the test, before another
  // is opened.
  std::optional<web::AppContext> ctx(std::in_place, *application);
  auto db = open_db();
  db.execute("INSERT INTO customers (id, name, street, zip_code, city) VALUES (1, 'Voll', 'Weg 1', '12345', 'Ort')");
  // The postal code is a single space: the column is filled, yet the address counts as incomplete.
  db.execute("INSERT INTO customers (id, name, street, zip_code, city) VALUES (2, 'Leer', 'Weg 1', ' ', 'Ort')");
  db.commit();
  struct Case {
    std::optional<std::int64_t> customer;
    std::optional<double> amount;
    // True when an error is expected, the opposite of the result's own truth value.
    bool message;
  } cases[] = {
      {2, 250.0, false},        {2, 250.01, true}, {1, 900.0, false}, {std::nullopt, 900.0, false},
      {2, std::nullopt, false}, {99, 300.0, true},
  };
  for (const auto& c : cases) {
    const auto ready = app::readiness::invoice_address_error(db, c.customer, c.amount);
    EXPECT_EQ(!ready, c.message) << c.customer.value_or(-1) << " " << c.amount.value_or(-1);
    if (!ready) {
      // rfind with start position 0 can match only at the beginning, so this is a prefix check.
      EXPECT_EQ(ready.error().rfind("Für Rechnungen über 250 € braucht der Kunde", 0), 0u) << ready.error();
    }
  }

  // No company values have been stored yet, so the message lists all six labels in the order of
  // the table test above.
  const auto ready = app::readiness::invoice_company_error(db);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(),
            "Für Rechnungen fehlt in den Firmendaten noch: Name des Inhabers, Straße, PLZ, Ort, E-Mail, "
            "Steuernummer oder USt-IdNr. – bitte zuerst eintragen (Einstellungen → Firma).");
  auto missing = app::readiness::missing_required(db);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].tag, "firma");
  EXPECT_EQ(missing[0].url, "/einrichtung/firma");

  // Storing the baseline must clear both the invoice error and the one required entry.
  for (const auto& [key, value] : complete()) app::db::set_setting(db, key, value);
  db.commit();
  EXPECT_TRUE(app::readiness::invoice_company_error(db));
  EXPECT_TRUE(app::readiness::missing_required(db).empty());

  app::db::set_setting(db, "invoice_mode", "extern");
  // The city is emptied on purpose: with invoices made in the program it would be reported, so an
  // empty list shows that the mode decides.
  app::db::set_setting(db, "company_city", "");
  db.commit();
  // The old context must end before the new one starts, or the check would still see the earlier
  // invoice mode.
  ctx.reset();  // the document modes are read once per context
  web::AppContext fresh(*application);
  EXPECT_TRUE(app::readiness::missing_invoice_company_fields(db).empty()) << "invoices made outside";
}

}  // namespace
