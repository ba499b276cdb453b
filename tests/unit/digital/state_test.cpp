// The files of a delivery, the consent moment as the delivery mail words it
// and the checks before a delivery.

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

// Adds nothing of its own: the helpers the tests call, such as add_order, write_file and set, come
// from the fixture. The class gives the suite its name.
class Digital : public DigitalFixture {};

// ---------------------------------------------------------------- files

TEST_F(Digital, DeliveryFilesFolderThenChosenArticleFiles) {
  // The 7 is the order's number, which also selects its delivery folder; add_order returns the
  // row's id, which the items and order_row need. The two must not be mixed up.
  const std::int64_t order = add_order(7);
  write_file(delivery_folder(7) / "b.pdf", 10);
  write_file(delivery_folder(7) / "a.png", 5);
  // Lies one level down and is absent from the expected list: the delivery folder is not searched
  // recursively.
  write_file(delivery_folder(7) / "unter" / "versteckt.txt", 3);
  // Three names are chosen, but fehlt.txt is never written, so it has to drop out silently. The
  // names stand in reverse order here, yet a.png is expected before z.stl.
  const std::int64_t chosen = add_article("digital", R"(["z.stl", "a.png", "fehlt.txt"])");
  write_file(article_folder(chosen) / "z.stl", 7);
  write_file(article_folder(chosen) / "a.png", 4);
  write_file(article_folder(chosen) / "nicht-gewaehlt.txt", 4);
  // The file exists and is listed, so what keeps p.txt out of the delivery is the article's kind,
  // which is not "digital".
  const std::int64_t printed = add_article("druck", R"(["p.txt"])");
  write_file(article_folder(printed) / "p.txt", 4);
  // The list of names cannot be parsed as JSON. It must count as no files rather than fail, and
  // the file called "kein" would show up if the text were split into words instead.
  const std::int64_t broken = add_article("digital", "kein json");
  write_file(article_folder(broken) / "kein", 4);
  // The same article three times in one order still yields its files once.
  for (int i = 0; i < 3; ++i) add_item(order, chosen);
  add_item(order, printed);
  add_item(order, broken);
  add_item(order, 999);  // an article deleted since
  add_item(order, nullptr);

  web::AppContext context(*application);
  const std::vector<d::DeliveryFile> files = d::delivery_files(customer_row(anna), order_row(order));
  // One comparison of these tuples checks order, size, origin and kind together. The third value
  // separates the two sources: files from the delivery folder carry no path, files of an article
  // do. That is how the two entries named a.png are told apart.
  std::vector<std::tuple<std::string, std::int64_t, bool, bool>> seen;
  for (const d::DeliveryFile& f : files) seen.emplace_back(f.name, f.size, f.path.has_value(), f.is_image);
  const std::vector<std::tuple<std::string, std::int64_t, bool, bool>> expected = {
      {"a.png", 5, false, true}, {"b.pdf", 10, false, false}, {"a.png", 4, true, true}, {"z.stl", 7, true, false}};
  EXPECT_EQ(seen, expected);
  // 5 + 10 from the folder and 4 + 7 from the article.
  EXPECT_EQ(d::files_size(files), 26);
  // The first entry is the folder's a.png, which belongs to no article and so has no download
  // address either.
  EXPECT_FALSE(files[0].article_id);
  EXPECT_FALSE(files[0].download_url);
  EXPECT_EQ(*files[3].path, article_folder(chosen) / "z.stl");
  EXPECT_EQ(*files[3].article_id, chosen);
  // Built from the route table in an application context, without a request.
  EXPECT_EQ(*files[3].download_url, "/artikel/" + support::int_str(chosen) + "/dateien/z.stl");
  EXPECT_TRUE(files[3].is_3d_preview);

  // Order 8 has neither a folder nor items; both sources being empty gives an empty list, not an
  // error.
  const std::int64_t empty = add_order(8);
  EXPECT_TRUE(d::delivery_files(customer_row(anna), order_row(empty)).empty());
  EXPECT_EQ(d::files_size({}), 0);
}

// ---------------------------------------------------------------- consent

