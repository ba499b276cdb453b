// The payments ledger: how a payment's method, kind and refund are shown,
// its date and description as text, payments entered by hand and refunds with
// their checks in order, the receipt PDF (one real print read back), the list
// and payment pages and the receipts folder action.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <latch>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/db/connection.h"
#include "app/network.h"
#include "app/payments/fees.h"
#include "app/payments/ledger.h"
#include "app/payments/manual.h"
#include "app/payments/receipt_pdf.h"
#include "app/payments/texts.h"
#include "common/test_app.h"
#include "support/local_time.h"
#include "web/context.h"
#include "web/testing.h"

namespace {

namespace fs = std::filesystem;
namespace pay = app::payments;
using Flash = std::pair<std::string, std::string>;

// Runs a shell command and returns what it wrote to standard output. A pipe that cannot be opened
// gives an empty string, and the exit status is not looked at, so callers judge by the text alone.
std::string run(const std::string& command) {
  std::string out;
  // The unique_ptr closes the pipe with pclose on each way out of the function.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

// The cases work on two levels: some call the ledger's functions directly on db, others send
// requests through client and then look at rows, messages and files. Both use the same database
// file, so rows written here must be committed before a request can see them.
class Ledger : public test_common::TestApp {
 protected:
  Ledger() : TestApp("norvelka-ledger", std::string(64, 'k')) {}
  std::unique_ptr<sql::Connection> db;
  std::string year = support::format_local_now("%Y");

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    // Payments of orders and invoices that these cases need not create.
    db->execute("PRAGMA foreign_keys = OFF");
  }
  // Closes this connection before the base class takes the application down.
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }

  // A payments row with the given columns (the rest as the table defaults).
  std::int64_t add_payment(const std::vector<std::pair<std::string, sql::Value>>& columns) {
    // amount and paid_at are part of every insert and hold the first two places. A caller's value
    // for one of them replaces the default in its slot instead of naming the column twice. For
    // example {"order_id", 5} gives the columns amount, paid_at, order_id with three marks and the
    // values 10.0, 2026-03-05, 5.
    std::string names = "amount, paid_at";
    std::string marks = "?, ?";
    std::vector<sql::Value> values = {10.0, "2026-03-05"};
    for (const auto& [name, value] : columns) {
      if (name == "amount") {
        values[0] = value;
        continue;
      }
      if (name == "paid_at") {
        values[1] = value;
        continue;
      }
      // A column name cannot be bound as a parameter, so it goes into the statement as text; the
      // value is bound. Names must therefore be literals written in the cases.
      names += ", " + name;
      marks += ", ?";
      values.push_back(value);
    }
    const sql::Params params(values);
    const std::int64_t id =
        db->execute("INSERT INTO payments (" + names + ") VALUES (" + marks + ")", params).lastrowid();
    db->commit();
    return id;
  }
  // Reads the row through the query of the list page, so the display functions get the columns
  // they get there. The condition is appended to that query and uses its alias p. The id must
  // exist, as the result is dereferenced unchecked.
  sql::Row payment_row(std::int64_t id) {
    return *db->query_one(std::string(pay::PAYMENTS_LIST_SQL) + "WHERE p.id = ?", {id});
  }

  // Returns the messages with quiet = 1 that were added after the given id, oldest first. Callers
  // take last_id() just before a request, so messages of earlier requests in the same case do not
  // count.
  std::vector<Flash> flashes_since(long long after) {
    std::vector<Flash> out;
    for (const auto& row :
         db->query("SELECT category, message FROM notifications WHERE quiet = 1 AND id > ? ORDER BY id", {after}))
      out.emplace_back(row["category"].as_text(), row["message"].as_text());
    return out;
  }
  // MAX over an empty table is NULL; COALESCE makes it 0, so that the first message, with a
  // greater id, is still found.
  long long last_id() { return db->scalar("SELECT COALESCE(MAX(id), 0) FROM notifications").as_int(); }
  long long count(const char* table) { return db->scalar(std::string("SELECT COUNT(*) FROM ") + table).as_int(); }

  web::Response post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    web::MultiDict form;
    for (const auto& [k, v] : fields) form.add(k, v);
    return client->post(path, form);
  }
};

