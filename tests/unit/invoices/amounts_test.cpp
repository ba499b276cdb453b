// Amounts on invoices: typed prices outside whole cents or the bounds are
// refused and store nothing; the printed lines of an order's invoice add up
// to its printed and stored total and to the payment booked for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "app/invoices/pdf_file.h"
#include "app/pdf/designs.h"
#include "common/pdf_text.h"
#include "support/files.h"
#include "unit/invoices/fixture.h"
#include "web/context.h"
#include "web/testing.h"

namespace invoices_test {
namespace {

namespace fs = std::filesystem;

// Sends the invoice form through the test client and follows the amounts from the typed or stored
// value to the database rows and the text of the printed PDF. The first test expects a refusal
// that stores nothing, the second an invoice whose rounded lines, total and payment agree. Both
// rely on the setup, which fills in the company settings and the customer's address and commits
// them before any request is made.
class InvoiceAmounts : public DbTest {
 protected:
  std::int64_t customer = 0;
  void SetUp() override {
    DbTest::SetUp();
    for (const char* key : {"company_owner_name", "company_street", "company_zip_code", "company_city", "company_email",
                            "company_tax_number"})
      app::db::set_setting(*db, key, std::string("x-") + key);
    db->commit();
    customer = add_customer("Anna");
    db->execute("UPDATE customers SET street = 'Weg 1', zip_code = '12345', city = 'Ort' WHERE id = ?", {customer});
    db->commit();
  }
  web::Response post(const std::string& path, web::MultiDict form) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    return client->open(r);
  }
  // Takes a statement that yields a single number, such as a COUNT.
  std::int64_t count(const std::string& sql) { return db->scalar(sql).as_int(); }
};

TEST_F(InvoiceAmounts, FreeInvoiceRefusesPricesOutsideWholeCentsOrTheBounds) {
  const std::string decimals = "Bitte höchstens zwei Nachkommastellen angeben.";
  const std::string too_large = "Bitte einen Betrag bis höchstens 10.000.000,00 € angeben.";
  struct Case {
    std::vector<std::string> prices;
    std::string message;
    std::string shown = "";  // the first price as the form shows it again; empty: as typed
  };
  // 1e308 is finite, but two of them add up to infinity, so the bound has to hold for each price
  // as well as for the sum. 1e-320 must not pass as zero cents. In the last case both prices are
  // allowed alone, but 9,000,000 + 2,000,000 exceeds the limit of 10,000,000; as the first price
  // was accepted, the form shows it with two decimals.
  const Case cases[] = {
      {{"1e308", "1e308"}, too_large},
      {{"99999999999999999999"}, too_large},
      {{"12,345", "12,345"}, decimals},
      {{"0,333", "0,333"}, decimals},
      {{"0,001"}, decimals},
      {{"1e-320"}, decimals},
      {{"9000000", "2000000"}, "Der Rechnungsbetrag darf höchstens 10.000.000,00 € betragen.", "9000000,00"},
  };
  for (const Case& c : cases) {
    // Marked as paid already, so that an accepted form would also book a payment and the payment
    // count below means something.
    web::MultiDict form = {{"customer_id", std::to_string(customer)}, {"already_paid", "on"}};
    for (const std::string& price : c.prices) {
      // Description and price are added in pairs under repeated keys; an item is formed by their
      // equal position.
      form.add("item_description", "Druck");
      form.add("item_price", price);
    }
    const auto r = post("/rechnungen/neu", form);
    SCOPED_TRACE(c.prices.front());
    // A refusal shows the form again with status 200, while a created invoice answers with a
    // redirect.
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.data().find(c.message), std::string::npos) << c.message;
    const std::string shown = c.shown.empty() ? c.prices.front() : c.shown;
    EXPECT_NE(r.data().find("value=\"" + shown + "\""), std::string::npos) << "shown again";
    // The database is shared by all cases of the loop, so a row left behind by one case also fails
    // the later ones.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
    // Not even a number counter may appear, so a refused form uses up no invoice number.
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'next_%'"), 0);
  }
}

