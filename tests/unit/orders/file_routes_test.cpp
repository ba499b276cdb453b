// Order and part files, the printed switch, the folder opener and the route
// table, through the test client on a temporary data folder.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/db/connection.h"
#include "app/files.h"
#include "app/network.h"
#include "app/orders/files.h"
#include "app/orders/loaders.h"
#include "web/context.h"
#include "common/app_records.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Customer K-0001 with orders A-0007 and A-0008 (a part each), and the own
// order A-0009 of the internal customer.
class OrderFiles : public test_common::TestApp {
 protected:
  OrderFiles() : TestApp("orders-files") {}

  std::unique_ptr<sql::Connection> db;
  std::int64_t order7 = 0, order8 = 0, own9 = 0, item7 = 0, item8 = 0;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    db->execute("INSERT INTO customers (name, customer_number) VALUES ('Anna', 1)");
    const std::int64_t anna = db->last_insert_rowid();
    db->execute("INSERT INTO customers (name, internal) VALUES ('Eigener Auftrag', 1)");
    const std::int64_t internal = db->last_insert_rowid();
    order7 = add_order(7, anna, 0);
    order8 = add_order(8, anna, 0);
    own9 = add_order(9, internal, 1);
    item7 = add_item(order7);
    item8 = add_item(order8);
    db->commit();
  }
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }

  std::int64_t add_order(int number, std::int64_t customer, int own) {
    db->execute("INSERT INTO orders (order_number, customer_id, own_order) VALUES (?, ?, ?)", {number, customer, own});
    return db->last_insert_rowid();
  }
  std::int64_t add_item(std::int64_t order) {
    db->execute("INSERT INTO order_items (order_id, description) VALUES (?, 'Vase')", {order});
    return db->last_insert_rowid();
  }

  fs::path order_dir(int number) const {
    return data_dir / "kunden" / "K-0001" / ("Auftrag-A-000" + std::to_string(number));
  }
  static std::string id(std::int64_t v) { return support::int_str(v); }
  std::string base(std::int64_t order) const { return "/auftraege/" + id(order); }

  web::Response upload(const std::string& path, std::vector<web::TestFile> uploads, const std::string& remote = "") {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.files = std::move(uploads);
    r.remote_addr = remote;
    return client->open(r);
  }
  static web::TestFile file(const std::string& name, const std::string& content) { return {"files", name, content}; }
  web::Response post(const std::string& path, web::MultiDict form = {}, const std::string& remote = "") {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    r.remote_addr = remote;
    return client->open(r);
  }

  // The newest flashed message as category and text.
  std::pair<std::string, std::string> flashed() { return test_common::newest_flash(*db); }
  using Flash = std::pair<std::string, std::string>;
};

TEST_F(OrderFiles, UploadStoresUnderTheSafeNameAndReplaces) {
  auto r = upload(base(order7) + "/dateien/hochladen", {file("Mein Modell (Version 2).3mf", "eins")});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), base(order7));
  const fs::path stored = order_dir(7) / "Mein_Modell_Version_2.3mf";
  EXPECT_EQ(read(stored), "eins");
  EXPECT_EQ(flashed(), Flash("success", "1 Datei(en) hochgeladen."));

  // The same name again replaces the content, and the page names what it
  // replaced; two names that give one result leave the later file and count both.
  r = upload(base(order7) + "/dateien/hochladen",
             {file("Mein Modell (Version 2).3mf", "zwei"), file("a b.txt", "erste"), file("a  b.txt", "zweite")});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(read(stored), "zwei");
  EXPECT_EQ(read(order_dir(7) / "a_b.txt"), "zweite");
  EXPECT_EQ(db->scalar("SELECT message FROM notifications ORDER BY id DESC LIMIT 1 OFFSET 1").as_text(),
            "3 Datei(en) hochgeladen.");
  EXPECT_EQ(flashed(),
            Flash("info", "Ersetzt, weil der Name schon vorhanden war: Mein_Modell_Version_2.3mf, a_b.txt."));
  // No temporary file stays behind.
  EXPECT_EQ(names_in(order_dir(7)), (std::vector<std::string>{"Mein_Modell_Version_2.3mf", "a_b.txt"}));
  // A part's files say it the same way.
  upload(base(order7) + "/teile/" + id(item7) + "/dateien/hochladen", {file("teil.stl", "eins")});
  EXPECT_EQ(flashed(), Flash("success", "1 Datei(en) hochgeladen."));
  upload(base(order7) + "/teile/" + id(item7) + "/dateien/hochladen", {file("teil.stl", "zwei")});
  EXPECT_EQ(flashed(), Flash("info", "Ersetzt, weil der Name schon vorhanden war: teil.stl."));
}

