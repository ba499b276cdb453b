// The materials page and the quick price calculator through the test client
// of an application built by create_app on a fresh data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/application.h"
#include "app/core/config.h"
#include "app/costing/quick_calc.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/session.h"
#include "web/testing.h"

namespace {

namespace fs = std::filesystem;

// Drives the materials page and the calculator's hand-over over HTTP and checks three things: the
// pending messages, the stored rows and the page text. The fixture adds two routes to the
// application, one that lists the pending messages and one that pops the hand-over list from the
// session. Helpers reach the table through a connection of their own, so what they write must be
// committed before the application is asked. A typical test posts a form, reads flashes() and then
// compares filaments(). Messages collect in the client's session until something reads them, so a
// test takes them before its next post.
class Pages : public test_common::TestApp {
 protected:
  Pages() : TestApp("costing", std::string(64, 'k')) {}

  // The base set-up goes first, because the routes are added to the application it provides.
  void SetUp() override {
    TestApp::SetUp();
    // Views of the test only: the pending messages, and the order form's
    // side of the hand-over.
    application->add_url_rule("/_test/flashes", "test_flashes", [](web::Request&) {
      // The explicit array keeps the result a list even with no messages, so flashes() gives []
      // and not null.
      nlohmann::json list = nlohmann::json::array();
      // The braces build a two-element array [category, message] here, because the list they are
      // pushed to is an array.
      for (const auto& m : web::get_flashed_messages()) list.push_back({m.category, m.message});
      return web::jsonify(list);
    });
    // Popping reads and removes the key in one step, so a second call finds nothing. A session
    // without a usable list answers with JSON null, which the tests tell apart from an array.
    application->add_url_rule("/_test/take", "test_take", [](web::Request&) {
      namespace calc = app::costing::quick_calc;
      const auto items = calc::order_items(web::session().pop(std::string(calc::SESSION_KEY)));
      return web::jsonify(items ? *items : nlohmann::json(nullptr));
    });
  }
  nlohmann::json flashes() { return client->get("/_test/flashes").json(); }
  // Compares as a list of exactly one pair, so a missing or an additional message fails the test.
  // The inner array() is needed: nested braces around two strings would make nlohmann::json build
  // an object with the category as its key.
  nlohmann::json one_flash(const std::string& category, const std::string& message) {
    return nlohmann::json::array({nlohmann::json::array({category, message})});
  }
  // Writes past the form, so nothing is trimmed or checked, and colour code and price stay unset.
  // The commit makes the row visible to the application's own connection. The id returned is what
  // the forms and delete routes take.
  std::int64_t add_filament(const std::string& manufacturer, const std::string& material, const std::string& color) {
    sql::Connection db = open_db();
    const auto id = db.execute("INSERT INTO filaments (manufacturer, material, color) VALUES (?, ?, ?)",
                               {manufacturer, material, color})
                        .lastrowid();
    db.commit();
    return id;
  }
  // Gives the table as text, one line per row in the order of the ids, for instance
  // 'Bambu'|'PLA'|'Rot'|NULL|24.9975. Text appears in quotes and a missing value as NULL, so an
  // empty text and NULL stay distinct.
  std::string filaments() {
    sql::Connection db = open_db();
    std::string out;
    for (const auto& row : db.query("SELECT * FROM filaments ORDER BY id")) {
      // Starting at 1 leaves out the id, so expected texts do not depend on which ids were given.
      // Doubles go through float_str, hence 12 appears as 12.0.
      for (std::size_t i = 1; i < row.size(); ++i)
        out += (i > 1 ? "|" : "") + (row[i].is_double() ? support::float_str(row[i].as_double()) : row[i].repr());
      out += "\n";
    }
    return out;
  }
  // The maker is posted with blanks around it while the expected rows hold 'Bambu', so a
  // successful save through this form covers the trimming too.
  web::MultiDict form(const std::string& id, const std::string& material, const std::string& hex = "",
                      const std::string& price = "") {
    return {{"id", id},       {"manufacturer", " Bambu "}, {"material", material},
            {"color", "Rot"}, {"color_hex", hex},          {"price_per_kg", price}};
  }
};

// The texts of the list's number cells, in page order.
std::vector<std::string> number_cells(const std::string& page) {
  std::vector<std::string> cells;
  const std::string marker = "<td class=\"number\">";
  // Searching on from one character past the last hit keeps the same cell from being found again.
  for (std::size_t pos = page.find(marker); pos != std::string::npos; pos = page.find(marker, pos + 1)) {
    const std::size_t start = pos + marker.size();
    // The text ends at the next tag of whatever kind, so a cell with markup inside would give only
    // the part before it.
    cells.push_back(page.substr(start, page.find('<', start) - start));
  }
  return cells;
}

TEST_F(Pages, SaveAddsAndValidatesInOrder) {
  sql::Connection db = open_db();
  db.execute("DELETE FROM filaments");
  db.commit();

  // One post covers the clean-up of several fields: the codes gain the # and capitals and are
  // joined by a semicolon, and "24,99 €" is stored as the number 24.99. The id "0" stands for a
  // new row.
  web::Response r = client->post("/filamente/speichern", form("0", "PLA", "d32f2f, #00ff00", "24,99 \u20ac"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/filamente/");
  EXPECT_EQ(flashes(), one_flash("success", "Filament wurde hinzugefügt."));
  EXPECT_EQ(filaments(), "'Bambu'|'PLA'|'Rot'|'#D32F2F;#00FF00'|24.99\n");

  struct Case {
    web::MultiDict form;
    const char* message;
  };
  // Each form passes the checks before the one it is meant for. The first lacks a material and has
  // a bad colour code, yet only the material is reported; the second reaches the colour check, the
  // third the price check. The last is valid in itself but matches the stored row, as "pla" and
  // "PLA" count as the same, and its id "x" does not keep it from that check.
  const Case cases[] = {
      {form("", "", "nope"), "Bitte ein Material angeben, z. B. PLA."},
      {form("", "PETG", "nope"),
       "Farbcodes müssen so aussehen: #D32F2F \u2013 bei Mehrfarb-Filamenten bis zu 4, getrennt mit ; (oder leer "
       "bleiben)."},
      {form("", "PETG", "", "-3"), "Bitte einen gültigen Preis pro kg angeben."},
      {form("x", "pla"), "Dieses Filament steht schon in der Liste."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    client->post("/filamente/speichern", c.form);
    EXPECT_EQ(flashes(), one_flash("error", c.message));
  }
  // None of the four refusals may have added or changed a row.
  EXPECT_EQ(filaments(), "'Bambu'|'PLA'|'Rot'|'#D32F2F;#00FF00'|24.99\n");
}

// A price per kilogram is a cost, never booked as such: up to four
// decimals, stored as typed, and the list and its edit button show it with
// its places so that an unchanged save keeps it.
TEST_F(Pages, PricePerKilogramTakesFourDecimals) {
  sql::Connection db = open_db();
  db.execute("DELETE FROM filaments");
  db.commit();
  struct Case {
    const char* price;
    const char* stored;   // the list as stored afterwards
    const char* refusal;  // or the message
  };
  // The cases build on each other. The second has five decimals and is refused, so its expected
  // row is still the 24.9975 of the first. The third uses a dot and must be read as 0.035.
  const Case cases[] = {
      {"24,9975", "'Bambu'|'PLA'|'Rot'|NULL|24.9975\n", nullptr},
      {"24,99755", "'Bambu'|'PLA'|'Rot'|NULL|24.9975\n",
       "Preis pro kg: Bitte höchstens vier Nachkommastellen angeben."},
      {"0.035", "'Bambu'|'PLA'|'Rot'|NULL|0.035\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    // The first pass finds an empty table and posts "0", which adds the row. Later passes post the
    // id of that row and so change it, which keeps the table at the one line each case expects.
    const std::string id = db.query("SELECT id FROM filaments").empty()
                               ? std::string("0")
                               : std::to_string(db.scalar("SELECT id FROM filaments").as_int());
    client->post("/filamente/speichern", form(id, "PLA", "", c.price));
    // Read after a success as well, or its message would still be pending and be mixed with the
    // refusal of the next case.
    const auto shown = flashes();
    if (c.refusal) EXPECT_EQ(shown, one_flash("error", c.refusal));
    EXPECT_EQ(filaments(), c.stored);
  }
  const std::string page = client->get("/filamente/").data();
  // The price stands in the page twice: bare in the edit button's attribute, and with the currency
  // sign in the cell.
  EXPECT_NE(page.find("data-price=\"0,035\""), std::string::npos);
  EXPECT_NE(page.find("0,035 €"), std::string::npos);
}

TEST_F(Pages, RefusedInputIsShownAgainOnce) {
  client->post("/filamente/speichern", form("", "PETG", "", "-3"));
  // The message is looked for in the page itself. Calling flashes() first would take it away
  // before the page could show it.
  const std::string page = client->get("/filamente/").data();
  EXPECT_NE(page.find("Bitte einen gültigen Preis pro kg angeben."), std::string::npos);
  EXPECT_NE(page.find("value=\"PETG\""), std::string::npos);
  EXPECT_NE(page.find("value=\"-3\""), std::string::npos);
  // The second load must be free of the refused input, or an old entry would fill the form on a
  // later visit.
  EXPECT_EQ(client->get("/filamente/").data().find("value=\"PETG\""), std::string::npos);
}

TEST_F(Pages, SavingAMissingFilamentIsAnErrorAndKeepsTheInput) {
  const std::int64_t id = add_filament("Bambu", "PLA", "Rot");
  const std::string before = filaments();
  // Same maker, material and colour as the stored row, but with its id: this must count as a
  // change of that row and not as a duplicate.
  client->post("/filamente/speichern", form(std::to_string(id), "PLA", "#AA0000", "20"));
  EXPECT_EQ(flashes(), one_flash("success", "Filament wurde gespeichert."));

  const std::string saved = filaments();
  // The list holds one row, so an id 100 higher belongs to none.
  const std::string missing = std::to_string(id + 100);
  client->post("/filamente/speichern", form(missing, "PETG", "", "30"));
  const nlohmann::json shown = flashes();
  ASSERT_EQ(shown.size(), 1u);
  // Only the category is compared, which leaves the wording of the message open.
  EXPECT_EQ(shown[0][0], "error");
  EXPECT_EQ(filaments(), saved);
  // The input stays, without the id, so that saving adds it anew.
  client->post("/filamente/speichern", form(missing, "PETG", "", "30"));
  const std::string page = client->get("/filamente/").data();
  EXPECT_NE(page.find("value=\"PETG\""), std::string::npos);
  // The old id must be gone from the form, since a further save with it would aim at the missing
  // row again.
  EXPECT_EQ(page.find("value=\"" + missing + "\""), std::string::npos);
  (void)before;
}

TEST_F(Pages, DeletingReportsWhatWasRemoved) {
  const std::int64_t a = add_filament("A", "PLA", "");
  const std::int64_t b = add_filament("B", "PLA", "");
  const std::int64_t c = add_filament("C", "PLA", "");

  client->post("/filamente/" + std::to_string(a) + "/loeschen");
  EXPECT_EQ(flashes(), one_flash("success", "Filament wurde aus der Liste entfernt."));
  // Deleting the same row a second time is reported as an error and not passed off as a success.
  client->post("/filamente/" + std::to_string(a) + "/loeschen");
  EXPECT_EQ(flashes(), one_flash("error", "Dieses Filament steht nicht (mehr) in der Liste."));

  // The same key is sent four times, as ticked boxes do. Two ids exist, "x" is no number and the
  // id of the first row is already deleted, so the message must count 2 and the other entries must
  // not stop the deletion.
  web::MultiDict selection{{"filament_id", std::to_string(b)},
                           {"filament_id", "x"},
                           {"filament_id", std::to_string(c)},
                           {"filament_id", std::to_string(a)}};
  client->post("/filamente/loeschen", selection);
  EXPECT_EQ(flashes(), one_flash("success", "2 Filamente aus der Liste entfernt."));
  EXPECT_EQ(filaments(), "");

  // A selection without one usable id and a selection whose rows are gone get different messages;
  // the next post covers the second kind.
  client->post("/filamente/loeschen", {{"filament_id", "x"}});
  EXPECT_EQ(flashes(), one_flash("error", "Keine Filamente ausgewählt."));
  client->post("/filamente/loeschen", {{"filament_id", std::to_string(b)}});
  EXPECT_EQ(flashes(), one_flash("error", "Die ausgewählten Filamente stehen nicht (mehr) in der Liste."));
}

TEST_F(Pages, UsageCountsMatchManufacturerMaterialAndColour) {
  sql::Connection db = open_db();
  db.execute("DELETE FROM filaments");
  db.execute("INSERT INTO customers (id, name) VALUES (1, 'Kundin')");
  db.execute("INSERT INTO orders (id, customer_id, status) VALUES (1, 1, 'angefragt')");
  // Traced against the filaments added below: the first four parts are Bambu PLA in some spelling,
  // the second of them without a colour, so a filament without colour counts 4. The part without
  // material counts for none of them, and the one without maker only for the PETG without maker.
  for (const auto& [m, mat, c] :
       std::vector<std::tuple<sql::Value, sql::Value, sql::Value>>{{"Bambu", "PLA", "Rot"},
                                                                   {"bambu", "pla", nullptr},
                                                                   {"Bambu", "PLA", "GRÜN"},
                                                                   {"Bambu", "PLA", "Grün"},
                                                                   {nullptr, "PETG", "Blau"},
                                                                   {"Bambu", nullptr, "Rot"}}) {
    db.execute("INSERT INTO order_items (order_id, manufacturer, material, color) VALUES (1, ?, ?, ?)", {m, mat, c});
  }
  db.commit();
  const std::int64_t any_colour = add_filament("Bambu", "PLA", "");
  const std::int64_t gruen = add_filament("Bambu", "PLA", "GRÜN");
  // Added last, yet expected first on the page, so the rows come in the order of their texts and
  // not of their ids.
  const std::int64_t no_maker = add_filament("", "PETG", "");
  const std::string page = client->get("/filamente/").data();
  ASSERT_EQ(client->get("/filamente/").status, 200);
  // The counts stand in the rows in list order: "", Bambu PLA "", Bambu PLA GRÜN.
  const std::vector<std::string> counts = number_cells(page);
  // Price cells ("–") and usage cells alternate.
  ASSERT_EQ(counts.size(), 6u) << page;
  // Each row gives a price cell and a usage cell, so the usage of row n, counted from 0, stands at
  // index 2n + 1.
  EXPECT_EQ(counts[1], "1");  // PETG without maker: the part without manufacturer
  EXPECT_EQ(counts[3], "4");  // Bambu PLA without colour: every Bambu PLA part
  // Of the two parts in GRÜN and Grün just one counts here, so capital and small umlauts are not
  // taken as equal, unlike "Bambu" and "bambu".
  EXPECT_EQ(counts[5], "1");  // GRÜN: only the part written Grün
  (void)any_colour, (void)gruen, (void)no_maker;
}

// A part printed in several filaments counts for each filament of its rows,
// once, and no longer by its joined columns; a part of one row counts once.
TEST_F(Pages, UsageCountsEveryFilamentRowOfAPart) {
  sql::Connection db = open_db();
  db.execute("DELETE FROM filaments");
  db.execute("INSERT INTO customers (id, name) VALUES (1, 'Kundin')");
  db.execute("INSERT INTO orders (id, customer_id, status) VALUES (1, 1, 'angefragt')");
  const char* insert =
      "INSERT INTO order_items (order_id, manufacturer, material, color, filaments) VALUES (1, ?, ?, ?, ?)";
  // The joined columns of this part match no filament in the list, so it can only be found by its
  // rows. Two of them are Bambu PLA and must still count as one part.
  db.execute(insert, {"Bambu", "PLA, PETG", "Grün · Blau · Grün",
                      R"([{"manufacturer": "Bambu", "material": "PLA", "color": "GRÜN", "grams": 5},
                          {"manufacturer": "Bambu", "material": "PETG", "color": "Blau", "grams": 3},
                          {"manufacturer": "Bambu", "material": "PLA", "color": "Grün", "grams": 1}])"});
  db.execute(insert, {"Bambu", "PLA", "Grün", R"([{"manufacturer": "Bambu", "material": "PLA", "color": "Grün"}])"});
  // The text is not readable as JSON, so the columns have to serve. Without that fallback the two
  // PLA counts below would be 2 and not 3.
  db.execute(insert, {"Bambu", "PLA", "Grün", "kein JSON"});  // counted by its columns
  db.commit();
  add_filament("Bambu", "PETG", "Blau");
  add_filament("Bambu", "PLA", "");
  add_filament("Bambu", "PLA", "Grün");
  const std::string page = client->get("/filamente/").data();
  const std::vector<std::string> counts = number_cells(page);
  ASSERT_EQ(counts.size(), 6u) << page;
  EXPECT_EQ(counts[1], "1");  // Bambu PETG Blau: the multi-colour part
  // Counting rows in place of parts would give 4, because the first part has two PLA rows.
  EXPECT_EQ(counts[3], "3");  // Bambu PLA, any colour: every part once
  EXPECT_EQ(counts[5], "3");  // Bambu PLA Grün: each part once, whatever the case of its rows
}

TEST_F(Pages, ExportAndImport) {
  sql::Connection db = open_db();
  db.execute("DELETE FROM filaments");
  db.commit();
  // A text starting with = is a formula to a spreadsheet, which is what the export and the import
  // below are tried with.
  add_filament("=cmd", "PLA", "Rot");

  const web::Response exported = client->get("/filamente/export");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.mimetype(), "text/csv");
  const std::string disposition = exported.headers.get("Content-Disposition", "");
  // rfind with position 0 tests for a prefix; the middle of the file name is left open, and only
  // its end is checked again.
  EXPECT_EQ(disposition.rfind("attachment; filename=\"Norvelka-Filamente-", 0), 0u) << disposition;
  EXPECT_EQ(disposition.substr(disposition.size() - 5), ".csv\"");
  // The byte-order mark lets spreadsheets recognise UTF-8. The apostrophe before =cmd makes them
  // show it as text, and missing code and price become empty cells.
  EXPECT_EQ(exported.data(), "\xEF\xBB\xBFHersteller;Material;Farbe;Farbcode;Preis pro kg\r\n'=cmd;PLA;Rot;;\r\n");

  web::TestRequest upload;
  upload.method = "POST";
  upload.path = "/filamente/import";
  // The first row matches the stored one and brings a price, the second is new, the third has no
  // material: 1 updated, 1 new, 1 skipped. The price column has a shorter heading than in the
  // export and the colour code column is absent; both must be accepted.
  upload.files.push_back({"file", "liste.csv",
                          "Hersteller;Material;Farbe;Preis\r\n=cmd;PLA;Rot;12\r\nA;PETG;;\r\n;;Blau;\r\n", "text/csv"});
  EXPECT_EQ(client->open(upload).status, 302);
  EXPECT_EQ(flashes(),
            one_flash("success", "Import abgeschlossen: 1 neu, 1 aktualisiert, 1 Zeile ohne Material übersprungen."));
  // An empty colour is stored as an empty text, an empty price as NULL.
  EXPECT_EQ(filaments(), "'=cmd'|'PLA'|'Rot'|NULL|12.0\n'A'|'PETG'|''|NULL|NULL\n");
  bool backed_up = false;
  // The rest of the backup's name is not fixed, so the folder is searched for the part that names
  // the occasion.
  for (const auto& entry : fs::directory_iterator(data_dir / "backups"))
    backed_up = backed_up || entry.path().filename().string().find("-vor-materialimport.db") != std::string::npos;
  EXPECT_TRUE(backed_up);

  // A file without content and a request without a file are separate errors with separate
  // messages.
  upload.files = {{"file", "leer.csv", "", "text/csv"}};
  client->open(upload);
  EXPECT_EQ(flashes(), one_flash("error", "Die Datei ist leer oder nicht lesbar."));
  upload.files.clear();
  client->open(upload);
  EXPECT_EQ(flashes(), one_flash("error", "Bitte eine CSV-Datei auswählen."));
}

// The upload is read as a stream and written row by row: a fault further
// down rolls back the rows before it.
TEST_F(Pages, ImportFaultLateInTheFileWritesNothing) {
  sql::Connection db = open_db();
  db.execute("DELETE FROM filaments");
  db.commit();
  web::TestRequest upload;
  upload.method = "POST";
  upload.path = "/filamente/import";
  std::string file = "Material;Farbe\n";
  // Thousands of good rows come before the fault, so rows have been handled by the time it is met.
  for (int i = 0; i < 8000; ++i) file += "PLA;Farbe " + std::to_string(i) + "\n";
  // The last line holds a lone CR outside quotes, which this reader refuses as a fault of the
  // file.
  upload.files = {{"file", "liste.csv", file + "PETG;Rot\rBlau\n", "text/csv"}};
  EXPECT_EQ(client->open(upload).status, 302);
  EXPECT_EQ(flashes(), one_flash("error",
                                 "Die Datei lässt sich nicht als CSV lesen: Sie enthält einen einzelnen "
                                 "Zeilenumbruch (CR) außerhalb von Anführungszeichen."));
  // Zero rows, not 8000: the import is all or nothing.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM filaments").as_int(), 0);
  // The same rows without the last line go through, which shows that the fault alone caused the
  // refusal. With nothing skipped, the message has no clause about skipped rows.
  upload.files = {{"file", "liste.csv", file, "text/csv"}};
  client->open(upload);
  EXPECT_EQ(flashes(), one_flash("success", "Import abgeschlossen: 8000 neu, 0 aktualisiert."));
}

// ---- quick price calculator ----

nlohmann::json part(const std::string& description, const std::string& quantity = "1") {
  return {{"description", description},
          {"filaments", R"([{"material": "PLA", "color": "Rot", "grams": "100", "price_per_kg": "20"}])"},
          {"hours", "1,5"},
          {"quantity", quantity}};
}

TEST_F(Pages, HandOverCarriesThirtyPartsThroughTheSession) {
  nlohmann::json parts = nlohmann::json::array();
  // Goes past two limits at once: 31 parts where 30 are kept, and descriptions of over 3000
  // characters where 200 are kept.
  for (int i = 1; i <= 31; ++i) parts.push_back(part("Teil " + std::to_string(i) + std::string(3000, 'x'), "2"));
  const web::Response r = client->post("/preisrechner/als-auftrag", {{"parts", parts.dump()}});
  EXPECT_EQ(r.status, 302);
  // Only the beginning is compared, since a value for the way back follows it.
  EXPECT_EQ(r.location().value_or("").rfind("/auftraege/neu?aus=preisrechner&back=", 0), 0u)
      << r.location().value_or("");

  const nlohmann::json items = client->get("/_test/take").json();
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.size(), 30u);
  // "Teil 1" has 6 characters, so 194 of the x make up the limit of 200.
  EXPECT_EQ(items[0]["description"], "Teil 1" + std::string(194, 'x'));
  EXPECT_EQ(items[29]["description"].get<std::string>().substr(0, 7), "Teil 30");
  // Totals over the quantity: 2 times 100 g and 2 times 1.5 hours. The filament rows compared
  // below keep the 100 g of one piece.
  EXPECT_EQ(items[0]["filament_grams"], 200.0);
  EXPECT_EQ(items[0]["print_time_hours"], 3.0);
  EXPECT_EQ(items[0]["quantity"], 2);
  EXPECT_EQ(
      items[0]["filaments"],
      R"([{"manufacturer": "", "material": "PLA", "color": "Rot", "color_hex": "", "grams": 100.0, "price_per_kg": 20.0}])");
  // Taking removes the list.
  EXPECT_TRUE(client->get("/_test/take").json().is_null());

  // The calculator shows the draft once.
  const std::string first = client->get("/preisrechner/").data();
  // The hand-over list has already been taken at this point, so the draft for the calculator must
  // be kept apart from it. It is cut to the same 30 parts.
  EXPECT_NE(first.find("Teil 30"), std::string::npos);
  EXPECT_EQ(first.find("Teil 31"), std::string::npos);
  EXPECT_EQ(client->get("/preisrechner/").data().find("Teil 30"), std::string::npos);
}

TEST_F(Pages, NothingFilledStoresNothing) {
  // In turn: no text, no JSON, an object where a list is due, a list of numbers, and a part with
  // only quantity and price. None counts as filled, so the user returns to the calculator without
  // a message and no list is stored.
  for (const char* posted : {"", "kein json", "{\"a\": 1}", "[1, 2]", "[{\"quantity\": 2, \"price\": 5}]"}) {
    SCOPED_TRACE(posted);
    const web::Response r = client->post("/preisrechner/als-auftrag", {{"parts", posted}});
    EXPECT_EQ(r.location(), "/preisrechner/");
    EXPECT_TRUE(client->get("/_test/take").json().is_null());
    EXPECT_TRUE(flashes().empty());
  }
}

TEST_F(Pages, NegativeInputIsRefusedAndKept) {
  nlohmann::json parts = nlohmann::json::array({part("Vase"), part("Halter", "-2")});
  // The first part gets negative grams while the second has a negative quantity. Both must appear
  // in one message, each with its part number and field, so the check may not stop at the first.
  parts[0]["filaments"] = R"([{"material": "PLA", "grams": "-5"}])";
  const web::Response r = client->post("/preisrechner/als-auftrag", {{"parts", parts.dump()}});
  EXPECT_EQ(r.location(), "/preisrechner/");
  EXPECT_EQ(flashes(), one_flash("error",
                                 "Negative Werte sind nicht möglich \u2013 bitte korrigieren: Teil 1 "
                                 "(Gramm), Teil 2 (Menge)."));
  EXPECT_TRUE(client->get("/_test/take").json().is_null());
  // The refused parts come back into the calculator, while nothing was handed over.
  EXPECT_NE(client->get("/preisrechner/").data().find("Halter"), std::string::npos);
}

TEST_F(Pages, CalculatorPageGetsRatesAndFilaments) {
  sql::Connection db = open_db();
  // Settings are stored as text; the page must carry them as numbers, 0.5 and 150.0, for its
  // script to calculate with.
  db.execute(
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('machine_rate_per_hour', '0.5'), "
      "('printer_power_watts', '150')");
  db.commit();
  const web::Response r = client->get("/preisrechner/");
  ASSERT_EQ(r.status, 200);
  const std::string page = r.data();
  EXPECT_NE(page.find("\"machine\": 0.5"), std::string::npos);
  EXPECT_NE(page.find("var POWER = 150.0"), std::string::npos);
  // The test stores nothing for this value, and it must reach the script as null so that it can be
  // told from a real 0.
  EXPECT_NE(page.find("KWH = null"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Pages, CountOfTheListFitsOneAndMany) {
  const struct {
    int filaments;
    const char* subtitle;
  } cases[] = {{0, "0 Filamente in der Liste"}, {1, "1 Filament in der Liste"}, {2, "2 Filamente in der Liste"}};
  int stored = 0;
  // The counter runs on across the cases and only the difference is added, so the list grows from
  // 0 to 1 to 2 rows. Only the case of 1 takes the singular.
  for (const auto& c : cases) {
    for (; stored < c.filaments; ++stored) add_filament("Acme", "PLA", "Farbe " + std::to_string(stored));
    const std::string page = client->get("/filamente/").data();
    EXPECT_NE(page.find(c.subtitle), std::string::npos) << c.filaments;
  }
}

}  // namespace
