// The order timeline: labels and states adjusted to the order as it stands,
// skipped event types, document references, and rows whose metadata cannot
// be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/db/connection.h"
#include "app/orders/timeline.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "web/context.h"

namespace {

namespace fs = std::filesystem;

// Writes orders, events and invoices through its own connection and reads the timeline back
// through the application's, within a request. Events go straight into the history table, so a
// test can also store metadata that cannot be parsed.
class OrderTimeline : public test_common::TestApp {
 protected:
  OrderTimeline() : TestApp("orders-timeline") {}
  // A pointer, because the database can be opened only once the base class has been set up and
  // config.DATABASE is used. TearDown releases it before the base class cleans up.
  std::unique_ptr<sql::Connection> db;
  std::int64_t anna = 0;
  // Raised before use, so the first order of a test has number 1 and the second number 2. The
  // folder names in DocumentReferences rely on this, as they do on Anna's customer number 1.
  int next_number = 0;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    db->execute("INSERT INTO customers (name, customer_number) VALUES ('Anna', 1)");
    anna = db->last_insert_rowid();
    db->commit();
  }
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }

  // A new order with `set` applied ("status = 'fertig', ...", may be empty).
  std::int64_t order(const std::string& set) {
    db->execute("INSERT INTO orders (order_number, customer_id) VALUES (?, ?)", {++next_number, anna});
    const auto id = db->last_insert_rowid();
    // `set` is placed in the statement as text and must bring its own quotes.
    if (!set.empty()) db->execute("UPDATE orders SET " + set + " WHERE id = ?", {id});
    return id;
  }
  void event(std::int64_t order_id, const std::string& type, const std::string& new_status = "",
             std::optional<std::string> metadata = std::nullopt, const std::string& at = "2026-01-01 10:00:00") {
    // An empty new_status is stored as NULL. Missing metadata is also stored as NULL, which
    // differs from a text that is present but unreadable. Unless a time is given, all events share
    // one second, and their order then follows from their ids.
    db->execute(
        "INSERT INTO order_status_history (order_id, event_type, new_status, metadata_json, created_at) "
        "VALUES (?, ?, NULLIF(?, ''), ?, ?)",
        {order_id, type, new_status, metadata ? sql::Value(*metadata) : sql::Value(), at});
  }
  std::optional<sql::Row> add_invoice(std::int64_t order_id, const std::string& number) {
    db->execute(
        "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, amount) "
        "VALUES (?, ?, ?, '2026-01-01', '2026-01-15', 10)",
        {number, order_id, anna});
    // Returns the whole row, since the timeline is handed the invoice and not just its id.
    return db->query_one("SELECT * FROM invoices WHERE id = ?", {db->last_insert_rowid()});
  }

  std::vector<app::orders::TimelineEntry> timeline(std::int64_t order_id, const std::optional<sql::Row>& invoice,
                                                   bool own_offers = true) {
    // The timeline is read through another connection, which does not see rows of a transaction
    // still open on this one. Without the commit the new order would not be found and *o below
    // would fail.
    db->commit();
    web::Request request;
    request.method = "GET";
    request.path = "/auftraege/" + std::to_string(order_id);
    // Has to exist before get_db() is called and as long as the connection is in use, because the
    // application's connection is fetched within a request.
    web::RequestContext context(*application, request);
    sql::Connection& conn = app::db::get_db();
    // The order is read anew on every call, so the entries reflect its state at that moment and
    // not the state when the events were written.
    const auto o = conn.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
    const auto c = conn.query_one("SELECT * FROM customers WHERE id = ?", {anna});
    return app::orders::order_timeline(conn, {*o, c, invoice, own_offers, "/auftraege/" + std::to_string(order_id)});
  }
};