// Checks which column decides the icon and the label. Apple Pay and Google Pay win over the card
// brand, a brand wins over the bare type, and the last four digits are added only to cards without
// such a wallet. The wallet "link" does not take over: with 1234 the row still reads as "Karte"
// with its digits.
TEST_F(Ledger, MethodDisplayRules) {
  struct Case {
    const char* wallet;
    const char* type;
    const char* brand;
    const char* last4;
    pay::MethodDisplay want;
  };
  // Icon and label are chosen separately. Amex keeps its own label but gets the general card icon,
  // and iDEAL, Przelewy24 and eps share the bank icon. An unknown type such as custom_7 is shown
  // under its own word, and a row with nothing filled in becomes "Unbekannt".
  const Case cases[] = {
      {"apple_pay", "card", "visa", "4242", {"apple_pay", "Apple Pay"}},
      {"google_pay", "card", "mastercard", "1111", {"google_pay", "Google Pay"}},
      {"", "card", "VISA", "4242", {"visa", "Visa \u2022\u2022\u2022\u2022 4242"}},
      {"", "card", "mastercard", "", {"mastercard", "Mastercard"}},
      {"", "card", "amex", "0005", {"card", "Amex \u2022\u2022\u2022\u2022 0005"}},
      {"", "card", "", "", {"card", "Karte"}},
      {"link", "card", "", "1234", {"card", "Karte \u2022\u2022\u2022\u2022 1234"}},
      {"", "paypal", "", "", {"paypal", "PayPal"}},
      {"", "klarna", "", "", {"klarna", "Klarna"}},
      {"", "sepa_debit", "", "", {"sepa", "SEPA-Lastschrift"}},
      {"", "ideal", "", "", {"bank", "iDEAL"}},
      {"", "p24", "", "", {"bank", "Przelewy24"}},
      {"", "eps", "", "", {"bank", "eps-Überweisung"}},
      {"", "cash", "", "", {"cash", "Bar"}},
      {"", "bank_transfer", "", "", {"bank", "Überweisung"}},
      {"", "custom_7", "", "", {"card", "custom_7"}},
      {"", "", "", "", {"card", "Unbekannt"}},
  };
  for (const Case& c : cases) {
    // An empty string in the table stands for a column that is NULL, not for a stored empty text.
    auto opt = [](const char* s) { return *s ? sql::Value(s) : sql::Value(); };
    const std::int64_t id = add_payment({{"payment_method_wallet", opt(c.wallet)},
                                         {"payment_method_type", opt(c.type)},
                                         {"payment_method_brand", opt(c.brand)},
                                         {"payment_method_last4", opt(c.last4)}});
    EXPECT_EQ(pay::_payment_method_display(*db, payment_row(id)), c.want) << c.type << " " << c.brand;
  }

  // A renamed method shows its current label.
  app::db::set_setting(*db, "payment_methods", R"([{"key": "cash", "label": "Barzahlung im Laden", "active": true}])");
  db->commit();
  // The icon still follows the key cash, while the label now comes from the setting.
  const std::int64_t cash = add_payment({{"payment_method_type", "cash"}});
  EXPECT_EQ(pay::_payment_method_display(*db, payment_row(cash)), (pay::MethodDisplay{"cash", "Barzahlung im Laden"}));
}

TEST_F(Ledger, NameKindAndRefundBadge) {
  // A row with only amount and date has neither customer, order nor invoice, so both fallback
  // words appear.
  const std::int64_t plain = add_payment({});
  const sql::Row row = payment_row(plain);
  EXPECT_EQ(pay::detail::_payment_display_name(row), "Endverbraucher");
  EXPECT_EQ(pay::detail::_payment_kind(row), "Direktverkauf");
  EXPECT_EQ(pay::detail::_payment_display_name(payment_row(add_payment({{"customer_name", "Lea"}}))), "Lea");
  // An invoice id alone is enough to make it an order payment. No invoice 77 exists; the insert
  // works because foreign keys are switched off on this connection.
  const std::int64_t invoice_only = add_payment({{"invoice_id", 77}});
  EXPECT_EQ(pay::detail::_payment_kind(payment_row(invoice_only)), "Auftragszahlung");

  struct Case {
    std::optional<double> refunded;
    std::optional<std::string> badge;
    bool full;
  };
  // The payment is 50.00 throughout. A refund counts as full from 49.99 on, so one cent short
  // still passes, while 49.98 is partial and shows its amount. NULL and 0.0 both give no badge.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},           {0.0, std::nullopt, false},
      {49.995, "Vollständig erstattet", true},       {50.00, "Vollständig erstattet", true},
      {49.99, "Vollständig erstattet", true},        {49.98, "Teilweise erstattet: 49,98 €", false},
      {12.5, "Teilweise erstattet: 12,50 €", false},
  };
  for (const Case& c : cases) {
    const sql::Row r = payment_row(add_payment({{"amount", 50.0}, {"refunded_amount", sql::Value(c.refunded)}}));
    // The -1 is only printed on failure, to mark the case without a refund.
    EXPECT_EQ(pay::detail::_payment_refund_badge(r), c.badge) << c.refunded.value_or(-1);
    EXPECT_EQ(pay::detail::_is_full_refund(r), c.full);
  }
}