TEST_F(Digital, ConsentMomentInLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, because changing the variable may invalidate the pointer getenv
  // returned. From then on the pointer serves just to tell whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Stored value, expected date, expected time. Stored moments are UTC: in March Berlin is one
  // hour ahead, so 23:30 on the 14th becomes 00:30 on the 15th; in July it is two hours ahead, so
  // 21:59:59 becomes 23:59. Text that is no valid moment comes back unchanged with an empty time,
  // and an empty or missing value gives a dash.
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
    // The view points into the string held by the table, which outlives the call. Both branches
    // need the optional's type spelled out or as nullopt, so that a missing value stays distinct
    // from an empty one.
    const auto moment = d::detail::_consent_moment(value ? std::optional<std::string_view>(*value) : std::nullopt);
    EXPECT_EQ(moment.first, date) << value.value_or("(none)");
    EXPECT_EQ(moment.second, time) << value.value_or("(none)");
  }
  // The time zone belongs to the whole process, so later tests would inherit Berlin time. A
  // variable that was not set is removed rather than set to "", since an empty TZ is a setting of
  // its own.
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
  // One row: change receives the order's id and its number and spoils a delivery that would
  // otherwise pass. An expected value of nullopt means that the delivery may go ahead, otherwise
  // it is the exact message.
  struct Case {
    const char* name;
    std::function<void(std::int64_t, int)> change;
    std::optional<std::string> expected;
  };
  // Some rows break several conditions at once to fix which message wins: the order type comes
  // before an earlier delivery, that before the payment, and the payment before the consent.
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
         // The standard file of 100 bytes has to go, otherwise the total would already be 100
         // bytes over the limit.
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
         // Both sources of an address must be blank for this message, the order's own and the
         // customer's. One is emptied and the other set to NULL, so both forms of "none" are
         // covered.
         update(o, "digital_delivery_email = ''");
         db->execute("UPDATE customers SET email = NULL WHERE id = ?", {anna});
         db->commit();
       },
       "Für den Kunden ist keine E-Mail-Adresse bekannt."},
      {"only the order's own address",
       [this](std::int64_t o, int) {
         // The counterpart of the row above: the customer has no address, and the one on the order
         // is enough.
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
         // With the terms in place the next missing document is named; the row before, where
         // neither is stored, names the terms first.
         store_legal("agb.pdf");
       },
       "Widerrufsbelehrung ist unter Einstellungen → Rechtliches nicht hinterlegt."},
      {"no invoice, company data incomplete", [this](std::int64_t, int) { unset("company_owner_name"); }, company},
      {"an invoice, company data incomplete",
       [this](std::int64_t o, int n) {
         // The same gap in the company data as in the row before, but no longer an obstacle once
         // the order has an invoice.
         unset("company_owner_name");
         add_invoice(o, "R-" + std::to_string(n));
       },
       std::nullopt},
      {"only a correction invoice, company data incomplete",
       [this](std::int64_t o, int n) {
         unset("company_owner_name");
         // The invoice it corrects belongs to another order.
         const std::int64_t elsewhere = add_invoice(add_order(900 + n), "R-9" + std::to_string(n));
         // A correction does not count as the order's invoice, so the company data is still
         // required. The 900 keeps the other order's number clear of those the loop hands out,
         // which start at 1.
         add_invoice(o, "S-" + std::to_string(n), "offen", elsewhere);
       },
       company},
  };
  // Each row gets a fresh order number and with it a delivery folder of its own, so files of one
  // row cannot reach the next.
  int number = 1;
  for (const Case& c : cases) {
    // Legal documents, settings and the customer are shared by all rows of this test. They are put
    // back before each row, or an agb.pdf or an unset sender from one row would decide the result
    // of a later one.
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
    // Undoes the rows that blank the customer's address.
    db->execute("UPDATE customers SET email = 'anna@example.org' WHERE id = ?", {anna});
    db->commit();
    store_legal("agb-und-widerrufsbelehrung.pdf");
    const int n = number++;
    const std::int64_t order = add_order(n);
    // Paid, agreed and with one small file: together with the settings above this passes every
    // check, as the first row shows.
    update(order, "stripe_paid_at = '2026-03-01 10:00:00', digital_consent_at = '2026-03-01'");
    write_file(delivery_folder(n) / "datei.pdf", 100);
    // Has to run after the whole baseline is in place and before the rows are read below, because
    // order_row and customer_row supply what the check sees.
    c.change(order, n);
    web::AppContext context(*application);
    const support::Outcome<> ready = d::delivery_problem(app::db::get_db(), order_row(order), customer_row(anna));
    // Success is turned into nullopt and failure into its message, so a single comparison covers
    // both outcomes.
    EXPECT_EQ(ready ? std::nullopt : std::optional<std::string>(ready.error()), c.expected) << c.name;
  }
}

}  // namespace