// Each case gives an order state and one event, and checks how the same event reads differently as
// the order moves on.
TEST_F(OrderTimeline, LabelsAndStatesFollowTheOrder) {
  struct Case {
    const char* order_set;
    const char* type;
    const char* new_status;
    std::optional<std::string> metadata;
    const char* label;
    const char* state;
  };
  // A late payment is red only while the order's payment_after_expiry flag and the event's
  // after_expiry are both set; once the flag is gone the entry is done, with a calmer label.
  // Production is pending while the order is still in_arbeit and done after it. A refund shows its
  // amount only if the metadata is an object with a numeric "amount": 12.5 becomes "12,50 €",
  // while "viel" or a bare list leaves the amount out. An unknown event type is shown under its
  // own name.
  const std::vector<Case> cases = {
      {"", "shipped", "", {}, "Abholbereit", "done"},
      {"shipping_method = 'DHL Paket'", "shipped", "", {}, "Versendet", "done"},
      {"order_type = 'digital'", "shipped", "", {}, "Versendet/Abholbereit", "done"},
      {"", "status_reset", "in_arbeit", {}, "Status zurückgesetzt auf „In Fertigung“", "red"},
      {"", "status_reset", "gibt_es_nicht", {}, "Status zurückgesetzt", "red"},
      {"", "stripe_refund", "", R"({"amount": 12.5})", "Über Stripe erstattet (12,50 €)", "done"},
      {"", "stripe_refund", "", {}, "Über Stripe erstattet", "done"},
      // Rows that cannot be read count as rows without metadata.
      {"", "stripe_refund", "", "kein json", "Über Stripe erstattet", "done"},
      {"", "stripe_refund", "", R"({"betrag": 3})", "Über Stripe erstattet", "done"},
      {"", "stripe_refund", "", R"([12.5])", "Über Stripe erstattet", "done"},
      {"", "stripe_refund", "", R"({"amount": "viel"})", "Über Stripe erstattet", "done"},
      {"payment_after_expiry = 1", "payment_received", "", R"({"after_expiry": true})",
       "Zahlung nach Fristablauf – manuell prüfen", "red"},
      {"", "payment_received", "", R"({"after_expiry": true})", "Zahlung nach Fristablauf eingegangen", "done"},
      {"payment_after_expiry = 1", "payment_received", "", R"({"after_expiry": false})", "Zahlung eingegangen", "done"},
      {"status = 'in_arbeit'", "production_started", "in_arbeit", {}, "In Fertigung", "pending"},
      {"status = 'versendet'", "production_started", "in_arbeit", {}, "In Fertigung", "done"},
      {"status = 'widerruf_offen'", "return_pending", "", {}, "Rücksendung offen", "pending"},
      {"status = 'widerrufen'", "return_pending", "", {}, "Rücksendung erhalten", "done"},
      {"", "eigenes_ereignis", "", {}, "eigenes_ereignis", "done"},
  };
  for (const Case& c : cases) {
    const auto id = order(c.order_set);
    event(id, c.type, c.new_status, c.metadata);
    const auto entries = timeline(id, std::nullopt);
    // Exactly one entry is expected, and the checks below read it, so a wrong count ends the test
    // here.
    ASSERT_EQ(entries.size(), 1u) << c.type;
    EXPECT_EQ(entries[0].label, c.label) << c.type << " " << c.order_set << " " << c.metadata.value_or("");
    EXPECT_EQ(entries[0].state, c.state) << c.type << " " << c.order_set;
    EXPECT_EQ(entries[0].event_type, c.type);
  }
}

// Five events give three entries, because payment_pending and stripe_refund_failed are left out.
// "completed" is written first but has the latest time and must come last, which shows that time
// goes before id.
TEST_F(OrderTimeline, SkippedTypesAndOrder) {
  const auto id = order("");
  event(id, "completed", "", {}, "2026-01-02 09:00:00");
  event(id, "payment_pending", "", {}, "2026-01-01 09:00:00");
  event(id, "order_created", "", {}, "2026-01-01 09:00:00");
  event(id, "stripe_refund_failed", "", {}, "2026-01-01 09:30:00");
  event(id, "offer_created", "", {}, "2026-01-01 09:00:00");  // same second: by id
  std::vector<std::string> types;
  for (const auto& e : timeline(id, std::nullopt)) types.push_back(e.event_type);
  EXPECT_EQ(types, (std::vector<std::string>{"order_created", "offer_created", "completed"}));
  // An order without events gives an empty list, not an error.
  EXPECT_TRUE(timeline(order(""), std::nullopt).empty());
}