TEST_F(Ledger, PaidAtAndDescriptionTexts) {
  // The parts of the date are turned around as they stand: 2026-3-5 becomes 5.3.2026 without added
  // zeros. A time after the T is appended with or without seconds, as it was stored. A missing and
  // an empty date both show a dash.
  const std::pair<std::optional<std::string_view>, std::string> dates[] = {
      {"2026-03-05", "05.03.2026"},
      {"2026-03-05T14:07", "05.03.2026, 14:07 Uhr"},
      {"2026-03-05T14:07:33", "05.03.2026, 14:07:33 Uhr"},
      {"2026-3-5", "5.3.2026"},
      {std::nullopt, "–"},
      {"", "–"},
  };
  for (const auto& [in, want] : dates) EXPECT_EQ(pay::format_paid_at(in), want) << in.value_or("<none>");
  // Only a missing or empty date gets the dash. Text that does not have year, month and day throws
  // instead.
  EXPECT_THROW(pay::format_paid_at("../x"), std::invalid_argument);
  EXPECT_THROW(pay::format_paid_at("2026-03"), std::invalid_argument);

  // Three shapes of items_json: link 1 holds two items, link 2 an empty list, and link 3 an object
  // where a list is expected.
  db->execute(
      "INSERT INTO standalone_payment_links (id, items_json, amount) VALUES "
      "(1, '[{\"description\": \"Vase\", \"amount\": 5}, {\"description\": \"Untersetzer\", \"amount\": 3}]', 8), "
      "(2, '[]', 0), (3, '{\"description\": \"x\"}', 0)");
  db->commit();
  struct Case {
    sql::Value description;
    sql::Value link;
    std::optional<std::string> want;
  };
  // The payment's own description wins. If it is NULL or empty, the descriptions of the link's
  // items are joined with a comma, which gives an empty text for link 2. Without a link the stored
  // value comes back unchanged, so NULL and "" stay distinct; link 99 has no row and behaves like
  // no link.
  const Case cases[] = {
      {"Vase", 1, "Vase"},
      {"Vase", nullptr, "Vase"},
      {"", 1, "Vase, Untersetzer"},
      {nullptr, 1, "Vase, Untersetzer"},
      {nullptr, 2, ""},
      {nullptr, nullptr, std::nullopt},
      {"", nullptr, ""},
      {nullptr, 99, std::nullopt},
  };
  for (const Case& c : cases) {
    const sql::Row r =
        payment_row(add_payment({{"description", c.description}, {"standalone_payment_link_id", c.link}}));
    EXPECT_EQ(pay::payment_description(*db, r), c.want);
  }
  const sql::Row bad = payment_row(add_payment({{"standalone_payment_link_id", 3}}));
  // Malformed items are reported by an exception, not shown as an empty description.
  EXPECT_ANY_THROW(pay::payment_description(*db, bad));
}

TEST_F(Ledger, ManualPaymentChecksInOrderAndStoresNothingWhenRefused) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    std::vector<std::string> messages;
  };
  // The checks do not stop at the first failure. Messages are collected in the order amount,
  // method, description, date, so an empty form yields three of them; a missing date is no error.
  // The amount has further rules of its own: 12,345 has three decimals, and 1e300 is read as a
  // number but lies above the limit. The date must exist in the calendar and be written with
  // dashes, which rules out 2026-02-30 and 20260301.
  const Case cases[] = {
      {{}, {pay::MSG_BAD_AMOUNT, pay::MSG_NO_METHOD, pay::MSG_NO_DESCRIPTION}},
      {{{"amount", "abc"}, {"payment_method_type", "cash"}, {"description", "Vase"}}, {pay::MSG_BAD_AMOUNT}},
      {{{"amount", "0"}, {"payment_method_type", "cash"}, {"description", "Vase"}}, {pay::MSG_BAD_AMOUNT}},
      {{{"amount", "-5"}, {"payment_method_type", "cash"}, {"description", "Vase"}}, {pay::MSG_BAD_AMOUNT}},
      {{{"amount", "nan"}, {"payment_method_type", "cash"}, {"description", "Vase"}}, {pay::MSG_BAD_AMOUNT}},
      {{{"amount", "12,345"}, {"payment_method_type", "cash"}, {"description", "Vase"}},
       {"Bitte höchstens zwei Nachkommastellen angeben."}},
      {{{"amount", "1e300"}, {"payment_method_type", "cash"}, {"description", "Vase"}},
       {"Bitte einen Betrag bis höchstens 10.000.000,00 € angeben."}},
      {{{"amount", "5"}, {"payment_method_type", "nope"}, {"description", " "}},
       {pay::MSG_NO_METHOD, pay::MSG_NO_DESCRIPTION}},
      {{{"amount", "5"}, {"payment_method_type", "cash"}, {"description", "Vase"}, {"paid_at", "../x"}},
       {pay::MSG_BAD_PAID_AT}},
      {{{"amount", "5"}, {"payment_method_type", "cash"}, {"description", "Vase"}, {"paid_at", "2026-02-30"}},
       {pay::MSG_BAD_PAID_AT}},
      {{{"amount", "5"}, {"payment_method_type", "cash"}, {"description", "Vase"}, {"paid_at", "20260301"}},
       {pay::MSG_BAD_PAID_AT}},
      {{{"amount", ""}, {"description", "Vase"}, {"paid_at", "x"}},
       {pay::MSG_BAD_AMOUNT, pay::MSG_NO_METHOD, pay::MSG_BAD_PAID_AT}},
  };
  // Every refusal leads back to the form and shows its messages as errors in the listed order.
  for (const Case& c : cases) {
    const long long before = last_id();
    const web::Response answer = post("/zahlungen/erfassen", c.form);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.location(), "/zahlungen/neu");
    std::vector<Flash> want;
    for (const auto& m : c.messages) want.emplace_back("error", m);
    EXPECT_EQ(flashes_since(before), want);
    // The table starts empty and no round may store anything, so the count is 0 in each round, not
    // just at the end.
    EXPECT_EQ(count("payments"), 0);
  }
  // The distance to the end iterator is the number of entries at any depth. Zero means that the
  // refused forms left neither a year folder nor a PDF. The folder itself has to exist, or the
  // iterator would throw.
  EXPECT_EQ(
      std::distance(fs::recursive_directory_iterator(data_dir / "zahlungsbelege"), fs::recursive_directory_iterator()),
      0);
}

