// The customer pages through the test client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "app/db/connection.h"
#include "app/files.h"
#include "common/parallel_posts.h"
#include "fixture.h"
#include "web/testing.h"

namespace {

using customers_test::AppTest;

// These tests send requests to the customer pages through the test client and check three things
// against each other: the answer, the rows in the database and the files under the data directory.
// The fixture supplies client, db, data_dir and add_customer, and the helpers here build form
// posts, search response bodies and read settings. Refusals and successes that end in a redirect
// leave their notice for the next page, so a test reads the redirect first and then fetches that
// page with the same client. The import tests also carry a token from the preview page to the run,
// which ties the two steps to one stored upload.
class CustomerPages : public AppTest {
 protected:
  // Redirects are not followed here, so callers see the 302 and its location themselves. A query
  // string may be part of the path. The remote address stays empty unless a test needs the request
  // to come from another device.
  web::Response post(const std::string& path, web::MultiDict form, const std::string& remote = "") {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    r.remote_addr = remote;
    return client->open(r);
  }
  // This is a plain byte search over the whole body, so the expected text must match the markup
  // and the UTF-8 spelling exactly. A negative check also passes on an error page, so pair it with
  // a check of the status or of some text that must be there.
  bool has(const web::Response& r, const std::string& text) { return r.data().find(text) != std::string::npos; }
  // An empty optional means that the key has no stored value, which is different from an empty
  // string.
  std::optional<std::string> setting(const std::string& key) { return app::db::get_setting(*db, key); }
};

// Covers the normal form: a refusal shows it again with status 200 and the typed values, while a
// success redirects to the list.
TEST_F(CustomerPages, CreateRefusalsKeepTheInputAndNumbers) {
  auto r = client->get("/kunden/");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Noch keine Kunden"));

  // A name of two spaces counts as missing. Name and address are both wrong on purpose, because
  // one answer must report both errors.
  r = post("/kunden/neu", {{"name", "  "}, {"email", "kaputt"}, {"street", "Lindenweg 5"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Bitte einen Namen angeben."));
  EXPECT_TRUE(has(r, "Die E-Mail-Adresse sieht nicht gültig aus."));
  EXPECT_TRUE(has(r, "value=\"Lindenweg 5\""));
  EXPECT_TRUE(has(r, "value=\"kaputt\""));
  // A refused form must not use up a customer number; here the counter has not even been written
  // yet.
  EXPECT_FALSE(setting("next_customer_number"));

  // The spaces around both values must be gone before storing: the query below finds the row by
  // the exact name, without them.
  r = post("/kunden/neu", {{"name", " Anna Muster "}, {"email", " anna@example.de "}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/kunden/");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir / "kunden" / "K-0001"));
  // The setting holds the next number to assign, not the last one: after K-0001 it is 2, kept as
  // text.
  EXPECT_EQ(setting("next_customer_number"), "2");
  EXPECT_EQ(db->scalar("SELECT email FROM customers WHERE name = 'Anna Muster'").as_text(), "anna@example.de");
  r = client->get("/kunden/");
  EXPECT_TRUE(has(r, "Kunde „Anna Muster“ wurde angelegt."));
  EXPECT_TRUE(has(r, "K-0001"));

  // The address differs from Anna's only in case and still counts as taken. The town must survive
  // the refusal, and the counter must stay at 2.
  r = post("/kunden/neu", {{"name", "Zweite"}, {"email", "ANNA@example.de"}, {"city", "Ulm"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Die E-Mail-Adresse gehört schon zu Kunde K-0001 „Anna Muster“."));
  EXPECT_TRUE(has(r, "value=\"Ulm\""));
  EXPECT_EQ(setting("next_customer_number"), "2");
}

// The quick form answers in JSON, so the status tells the cases apart: 400 for invalid input, 409
// for an address already in use, 200 for a new customer.
TEST_F(CustomerPages, QuickCreateAnswers) {
  auto r = post("/kunden/schnell-anlegen", {{"name", ""}});
  EXPECT_EQ(r.status, 400);
  // The inner braces make a JSON array with one string. The whole object is compared, so an extra
  // key in the refusal would fail the test.
  EXPECT_EQ(r.json(), (nlohmann::json{{"ok", false}, {"errors", {"Bitte einen Namen angeben."}}}));
  r = post("/kunden/schnell-anlegen",
           {{"name", "Bea"}, {"email", "bea@example.de"}, {"street", "A 1"}, {"zip_code", "1"}, {"city", "Ort"}});
  ASSERT_EQ(r.status, 200);
  const auto body = r.json();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["customer"]["number"], 1);
  EXPECT_EQ(body["customer"]["recent"], 0);
  EXPECT_EQ(body["customer"]["has_address"], true);
  // The names differ, so only the address, compared without regard to case, can cause the
  // conflict. The answer carries the id of the customer already there.
  r = post("/kunden/schnell-anlegen", {{"name", "Bea 2"}, {"email", "BEA@example.de"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["existing_id"], body["customer"]["id"]);
}

// The order form's short customer form sends a token of its own: pressed
// twice at once it creates one customer and both answers name it; each
// answer brings the token of the next creation.
TEST_F(CustomerPages, QuickCreateOncePerToken) {
  const std::string page = client->get("/auftraege/neu").data();
  // The page holds more than one form_token field. Searching for the marker from this template
  // onwards picks the quick form's token and not the order form's.
  const std::size_t quick = page.find("<template id=\"of-quick-token\">");
  ASSERT_NE(quick, std::string::npos);
  const std::string marker = "name=\"form_token\" value=\"";
  const std::size_t at = page.find(marker, quick);
  ASSERT_NE(at, std::string::npos);
  // The value runs from the end of the marker to the next quote, so its length is the position of
  // that quote minus the start of the value.
  const std::string token = page.substr(at + marker.size(), page.find('"', at + marker.size()) - at - marker.size());
  // The first marker on the page must lie before the one found in the template, which proves that
  // there are two separate fields.
  EXPECT_NE(page.find(marker), at) << "the order form has a token of its own";

  const web::MultiDict form = {{"name", "Cleo"}, {"city", "Ulm"}, {"form_token", token}};
  // The vector gets its full size before the threads start. Each thread writes only its own
  // element, so no lock is needed and nothing is reallocated meanwhile.
  std::vector<nlohmann::json> answers(3);
  {
    // Each thread gets a client of its own. They are declared before the threads and so outlive
    // them, since the lambdas use them by reference.
    std::vector<std::unique_ptr<web::TestClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(application->test_client());
    std::vector<std::thread> runs;
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    for (std::size_t i = 0; i < 3; ++i)
      runs.emplace_back([&, i] {
        web::TestRequest r;
        r.method = "POST";
        r.path = "/kunden/schnell-anlegen";
        r.form = form;
        answers[i] = clients[i]->open(r).json();
      });
    // Joining has to come before the answers are read, and a std::thread destroyed while still
    // joinable would end the program.
    for (auto& t : runs) t.join();
  }
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM customers WHERE name = 'Cleo'").as_int(), 1);
  for (const auto& a : answers) {
    EXPECT_EQ(a["ok"], true) << a.dump();
    // The whole customer object is compared, so the requests that created nothing must give the
    // same details as the one that did, not just the same id.
    EXPECT_EQ(a["customer"], answers[0]["customer"]);
    EXPECT_EQ(a["customer"]["city"], "Ulm");
  }
  // The next customer of the page goes with the token of the answer.
  const std::string next = answers[0]["form_token"].get<std::string>();
  EXPECT_NE(next, token);
  // Name and town are the same as before, and yet a second customer appears: the token decides
  // what counts as a repeat, not the content.
  const auto r = post("/kunden/schnell-anlegen", {{"name", "Cleo"}, {"city", "Ulm"}, {"form_token", next}});
  EXPECT_EQ(r.json()["ok"], true);
  EXPECT_NE(r.json()["customer"]["id"], answers[0]["customer"]["id"]);
  // A refused creation leaves its token free for the corrected form.
  const std::string fresh = r.json()["form_token"].get<std::string>();
  EXPECT_EQ(post("/kunden/schnell-anlegen", {{"name", ""}, {"form_token", fresh}}).status, 400);
  EXPECT_EQ(post("/kunden/schnell-anlegen", {{"name", "Dora"}, {"form_token", fresh}}).json()["ok"], true);
  // Two customers named Cleo and one named Dora; the refused post with the empty name added none.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM customers").as_int(), 3);
}

TEST_F(CustomerPages, ListSearchFilterAndInternalCustomer) {
  // The internal customer has no customer number. It stands for the firm's own orders and must
  // stay out of the list.
  const auto internal = add_customer("Eigener Auftrag", "", "", std::nullopt, 1);
  const auto anna = add_customer("anna", "", "", 1, 0, "", "Berlin");
  add_customer("Bert", "", "", 2, 0, "", "Bonn");
  // A cancelled order is enough for the customer to count as having orders.
  db->execute("INSERT INTO orders (order_number, customer_id, status) VALUES (1, ?, 'storniert')", {anna});
  // Other connections see only committed rows, so the data is committed before a page is
  // requested.
  db->commit();
  // The search text matches the town Berlin and not the name, and both filters must hold together.
  // Bert fails each of them: he lives in Bonn and has no order.
  auto r = client->get("/kunden/?q=berl&has_orders=mit");
  EXPECT_TRUE(has(r, ">anna<"));
  EXPECT_FALSE(has(r, ">Bert<"));
  // The filter ignores the case of every letter, umlauts and the sharp s too.
  add_customer("Jäger", "", "", 3, 0, "", "Köln");
  add_customer("Anja Groß", "", "", 4, 0, "", "Bonn");
  struct Case {
    const char* q;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  // The queries are percent-encoded UTF-8: %C3%84 is Ä, %C3%A4 is ä and %C3%96 is Ö. GROSS must
  // find Groß because ß compares as ss, while JAGER must not find Jäger because an umlaut is not
  // reduced to its base letter.
  const Case cases[] = {
      {"J%C3%84GER", {">Jäger<"}, {">Bert<", ">anna<"}},
      {"j%C3%A4ger", {">Jäger<"}, {">Bert<"}},
      {"K%C3%96LN", {">Jäger<"}, {">Bert<"}},
      {"GROSS", {">Anja Groß<"}, {">Jäger<"}},
      {"JAGER", {}, {">Jäger<"}},
  };
  for (const Case& c : cases) {
    const auto page = client->get(std::string("/kunden/?q=") + c.q);
    for (const std::string& text : c.shown) EXPECT_TRUE(has(page, text)) << c.q << " " << text;
    for (const std::string& text : c.not_shown) EXPECT_FALSE(has(page, text)) << c.q << " " << text;
  }
  // The internal customer has no order either, so this filter would list it if it were not left
  // out on its own account.
  r = client->get("/kunden/?has_orders=ohne");
  EXPECT_FALSE(has(r, ">anna<"));
  EXPECT_TRUE(has(r, ">Bert<"));
  EXPECT_FALSE(has(r, "Eigener Auftrag"));

  r = client->get("/kunden/999");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/kunden/");
  EXPECT_TRUE(has(client->get("/kunden/"), "Kunde wurde nicht gefunden."));
  // The internal customer exists but has no page of its own. Viewing and editing it both lead to
  // the list of own orders.
  r = client->get("/kunden/" + std::to_string(internal));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/auftraege/?art=eigene");
  EXPECT_EQ(client->get("/kunden/" + std::to_string(internal) + "/bearbeiten").location(), "/auftraege/?art=eigene");
}

// Every page about one customer sends a missing one back to the list with the notice.
TEST_F(CustomerPages, MissingCustomerLeadsBackToTheList) {
  struct Case {
    bool post;
    std::string path;
  };
  // Both methods of the edit page are tried, because showing the form and saving it each have to
  // cope with an unknown id.
  for (const Case& c : {Case{false, "/kunden/999"}, Case{false, "/kunden/999/bearbeiten"},
                        Case{true, "/kunden/999/bearbeiten"}, Case{true, "/kunden/999/ordner-oeffnen"}}) {
    SCOPED_TRACE(c.path);
    const auto r = c.post ? post(c.path, {{"name", "X"}}) : client->get(c.path);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/kunden/");
    EXPECT_TRUE(has(client->get("/kunden/"), "Kunde wurde nicht gefunden."));
  }
  // Saving the edit form for an unknown id must not create a customer.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM customers").as_int(), 0);
}

// The customer page reads the order vocabulary: status labels and dots, and
// the labels and states of the event types.
TEST_F(CustomerPages, CustomerPageShowsOrderStatusesAndActivityLabels) {
  const auto id = add_customer("Dora", "", "", 4);
  struct Order {
    int number;
    const char* status;
  };
  for (const Order& o : {Order{1, "widerruf_offen"}, Order{2, "fertig"}}) {
    db->execute("INSERT INTO orders (order_number, customer_id, status) VALUES (?, ?, ?)", {o.number, id, o.status});
  }
  // This is the id of the order inserted last, the one with status fertig. It has to be read
  // before the history rows are inserted, as they change the last row id.
  const auto order = db->last_insert_rowid();
  // Two of these types are special: eigener_typ has no label and is shown under its raw name, and
  // stripe_refund_failed must not appear on the page at all.
  for (const char* type : {"order_created", "return_pending", "cancelled", "eigener_typ", "stripe_refund_failed"})
    db->execute("INSERT INTO order_status_history (order_id, event_type) VALUES (?, ?)", {order, type});
  db->commit();
  const auto r = client->get("/kunden/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  for (const char* text : {
           ">Rücksendung offen</span>",
           ">Abgeschlossen</span>",
           "title=\"bg-emerald-500 shadow-[0_0_8px_2px_rgba(16,185,129,0.55)]\"",
           "title=\"bg-red-500 shadow-[0_0_8px_2px_rgba(239,68,68,0.55)]\"",
           "<span class=\"tag\">Auftrag angelegt</span>",
           "<span class=\"tag tag-info\">Rücksendung offen</span>",
           "<span class=\"tag tag-error\">Storniert</span>",
           "<span class=\"tag\">eigener_typ</span>",
       })
    EXPECT_TRUE(has(r, text)) << text;
  EXPECT_FALSE(has(r, "stripe_refund_failed"));
}

// Builds one customer with an order, two invoices and a folder on disk, then checks that the page
// brings database rows and files together without writing any file.
TEST_F(CustomerPages, CustomerPageListsDocumentsAndShowsMissingOnes) {
  const auto id = add_customer("Clara", "c@example.de", "", 3);
  db->execute(
      "INSERT INTO orders (order_number, customer_id, status, created_at) VALUES (7, ?, 'fertig', '2025-01-02 "
      "10:00:00')",
      {id});
  const auto order = db->last_insert_rowid();
  db->execute("INSERT INTO order_items (order_id, description) VALUES (?, 'Vase')", {order});
  db->execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount) "
      "VALUES ('2025-0001', ?, ?, '2025-01-03', '2025-01-17', 'bezahlt', 100.0)",
      {order, id});
  db->execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount) "
      "VALUES ('2025-0002', ?, ?, '2025-01-04', '2025-01-18', 'offen', 50.0)",
      {order, id});
  // The activity list takes its detail from the invoice number in this JSON.
  db->execute(
      "INSERT INTO order_status_history (order_id, event_type, created_at, metadata_json) "
      "VALUES (?, 'invoice_created', '2025-01-03 09:00:00', '{\"invoice_number\": \"2025-0001\"}')",
      {order});
  db->commit();
  // The first invoice's PDF is on disk, the second one is not.
  const auto pdf = data_dir / "rechnungen" / "2025" / "Rechnung-2025-0001.pdf";
  std::filesystem::create_directories(pdf.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // page is requested.
  std::ofstream(pdf) << "%PDF-1.4 test";
  // The folder names follow from the numbers: customer 3 gives K-0003 and order 7 gives
  // Auftrag-A-0007.
  const auto order_dir = data_dir / "kunden" / "K-0003" / "Auftrag-A-0007";
  std::filesystem::create_directories(order_dir / "Teil-1");
  std::ofstream(order_dir / "Angebot-1.pdf") << "x";

  // The back target starts with a slash like a local path, but a browser reads a double slash as
  // the start of another host.
  auto r = client->get("/kunden/" + std::to_string(id) + "?back=//evil.example");
  ASSERT_EQ(r.status, 200) << r.data();
  EXPECT_TRUE(has(r, "Rechnung-2025-0001.pdf"));
  EXPECT_TRUE(has(r, "Rechnung-2025-0002.pdf"));
  EXPECT_TRUE(has(r, "fehlt"));
  EXPECT_TRUE(has(r, "Angebot-1.pdf"));
  EXPECT_TRUE(has(r, "A-0007"));
  EXPECT_TRUE(has(r, "Vase"));
  // The text has a space after Rechnung where the file names have a hyphen, so the document list
  // cannot satisfy this check.
  EXPECT_TRUE(has(r, "Rechnung 2025-0001"));  // activity detail
  EXPECT_TRUE(has(r, "100,00"));
  EXPECT_TRUE(has(r, "50,00"));
  EXPECT_TRUE(has(r, "class=\"back-link\" href=\"/kunden/\""));  // a foreign back target is ignored
  // Viewing the page made no document.
  EXPECT_FALSE(std::filesystem::exists(data_dir / "rechnungen" / "2025" / "Rechnung-2025-0002.pdf"));

  // A customer without anything still gets a page.
  const auto empty = add_customer("Leer");
  r = client->get("/kunden/" + std::to_string(empty));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Noch keine Aufträge"));
}

// The stored times are UTC; the page names the local day, in German form.
TEST_F(CustomerPages, CustomerPageShowsLocalGermanDates) {
  const char* old_tz = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved_tz = old_tz ? old_tz : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: late UTC hours are the next local day
  // The C library picks up the changed variable for its local time functions here.
  tzset();
  const auto id = add_customer("Dora", "", "", 4);
  // Noon UTC plus 14 hours is 02:00 on the next day, so the page must show 18.12.2026.
  db->execute("UPDATE customers SET created_at = '2026-12-17 12:00:00' WHERE id = ?", {id});
  db->execute(
      "INSERT INTO orders (order_number, customer_id, status, created_at) "
      "VALUES (8, ?, 'fertig', '2025-01-02 10:00:00')",
      {id});
  const auto order = db->last_insert_rowid();
  db->execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount) "
      "VALUES ('2025-0003', ?, ?, '2025-01-03', '2025-01-17', 'offen', 10.0)",
      {order, id});
  // 09:30 UTC becomes 23:30 on the same day, while the order's 10:00 on 2 January becomes midnight
  // on 3 January.
  db->execute(
      "INSERT INTO order_status_history (order_id, event_type, created_at) "
      "VALUES (?, 'order_created', '2025-01-03 09:30:00')",
      {order});
  db->commit();
  const auto r = client->get("/kunden/" + std::to_string(id));
  // The zone is restored after the request but before the first assertion. ASSERT_EQ leaves the
  // test on failure, and the changed zone would otherwise carry over into later tests.
  if (old_tz)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_EQ(r.status, 200) << r.data();
  for (const char* shown : {"Angelegt am 18.12.2026", "<td>03.01.2025</td>", "03.01.2025 23:30"})
    EXPECT_TRUE(has(r, shown)) << shown;
  // The stored ISO form must not appear anywhere in the page, attributes included.
  for (const char* stored : {"2026-12-17", "2025-01-02", "2025-01-03"}) EXPECT_FALSE(has(r, stored)) << stored;
}

TEST_F(CustomerPages, EditDeleteAndOpenFolder) {
  const auto a = add_customer("Anna", "anna@example.de", "", 1);
  const auto b = add_customer("Bert", "anna@example.de", "", 2);  // shares the address already
  // Unchanged address (only case) saves although another customer has it.
  auto r = post("/kunden/" + std::to_string(b) + "/bearbeiten?back=/auftraege/",
                {{"name", "Bert B"}, {"email", "Anna@Example.de"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/auftraege/");
  // Changing it to another customer's address is refused.
  const auto c = add_customer("Cem", "cem@example.de", "", 3);
  // Cem's own address changes here, so the duplicate check applies. Anna and Bert both hold the
  // new address by now, and the message names Anna.
  r = post("/kunden/" + std::to_string(c) + "/bearbeiten", {{"name", "Cem"}, {"email", "anna@example.de"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "gehört schon zu Kunde K-0001 „Anna“."));

  // Opening a folder is a POST; from another device it is refused but the folder exists.
  EXPECT_EQ(client->get("/kunden/" + std::to_string(a) + "/ordner-oeffnen").status, 405);
  // The remote address is not the server's own machine, so the folder is not opened, yet the
  // request still creates it.
  r = post("/kunden/" + std::to_string(a) + "/ordner-oeffnen", {}, "192.168.1.20");
  EXPECT_EQ(r.status, 302);
  EXPECT_TRUE(std::filesystem::is_directory(data_dir / "kunden" / "K-0001"));
  // Only the start of the notice is checked, up to the opening bracket.
  EXPECT_TRUE(has(client->get("/kunden/" + std::to_string(a)), "Ordner lassen sich nur direkt am Server-PC ("));

  // Deleting: refused while an order refers to the customer.
  db->execute("INSERT INTO orders (order_number, customer_id) VALUES (1, ?)", {a});
  db->commit();
  r = post("/kunden/" + std::to_string(a) + "/loeschen", {});
  EXPECT_EQ(r.location(), "/kunden/");
  EXPECT_TRUE(has(client->get("/kunden/"), "Kunde kann nicht gelöscht werden, da noch Aufträge zugeordnet sind."));
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM customers WHERE id = ?", {a}).as_int(), 1);
  // Cem has no orders, so the same request that was refused for Anna removes him.
  post("/kunden/" + std::to_string(c) + "/loeschen", {});
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM customers WHERE id = ?", {c}).as_int(), 0);
}

// Follows one upload from refusal through preview and run to the export. The preview stores the
// file under a token, and the run reads it by that token and removes it.
TEST_F(CustomerPages, ImportInTwoStepsAndExport) {
  add_customer("Bert Bau", "", "20095", 1);
  // Bert was inserted with number 1 by hand, so the counter is moved on by hand as well; the
  // import then gives Anna number 2.
  app::db::set_setting(*db, "next_customer_number", "2");
  db->commit();
  EXPECT_EQ(client->get("/kunden/import").status, 200);
  EXPECT_EQ(client->get("/kunden/import/vorschau").status, 405);

  // A token of the wrong form is treated as if no file had been chosen, and no path is built from
  // it that leads elsewhere.
  auto r = post("/kunden/import/vorschau", {{"token", "../../etc"}});
  EXPECT_EQ(r.location(), "/kunden/import");
  EXPECT_TRUE(has(client->get("/kunden/import"), "Bitte eine CSV-Datei auswählen."));

  web::TestRequest upload;
  upload.method = "POST";
  upload.path = "/kunden/import/vorschau";
  // A file was chosen but has no content, which gets a different notice from choosing none.
  upload.files.push_back({"file", "leer.csv", "", "text/csv"});
  r = client->open(upload);
  EXPECT_EQ(r.location(), "/kunden/import");
  EXPECT_TRUE(has(client->get("/kunden/import"), "Die Datei ist leer."));

  // One row for each outcome: Anna is new, Bert matches the stored customer by name and postcode
  // and adds a phone number, and the third row repeats Anna with her address in another case.
  upload.files = {{"file", "kunden.csv",
                   "Vorname;Nachname;PLZ;E-Mail;Telefon\r\nAnna;Neu;10115;anna@example.de;\r\n"
                   "Bert;Bau;20095;;040 1\r\nAnna;Neu;10115;ANNA@example.de;\r\n",
                   "text/csv"}};
  r = client->open(upload);
  ASSERT_EQ(r.status, 200);
  const std::string page = r.data();
  const auto at = page.find("name=\"token\" value=\"");
  ASSERT_NE(at, std::string::npos);
  // The marker is 20 characters long, so the token starts at offset 20; it has 32 characters.
  const std::string token = page.substr(at + 20, 32);
  EXPECT_TRUE(std::filesystem::exists(data_dir / "tmp" / ("kundenimport-" + token + ".csv")));
  EXPECT_TRUE(has(r, "1 neu"));
  // Every row with its status, the matched customer, the fields to fill and the note.
  EXPECT_TRUE(has(r, "<td>3</td>"));
  EXPECT_TRUE(has(r, "vorhanden als K-0001 Bert Bau"));
  EXPECT_TRUE(has(r, "ergänzt: Telefon"));
  EXPECT_TRUE(has(r, "Steht weiter oben schon in der Datei"));
  EXPECT_TRUE(has(r, "<td>anna@example.de</td>"));
  EXPECT_TRUE(has(r, ">Doppelt</span>"));

  // The mapping values are column numbers counted from zero. "01" is read as column 1, and with
  // five columns numbered 0 to 4 the value 5 for the town means no column.
  web::MultiDict form = {{"token", token},        {"filename", "kunden.csv"}, {"map_first_name", "0"},
                         {"map_last_name", "01"}, {"map_zip_code", "2"},      {"map_email", "3"},
                         {"map_phone", "4"},      {"map_city", "5"}};
  r = post("/kunden/import/ausfuehren", form);
  EXPECT_EQ(r.location(), "/kunden/");
  EXPECT_TRUE(has(client->get("/kunden/"), "Import abgeschlossen: 1 Kunde angelegt, 1 ergänzt, 1 übersprungen."));
  EXPECT_EQ(db->scalar("SELECT customer_number FROM customers WHERE name = 'Anna Neu'").as_int(), 2);
  // Bert had no phone number, so the import fills it in on the existing row and creates no second
  // customer.
  EXPECT_EQ(db->scalar("SELECT phone FROM customers WHERE name = 'Bert Bau'").as_text(), "040 1");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir / "kunden" / "K-0002"));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "tmp" / ("kundenimport-" + token + ".csv")));
  bool backup = false;
  // A backup with this text in its name must exist after the run; the rest of the name is left
  // open.
  for (const auto& e : std::filesystem::directory_iterator(data_dir / "backups"))
    backup |= e.path().filename().string().find("vor-kundenimport") != std::string::npos;
  EXPECT_TRUE(backup);
  // Sending the same form again finds no stored file, so nothing is imported a second time.
  r = post("/kunden/import/ausfuehren", form);
  EXPECT_TRUE(
      has(client->get("/kunden/import"), "Die Importdatei ist nicht mehr vorhanden – bitte noch einmal hochladen."));

  r = client->get("/kunden/export");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.mimetype(), "text/csv");
  const std::string disposition = r.headers.get("Content-Disposition", "");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // rest of the file name is left open.
  EXPECT_EQ(disposition.rfind("attachment; filename=\"Norvelka-Kunden-", 0), 0u) << disposition;
  // The export starts with the UTF-8 byte order mark. The last hex escape ends before the K
  // because K is not a hex digit.
  EXPECT_EQ(r.data().rfind("\xEF\xBB\xBFKundennummer;Name;", 0), 0u);
  EXPECT_TRUE(has(r, "K-0002;Anna Neu;;10115;;anna@example.de;\r\n"));
}

// The row limit names the file's number of rows; a file at the limit is read.
TEST_F(CustomerPages, ImportRowLimitNamesTheRows) {
  // The row counts leave out the heading line. 5000 and 5001 lie on either side of the limit, and
  // 7342 shows that counting goes on past it instead of stopping at the first row too many.
  const struct {
    int rows;
    const char* message;  // nullptr: the preview is shown
  } cases[] = {{5000, nullptr},
               {5001, "Die Datei hat 5001 Zeilen – höchstens 5000 auf einmal."},
               {7342, "Die Datei hat 7342 Zeilen – höchstens 5000 auf einmal."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    std::string csv = "Name;E-Mail\n";
    // Names and addresses differ from row to row, so no row is a duplicate of another.
    for (int i = 0; i < c.rows; ++i) csv += "Kunde " + std::to_string(i) + ";k" + std::to_string(i) + "@example.de\n";
    web::TestRequest upload;
    upload.method = "POST";
    upload.path = "/kunden/import/vorschau";
    upload.files = {{"file", "kunden.csv", csv, "text/csv"}};
    const auto r = client->open(upload);
    if (!c.message) {
      EXPECT_EQ(r.status, 200);
      continue;
    }
    EXPECT_EQ(r.location(), "/kunden/import");
    EXPECT_TRUE(has(client->get("/kunden/import"), c.message));
  }
  // Even the accepted file has only been previewed, so no customer may exist yet.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM customers WHERE internal = 0").as_int(), 0);
}

// Excel's "Unicode-Text" export goes through both steps as text; a file
// over the size limit is refused with the limit named and nothing is kept.
TEST_F(CustomerPages, ImportOfUtf16AndRefusalOfAHugeFile) {
  // FF FE is the byte order mark of little-endian UTF-16, so each unit below is written low byte
  // first: ö, U+00F6, becomes F6 00. The columns are separated by tabs.
  std::string utf16 = "\xFF\xFE";
  for (char16_t unit : std::u16string(u"Name\tE-Mail\r\nJörg Müller\tjoerg@example.de\r\n")) {
    utf16.push_back(static_cast<char>(unit & 0xFF));
    utf16.push_back(static_cast<char>(unit >> 8));
  }
  web::TestRequest upload;
  upload.method = "POST";
  upload.path = "/kunden/import/vorschau";
  upload.files = {{"file", "kunden.txt", utf16, "text/plain"}};
  auto r = client->open(upload);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Jörg Müller"));
  const auto at = r.data().find("name=\"token\" value=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string token = r.data().substr(at + 20, 32);
  r = post("/kunden/import/ausfuehren", {{"token", token}, {"map_name", "0"}, {"map_email", "1"}});
  EXPECT_EQ(r.location(), "/kunden/");
  EXPECT_TRUE(has(client->get("/kunden/"), "Import abgeschlossen: 1 Kunde angelegt."));
  EXPECT_EQ(db->scalar("SELECT name FROM customers").as_text(), "Jörg Müller");
  // SQLite's length counts characters for text. Jörg Müller has 11, but 13 bytes in UTF-8, so 11
  // shows that the name was converted properly.
  EXPECT_EQ(db->scalar("SELECT length(name) || ' ' || email FROM customers").as_text(), "11 joerg@example.de");

  // Counts the stored uploads anew on each call, by the prefix of their file names.
  const auto stored = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(data_dir / "tmp"))
      n += e.path().filename().string().rfind("kundenimport-", 0) == 0;
    return n;
  };
  // The run above has removed its own file, so a count above zero further down could only come
  // from the refused upload.
  ASSERT_EQ(stored(), 0u);
  // The heading adds 5 bytes to exactly 20 MiB, which puts the file just over the limit.
  upload.files = {{"file", "riesig.csv", "Name\n" + std::string(20 * 1024 * 1024, 'x'), "text/csv"}};
  r = client->open(upload);
  EXPECT_EQ(r.location(), "/kunden/import");
  EXPECT_TRUE(has(client->get("/kunden/import"), "Die Datei ist zu groß – höchstens 20 MB auf einmal."));
  EXPECT_EQ(stored(), 0u);
}

// Places the stored files by hand so that their age can be set, which an upload through the page
// would not allow.
TEST_F(CustomerPages, StaleUploadsAreCleanedAndMappingValuesChecked) {
  const auto tmp = data_dir / "tmp";
  std::filesystem::create_directories(tmp);
  const std::string old_token(32, 'a'), fresh_token(32, 'b');
  std::ofstream(tmp / ("kundenimport-" + old_token + ".csv")) << "Name;Ort\nAlt;Ulm\n";
  std::ofstream(tmp / ("kundenimport-" + fresh_token + ".csv")) << "Name;Ort\nNeu;Bonn\n";
  std::ofstream(tmp / "artikelimport-x.csv") << "fremd";
  const auto now = std::filesystem::file_time_type::clock::now();
  // At 25 hours the file is old enough to be removed. The other import's file gets the same age,
  // so that only its name can save it.
  std::filesystem::last_write_time(tmp / ("kundenimport-" + old_token + ".csv"), now - std::chrono::hours(25));
  std::filesystem::last_write_time(tmp / "artikelimport-x.csv", now - std::chrono::hours(25));

  // Reusing the fresh token with hand-made mapping values: "1" is the town,
  // a value at or beyond the number of columns, a sign or letters mean none.
  auto r = post("/kunden/import/vorschau", {{"token", fresh_token},
                                            {"map_name", "0"},
                                            {"map_city", "1"},
                                            {"map_email", "2"},
                                            {"map_phone", "-1"},
                                            {"map_street", "x"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Bonn"));
  // The preview request for the fresh token did the cleaning, so no separate call is needed.
  EXPECT_FALSE(std::filesystem::exists(tmp / ("kundenimport-" + old_token + ".csv")));
  EXPECT_TRUE(std::filesystem::exists(tmp / "artikelimport-x.csv"));
  r = post("/kunden/import/vorschau", {{"token", old_token}});
  EXPECT_EQ(r.location(), "/kunden/import");
  // This token has the right length, but upper-case letters are not accepted even though a file
  // with the lower-case name was stored.
  r = post("/kunden/import/vorschau", {{"token", std::string(32, 'B')}});
  EXPECT_EQ(r.location(), "/kunden/import");
}

// A double click on the run: both posts carry the same token at once; one
// run imports each customer once, the other finds the file gone.
TEST_F(CustomerPages, TwoRunsOfOneUploadAtOnceImportOnce) {
  std::string csv = "Name;E-Mail\r\n";
  // Twelve distinct customers: a run that overlapped with the other would show up as a higher
  // count.
  for (int i = 1; i <= 12; ++i) csv += "Kunde " + std::to_string(i) + ";k" + std::to_string(i) + "@example.de\r\n";
  web::TestRequest upload;
  upload.method = "POST";
  upload.path = "/kunden/import/vorschau";
  upload.files = {{"file", "kunden.csv", csv, "text/csv"}};
  const std::string page = client->open(upload).data();
  const auto at = page.find("name=\"token\" value=\"");
  ASSERT_NE(at, std::string::npos);
  const web::MultiDict form = {{"token", page.substr(at + 20, 32)}, {"map_name", "0"}, {"map_email", "1"}};

  const std::vector<std::string> locations =
      test_common::post_at_once(*application, "/kunden/import/ausfuehren", form, 2);

  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM customers WHERE name LIKE 'Kunde %'").as_int(), 12);
  // Either post may win, so the two targets are compared without regard to order: one leads to the
  // list, the other back to the upload page.
  EXPECT_EQ(std::multiset<std::string>(std::begin(locations), std::end(locations)),
            (std::multiset<std::string>{"/kunden/", "/kunden/import"}));
}

}  // namespace