TEST_F(OrderTimeline, DocumentReferences) {
  using Doc = app::orders::DocumentReference;
  // The first order of this test, so its number is 1 and its folder further down is
  // Auftrag-A-0001.
  const auto with_offer = order("offer_number = 'AN-7'");
  event(with_offer, "offer_created");
  event(with_offer, "offer_sent", "", R"({"manual": true})");
  event(with_offer, "offer_sent");
  const std::string pdf = "/auftraege/" + std::to_string(with_offer) + "/angebot/pdf";
  auto entries = timeline(with_offer, std::nullopt);
  ASSERT_EQ(entries.size(), 3u);
  // None of these events names an offer number, so AN-7 comes from the order. The suffix tells how
  // the offer went out: "manual": true gives "selbst verschickt", no metadata gives "gesendet".
  EXPECT_EQ(entries[0].doc, (Doc{"Angebot", "AN-7", pdf, "erstellt"}));
  EXPECT_EQ(entries[1].doc, (Doc{"Angebot", "AN-7", pdf, "selbst verschickt"}));
  EXPECT_EQ(entries[2].doc, (Doc{"Angebot", "AN-7", pdf, "gesendet"}));

  // Offers made outside: the stored file when there is one, else no link.
  entries = timeline(with_offer, std::nullopt, false);
  // With own offers switched off there is no page that produces the PDF, so the number stays but
  // the link is missing.
  EXPECT_EQ(entries[0].doc, (Doc{"Angebot", "AN-7", std::nullopt, "erstellt"}));
  const fs::path folder = data_dir / "kunden" / "K-0001" / "Auftrag-A-0001";
  fs::create_directories(folder);
  std::ofstream(folder / "Angebot-AN-7.pdf") << "pdf";
  entries = timeline(with_offer, std::nullopt, false);
  // The same call now finds the file by the offer's number and links the stored copy instead.
  EXPECT_EQ(entries[0].doc->url, "/auftraege/" + std::to_string(with_offer) + "/dateien/Angebot-AN-7.pdf");

  // An offer numbered anew after the order changed: each event names the
  // offer it is about, and an earlier offer links its own file.
  const auto renewed = order("offer_number = '2026-0002'");
  // This event names no number. The current one on the order, 2026-0002, would be wrong for it;
  // the later events show that the offer was 2026-0001 at the time, and the first check below
  // expects that.
  event(renewed, "offer_created");
  event(renewed, "offer_sent", "", R"({"offer_number": "2026-0001", "fingerprint": "a"})");
  event(renewed, "offer_created", "", R"({"offer_number": "2026-0002", "replaces": "2026-0001"})");
  event(renewed, "offer_sent", "", R"({"manual": true, "offer_number": "2026-0002", "fingerprint": "b"})");
  const fs::path renewed_folder = data_dir / "kunden" / "K-0001" / "Auftrag-A-0002";
  fs::create_directories(renewed_folder);
  // Only the earlier offer gets a file. The current one needs none, as it links to the PDF page of
  // the order.
  std::ofstream(renewed_folder / "Angebot-2026-0001.pdf") << "pdf";
  entries = timeline(renewed, std::nullopt);
  ASSERT_EQ(entries.size(), 4u);
  const std::string current = "/auftraege/" + std::to_string(renewed) + "/angebot/pdf";
  const std::string earlier = "/auftraege/" + std::to_string(renewed) + "/dateien/Angebot-2026-0001.pdf";
  EXPECT_EQ(entries[0].doc, (Doc{"Angebot", "2026-0001", earlier, "erstellt"}));
  EXPECT_EQ(entries[1].doc, (Doc{"Angebot", "2026-0001", earlier, "gesendet"}));
  EXPECT_EQ(entries[2].doc, (Doc{"Angebot", "2026-0002", current, "erstellt"}));
  EXPECT_EQ(entries[3].doc, (Doc{"Angebot", "2026-0002", current, "selbst verschickt"}));

  // Invoice events refer to the order's current invoice; without one they carry nothing.
  const auto invoiced = order("");
  event(invoiced, "invoice_created");
  event(invoiced, "invoice_sent", "", R"({"manual": true})");
  // No invoice is passed, so the events stay in the timeline but have neither an id nor a
  // document.
  entries = timeline(invoiced, std::nullopt);
  EXPECT_FALSE(entries[0].invoice_id);
  EXPECT_FALSE(entries[0].doc);
  const auto invoice = add_invoice(invoiced, "R-2026-0009");
  const std::int64_t invoice_id = (*invoice)["id"].as_int();
  // The same events with the invoice passed in: the reference comes from this argument, not from
  // the events, whose metadata names no invoice.
  entries = timeline(invoiced, invoice);
  EXPECT_EQ(entries[0].invoice_id, invoice_id);
  ASSERT_TRUE(entries[1].doc);
  EXPECT_EQ(entries[1].doc->prefix, "Rechnung");
  EXPECT_EQ(entries[1].doc->number, "R-2026-0009");
  EXPECT_EQ(entries[1].doc->suffix, "selbst verschickt");
  // rfind with position 0 tests whether the address starts with the invoice's path, leaving open
  // what follows. A missing address becomes an empty text, which fails the check instead of
  // throwing.
  EXPECT_EQ(entries[1].doc->url.value_or("").rfind("/rechnungen/" + std::to_string(invoice_id), 0), 0u);

  // For these events the document is described by the metadata alone. The number decides whether
  // there is a reference at all; an invoice id merely adds the link. So the first credit note has
  // both, the second has a number without a link, and the third, with an id but no number, has no
  // reference.
  const auto others = order("");
  event(others, "credit_note_sent", "", R"({"invoice_number": "K-2026-0001", "invoice_id": 41})");
  event(others, "credit_note_sent", "", R"({"invoice_number": "K-2026-0002"})");
  event(others, "credit_note_sent", "", R"({"invoice_id": 41})");
  event(others, "offer_external", "", R"({"number": "EXT-1"})");
  event(others, "invoice_external", "", R"({"number": "RE-99"})");
  event(others, "offer_external");
  entries = timeline(others, std::nullopt);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].doc->prefix, "Korrekturrechnung");
  // This test adds no invoice 41: the link is built from the id in the metadata.
  EXPECT_EQ(entries[0].doc->url.value_or("").rfind("/rechnungen/41", 0), 0u);
  EXPECT_EQ(entries[1].doc, (Doc{"Korrekturrechnung", "K-2026-0002", std::nullopt, "gesendet"}));
  EXPECT_FALSE(entries[2].doc);
  // Documents from an outside program have a number but no address. The last event, without
  // metadata, has no number to show and therefore no reference.
  EXPECT_EQ(entries[3].doc, (Doc{"Angebot", "EXT-1", std::nullopt, "aus eigenem Programm"}));
  EXPECT_EQ(entries[4].doc, (Doc{"Rechnung", "RE-99", std::nullopt, "aus eigenem Programm"}));
  EXPECT_FALSE(entries[5].doc);
}

}  // namespace