TEST_F(Ledger, ManualPaymentIsNumberedByItsYearAndGetsItsReceipt) {
  long long before = last_id();
  // Blanks around the values are expected to be trimmed: " 12,50 " is stored as 12.5 and " Vase "
  // as "Vase". No date is sent, so today's date applies.
  web::Response answer = post("/zahlungen/erfassen", {{"amount", " 12,50 "},
                                                      {"payment_method_type", "cash"},
                                                      {"description", " Vase "},
                                                      {"customer_name", " "},
                                                      {"customer_email", ""},
                                                      {"provider_reference", ""}});
  ASSERT_EQ(answer.status, 302);
  // The first payment of the current year, hence 0001.
  const std::string number = "PAY-" + year + "-0001";
  EXPECT_EQ(flashes_since(before), (std::vector<Flash>{{"success", "Zahlung „" + number + "“ wurde erfasst."}}));
  const sql::Row row = *db->query_one("SELECT * FROM payments WHERE payment_number = ?", {number});
  EXPECT_EQ(answer.location(), "/zahlungen/" + std::to_string(row["id"].as_int()));
  EXPECT_EQ(row["amount"].as_double(), 12.5);
  EXPECT_EQ(row["description"].as_text(), "Vase");
  EXPECT_EQ(row["paid_at"].as_text(), support::format_local_now("%Y-%m-%d"));
  // Optional fields that were blank or not sent at all must be NULL, not empty text, because other
  // code tells the two apart.
  for (const char* column : {"customer_name", "customer_email", "provider_reference", "order_id", "invoice_id",
                             "customer_id", "fee_amount", "refunded_amount"})
    EXPECT_TRUE(row[column].is_null()) << column;
  const fs::path receipt = data_dir / "zahlungsbelege" / year / ("Zahlungsbeleg-" + number + ".pdf");
  EXPECT_TRUE(fs::is_regular_file(receipt));
  // The row keeps the full path of the file, not just its name.
  EXPECT_EQ(row["receipt_pdf_path"].as_text(), receipt.string());
  EXPECT_FALSE(row["receipt_pdf_generated_at"].is_null());

  // A date of another year takes that year's counter and folder.
  answer = post("/zahlungen/erfassen", {{"amount", "3"},
                                        {"payment_method_type", "bank_transfer"},
                                        {"description", "Halter"},
                                        {"paid_at", "2025-12-31"}});
  ASSERT_EQ(answer.status, 302);
  // The new payment starts at 0001 although the current year already has a number, so the counter
  // follows the paid date and not the day of entry.
  EXPECT_TRUE(
      db->query_one("SELECT 1 FROM payments WHERE payment_number = 'PAY-2025-0001' AND paid_at = '2025-12-31'"));
  EXPECT_TRUE(fs::is_regular_file(data_dir / "zahlungsbelege" / "2025" / "Zahlungsbeleg-PAY-2025-0001.pdf"));

  // The print reads back with the shop's words.
  const std::string text = run("pdftotext '" + receipt.string() + "' - 2>/dev/null");
  for (const std::string& part :
       {std::string("Zahlungsbeleg"), number, std::string("Vase"), std::string("12,50 €"), std::string("Bar"),
        std::string("Gemäß § 19 UStG wird keine Umsatzsteuer berechnet.")})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST_F(Ledger, ReceiptIsPrintedOnceAndAgainAfterItsFileWasDeleted) {
  // Inserted directly and not through the form, so no receipt exists yet and the first request has
  // to print it.
  const std::int64_t id = add_payment({{"payment_number", "PAY-2026-0007"},
                                       {"paid_at", "2026-03-14"},
                                       {"payment_method_type", "cash"},
                                       {"description", "Vase"}});
  // These two belong to an order and to an invoice. They serve as the payments for which no
  // receipt may be printed.
  const std::int64_t order_payment = add_payment({{"payment_number", "PAY-2026-0008"}, {"order_id", 5}});
  const std::int64_t invoice_payment = add_payment({{"payment_number", "PAY-2026-0009"}, {"invoice_id", 5}});

  const fs::path want = data_dir / "zahlungsbelege" / "2026" / "Zahlungsbeleg-PAY-2026-0007.pdf";
  // With download=1 the PDF is sent as an attachment under its file name; the later request
  // without it gets the file inline.
  web::Response answer = client->get("/zahlungen/" + std::to_string(id) + "/beleg?download=1");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("Content-Type").value_or(""), "application/pdf");
  EXPECT_EQ(answer.headers.get("Content-Disposition").value_or(""),
            "attachment; filename=Zahlungsbeleg-PAY-2026-0007.pdf");
  ASSERT_TRUE(fs::is_regular_file(want));
  // The write time and the marker "alt", set next, are two independent traces. Printing again
  // would change both, so finding both unchanged after the second request shows that the stored
  // file was served.
  const auto first_write = fs::last_write_time(want);
  db->execute("UPDATE payments SET receipt_pdf_generated_at = 'alt' WHERE id = ?", {id});
  db->commit();

  answer = client->get("/zahlungen/" + std::to_string(id) + "/beleg");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.headers.get("Content-Disposition").value_or("").find("inline"), std::string::npos);
  EXPECT_EQ(fs::last_write_time(want), first_write);
  EXPECT_EQ(db->scalar("SELECT receipt_pdf_generated_at FROM payments WHERE id = ?", {id}).as_text(), "alt");

  // With the file gone the stored path alone is not enough: the request prints the receipt again
  // and replaces the marker with a new time.
  fs::remove(want);
  EXPECT_EQ(client->get("/zahlungen/" + std::to_string(id) + "/beleg").status, 200);
  EXPECT_TRUE(fs::is_regular_file(want));
  EXPECT_NE(db->scalar("SELECT receipt_pdf_generated_at FROM payments WHERE id = ?", {id}).as_text(), "alt");

  // The id 999 has no row and gets the same 404 as the two payments without a receipt. Its
  // explicit type is needed because all elements of the list must have one type.
  for (const std::int64_t none : {order_payment, invoice_payment, std::int64_t{999}})
    EXPECT_EQ(client->get("/zahlungen/" + std::to_string(none) + "/beleg?download=1").status, 404) << none;
  // The refusal must come before printing, so that no file is left behind.
  EXPECT_FALSE(fs::exists(data_dir / "zahlungsbelege" / "2026" / "Zahlungsbeleg-PAY-2026-0008.pdf"));
}