// A file named like a folder of the order folder (its own ones, or one that
// is there) is stored under another name, and the page says which.
TEST_F(OrderFiles, FolderNamesAreStoredUnderAnotherName) {
  fs::create_directories(order_dir(7) / "Skizzen");
  fs::create_directories(order_dir(7) / "Plan.pdf");
  fs::create_directories(order_dir(7) / "teil-3-Datei");
  const std::string reserved = "ist den Ordnern des Auftrags vorbehalten; die Datei wurde als ";
  struct Case {
    const char* what;
    const char* name;
    const char* stored;
    std::string message;
  };
  const Case cases[] = {
      {"the delivery folder's name", "Lieferung", "Lieferung-Datei",
       "Der Name \u201eLieferung\u201c " + reserved + "\u201eLieferung-Datei\u201c gespeichert."},
      {"a part folder's name in other letters", "teil-12", "teil-12-Datei",
       "Der Name \u201eteil-12\u201c " + reserved + "\u201eteil-12-Datei\u201c gespeichert."},
      {"a part folder's name whose first other name is a folder too", "Teil-3", "Teil-3-Datei-2",
       "Der Name \u201eTeil-3\u201c " + reserved + "\u201eTeil-3-Datei-2\u201c gespeichert."},
      {"an existing sub-folder in other letters", "skizzen", "skizzen-Datei",
       "Ein Ordner heißt schon \u201eskizzen\u201c; die Datei wurde als \u201eskizzen-Datei\u201c gespeichert."},
      {"a sub-folder with a dot", "plan.pdf", "plan-Datei.pdf",
       "Ein Ordner heißt schon \u201eplan.pdf\u201c; die Datei wurde als \u201eplan-Datei.pdf\u201c gespeichert."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = upload(base(order7) + "/dateien/hochladen", {file(c.name, c.what)});
    EXPECT_EQ(r.location(), base(order7));
    EXPECT_EQ(db->scalar("SELECT message FROM notifications ORDER BY id DESC LIMIT 1 OFFSET 1").as_text(),
              "1 Datei(en) hochgeladen.");
    EXPECT_EQ(flashed(), Flash("info", c.message));
    EXPECT_EQ(read(order_dir(7) / c.stored), c.what);
  }
  for (const char* folder : {"Skizzen", "Plan.pdf", "teil-3-Datei"})
    EXPECT_TRUE(fs::is_directory(order_dir(7) / folder));
  // A name as long as a stored name may be keeps its tag and stays servable.
  const std::string longest(app::files::MAX_STORED_NAME_BYTES - 4, 'L');
  fs::create_directories(order_dir(7) / (longest + ".stl"));
  upload(base(order7) + "/dateien/hochladen", {file(longest + ".stl", "lang")});
  const std::string tagged = longest.substr(0, longest.size() - 6) + "-Datei.stl";
  EXPECT_EQ(read(order_dir(7) / tagged), "lang");
  EXPECT_EQ(client->get(base(order7) + "/dateien/" + tagged).status, 200);
  EXPECT_FALSE(fs::exists(order_dir(7) / "Lieferung"));
  // The page lists the stored file under the name it got.
  EXPECT_NE(client->get(base(order7)).data().find("Lieferung-Datei"), std::string::npos);

  // The delivery folder of a digital order says it the same way.
  db->transaction([&] { db->execute("UPDATE orders SET order_type = 'digital' WHERE id = ?", {order8}); });
  fs::create_directories(order_dir(8) / "Lieferung" / "Bilder");
  upload(base(order8) + "/lieferung/hochladen", {file("Bilder", "b")});
  EXPECT_EQ(flashed(), Flash("info",
                             "Ein Ordner heißt schon \u201eBilder\u201c; die Datei wurde als "
                             "\u201eBilder-Datei\u201c gespeichert."));
  EXPECT_EQ(read(order_dir(8) / "Lieferung" / "Bilder-Datei"), "b");
}

// A file named like a document the program keeps in the order folder or
// names so (an offer, an order confirmation, an invoice, a receipt) is
// stored under another name: the offer that was made and sent stays as it
// was, and the page says which name the upload got.
TEST_F(OrderFiles, DocumentNamesAreStoredUnderAnotherName) {
  db->transaction([&] { db->execute("UPDATE orders SET offer_number = '2026-0001' WHERE id = ?", {order7}); });
  const fs::path offer = order_dir(7) / "Angebot-2026-0001.pdf";
  write(offer, "%PDF-1.4 das gesendete Angebot");
  fs::create_directories(order_dir(7) / "Datei-Rechnung-2026-0001.pdf");
  const std::string reserved = "ist den Dokumenten des Auftrags vorbehalten; die Datei wurde als ";
  struct Case {
    const char* what;
    const char* name;
    const char* stored;
  };
  const Case cases[] = {
      {"the order's offer", "Angebot-2026-0001.pdf", "Datei-Angebot-2026-0001.pdf"},
      {"the offer in other letters", "ANGEBOT-2026-0001.PDF", "Datei-ANGEBOT-2026-0001.PDF"},
      {"an offer the order may get", "Angebot-2026-0002.pdf", "Datei-Angebot-2026-0002.pdf"},
      {"an order confirmation", "Auftragsbestaetigung-A-0007.pdf", "Datei-Auftragsbestaetigung-A-0007.pdf"},
      {"a receipt", "zahlungsbeleg-PAY-2026-0001.pdf", "Datei-zahlungsbeleg-PAY-2026-0001.pdf"},
      {"an invoice whose first other name is a folder", "Rechnung-2026-0001.pdf", "Datei-2-Rechnung-2026-0001.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = upload(base(order7) + "/dateien/hochladen", {file(c.name, c.what)});
    EXPECT_EQ(r.location(), base(order7));
    EXPECT_EQ(flashed(), Flash("info", "Der Name \u201e" + std::string(c.name) + "\u201c " + reserved + "\u201e" +
                                           c.stored + "\u201c gespeichert."));
    EXPECT_EQ(read(order_dir(7) / c.stored), c.what);
  }
  EXPECT_EQ(read(offer), "%PDF-1.4 das gesendete Angebot");
  EXPECT_FALSE(fs::exists(order_dir(7) / "ANGEBOT-2026-0001.PDF"));
  // The page keeps the offer among its documents and lists the upload
  // under its new name, served as a file of the order.
  const std::string page = client->get(base(order7)).data();
  EXPECT_NE(page.find("Angebot-2026-0001.pdf"), std::string::npos);
  EXPECT_NE(page.find("Datei-Angebot-2026-0001.pdf"), std::string::npos);
  EXPECT_EQ(client->get(base(order7) + "/dateien/Datei-Angebot-2026-0001.pdf").data(), "the order's offer");

  // A part folder holds no documents: the name is kept there.
  upload(base(order7) + "/teile/" + id(item7) + "/dateien/hochladen", {file("Angebot-2026-0001.pdf", "teil")});
  EXPECT_EQ(flashed(), Flash("success", "1 Datei(en) hochgeladen."));
  EXPECT_EQ(read(order_dir(7) / ("Teil-" + id(item7)) / "Angebot-2026-0001.pdf"), "teil");
}

TEST_F(OrderFiles, UnusableNamesAreSkipped) {
  struct Case {
    const char* what;
    std::vector<web::TestFile> uploads;
  };
  const std::vector<Case> cases = {
      {"nothing usable left", {file("   ", "x"), file("€", "x")}},
      {"an empty file input", {file("", "")}},
  };
  for (const Case& c : cases) {
    auto r = upload(base(order7) + "/dateien/hochladen", c.uploads);
    EXPECT_EQ(r.status, 302) << c.what;
    EXPECT_EQ(r.location(), base(order7)) << c.what;
    EXPECT_EQ(flashed(), Flash("error", "Keine Datei ausgewählt.")) << c.what;
  }
  EXPECT_EQ(names_in(order_dir(7)), std::vector<std::string>{});

  // A form without the field creates no folder.
  auto r = post(base(order8) + "/dateien/hochladen");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(flashed(), Flash("error", "Keine Datei ausgewählt."));
  EXPECT_FALSE(fs::exists(order_dir(8)));
  // Only the order folder reserves the scheme's names; a part folder takes them.
  r = upload(base(order7) + "/teile/" + id(item7) + "/dateien/hochladen", {file("Lieferung", "x")});
  EXPECT_EQ(flashed(), Flash("success", "1 Datei(en) hochgeladen."));
  EXPECT_EQ(read(order_dir(7) / ("Teil-" + id(item7)) / "Lieferung"), "x");
}

TEST_F(OrderFiles, AnUploadThatFailsMidwayKeepsTheOldFile) {
  const fs::path stored = order_dir(7) / "modell.stl";
  write(stored, "alter Inhalt");
  // Writes beyond 64 KiB fail from the hooks on: the upload's own copy was
  // made before (by the client), and a failed upload writes no database row.
  bool limit = false;
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  application->before_request([&](web::Request&) -> std::optional<web::Response> {
    if (limit) {
      rlimit small = saved;
      small.rlim_cur = 64 * 1024;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    return std::nullopt;
  });
  limit = true;
  auto r = upload(base(order7) + "/dateien/hochladen", {file("modell.stl", std::string(1 << 20, 'n'))});
  setrlimit(RLIMIT_FSIZE, &saved);
  limit = false;
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(read(stored), "alter Inhalt");
  EXPECT_EQ(names_in(order_dir(7)), (std::vector<std::string>{"modell.stl"}));
  // Once the disk takes it again the upload replaces the file.
  r = upload(base(order7) + "/dateien/hochladen", {file("modell.stl", std::string(1 << 20, 'n'))});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(fs::file_size(stored), 1u << 20);
}

TEST_F(OrderFiles, DownloadsAreHardenedAndOnlyByTheirOwnSafeName) {
  upload(base(order7) + "/dateien/hochladen",
         {file("seite.html", "<script>alert(1)</script>"), file("bild.png", "PNG")});
  auto r = client->get(base(order7) + "/dateien/seite.html");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data(), "<script>alert(1)</script>");
  EXPECT_EQ(r.headers.get("Content-Security-Policy", ""), "sandbox; frame-ancestors 'none'");
  EXPECT_TRUE(r.headers.get("Content-Disposition", "").starts_with("attachment"))
      << r.headers.get("Content-Disposition", "");
  r = client->get(base(order7) + "/dateien/bild.png");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.mimetype(), "image/png");
  EXPECT_EQ(r.headers.get("Content-Security-Policy", ""), "sandbox; frame-ancestors 'none'");
  EXPECT_FALSE(r.headers.get("Content-Disposition", "").starts_with("attachment"));

  write(order_dir(7) / "Foto 1.jpg", "jpg");
  write(order_dir(7) / ("Teil-" + id(item7)) / "x.stl", "stl");
  const char* refused[] = {"Foto%201.jpg", "Teil-", "..%2F..%2Fdatabase.db", "seite.html%2Floeschen", "fehlt.txt"};
  for (std::string name : refused) {
    if (name == "Teil-") name += id(item7) + "/x.stl";
    EXPECT_EQ(client->get(base(order7) + "/dateien/" + name).status, 404) << name;
  }
  // A GET on a deletion path is a download of a name with a slash: it deletes nothing.
  EXPECT_EQ(client->get(base(order7) + "/dateien/seite.html/loeschen").status, 404);
  EXPECT_TRUE(fs::exists(order_dir(7) / "seite.html"));
  // Files of one order are not reached through another.
  EXPECT_EQ(client->get(base(order8) + "/dateien/seite.html").status, 404);
  EXPECT_EQ(client->get("/auftraege/999/dateien/seite.html").status, 404);
}

TEST_F(OrderFiles, DeleteRemovesOnlyStoredNames) {
  upload(base(order7) + "/dateien/hochladen", {file("Mein Modell (Version 2).3mf", "x")});
  write(order_dir(7) / "Foto 1.jpg", "jpg");
  auto r = post(base(order7) + "/dateien/Mein_Modell_Version_2.3mf/loeschen");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), base(order7));
  EXPECT_EQ(flashed(), Flash("success", "Datei wurde gelöscht."));
  EXPECT_FALSE(fs::exists(order_dir(7) / "Mein_Modell_Version_2.3mf"));
  for (const char* name : {"Foto%201.jpg", "Mein_Modell_Version_2.3mf"}) {
    r = post(base(order7) + "/dateien/" + name + "/loeschen");
    EXPECT_EQ(r.location(), base(order7));
    EXPECT_EQ(flashed(), Flash("error", "Datei wurde nicht gefunden.")) << name;
  }
  EXPECT_TRUE(fs::exists(order_dir(7) / "Foto 1.jpg"));
  EXPECT_EQ(post("/auftraege/999/dateien/a.txt/loeschen").status, 404);
}

