// The offer document: its payment part and lines, the stored file with its
// number, and a few real prints read back as text.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/mail/style.h"
#include "app/offers/document.h"
#include "app/db/settings.h"
#include "app/stripe_client.h"
#include "app/pdf/designs.h"
#include "common/pdf_text.h"
#include "support/files.h"
#include "unit/offers/fixture.h"

namespace offers_test {
namespace {

namespace fs = std::filesystem;
namespace of = app::offers;

// The text of PDF bytes, lines joined by blanks.
std::string pdf_text(const std::string& bytes, const fs::path& scratch) {
  // The reader takes a file and not bytes, so the document is written out first. The scratch file
  // is replaced on each call and can be shared by the prints of one test.
  support::files::write_atomic(scratch, bytes);
  return test_common::pdf_text(scratch);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives each test a customer and two offered payment ways, cash before bank transfer. The expected
// block lists below rely on this order.
class Document : public OfferTest {
 protected:
  std::int64_t anna = 0;
  void SetUp() override {
    OfferTest::SetUp();
    anna = add_customer("Anna Beispiel");
    set("payment_info_methods", R"(["cash", "bank_transfer"])");
    set("bank_iban", "DE89370400440532013000");
    set("bank_account_holder", "Anna Beispiel");
  }
  // An order of one line, two vases for 50.0, with the given payment choice. The price belongs to
  // the whole line, so one vase costs 25.
  std::int64_t order(const std::string& choice) {
    const auto id = add_order(anna);
    add_part(id, "Vase", 50.0, 2);
    update("UPDATE orders SET offer_payment_choice = ? WHERE id = ?", {choice, id});
    return id;
  }
  // Returns the keys in the order of the blocks, so a comparison also checks their sequence. The
  // context must hold "payment_blocks", since the pointer found is used unchecked.
  static std::vector<std::string> block_keys(const jinja::Dict& ctx) {
    std::vector<std::string> keys;
    for (const jinja::Value& b : ctx.find(std::string_view("payment_blocks"))->list())
      keys.push_back(b.getattr("key").to_string());
    return keys;
  }
  // A missing entry and one that is None both read as an empty text, so a case can expect "" for
  // "no link" in either form.
  static std::string text(const jinja::Dict& ctx, std::string_view key) {
    const jinja::Value* v = ctx.find(key);
    return v && !v->is_none() ? v->to_string() : "";
  }
};

TEST_F(Document, PaymentPartOfTheContext) {
  // Card payment links are offered: a key is stored.
  set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), "sk_test_abc");
  // The placeholder that a preview shows where the real link does not exist yet.
  const std::string preview_link(of::PREVIEW_PAYMENT_LINK);
  struct Case {
    const char* name;
    const char* choice;
    const char* link_url;  // nullptr: none
    bool paid_by_card;
    bool preview;
    std::string link;
    std::vector<std::string> blocks;
  };
  // A usable link stands alone, without payment blocks. If there is none, or the order is already
  // paid by card, all offered ways are listed instead. Only a preview fills a missing link with
  // the placeholder, and not once the order is paid. With bank transfer chosen, a stored link is
  // ignored.
  const Case cases[] = {
      {"card, unpaid link", "stripe", "https://buy.stripe.com/abc", false, false, "https://buy.stripe.com/abc", {}},
      {"card, no link yet", "stripe", nullptr, false, false, "", {"cash", "bank_transfer"}},
      {"card, no link yet, preview", "stripe", nullptr, false, true, preview_link, {}},
      {"card, paid by card, preview",
       "stripe",
       "https://buy.stripe.com/abc",
       true,
       true,
       "",
       {"cash", "bank_transfer"}},
      {"bank transfer chosen", "bank_transfer", "https://buy.stripe.com/abc", false, false, "", {"bank_transfer"}},
  };
  for (const Case& c : cases) {
    const auto id = order(c.choice);
    if (c.link_url) update("UPDATE orders SET stripe_payment_link_url = ? WHERE id = ?", {c.link_url, id});
    if (c.paid_by_card) update("UPDATE orders SET stripe_paid_at = '2026-03-02 10:00:00' WHERE id = ?", {id});
    // The row is read again here, because the updates above went to the database and not to a row
    // held in memory.
    const jinja::Dict ctx = of::detail::_offer_pdf_context(*db, order_row(id), c.preview);
    EXPECT_EQ(text(ctx, "payment_link"), c.link) << c.name;
    const std::string qr = text(ctx, "payment_link_qr");
    // The QR image has to be there exactly when a link is: the comparison fails for a link without
    // a code and for a code without a link.
    EXPECT_EQ(qr.rfind("data:image/png;base64,", 0) == 0, !c.link.empty()) << c.name;
    EXPECT_EQ(block_keys(ctx), c.blocks) << c.name;
  }
}

TEST_F(Document, LinesValidityAndReference) {
  const auto id = order("bank_transfer");
  add_part(id, "Schale", 30.0, 3);
  // A line without a price and, next, one with quantity 0 are the two cases in which no unit price
  // can be worked out.
  add_part(id, "Ohne Preis", nullptr, 2);
  add_part(id, "Null Stück", 10.0, 0);
  update("UPDATE orders SET offer_number = '2026-0007', offer_created_at = '2026-03-01' WHERE id = ?", {id});
  const jinja::Dict ctx = of::detail::_offer_pdf_context(*db, order_row(id));
  std::vector<std::string> units;
  for (const jinja::Value& item : ctx.find(std::string_view("items"))->list()) {
    const jinja::Value unit = item.getattr("unit_price");
    // The cast drops decimals, which is enough here because the expected unit prices are whole
    // numbers. "-" stands for None.
    units.push_back(item.getattr("description").to_string() + "=" +
                    (unit.is_none() ? std::string("-") : std::to_string(static_cast<int>(unit.to_double()))));
  }
  // 50 for 2 pieces gives 25 and 30 for 3 gives 10. The missing price and the quantity 0 lead to
  // None, so there is neither a made-up 0 nor a division by zero.
  EXPECT_EQ(units, (std::vector<std::string>{"Vase=25", "Schale=10", "Ohne Preis=-", "Null Stück=-"}));
  EXPECT_EQ(ctx.find(std::string_view("offer_validity_days"))->as_int(), 14);
  // The 14 days count from the day the offer was created, 1 March, and not from today, 10 March,
  // which would give 24 March.
  EXPECT_EQ(text(ctx, "offer_valid_until"), "2026-03-15");
  EXPECT_EQ(text(ctx, "today"), "2026-03-10");
  // The bank transfer block carries the offer as its reference.
  const jinja::Value block = ctx.find(std::string_view("payment_blocks"))->list().at(0);
  bool reference = false;
  // Each line is a list whose second element is the value. Any line may carry the reference, so
  // the test does not depend on their order.
  for (const jinja::Value& line : block.getattr("lines").list())
    reference = reference || line.list().at(1).to_string() == "Angebot 2026-0007";
  EXPECT_TRUE(reference);
}

// The validity of the offer reads as German: one day, several days.
TEST_F(Document, ValidityDaysReadAsGerman) {
  const auto id = order("bank_transfer");
  update("UPDATE orders SET offer_number = '2026-0007', offer_created_at = '2026-03-01' WHERE id = ?", {id});
  set(std::string(app::pdf::designs::DESIGN_KEY), std::string(app::pdf::designs::DEFAULT_DESIGN));
  // One day after 1 March is 2 March and fourteen days after it is 15 March. The first case needs
  // the singular "Tag", the second the plural "Tage".
  const struct {
    const char* days;
    const char* printed;
  } cases[] = {{"1", "Dieses Angebot gilt 1 Tag, bis 02.03.2026."},
               {"14", "Dieses Angebot gilt 14 Tage, bis 15.03.2026."}};
  for (const auto& c : cases) {
    set(std::string(app::settings::OFFER_VALIDITY_DAYS_KEY), c.days);
    const jinja::Dict ctx = of::detail::_offer_pdf_context(*db, order_row(id));
    // The HTML is checked before any printing, so this test needs no browser and runs where the
    // printing tests are skipped.
    const std::string html = app::pdf::designs::render(*db, "offer", ctx);
    EXPECT_TRUE(has(html, c.printed)) << c.days;
  }
}

// Stored prices beyond cents (older data): every printed line of the offer
// is to the cent and the printed sum is their total, in every design.
TEST_F(Document, PrintedLinesAddUpToThePrintedSum) {
  if (!platform::find_pdf_browser()) GTEST_SKIP() << "no browser for printing";
  const auto id = add_order(anna);
  // Both parts cost 12.345 and shipping 4.995. Rounded one by one they print as 12,35 twice and
  // 5,00, which adds up to 29,70. Adding first gives 29.685, which would print as 29,69 and not
  // match the lines above it.
  add_part(id, "Vase", 12.345, nullptr);
  add_part(id, "Schale", 12.345, nullptr);
  update("UPDATE orders SET shipping_method = 'DHL', shipping_cost = 4.995, offer_number = '2026-0007' WHERE id = ?",
         {id});
  for (const app::pdf::designs::Design& design : app::pdf::designs::DESIGNS) {
    SCOPED_TRACE(std::string(design.key));
    set(std::string(app::pdf::designs::DESIGN_KEY), std::string(design.key));
    // The design is stored as a setting before each print, since the renderer is not given one and
    // takes it from the database.
    const std::string text = pdf_text(of::render_offer_pdf_bytes(*db, order_row(id), false), data_dir / "offer.pdf");
    for (const char* part : {"12,35", "5,00", "29,70"}) EXPECT_TRUE(has(text, part)) << part << "\n" << text;
    // These are the amounts that appear if the raw sum is rounded or a price loses its half cent.
    for (const char* part : {"29,69", "4,99", "12,34"}) EXPECT_FALSE(has(text, part)) << part << "\n" << text;
  }
}

// A payment way the shop added prints its note once on the offer.
TEST_F(Document, AnAddedPaymentWayPrintsItsNoteOnce) {
  if (!platform::find_pdf_browser()) GTEST_SKIP() << "no browser for printing";
  set("payment_methods", R"([{"key": "custom_1", "label": "Rechnungskauf", "note": "Zahlbar an Ratepay GmbH."}])");
  set("payment_info_methods", R"(["custom_1", "bank_transfer"])");
  // The choice "all" puts every offered way on the paper, here the added one and the bank
  // transfer.
  const auto id = order("all");
  const std::string text = pdf_text(of::render_offer_pdf_bytes(*db, order_row(id), false), data_dir / "offer.pdf");
  const std::size_t first = text.find("Zahlbar an Ratepay GmbH.");
  ASSERT_NE(first, std::string::npos) << text;
  // The search goes on one character after the first hit, so a second copy of the note anywhere in
  // the document fails the test.
  EXPECT_EQ(text.find("Zahlbar an Ratepay GmbH.", first + 1), std::string::npos) << text;
  EXPECT_TRUE(has(text, "Rechnungskauf")) << text;
}

// The offer mail of goods made to order says the document repeats that there
// is no right of withdrawal; standard and digital goods have one, and their
// mails point to the withdrawal instructions instead. Every design prints it,
// in the shop's form of address.
TEST_F(Document, MadeToOrderOffersSayThereIsNoRightOfWithdrawal) {
  if (!platform::find_pdf_browser()) GTEST_SKIP() << "no browser for printing";
  std::int64_t ids[3] = {};
  const char* const types[3] = {"individual", "standard", "digital"};
  for (int i = 0; i < 3; ++i) {
    ids[i] = order("bank_transfer");
    // The three orders differ only in their type, so a difference between their prints comes from
    // the type alone.
    update("UPDATE orders SET order_type = ?, offer_number = '2026-0007' WHERE id = ?", {types[i], ids[i]});
  }
  bool formal = false;
  for (const app::pdf::designs::Design& design : app::pdf::designs::DESIGNS) {
    SCOPED_TRACE(std::string(design.key));
    set(std::string(app::pdf::designs::DESIGN_KEY), std::string(design.key));
    // The form of address alternates from design to design, starting with the formal one. Each
    // design is thus printed in one form, which saves half of the slow prints.
    formal = !formal;
    set(std::string(app::mail::style::ADDRESS_KEY), formal ? "sie" : "du");
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(types[i]);
      const std::string text =
          pdf_text(of::render_offer_pdf_bytes(*db, order_row(ids[i]), false), data_dir / "offer.pdf");
      const bool made_to_order = i == 0;
      // Compared in both directions: the sentence must be there for the individual order and must
      // be missing for the other two. A sentence wrapped on paper still matches, as the reader
      // joins lines by blanks.
      EXPECT_EQ(has(text, "kein Widerrufsrecht (§ 312g Abs. 2 Nr. 1 BGB)"), made_to_order) << text;
      if (made_to_order) {
        EXPECT_TRUE(has(text, formal ? "nach Ihren Vorgaben" : "nach deinen Vorgaben")) << text;
      }
    }
  }
}

