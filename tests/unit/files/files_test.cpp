/*
 * Checks where documents of customers, orders, invoices, payments and expenses are filed, and how
 * the files in a folder are listed and described. Small helpers build database rows with just the
 * columns a path needs, and the path functions turn these rows and a set of roots into folder and
 * file names. Bad values are expected to fail in two ways: UserError for text that would leave its
 * folder, standard exceptions for missing or unusable fields. Tests that touch the disk work in a
 * temporary folder of their own.
 */
#include "app/files.h"

#include <gtest/gtest.h>

#include "common/store_files.h"
#include "support/errors.h"

namespace {

using namespace store_files;
namespace files = app::files;

// The tests compare paths below this root as text and create nothing there, so the folder need not
// exist.
const files::DocumentRoots roots = files::DocumentRoots::for_data_dir("/daten");

// Without the second argument the column is left out of the row altogether, while nullptr gives a
// column that holds NULL. The folder names must cope with both.
sql::Row customer(sql::Value number, std::optional<sql::Value> internal = std::nullopt) {
  if (!internal) return row({"customer_number"}, {number});
  return row({"customer_number", "internal"}, {number, *internal});
}
sql::Row order(sql::Value number, sql::Value offer = "2025-0003") {
  return row({"order_number", "offer_number"}, {number, offer});
}
// An invoice with a value in credit_for is a correction of that invoice, which changes its file
// name; NULL makes it an ordinary one.
sql::Row invoice(sql::Value date, sql::Value number, sql::Value credit_for = nullptr) {
  return row({"issue_date", "invoice_number", "credit_for_invoice_id"}, {date, number, credit_for});
}
sql::Row payment(sql::Value paid_at, sql::Value number) {
  return row({"paid_at", "payment_number"}, {paid_at, number});
}

TEST(DocumentFolders, CustomerAndOrderNames) {
  struct Case {
    sql::Row customer;
    const char* expected;
  };
  // Only a set flag leads to the shared folder; 0, NULL and a missing column all lead to the
  // customer's number. Numbers are padded to four digits but never cut, so 7 becomes K-0007 and
  // 12345 stays whole. A NULL number counts as 0, and 42.0 is taken as 42.
  const Case cases[] = {
      {customer(7, 1), "/daten/kunden/Eigene-Auftraege"}, {customer(7, 0), "/daten/kunden/K-0007"},
      {customer(7, nullptr), "/daten/kunden/K-0007"},     {customer(7), "/daten/kunden/K-0007"},
      {customer(nullptr), "/daten/kunden/K-0000"},        {customer(12345), "/daten/kunden/K-12345"},
      {customer(42.0), "/daten/kunden/K-0042"},
  };
  for (const Case& c : cases) EXPECT_EQ(files::customer_folder(roots, c.customer), c.expected);

  const sql::Row k42 = customer(42, 0);
  EXPECT_EQ(files::order_folder(roots, k42, order(7)), "/daten/kunden/K-0042/Auftrag-A-0007");
  EXPECT_EQ(files::order_folder(roots, k42, order(nullptr)), "/daten/kunden/K-0042/Auftrag-A-0000");
  // The item's id is used as it is, without the padding of customer and order numbers.
  EXPECT_EQ(files::order_item_folder(roots, k42, order(7), 113), "/daten/kunden/K-0042/Auftrag-A-0007/Teil-113");
  EXPECT_EQ(files::digital_folder(roots, k42, order(7)), "/daten/kunden/K-0042/Auftrag-A-0007/Lieferung");
  EXPECT_EQ(files::offer_pdf_path(roots, k42, order(7)), "/daten/kunden/K-0042/Auftrag-A-0007/Angebot-2025-0003.pdf");
  EXPECT_EQ(files::expense_folder(roots), "/daten/ausgaben");
}

TEST(DocumentFolders, InvoiceAndReceiptNames) {
  // The reason is ignored here because the invoice corrects no other.
  EXPECT_EQ(files::invoice_pdf_path(roots, invoice("2025-03-01", "2025-0007"), "withdrawal"),
            "/daten/rechnungen/2025/Rechnung-2025-0007.pdf");
  // The year folder comes from the first four characters, so a date with a time of day works as
  // well.
  const sql::Row credit = invoice("2025-03-01 14:05:00", "RK-2025-0002", 5);
  EXPECT_EQ(files::invoice_pdf_path(roots, credit, "withdrawal"),
            "/daten/rechnungen/2025/Rechnung-RK-2025-0002-Widerruf.pdf");
  EXPECT_EQ(files::invoice_pdf_path(roots, credit, "cancellation"),
            "/daten/rechnungen/2025/Rechnung-RK-2025-0002-Storno.pdf");
  // Without a reason, or with one spelled differently as in the next check, a correction is named
  // Storno; just the exact word "withdrawal" gives Widerruf.
  EXPECT_EQ(files::invoice_pdf_path(roots, credit), "/daten/rechnungen/2025/Rechnung-RK-2025-0002-Storno.pdf");
  EXPECT_EQ(files::invoice_pdf_path(roots, credit, "Withdrawal"),
            "/daten/rechnungen/2025/Rechnung-RK-2025-0002-Storno.pdf");
  // An empty date leaves out the year folder, and one shorter than four characters is used whole,
  // as the next check shows.
  EXPECT_EQ(files::invoice_pdf_path(roots, invoice("", "2025-0001")), "/daten/rechnungen/Rechnung-2025-0001.pdf");
  EXPECT_EQ(files::invoice_folder(roots, invoice("202", "x")), "/daten/rechnungen/202");
  EXPECT_EQ(files::payment_receipt_pdf_path(roots, payment("2024-12-31 23:59:59", "PAY-2024-0001")),
            "/daten/zahlungsbelege/2024/Zahlungsbeleg-PAY-2024-0001.pdf");
}

TEST(DocumentFolders, StoredFieldsCannotLeaveTheirFolder) {
  // Dates and numbers come from the database; a crafted one must not point elsewhere.
  EXPECT_THROW(files::invoice_folder(roots, invoice("../x", "1")), support::UserError);
  // Shorter than four characters and without a separator, but as a folder name it would lead up
  // out of the invoices.
  EXPECT_THROW(files::invoice_folder(roots, invoice("..", "1")), support::UserError);
  EXPECT_THROW(files::payment_receipt_folder(roots, payment("20/2", "1")), support::UserError);
  EXPECT_THROW(files::invoice_pdf_path(roots, invoice("2025-01-01", "../../../etc/x")), support::UserError);
  EXPECT_THROW(files::payment_receipt_pdf_path(roots, payment("2025-01-01", "a/b")), support::UserError);
  // The number is set into the middle of a file name, so a separator inside it is enough to start
  // a new path.
  EXPECT_THROW(files::offer_pdf_path(roots, customer(1), order(1, "/../../x")), support::UserError);
  // Missing fields and unusable values are errors for the caller.
  EXPECT_THROW(files::customer_folder(roots, row({"name"}, {"Ada"})), std::out_of_range);
  // NULL is an error here, unlike the empty date in the test above, which is accepted.
  EXPECT_THROW(files::invoice_folder(roots, invoice(nullptr, "1")), std::invalid_argument);
  EXPECT_THROW(files::customer_folder(roots, customer("zwölf")), std::invalid_argument);
  // Expense receipts: the upload's extension must be a plain one.
  EXPECT_EQ(files::expense_receipt_path(roots, 12, "pdf"), "/daten/ausgaben/12.pdf");
  // The last one consists of plain letters and is refused for its length.
  for (const char* bad : {"", "pdf/../../x", "..", "p df", "sehrlangeendung"}) {
    EXPECT_THROW(files::expense_receipt_path(roots, 12, bad), support::UserError) << bad;
  }
}

TEST(DocumentFolders, FileInFolderAcceptsOnlyPlainNames) {
  TempDir dir;
  fs::create_directories(dir / "ordner");
  fs::create_symlink("/etc", dir / "ordner" / "link");
  // The file was never created: the name alone is judged, so a result does not mean that the file
  // exists.
  EXPECT_EQ(files::file_in_folder(dir / "ordner", "Plan v2.pdf"), dir / "ordner" / "Plan v2.pdf");
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", "link/passwd"}) {
    EXPECT_FALSE(files::file_in_folder(dir / "ordner", bad).has_value()) << bad;
  }
  // The length is given because the text would otherwise end at the zero byte and leave "a", a
  // name that is accepted.
  EXPECT_FALSE(files::file_in_folder(dir / "ordner", std::string_view("a\0b", 3)).has_value());
}