TEST_F(Ledger, RefundChecksInOrderAndOneRefundPerPayment) {
  const std::int64_t manual = add_payment({{"payment_number", "PAY-2026-0001"}, {"amount", 12.5}});
  const std::int64_t of_order = add_payment({{"payment_number", "PAY-2026-0002"}, {"order_id", 3}});
  const std::int64_t invoice_only = add_payment({{"payment_number", "PAY-2026-0003"}, {"invoice_id", 3}});
  // The upper limit named in the message is the amount of the payment itself, here 12.5.
  const std::string bound = "Bitte einen gültigen Betrag bis 12,50 € angeben.";
  const std::string page = "/zahlungen/" + std::to_string(manual);
  // The rows run in order on the same payments and build on each other. The refused refunds of the
  // manual payment have to come before the accepted one, and the row after that expects the
  // refusal because a refund is now stored.
  struct Case {
    std::int64_t id;
    std::vector<std::pair<std::string, std::string>> form;
    std::string location;
    std::vector<Flash> flashes;
  };
  // An unknown id leads back to the list, and a payment of an order is refused even with valid
  // fields. After that, amount and reason are checked together, so a missing amount with an
  // unknown reason gives two errors. The decimals are checked before the limit: 12,5009 is above
  // 12,50 but gets the message about decimals. A payment with only an invoice may be refunded
  // here.
  const Case cases[] = {
      {999, {{"refunded_amount", "1"}, {"refund_reason", "kulanz"}}, "/zahlungen/", {{"error", pay::MSG_NOT_FOUND}}},
      {of_order,
       {{"refunded_amount", "1"}, {"refund_reason", "kulanz"}},
       "/zahlungen/" + std::to_string(of_order),
       {{"error", pay::MSG_ORDER_REFUND}}},
      {manual, {{"refunded_amount", "12,51"}, {"refund_reason", "kulanz"}}, page, {{"error", bound}}},
      {manual, {{"refunded_amount", "nan"}, {"refund_reason", "kulanz"}}, page, {{"error", bound}}},
      {manual, {{"refunded_amount", "inf"}, {"refund_reason", "kulanz"}}, page, {{"error", bound}}},
      {manual, {{"refunded_amount", "0"}, {"refund_reason", "kulanz"}}, page, {{"error", bound}}},
      {manual, {{"refunded_amount", "5"}}, page, {{"error", pay::MSG_NO_REASON}}},
      {manual, {{"refund_reason", "laune"}}, page, {{"error", bound}, {"error", pay::MSG_NO_REASON}}},
      // Less than a cent is no refund to record.
      {manual,
       {{"refunded_amount", "1e-9"}, {"refund_reason", "kulanz"}},
       page,
       {{"error", "Bitte höchstens zwei Nachkommastellen angeben."}}},
      {manual,
       {{"refunded_amount", "12,5009"}, {"refund_reason", "kulanz"}},
       page,
       {{"error", "Bitte höchstens zwei Nachkommastellen angeben."}}},
      {manual,
       {{"refunded_amount", "12,50"}, {"refund_reason", "kulanz"}, {"refund_note", " "}},
       page,
       {{"success", "Erstattung wurde erfasst."}}},
      {manual, {{"refunded_amount", "1"}, {"refund_reason", "kulanz"}}, page, {{"error", pay::MSG_ALREADY_REFUNDED}}},
      {invoice_only,
       {{"refunded_amount", "10"}, {"refund_reason", "widerruf"}, {"stripe_refund_id", "re_1"}},
       "/zahlungen/" + std::to_string(invoice_only),
       {{"success", "Erstattung wurde erfasst."}}},
  };
  for (const Case& c : cases) {
    const long long before = last_id();
    const web::Response answer = post("/zahlungen/" + std::to_string(c.id) + "/erstattung", c.form);
    EXPECT_EQ(answer.location(), c.location);
    EXPECT_EQ(flashes_since(before), c.flashes) << c.id;
  }
  // Reads the manual payment after all rows have run. The later attempt with 1 must not have
  // changed the 12.5, and the blank note and the absent reference are stored as NULL.
  const sql::Row row = *db->query_one("SELECT * FROM payments WHERE id = ?", {manual});
  EXPECT_EQ(row["refunded_amount"].as_double(), 12.5);
  EXPECT_EQ(row["refund_reason"].as_text(), "kulanz");
  EXPECT_TRUE(row["refund_note"].is_null());
  EXPECT_TRUE(row["stripe_refund_id"].is_null());
  EXPECT_FALSE(row["refunded_at"].is_null());
  EXPECT_TRUE(db->scalar("SELECT refunded_amount FROM payments WHERE id = ?", {of_order}).is_null());

  // A refund whose check ran before another one was stored records nothing.
  const std::int64_t raced = add_payment({{"payment_number", "PAY-2026-0004"}, {"amount", 20.0}});
  // Writes a refund straight into the table, as if another request had been quicker, and then
  // calls the function without going through the page.
  db->execute("UPDATE payments SET refunded_amount = 4 WHERE id = ?", {raced});
  db->commit();
  const auto late = pay::record_refund(*db, raced, {"5", "kulanz", std::nullopt, std::nullopt});
  // The result holds a value even for a refused refund; the refusal is found in ok() and errors().
  // ASSERT guards the dereferences that follow.
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->ok());
  EXPECT_EQ(late->errors(), std::vector<std::string>{pay::MSG_ALREADY_REFUNDED});
  // The 4 stored first stays, and the 5 of the late call is dropped.
  EXPECT_EQ(db->scalar("SELECT refunded_amount FROM payments WHERE id = ?", {raced}).as_double(), 4.0);
}