// The digest that tells an offer that went out from one that changed since:
// what the order and its customer put on the paper changes it; what the
// paper does not show, the offer's own number and dates, and the day do not.
TEST_F(Document, FingerprintFollowsWhatTheOfferPrints) {
  struct Case {
    const char* name;
    const char* change;  // run with the order's id
    bool changes;
  };
  // Each change has to differ from what order() stores, or the digest would rightly stay the same.
  // The line starts with quantity 2 and price 50, so 3 and 60 are real changes, and the payment
  // choice moves from cash to bank transfer.
  const Case cases[] = {
      {"quantity", "UPDATE order_items SET quantity = 3 WHERE order_id = ?", true},
      {"price", "UPDATE order_items SET item_price = 60 WHERE order_id = ?", true},
      {"description", "UPDATE order_items SET description = 'Schale' WHERE order_id = ?", true},
      {"another part", "INSERT INTO order_items (order_id, description, item_price) VALUES (?, 'Deckel', 5)", true},
      {"shipping", "UPDATE orders SET shipping_cost = 4.9, shipping_method = 'DHL' WHERE id = ?", true},
      {"final price", "UPDATE orders SET final_price = 90 WHERE id = ?", true},
      {"delivery time", "UPDATE orders SET delivery_override_days = 9 WHERE id = ?", true},
      {"payment way", "UPDATE orders SET offer_payment_choice = 'bank_transfer' WHERE id = ?", true},
      {"customer's address",
       "UPDATE customers SET street = 'Neue Straße 1' WHERE id = (SELECT customer_id FROM orders WHERE id = ?)", true},
      {"status", "UPDATE orders SET status = 'in_arbeit' WHERE id = ?", false},
      {"internal note", "UPDATE orders SET notes = 'Kunde ruft an' WHERE id = ?", false},
      {"offer number and date",
       "UPDATE orders SET offer_number = '2026-0009', offer_created_at = '2026-03-01' WHERE id = ?", false},
      {"sent time", "UPDATE orders SET offer_sent_at = '2026-03-10 10:00:00' WHERE id = ?", false},
  };
  for (const Case& c : cases) {
    // A new order for each case keeps earlier changes to an order out of the comparison. The
    // customer is shared, so the new address stays for later cases. That does no harm, because the
    // first digest is taken after it.
    const auto id = order("cash");
    const std::string before = of::offer_fingerprint(*db, order_row(id));
    // Moving the day before the change checks on its own that the date does not count. Only then
    // can the comparison after the change be put down to the change.
    today(2026, 3, 12);
    EXPECT_EQ(of::offer_fingerprint(*db, order_row(id)), before) << c.name << ": another day";
    update(c.change, {id});
    EXPECT_EQ(of::offer_fingerprint(*db, order_row(id)) != before, c.changes) << c.name;
    // Back to the day on which each case starts.
    today(2026, 3, 10);
  }
}