TEST_F(OrderFiles, PartFilesBelongToTheirOrder) {
  const std::string part7 = base(order7) + "/teile/" + id(item7);
  auto r = upload(part7 + "/dateien/hochladen", {file("Größe.stl", "teil")});
  EXPECT_EQ(r.location(), base(order7));
  EXPECT_EQ(read(order_dir(7) / ("Teil-" + id(item7)) / "Groe.stl"), "teil");
  EXPECT_EQ(client->get(part7 + "/dateien/Groe.stl").data(), "teil");

  // A part of order 8 addressed through order 7.
  const std::string foreign = base(order7) + "/teile/" + id(item8);
  r = upload(foreign + "/dateien/hochladen", {file("a.stl", "x")});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/auftraege/");
  EXPECT_EQ(flashed(), Flash("error", "Auftrag oder Teil wurde nicht gefunden."));
  EXPECT_FALSE(fs::exists(order_dir(7) / ("Teil-" + id(item8))));
  write(order_dir(8) / ("Teil-" + id(item8)) / "b.stl", "b");
  EXPECT_EQ(client->get(foreign + "/dateien/b.stl").status, 404);
  EXPECT_EQ(post(foreign + "/dateien/b.stl/loeschen").status, 404);
  EXPECT_EQ(post(foreign + "/gedruckt", {{"printed", "1"}}).status, 404);
  EXPECT_TRUE(fs::exists(order_dir(8) / ("Teil-" + id(item8)) / "b.stl"));

  r = post(part7 + "/dateien/Groe.stl/loeschen");
  EXPECT_EQ(flashed(), Flash("success", "Datei wurde gelöscht."));
  // An unknown order on upload goes to the list.
  r = upload("/auftraege/999/dateien/hochladen", {file("a.stl", "x")});
  EXPECT_EQ(r.location(), "/auftraege/");
  EXPECT_EQ(flashed(), Flash("error", "Auftrag wurde nicht gefunden."));
}