TEST_F(Ledger, ListAndPaymentPages) {
  EXPECT_NE(client->get("/zahlungen/").data().find("Noch keine Zahlungen"), std::string::npos);
  db->execute("INSERT INTO customers (id, name) VALUES (1, 'Kundin Jana')");
  // Refunded in full, so the list has to show the badge for it while its amount still counts
  // towards the sum.
  const std::int64_t manual = add_payment({{"payment_number", "PAY-2026-0001"},
                                           {"amount", 12.5},
                                           {"payment_method_type", "cash"},
                                           {"description", "Vase"},
                                           {"refunded_amount", 12.5},
                                           {"refund_reason", "kulanz"},
                                           {"paid_at", "2026-03-01"}});
  const std::int64_t card = add_payment({{"payment_number", "PAY-2026-0002"},
                                         {"amount", 30.0},
                                         {"fee_amount", 0.7},
                                         {"payment_method_type", "card"},
                                         {"payment_method_brand", "VISA"},
                                         {"payment_method_last4", "4242"},
                                         {"customer_id", 1},
                                         {"order_id", 4},
                                         {"paid_at", "2026-03-01T09:00"}});
  // Inserted last but paid first. The method odd and the reason altgrund are words without a
  // label, which must not keep the pages from showing the row.
  const std::int64_t older = add_payment({{"payment_number", "PAY-2025-0001"},
                                          {"amount", 1.0},
                                          {"payment_method_type", "odd"},
                                          {"paid_at", "2025-12-31"},
                                          {"refunded_amount", 0.5},
                                          {"refund_reason", "altgrund"}});

  // Links can only be built inside an application context. The lambda keeps that context alive for
  // just this call; the returned dictionary is used after it has ended.
  const jinja::Dict ctx = [&] {
    const web::AppContext app_ctx(*application);  // the rows' links
    return pay::payment_list_context(*db, "/zahlungen/");
  }();
  const jinja::Value* rows = ctx.find(std::string_view("payments"));
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> order;
  for (const jinja::Value& r : rows->list()) order.push_back(r.getitem(jinja::Value("id")).as_int());
  // Newest first by paid date, not by order of entry. Two payments share the day, and the one with
  // a time comes before the one with only a date.
  EXPECT_EQ(order, (std::vector<std::int64_t>{card, manual, older}));
  // The link carries the page to return to as a parameter, so its slashes are encoded as %2F.
  EXPECT_EQ(rows->list().front().getattr("url").str(), "/zahlungen/" + std::to_string(card) + "?back=%2Fzahlungen%2F");
  // 12.5 + 30 + 1 = 43.5. The refunds of 12.5 and 0.5 are not taken off. Only one payment has a
  // fee, so rows with NULL add nothing to the 0.7.
  EXPECT_DOUBLE_EQ(ctx.find(std::string_view("total_amount"))->to_double(), 43.5);
  EXPECT_DOUBLE_EQ(ctx.find(std::string_view("total_fees"))->to_double(), 0.7);

  const std::string list = client->get("/zahlungen/").data();
  for (const std::string& part : {std::string("Direktverkauf"), std::string("Vollständig erstattet"),
                                  std::string("Visa \u2022\u2022\u2022\u2022 4242"), std::string("Kundin Jana"),
                                  std::string("Auftragszahlung"), std::string("Teilweise erstattet: 0,50 €"),
                                  std::string("43,50 €"), std::string("/static/icons/zahlungsarten/visa.svg"),
                                  // The sum is of the payments; refunds are only marked beside them.
                                  std::string("Summe der Zahlungen (ohne Erstattungen)")})
    EXPECT_NE(list.find(part), std::string::npos) << part;

  // The stored key kulanz is shown as "Kulanz". The older payment, whose reason has no label,
  // shows the stored word itself.
  const std::string page = client->get("/zahlungen/" + std::to_string(manual)).data();
  for (const std::string& part : {std::string("Kulanz"), std::string("01.03.2026"), std::string("Vase")})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  EXPECT_NE(client->get("/zahlungen/" + std::to_string(older)).data().find("altgrund"), std::string::npos);
  EXPECT_NE(client->get("/zahlungen/" + std::to_string(card)).data().find("01.03.2026, 09:00 Uhr"), std::string::npos);
  EXPECT_EQ(client->get("/zahlungen/neu").status, 200);

  const long long before = last_id();
  // An unknown payment gives a redirect to the list with an error message instead of a 404 page.
  const web::Response missing = client->get("/zahlungen/999");
  EXPECT_EQ(missing.location(), "/zahlungen/");
  EXPECT_EQ(flashes_since(before), (std::vector<Flash>{{"error", pay::MSG_NOT_FOUND}}));
}