TEST(DocumentFolders, EnsureAndListFolders) {
  TempDir dir;
  const fs::path missing = dir / "kunden" / "K-0001";
  // Listing a folder that does not exist gives an empty list and must not create it, which the
  // next line checks.
  EXPECT_TRUE(files::list_files(missing).empty());
  EXPECT_FALSE(fs::exists(missing));
  // Creates the missing parent as well, since neither "kunden" nor the folder below it exists yet.
  EXPECT_EQ(files::ensure_folder(missing), missing);
  EXPECT_EQ(files::ensure_folder(missing), missing);  // existing is fine
  write_file(missing / "b.pdf", "bb");
  write_file(missing / "A.png", "a");
  write_file(missing / "a2.txt", "");
  write_file(missing / ".versteckt", "123");
  fs::create_directories(missing / "Teil-1");
  // Links are left out, inside the folder or leading out of it: their downloads are refused.
  fs::create_symlink(missing / "b.pdf", missing / "c-link.pdf");
  write_file(dir / "draussen.txt", "geheim");
  fs::create_symlink(dir / "draussen.txt", missing / "d-link.txt");
  fs::create_symlink(dir / "fehlt.txt", missing / "e-link.txt");
  // Sorted by name, not in the order written. Hidden and empty files are included; the subfolder
  // and the three links, one of them pointing at nothing, are not.
  const std::vector<files::FileEntry> expected = {{".versteckt", 3}, {"A.png", 1}, {"a2.txt", 0}, {"b.pdf", 2}};
  EXPECT_EQ(files::list_files(missing), expected);
}

TEST(DocumentFolders, SizeTextsAndAnnotations) {
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and rounds up to 1024.0. 1280 bytes are exactly 1.25 KB and come out as 1.2. MB is the largest
  // unit, even for 5 GB.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0 B"},       {1023, "1023 B"},       {1024, "1.0 KB"},    {1536, "1.5 KB"},
      {1280, "1.2 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5LL << 30, "5120.0 MB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(files::format_size(n), text) << n;

  struct Case {
    const char* name;
    bool image;
    bool model;
  };
  // The text after the last dot decides, whatever its case; a name without a dot or with nothing
  // after it is neither image nor model.
  const Case cases[] = {{"Foto.JPG", true, false}, {"Halter.3MF", false, true}, {"plan.tar.gz", false, false},
                        {"README", false, false},  {"datei.", false, false},    {"bild.webp", true, false},
                        {"teil.stl", false, true}};
  for (const Case& c : cases) {
    const files::AnnotatedFileEntry a = files::annotate_file({c.name, 2048});
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.size, 2048);
    EXPECT_EQ(a.size_label, "2.0 KB");
    EXPECT_EQ(a.is_image, c.image) << c.name;
    EXPECT_EQ(a.is_3d_preview, c.model) << c.name;
  }
}

}  // namespace