TEST_F(OrderFiles, PrintedSwitchKeepsTheFirstTime) {
  const std::string path = base(order7) + "/teile/" + id(item7) + "/gedruckt";
  auto printed_at = [&] { return db->scalar("SELECT printed_at FROM order_items WHERE id = ?", {item7}); };
  auto r = post(path, {{"printed", "1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), nlohmann::json({{"printed", true}}));
  EXPECT_TRUE(printed_at().is_text());
  db->execute("UPDATE order_items SET printed_at = '2025-01-02 03:04:05' WHERE id = ?", {item7});
  db->commit();
  EXPECT_EQ(post(path, {{"printed", "1"}}).json(), nlohmann::json({{"printed", true}}));
  EXPECT_EQ(printed_at().as_text(), "2025-01-02 03:04:05");
  for (const web::MultiDict& form :
       {web::MultiDict{{"printed", "0"}}, web::MultiDict{{"printed", "true"}}, web::MultiDict{}}) {
    EXPECT_EQ(post(path, form).json(), nlohmann::json({{"printed", false}}));
    EXPECT_TRUE(printed_at().is_null());
  }
  EXPECT_EQ(client->get(path).status, 405);
}

TEST_F(OrderFiles, FolderOpenerIsAPostAndCreatesTheFolder) {
  struct Case {
    const char* remote;
    std::string message;
  };
  // This PC opens the folder (through the tests' opener) without a message.
  const Case cases[] = {
      {"127.0.0.1", ""},
      {"192.168.1.20", app::network::folder_refused_message()},
  };
  for (const Case& c : cases) {
    fs::remove_all(order_dir(8));
    db->execute("DELETE FROM notifications");
    db->commit();
    auto r = post(base(order8) + "/ordner-oeffnen", {}, c.remote);
    EXPECT_EQ(r.status, 302) << c.remote;
    EXPECT_EQ(r.location(), base(order8));
    EXPECT_TRUE(fs::is_directory(order_dir(8))) << c.remote;
    EXPECT_EQ(flashed(), c.message.empty() ? Flash() : Flash("error", c.message)) << c.remote;
  }
  EXPECT_EQ(client->get(base(order8) + "/ordner-oeffnen").status, 405);
  auto r = post("/auftraege/999/ordner-oeffnen");
  EXPECT_EQ(r.location(), "/auftraege/");
  EXPECT_EQ(flashed(), Flash("error", "Auftrag wurde nicht gefunden."));
  // A post from a foreign page is refused before the view.
  web::TestRequest foreign;
  foreign.method = "POST";
  foreign.path = base(order7) + "/ordner-oeffnen";
  foreign.headers.set("Origin", "http://evil.example");
  EXPECT_EQ(client->open(foreign).status, 403);
  EXPECT_FALSE(fs::exists(order_dir(7)));
}

// What the order editor calls after saving an order and its parts.
TEST_F(OrderFiles, EditorStoresPartAndDeliveryFilesAndListsPartFiles) {
  const std::int64_t item7b = add_item(order7);
  db->commit();
  web::Request request;
  request.method = "POST";
  request.files.emplace("item_files_a", web::FileStorage::from_content("item_files_a", "Teil A.stl", "", "a"));
  request.files.emplace("item_files_b", web::FileStorage::from_content("item_files_b", "b.stl", "", "b"));
  request.files.emplace("digital_files", web::FileStorage::from_content("digital_files", "Anleitung.pdf", "", "d"));
  web::RequestContext context(*application, request);
  sql::Connection& conn = app::db::get_db();
  auto [order, customer] = app::orders::get_order_and_customer(conn, order7);
  ASSERT_TRUE(order && customer);
  // A part without a token, or with an empty one, gets nothing.
  const int stored = app::orders::save_item_files(
      *customer, *order, {{item7, "a"}, {item7b, std::nullopt}, {item7b, std::string()}}, request.files);
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(read(order_dir(7) / ("Teil-" + id(item7)) / "Teil_A.stl"), "a");
  EXPECT_FALSE(fs::exists(order_dir(7) / ("Teil-" + id(item7b))));

  // Delivery files only for a digital order.
  EXPECT_EQ(app::orders::save_digital_files(*customer, *order, request.files), 0);
  EXPECT_FALSE(fs::exists(order_dir(7) / "Lieferung"));
  conn.transaction([&] { conn.execute("UPDATE orders SET order_type = 'digital' WHERE id = ?", {order7}); });
  auto digital = app::orders::get_order_and_customer(conn, order7);
  EXPECT_EQ(app::orders::save_digital_files(*digital.customer, *digital.order, request.files), 1);
  EXPECT_EQ(read(order_dir(7) / "Lieferung" / "Anleitung.pdf"), "d");

  const auto items = conn.query("SELECT * FROM order_items WHERE order_id = ? ORDER BY id", {order7});
  const auto by_id = app::orders::item_files_by_id(conn, *customer, *order, items);
  ASSERT_EQ(by_id.size(), 2u);
  ASSERT_EQ(by_id.at(item7).size(), 1u);
  EXPECT_EQ(by_id.at(item7)[0].name, "Teil_A.stl");
  EXPECT_TRUE(by_id.at(item7)[0].is_3d_preview);
  EXPECT_TRUE(by_id.at(item7b).empty());
  EXPECT_FALSE(fs::exists(order_dir(7) / ("Teil-" + id(item7b))));
  // An unknown part of an order gives three empty values.
  const auto none = app::orders::get_order_customer_item(conn, order7, item8);
  EXPECT_FALSE(none.order || none.customer || none.item);
  EXPECT_FALSE(app::orders::get_order_and_customer(conn, 999).customer);
}

// A name of 250 characters (its temporary name would have more than the
// 255 bytes a file name may have) is stored shortened, and the files after
// it in the same upload are stored too; a file already stored under a full
// 255-byte name is replaced without leaving a temporary file.
TEST_F(OrderFiles, LongNamesAreStoredShortenedWithTheOtherFiles) {
  const std::string part7 = base(order7) + "/teile/" + id(item7);
  const std::string long_name = std::string(246, 'L') + ".stl";
  const std::string stored = std::string(226, 'L') + ".stl";
  auto r =
      upload(part7 + "/dateien/hochladen", {file("vorher.stl", "1"), file(long_name, "lang"), file("danach.stl", "3")});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(flashed(), Flash("success", "3 Datei(en) hochgeladen."));
  const fs::path folder = order_dir(7) / ("Teil-" + id(item7));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{stored, "danach.stl", "vorher.stl"}));
  EXPECT_EQ(read(folder / stored), "lang");
  EXPECT_EQ(client->get(part7 + "/dateien/" + stored).data(), "lang");

  const fs::path full = folder / (std::string(251, 'F') + ".stl");
  write(full, "alt");
  web::FileStorage upload = web::FileStorage::from_content("files", "x.stl", "", "neu");
  app::files::save_upload(upload, full);
  EXPECT_EQ(read(full), "neu");
  EXPECT_EQ(names_in(folder).size(), 4u);
}

// A new order whose part carries a file of a long name is saved with it.
TEST_F(OrderFiles, EditorStoresAPartFileOfALongName) {
  web::Request request;
  request.method = "POST";
  request.files.emplace("item_files_a",
                        web::FileStorage::from_content("item_files_a", std::string(250, 'T') + ".3mf", "", "a"));
  web::RequestContext context(*application, request);
  sql::Connection& conn = app::db::get_db();
  auto [order, customer] = app::orders::get_order_and_customer(conn, order7);
  ASSERT_TRUE(order && customer);
  EXPECT_EQ(app::orders::save_item_files(*customer, *order, {{item7, "a"}}, request.files), 1);
  EXPECT_EQ(read(order_dir(7) / ("Teil-" + id(item7)) / (std::string(226, 'T') + ".3mf")), "a");
}

TEST_F(OrderFiles, RouteTable) {
  // Own orders are kept out of the customer flows.
  auto r = post(base(own9) + "/versenden");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), base(own9));
  EXPECT_EQ(flashed(),
            Flash("error", "Bei eigenen Aufträgen gibt es kein Angebot, keine Rechnung und keinen Versand."));
  EXPECT_EQ(db->scalar("SELECT status FROM orders WHERE id = ?", {own9}).as_text(), "angefragt");
  // A customer order passes the guard and is shipped.
  EXPECT_EQ(post(base(order7) + "/versenden").status, 302);
  EXPECT_EQ(db->scalar("SELECT status FROM orders WHERE id = ?", {order7}).as_text(), "versendet");

  struct Case {
    const char* method;
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/auftraege/abc", 404},
      {"GET", base(order7) + "/status", 405},
      {"GET", base(order7) + "/ordner-oeffnen", 405},
      {"GET", base(order7) + "/teile/" + id(item7) + "/gedruckt", 405},
      {"GET", "/auftraege/status/rueckgaengig", 405},  // never taken for an order
      {"GET", "/auftraege/druckdaten-lesen", 405},
      {"POST", "/auftraege/neu", 200},             // an empty form comes back with its messages
      {"GET", base(order7) + "/stornieren", 302},  // a shipped individual order: refused
      {"POST", base(order7) + "/stornieren", 302},
      {"DELETE", base(order7), 405},
      {"GET", "/auftraege/", 200},  // the list, with the trailing slash
  };
  for (const Case& c : cases) {
    web::TestRequest request;
    request.method = c.method;
    request.path = c.path;
    EXPECT_EQ(client->open(request).status, c.status) << c.method << " " << c.path;
  }
  EXPECT_EQ(application->url_for("orders.show", {{"order_id", 7}}), "/auftraege/7");
  EXPECT_EQ(
      application->url_for("orders.download_item_file", {{"order_id", 7}, {"item_id", 3}, {"filename", "a b.stl"}}),
      "/auftraege/7/teile/3/dateien/a%20b.stl");
}

}  // namespace