TEST_F(Document, StoredFileTakesItsNumberOnceAndPrints) {
  if (!platform::find_pdf_browser()) GTEST_SKIP() << "no browser for printing";
  for (const auto& [key, value] :
       {std::pair{"company_owner_name", "Anna Beispiel"}, std::pair{"company_email", "info@druckwerk.example"}})
    set(key, value);
  set(std::string(app::settings::LEGAL_TERMS_LINK_KEY), "https://druckwerk.example/agb");
  const auto id = order("cash");
  const sql::Row customer = *db->query_one("SELECT * FROM customers WHERE id = ?", {anna});

  // Writing gives the order its number and stores it along with the file. The expectations below
  // check the path, the printed text and the row in turn.
  const fs::path path = of::write_offer_pdf_file(*db, order_row(id), customer);
  EXPECT_EQ(path.filename(), "Angebot-2026-0001.pdf");
  EXPECT_EQ(path.parent_path().filename(), "Auftrag-A-0001");
  // The file lies in a folder for the order, which lies in a folder for the customer.
  EXPECT_EQ(path.parent_path().parent_path().filename(), "K-0001");
  const std::string first = pdf_text(support::files::read_file(path), data_dir / "a.pdf");
  EXPECT_TRUE(has(first, "2026-0001")) << first;
  // Paper carries the address of a legal text, not a word to click.
  EXPECT_TRUE(has(first, "AGB und Widerrufsbelehrung: https://druckwerk.example/agb")) << first;
  EXPECT_FALSE(has(first, "Link")) << first;
  EXPECT_TRUE(has(first, "Seite 1 von 1")) << first;
  // The row is read anew, because the one passed to the writer was a temporary from before the
  // number was given.
  EXPECT_EQ(order_row(id)["offer_number"].as_text(), "2026-0001");
  // No temporary file may stay behind next to the finished one.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // Written again a day later: same number and date, file replaced.
  today(2026, 3, 11);
  EXPECT_EQ(of::write_offer_pdf_file(*db, order_row(id), customer), path);
  // The creation date stays at the first day although the clock has moved on, so the printed
  // validity does not shift when the file is written again.
  EXPECT_EQ(order_row(id)["offer_created_at"].as_text(), "2026-03-10");
  EXPECT_EQ(events(id, "offer_created"), 1);
  // The setting holds the next free number. It is still 2 after two writes, so the second one used
  // up no number, and the order has just one event.
  EXPECT_EQ(setting("next_offer_number_2026"), "2");

  // Separate terms and withdrawal documents; a preview with the placeholder.
  set(std::string(app::settings::LEGAL_DOCUMENTS_MODE_KEY), "separate");
  set(std::string(app::settings::LEGAL_WITHDRAWAL_LINK_KEY), "https://druckwerk.example/widerruf");
  const auto fresh = order("cash");
  // Number and date are put into a copy of the row for rendering only. The check at the end of the
  // test shows that the stored order still has no number, so a preview uses none up.
  const sql::Row preview = of::with_offer_number(order_row(fresh), std::string(of::PREVIEW_OFFER_NUMBER), "2026-03-11");
  const std::string shown = pdf_text(of::render_offer_pdf_bytes(*db, preview, true), data_dir / "b.pdf");
  EXPECT_TRUE(has(shown, "wird beim Senden vergeben")) << shown;
  // In separate mode the terms and the withdrawal instructions are printed with an address each,
  // where the first print had one label and one address for both.
  EXPECT_TRUE(has(shown, "AGB: https://druckwerk.example/agb · Widerrufsbelehrung: https://druckwerk.example/widerruf"))
      << shown;
  EXPECT_TRUE(order_row(fresh)["offer_number"].is_null());
}

}  // namespace
}  // namespace offers_test