// Orders whose stored amounts have more than cents (older data, a share of
// a total): every line prints to the cent and the total is their sum.
TEST_F(InvoiceAmounts, PrintedLinesAddUpToThePrintedAndStoredTotal) {
  // The price covers the whole quantity: 10.0 for 3 pieces prints 3,33 each and 10,00 for the
  // line.
  struct Part {
    sql::Value price;
    sql::Value quantity;
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;
    sql::Value shipping;
    std::vector<std::string> printed;
    // Figures that another way of rounding would give, such as 9,99 from 3 × 3,33.
    std::vector<std::string> not_printed;
    double amount;
  };
  // Each line is rounded first and the total is the sum of the rounded lines: 12.345 twice gives
  // 12,35 + 12,35 = 24,70, not 24,69, and thirty times 0.333 gives 30 × 0,33 = 9,90, not 9,99. The
  // value 1.005 is slightly smaller in binary, yet has to print as 1,01. For 1.49 over 1.5 m the
  // unit price 0.9933 prints as 0,99 while the line keeps 1,49.
  const std::vector<Case> cases = {
      {"10,00 € for 3 pieces", {{10.0, 3.0}}, nullptr, {"3,33", "10,00"}, {"9,99"}, 10.0},
      {"two parts of 12,345 €", {{12.345, nullptr}, {12.345, nullptr}}, nullptr, {"12,35", "24,70"}, {"24,69"}, 24.7},
      {"3 × 0,335 €", {{1.005, 3.0}}, nullptr, {"0,34", "1,01"}, {"1,00"}, 1.01},
      {"30 parts of 0,333 €", std::vector<Part>(30, Part{0.333, nullptr}), nullptr, {"0,33", "9,90"}, {"9,99"}, 9.9},
      {"shipping of 4,995 €", {{10.0, nullptr}}, 4.995, {"10,00", "5,00", "15,00"}, {"14,99", "4,99"}, 15.0},
      {"1,5 m at 0,99 €, as the order keeps it", {{1.49, 1.5}}, nullptr, {"0,99", "1,49"}, {"1,48", "0,993"}, 1.49},
      {"1,5 m at 0,99 €, kept unrounded", {{1.485, 1.5}}, nullptr, {"0,99", "1,49"}, {"1,48", "1,485"}, 1.49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto order = add_order(customer, c.shipping.is_null() ? sql::Value(nullptr) : sql::Value("DHL"), c.shipping);
    for (std::size_t i = 0; i < c.parts.size(); ++i)
      add_part(order, "Teil " + std::to_string(i + 1), c.parts[i].price, c.parts[i].quantity, static_cast<int>(i));
    const auto r = post("/rechnungen/neu?order_id=" + std::to_string(order),
                        {{"customer_id", std::to_string(customer)}, {"already_paid", "on"}});
    ASSERT_EQ(r.status, 302) << r.data().substr(0, 2000);
    const auto invoice = db->query_one("SELECT * FROM invoices WHERE order_id = ?", {order});
    ASSERT_TRUE(invoice);
    // Compared exactly, so the stored amount must already be the rounded total and not the raw
    // sum, such as 24.69.
    EXPECT_EQ((*invoice)["amount"].as_double(), c.amount);
    EXPECT_EQ(db->scalar("SELECT amount FROM payments WHERE invoice_id = ?", {(*invoice)["id"]}).as_double(), c.amount);
    // The application context lives just for the path lookup and is gone before the one opened
    // further down for the designs.
    const fs::path file = [&] {
      web::AppContext ctx(*application);
      return app::invoices::invoice_file_path(*db, *invoice);
    }();
    const std::string text = test_common::pdf_text(file);
    // An empty text would let all the checks for unwanted figures pass.
    ASSERT_FALSE(text.empty()) << file;
    for (const std::string& part : c.printed) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    for (const std::string& part : c.not_printed) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;

    // Every design prints the same figures.
    if (std::string(c.name) != "two parts of 12,345 €") continue;
    web::AppContext ctx(*application);
    platform::PdfPrinter browser;
    for (const app::pdf::designs::Design& design : app::pdf::designs::DESIGNS) {
      SCOPED_TRACE(std::string(design.key));
      app::db::set_setting(*db, std::string(app::pdf::designs::DESIGN_KEY), std::string(design.key));
      db->commit();
      const fs::path printed = data_dir / "design.pdf";
      support::files::write_atomic(
          printed, app::invoices::render_invoice_pdf_bytes(*db, (*invoice)["id"].as_int(), std::nullopt, false,
                                                           std::nullopt, &browser)
                       .value());
      const std::string shown = test_common::pdf_text(printed);
      for (const std::string& part : c.printed) EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
      for (const std::string& part : c.not_printed)
        EXPECT_EQ(shown.find(part), std::string::npos) << part << "\n" << shown;
    }
    // The setting outlives this round, so it is reset for the invoices of the remaining cases.
    app::db::set_setting(*db, std::string(app::pdf::designs::DESIGN_KEY),
                         std::string(app::pdf::designs::DEFAULT_DESIGN));
    db->commit();
  }
}

}  // namespace
}  // namespace invoices_test
