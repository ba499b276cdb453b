// The printed papers in every design, read back as a person reads them: the
// lines with their quantity, unit price and total (pdftotext), and the page
// as an image (pdftoppm): nothing runs into the margins or off the paper, a
// wide logo stays in its box, and a long e-mail address stays whole.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "app/invoices/pdf_file.h"
#include "app/offers/document.h"
#include "app/pdf/designs.h"
#include "common/pdf_text.h"
#include "platform/pdf_printer.h"
#include "support/files.h"
#include "support/process.h"
#include "unit/invoices/fixture.h"
#include "web/context.h"

namespace invoices_test {
namespace {

namespace fs = std::filesystem;
namespace inv = app::invoices;

// Page 1 of a PDF as pdftoppm draws it, in colour.
struct Page {
  int width = 0, height = 0;
  double dpi = 0;
  std::vector<unsigned char> rgb;
  int px(double mm) const { return static_cast<int>(mm / 25.4 * dpi); }
  const unsigned char* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
  bool blank(int x, int y) const {
    const unsigned char* p = at(x, y);
    return p[0] > 245 && p[1] > 245 && p[2] > 245;
  }
  bool red(int x, int y) const {
    const unsigned char* p = at(x, y);
    return p[0] > 180 && p[1] < 80 && p[2] < 80;
  }
};

Page first_page(const fs::path& pdf, int dpi) {
  const fs::path stem = pdf.parent_path() / pdf.stem();
  support::process::run(
      {"pdftoppm", "-f", "1", "-l", "1", "-singlefile", "-r", std::to_string(dpi), pdf.string(), stem.string()});
  std::ifstream in(stem.string() + ".ppm", std::ios::binary);
  Page page;
  page.dpi = dpi;
  std::string magic;
  int max = 0;
  in >> magic >> page.width >> page.height >> max;
  in.get();
  EXPECT_EQ(magic, "P6");
  page.rgb.resize(static_cast<std::size_t>(page.width) * page.height * 3);
  in.read(reinterpret_cast<char*>(page.rgb.data()), static_cast<std::streamsize>(page.rgb.size()));
  return page;
}

// The first drawn pixel found in the box (x0..x1, y0..y1), as "x,y", or "".
std::string drawn_in(const Page& page, int x0, int y0, int x1, int y1) {
  for (int y = std::max(y0, 0); y < std::min(y1, page.height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, page.width); ++x)
      if (!page.blank(x, y)) return std::to_string(x) + "," + std::to_string(y);
  return "";
}

class PdfLayout : public DbTest {
 protected:
  std::unique_ptr<web::AppContext> app_ctx;
  void SetUp() override {
    DbTest::SetUp();
    app_ctx = std::make_unique<web::AppContext>(*application);
  }
  void TearDown() override {
    app_ctx.reset();
    DbTest::TearDown();
  }
  static std::string squeezed(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }
  // A red logo twelve times as wide as it is high.
  void wide_logo() {
    const int w = 1200, h = 100;
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3, 0);
    for (std::size_t i = 0; i < px.size(); i += 3) px[i] = 220;
    VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    ASSERT_EQ(vips_pngsave(img, (data_dir / "logo.png").c_str(), nullptr), 0);
    g_object_unref(img);
  }
  // The shop's company data and legal links with `more` settings, a
  // customer and a wide logo; returns the customer's id.
  std::int64_t shop_with_customer(std::initializer_list<std::pair<const char*, const char*>> more) {
    for (const auto& [key, value] :
         {std::pair{"company_name", "Druckwerk Beispiel"}, std::pair{"company_owner_name", "Anna Beispiel"},
          std::pair{"company_street", "Werkstraße 3"}, std::pair{"company_zip_code", "04109"},
          std::pair{"company_city", "Leipzig"}, std::pair{"company_email", "shop@druckwerk-test.de"},
          std::pair{"company_phone", "0341 1234567"}, std::pair{"company_tax_number", "12/345/67890"},
          std::pair{"legal_documents_mode", "combined"},
          std::pair{"legal_terms_link_url", "https://druckwerk-test.de/agb"},
          std::pair{"legal_privacy_link_url", "https://druckwerk-test.de/datenschutz"}})
      app::db::set_setting(*db, key, value);
    for (const auto& [key, value] : more) app::db::set_setting(*db, key, value);
    db->execute(
        "INSERT INTO customers (name, street, zip_code, city, customer_number) VALUES ('Muster Maschinenbau GmbH', "
        "'Hauptstraße 5', '10115', 'Berlin', 7)");
    db->commit();
    const std::int64_t customer = db->last_insert_rowid();
    wide_logo();
    return customer;
  }
};

TEST_F(PdfLayout, EveryDesignPrintsItsLinesWithinThePage) {
  const std::int64_t customer = shop_with_customer({});

  // Priced lines: one piece (stored without quantity) and three pieces.
  const auto priced = add_order(customer, "DHL", 4.9);
  add_part(priced, "Vase", 25.0, nullptr, 0);
  add_part(priced, "Schale", 30.0, 3.0, 1);
  const auto invoice = add_invoice(customer, "2026-0001", priced, "2026-03-15", "offen", 59.9);
  // A fixed price over two parts.
  const auto flat = add_order(customer);
  add_part(flat, "Figur", 12.0, 2.0, 0);
  add_part(flat, "Sockel", nullptr, nullptr, 1);
  db->execute("UPDATE orders SET final_price = 40 WHERE id = ?", {flat});
  db->execute("UPDATE orders SET offer_number = '2026-0001', offer_created_at = '2026-03-01' WHERE id IN (?, ?)",
              {priced, flat});
  db->commit();
  const auto flat_invoice = add_invoice(customer, "2026-0002", flat, "2026-03-15", "offen", 40);

  struct Paper {
    const char* name;
    std::function<std::string(platform::PdfPrinter&)> print;
    std::vector<std::vector<std::string>> lines;  // each line's texts, in reading order
    const char* total;
  };
  const std::vector<Paper> papers = {
      {"invoice",
       [&](platform::PdfPrinter& b) {
         return inv::render_invoice_pdf_bytes(*db, invoice, std::nullopt, false, std::nullopt, &b).value();
       },
       {{"1", "25,00 €", "25,00 €"}, {"3", "10,00 €", "30,00 €"}, {"1", "4,90 €", "4,90 €"}},
       "59,90 €"},
      {"fixed-price invoice",
       [&](platform::PdfPrinter& b) {
         return inv::render_invoice_pdf_bytes(*db, flat_invoice, std::nullopt, false, std::nullopt, &b).value();
       },
       {{"2", "im Pauschalpreis"}, {"1", "im Pauschalpreis"}},
       "40,00 €"},
      {"offer",
       [&](platform::PdfPrinter& b) { return app::offers::render_offer_pdf_bytes(*db, order_row(priced), false, &b); },
       {{"1", "25,00 €", "25,00 €"}, {"3", "10,00 €", "30,00 €"}, {"1", "4,90 €", "4,90 €"}},
       "59,90 €"},
      {"fixed-price offer",
       [&](platform::PdfPrinter& b) { return app::offers::render_offer_pdf_bytes(*db, order_row(flat), false, &b); },
       {{"2", "im Pauschalpreis"}, {"1", "im Pauschalpreis"}},
       "40,00 €"},
  };

  platform::PdfPrinter browser;
  for (const auto& design : app::pdf::designs::DESIGNS) {
    app::db::set_setting(*db, "pdf_design", std::string(design.key));
    db->commit();
    for (const Paper& paper : papers) {
      SCOPED_TRACE(std::string(design.key) + ", " + paper.name);
      const fs::path file =
          data_dir / (std::string(design.key) + "-" + std::regex_replace(paper.name, std::regex(" "), "_") + ".pdf");
      support::files::write_atomic(file, paper.print(browser));
      const std::string text = squeezed(test_common::pdf_text(file));
      // Each line's quantity, unit price and total, in the order read.
      std::string pattern;
      for (const auto& line : paper.lines) {
        std::string one;
        for (const std::string& part : line)
          one += (one.empty() ? "" : "(?: × | )") + std::regex_replace(part, std::regex("[.]"), "\\.");
        pattern += (pattern.empty() ? "" : ".*") + one;
      }
      EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << pattern << "\n" << text;
      EXPECT_NE(text.find(paper.total), std::string::npos) << text;
      // The e-mail address and the legal links print whole, never broken
      // at a hyphen.
      EXPECT_NE(text.find("shop@druckwerk-test.de"), std::string::npos) << text;
      EXPECT_NE(text.find("AGB und Widerrufsbelehrung: https://druckwerk-test.de/agb"), std::string::npos) << text;
      EXPECT_NE(text.find("https://druckwerk-test.de/datenschutz"), std::string::npos) << text;
      EXPECT_FALSE(std::regex_search(text, std::regex("druckwerk-(?!test\\.de)"))) << text;

      // Nothing in the side and top margins (1.4 cm and 1.5 cm, less a
      // millimetre) above the footer; the footer itself stays on the paper.
      const Page page = first_page(file, 60);
      ASSERT_GT(page.width, 0);
      const int body_end = page.height - page.px(18);
      EXPECT_EQ(drawn_in(page, 0, 0, page.px(13), body_end), "") << "left margin";
      EXPECT_EQ(drawn_in(page, page.width - page.px(13), 0, page.width, body_end), "") << "right margin";
      EXPECT_EQ(drawn_in(page, 0, 0, page.width, page.px(14)), "") << "top margin";
      EXPECT_EQ(drawn_in(page, 0, body_end, page.px(5), page.height), "") << "footer, left";
      EXPECT_EQ(drawn_in(page, page.width - page.px(5), body_end, page.width, page.height), "") << "footer, right";
      // The logo lies within the content width; in the sidebar within it.
      int logo_right = -1;
      for (int y = 0; y < body_end; ++y)
        for (int x = 0; x < page.width; ++x)
          if (page.red(x, y)) logo_right = std::max(logo_right, x);
      EXPECT_GE(logo_right, 0) << "the logo is printed";
      if (std::string(design.key) == "seitenleiste") {
        EXPECT_LE(logo_right, page.px(14 + 55)) << "out of the sidebar";
      }
    }
  }
}

// The number of pages of a PDF as pdfinfo reads it, or 0.
int page_count(const fs::path& pdf) {
  const std::string info = support::process::run({"pdfinfo", pdf.string()}).out;
  std::smatch m;
  return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : 0;
}

// The text of one page of a PDF, its lines joined by blanks.
std::string page_text(const fs::path& pdf, int page) {
  std::string text =
      support::process::run({"pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), pdf.string(), "-"})
          .out;
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// A small order of one line, offered and invoiced with three ways to pay
// (a bank account, PayPal with its QR code and a way of the shop's own with
// a note): the paper is one page in every design. A paper too long for one
// page never leaves its closing line alone on the last page: the total and
// all below it go there together.
TEST_F(PdfLayout, OneLineWithThreePaymentWaysIsOnePage) {
  const std::int64_t customer = shop_with_customer(
      {std::pair{"small_trader_note", "Gemäß § 19 UStG wird keine Umsatzsteuer berechnet (Kleinunternehmerregelung)."},
       std::pair{"bank_account_holder", "Anna Beispiel"}, std::pair{"bank_iban", "DE89370400440532013000"},
       std::pair{"bank_bic", "COBADEFFXXX"}, std::pair{"bank_name", "Commerzbank Leipzig"},
       std::pair{"paypal_address", "paypal.me/DruckwerkBeispiel"},
       std::pair{"payment_methods",
                 R"([{"key": "custom_1", "label": "Rechnung auf Konto", "active": true, "pickup": false, )"
                 R"("note": "Zahlbar in 14 Tagen ohne Abzug"}])"},
       std::pair{"payment_info_methods", R"(["bank_transfer", "paypal", "custom_1"])"},
       std::pair{"payment_info_default", "all"}});

  const auto order = add_order(customer, "DHL", 4.9);
  add_part(order, "Vase", 25.0, nullptr, 0);
  db->execute("UPDATE orders SET offer_number = '2026-0001', offer_created_at = '2026-03-01' WHERE id = ?", {order});
  db->commit();
  const auto invoice = add_invoice(customer, "2026-0001", order, "2026-03-15", "offen", 29.9);
  // Forty lines fill more than a page; forty-seven, paid, leave its end
  // just beyond the second.
  const auto long_order = add_order(customer, "DHL", 4.9);
  for (int i = 0; i < 40; ++i) add_part(long_order, "Ersatzteil " + std::to_string(i + 1), 2.0, nullptr, i);
  const auto long_invoice = add_invoice(customer, "2026-0002", long_order, "2026-03-15", "offen", 84.9);
  const auto paid_order = add_order(customer);
  for (int i = 0; i < 47; ++i) add_part(paid_order, "Ersatzteil " + std::to_string(i + 1), 2.0, nullptr, i);
  const auto paid_invoice = add_invoice(customer, "2026-0003", paid_order, "", "bezahlt", 94);
  db->execute("UPDATE invoices SET paid_date = '2026-03-02' WHERE id = ?", {paid_invoice});
  db->commit();

  platform::PdfPrinter browser;
  for (const auto& design : app::pdf::designs::DESIGNS) {
    app::db::set_setting(*db, "pdf_design", std::string(design.key));
    db->commit();
    struct Paper {
      const char* name;
      std::string bytes;
      const char* total;  // of a paper longer than a page, else nullptr
    } papers[] = {
        {"invoice", inv::render_invoice_pdf_bytes(*db, invoice, std::nullopt, false, std::nullopt, &browser).value(),
         nullptr},
        {"offer", app::offers::render_offer_pdf_bytes(*db, order_row(order), false, &browser), nullptr},
        {"long invoice",
         inv::render_invoice_pdf_bytes(*db, long_invoice, std::nullopt, false, std::nullopt, &browser).value(),
         "84,90 €"},
        {"long paid invoice",
         inv::render_invoice_pdf_bytes(*db, paid_invoice, std::nullopt, false, std::nullopt, &browser).value(),
         "94,00 €"},
    };
    for (const Paper& paper : papers) {
      SCOPED_TRACE(std::string(design.key) + ", " + paper.name);
      const fs::path file =
          data_dir / (std::string(design.key) + "-" + std::regex_replace(paper.name, std::regex(" "), "_") + ".pdf");
      support::files::write_atomic(file, paper.bytes);
      const int pages = page_count(file);
      const std::string text = squeezed(test_common::pdf_text(file));
      if (!paper.total) {
        for (const char* way : {"IBAN", "PayPal", "Rechnung auf Konto"})
          EXPECT_NE(text.find(way), std::string::npos) << way << "\n" << text;
        EXPECT_EQ(pages, 1) << text;
        continue;
      }
      ASSERT_GT(pages, 1) << text;
      // The last page holds the total with its label and what follows it,
      // never a closing line alone.
      const std::string last = page_text(file, pages);
      EXPECT_TRUE(std::regex_search(last, std::regex("Rechnungsbetrag|RECHNUNGSBETRAG"))) << last;
      EXPECT_NE(last.find(paper.total), std::string::npos) << last;
    }
  }
}

}  // namespace
}  // namespace invoices_test