// The list's sums add the amounts as the rows show them, to the cent:
// amounts stored with half cents (written before amounts were kept to the
// cent) show as 0,01 each, and three of them sum to 0,03, not to the 0,02
// their stored sum 0,015 rounds to.
TEST_F(Ledger, ListTotalsAreTheSumsOfTheShownAmounts) {
  for (int i = 0; i < 3; ++i) add_payment({{"amount", 0.005}, {"fee_amount", 0.005}});
  // 2.675 shows as 2.68 and 0.105 as 0.11, so the sums are 0.03 + 2.68 = 2.71 and 0.03 + 0.11 =
  // 0.14. As a binary double 2.675 lies slightly below its written value, so plain rounding of
  // that double would give 2.67.
  add_payment({{"amount", 2.675}, {"fee_amount", 0.105}});
  const jinja::Dict ctx = [&] {
    const web::AppContext app_ctx(*application);
    return pay::payment_list_context(*db, "/zahlungen/");
  }();
  // Compared exactly, without a tolerance, so the sum may not carry the small errors of adding
  // doubles.
  EXPECT_EQ(ctx.find(std::string_view("total_amount"))->to_double(), 2.71);
  EXPECT_EQ(ctx.find(std::string_view("total_fees"))->to_double(), 0.14);
  // Each row shows the amount the sums count.
  std::vector<double> amounts, fees;
  for (const jinja::Value& r : ctx.find(std::string_view("payments"))->list()) {
    amounts.push_back(r.getattr("amount").to_double());
    fees.push_back(r.getattr("fee_amount").to_double());
  }
  // Sorting makes the comparison independent of the order in which rows with the same date are
  // listed.
  std::sort(amounts.begin(), amounts.end());
  std::sort(fees.begin(), fees.end());
  EXPECT_EQ(amounts, (std::vector<double>{0.01, 0.01, 0.01, 2.68}));
  EXPECT_EQ(fees, (std::vector<double>{0.01, 0.01, 0.01, 0.11}));
}

TEST_F(Ledger, ReceiptsFolderOpensOnlyOnAPostFromThisPc) {
  // The address answers only to POST, so merely following a link cannot open the folder.
  EXPECT_EQ(client->get("/zahlungen/ordner-oeffnen").status, 405);
  // This PC opens it (through the tests' opener) without a message.
  const std::pair<const char*, std::string> cases[] = {
      {"127.0.0.1", ""},
      {"192.168.1.20", app::network::folder_refused_message()},
  };
  for (const auto& [remote, message] : cases) {
    // Removes the folder before each round, so that the check at the end shows it was created by
    // this request and not by the one before.
    fs::remove_all(data_dir / "zahlungsbelege");
    web::TestRequest r;
    r.method = "POST";
    r.path = "/zahlungen/ordner-oeffnen";
    // The sender's address is the only thing that differs between the two requests, so it alone
    // decides between opening and refusing.
    r.remote_addr = remote;
    const long long before = last_id();
    const web::Response answer = client->open(r);
    EXPECT_EQ(answer.location(), "/zahlungen/") << remote;
    const std::vector<Flash> expected = message.empty() ? std::vector<Flash>{} : std::vector<Flash>{{"error", message}};
    EXPECT_EQ(flashes_since(before), expected) << remote;
    // Holds for the refused request too: the folder is created even when it is not opened.
    EXPECT_TRUE(fs::is_directory(data_dir / "zahlungsbelege")) << remote;
  }
}

TEST_F(Ledger, FeeBookingsAtOnceAddOneExpenseAndTheCategoryOnce) {
  // The setting is one text with a category per line. The fee category is missing at first, so the
  // bookings compete to add it as well as the expense.
  app::db::set_setting(*db, "expense_categories", "Material\nStrom");
  db->commit();
  const std::int64_t id = add_payment({{"payment_number", "PAY-2026-0001"}});
  // Each booking runs on a connection of its own; all start together.
  constexpr int kBookings = 8;
  // All connections are opened before the first thread starts. The vector therefore no longer
  // grows while threads hold references into it, and each thread uses only the connection at its
  // own index.
  std::vector<sql::Connection> connections;
  for (int i = 0; i < kBookings; ++i) connections.push_back(app::db::open_connection(config.DATABASE));
  // Holds the threads back until the eighth has arrived and then releases them together, which
  // makes their bookings overlap as far as possible.
  std::latch start(kBookings);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kBookings; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // An exception that leaves a thread's function would end the whole process. It is counted
      // instead, in an atomic because several threads may fail at the same time.
      try {
        pay::_create_stripe_fee_expense(connections[i], id, "PAY-2026-0001", app::Cents::of(35), "2026-03-05");
      } catch (const std::exception&) {
        ++failures;
      }
    });
  // All threads must be done before the counts are read, and before the connections and the latch
  // they refer to go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Eight bookings for the same payment leave one expense. The other seven must end without an
  // exception, as the failure count above shows.
  EXPECT_EQ(count("expenses"), 1);
  // The category is appended once, at the end, and the existing lines keep their order.
  EXPECT_EQ(app::db::get_setting(*db, "expense_categories"), "Material\nStrom\nStripe-Gebühren");
  const sql::Row expense = *db->query_one("SELECT * FROM expenses");
  EXPECT_EQ(expense["description"].as_text(), "Stripe-Gebühr zu PAY-2026-0001");
  EXPECT_EQ(expense["category"].as_text(), "Stripe-Gebühren");
  EXPECT_EQ(expense["date"].as_text(), "2026-03-05");
}

}  // namespace
