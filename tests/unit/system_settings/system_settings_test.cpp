// The system tab through the test client: licences and release notes, the
// manual backup, the settings export and import (also of hostile archives),
// the data reset and the refusals of requests from another device.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/db/connection.h"
#include "app/network.h"
#include "app/print_data/zip.h"
#include "app/system_settings/transfer.h"
#include "common/temp_dir.h"
#include "common/test_app.h"
#include "support/files.h"
#include "web/testing.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;
// The same bytes are written as the stored logo in SetUp and compared later, so a test that
// expects the logo untouched checks it byte for byte.
const std::string PNG = test_common::read_file(test_common::fixtures_dir() / "images" / "pixel.png");

// Writes a ZIP archive with the entries as given (names unchecked).
void write_zip(const fs::path& path, const Entries& entries) {
  // The ASSERT macros below return from this helper alone, not from the test that called it. After
  // a failed write the caller runs on, already marked as failed, with whatever lies at the path.
  int error = 0;
  // ZIP_TRUNCATE drops the content of an existing file, so a loop can write each case to the same
  // path without entries left over from the case before.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    // With 0 as the last argument libzip neither copies nor frees the buffer, and it reads the
    // bytes no earlier than zip_close. The loop therefore binds references into the caller's
    // entries, which outlive the close; a copy made per iteration would dangle by then.
    zip_source_t* src = zip_source_buffer(archive, content.data(), content.size(), 0);
    // ZIP_FL_OVERWRITE is not set, so a name that occurs twice in the entries makes the add fail.
    ASSERT_GE(zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // Nothing reaches the disk before this close, so its result has to be checked as well as the
  // adds.
  ASSERT_EQ(zip_close(archive), 0);
}

// The entries of a ZIP archive given as bytes.
Entries read_zip(const std::string& bytes, const fs::path& scratch) {
  // The archive class opens a path, not a buffer, so the bytes go through a scratch file, which is
  // replaced at each call. Bytes that do not open as an archive give an empty list, and an entry
  // that cannot be read keeps its name with empty content; callers notice either by what they
  // miss.
  support::files::write_atomic(scratch, bytes);
  auto archive = app::print_data::zip::Archive::open(scratch);
  Entries out;
  if (!archive) return out;
  for (std::size_t i = 0; i < archive->names().size(); ++i)
    out.emplace_back(archive->names()[i], archive->read(i).value_or(""));
  return out;
}

// The settings text is pasted in unescaped, so it must itself be a JSON value: settings_json("{}")
// yields a document of format 1 with empty settings and no printers. Passing another format number
// builds an otherwise valid document that the import has to refuse.
std::string settings_json(const std::string& settings, int format = 1) {
  return R"({"format": )" + std::to_string(format) + R"(, "app": "Norvelka", "version": "1.0", "settings": )" +
         settings + R"(, "printers": []})";
}

// Fixture with a small shop that is already set up: one customer, one printer with an access code,
// a logo and a legal text. The tests act through HTTP requests and then look at the database, the
// data folder and the stored notifications. Expected values such as a customer count of 1 or the
// number "7" come from the rows seeded here, so a change to the seed reaches many tests.
class SystemTab : public test_common::TestApp {
 protected:
  SystemTab() : TestApp("norvelka-system-tab", std::string(64, 'k')) {}
  void SetUp() override {
    TestApp::SetUp();
    auto db = open_db();
    app::db::set_setting(db, "setup_completed", "1");
    app::db::set_setting(db, "company_name", "Druckwerk Nord");
    // This number and the accepted terms version are local state: the export tests show that they
    // are left out, the import tests that an archive cannot change them.
    app::db::set_setting(db, "next_customer_number", "7");
    app::db::set_setting(db, "terms_accepted_version", test_common::shipped_terms_version());
    app::db::set_setting(db, "stripe_secret_key", "sk_test_geheim12345");
    // update_info and update_auto share a prefix but not their treatment: the export leaves out
    // the first and carries the second, which rules out a filter on the prefix alone.
    app::db::set_setting(db, "update_info", "{}");
    app::db::set_setting(db, "update_auto", "1");
    db.execute("INSERT INTO customers (name, street, zip_code, city) VALUES ('Kundin', 'Weg 1', '12345', 'Ort')");
    // Address and access code are later checked as a pair: an archive that names this device_id
    // with another address and no code must change neither.
    db.execute(
        "INSERT INTO printers (name, device_id, sort_order, connection, lan_ip, lan_access_code, kind) "
        "VALUES ('X1', '01P00A000000001', 0, 'lan', '192.168.1.50', 'code123', 'bambu')");
    // Rows become visible to other connections, such as the one setting() opens, once they are
    // committed.
    db.commit();
    fs::create_directories(data_dir / "rechtstexte");
    // The content begins with the PDF signature because the import turns away an agb.pdf that is
    // no PDF; without it the round trip could not bring this file back.
    support::files::write_atomic(data_dir / "rechtstexte" / "agb.pdf", "%PDF-agb");
    support::files::write_atomic(data_dir / "logo.png", PNG);
  }
  std::string setting(const char* key) {
    auto db = open_db();
    return app::db::get_setting(db, key).value_or("<none>");
  }
  web::Response request(const std::string& method, const std::string& path, web::MultiDict form = {},
                        std::vector<web::TestFile> files = {}, std::string remote = "") {
    web::TestRequest r;
    r.method = method;
    r.path = path;
    r.form = std::move(form);
    r.files = std::move(files);
    r.remote_addr = std::move(remote);
    return client->open(std::move(r));
  }
  // Exports, unpacks and parses in one go. It uses EXPECT and ADD_FAILURE because the ASSERT
  // macros return without a value and do not compile in a function that returns one. If
  // settings.json is missing, the test is marked as failed and a null value comes back.
  nlohmann::json exported_settings(const std::string& query = "", const std::string& remote = "") {
    const auto response = request("GET", "/einstellungen/export" + query, {}, {}, remote);
    EXPECT_EQ(response.status, 200);
    for (const auto& [name, content] : read_zip(response.data(), scratch_dir() / "export.zip"))
      if (name == "settings.json") return nlohmann::json::parse(content);
    ADD_FAILURE() << "no settings.json";
    return {};
  }
  // Created at the first call and then reused, so tests without archives make no folder. It is
  // separate from the data folder, which keeps the test's own archives out of what the import is
  // checked for.
  fs::path scratch_dir() {
    if (scratch_.empty()) scratch_ = test_common::make_temp_dir("norvelka-scratch");
    return scratch_;
  }
  void TearDown() override {
    // The path is empty when no test step asked for the folder; the check keeps an empty path away
    // from remove_tree.
    if (!scratch_.empty()) test_common::remove_tree(scratch_);
    TestApp::TearDown();
  }
  // Uploads the archive under one fixed file name, whatever it is called on disk. The answer is a
  // 302 for accepted and refused archives alike, so a caller must look at the settings, files or
  // notifications to learn the outcome.
  web::Response import_file(const fs::path& zip, std::string remote = "") {
    return request("POST", "/einstellungen/import", {},
                   {{"datei", "einstellungen.zip", support::files::read_file(zip)}}, std::move(remote));
  }
  // Names come back in no particular order. The suffix tells the occasion of a backup, such as
  // "-manuell.db" or "-vor-import.db", while plain ".db" matches all of these.
  std::vector<std::string> backups_ending(const std::string& suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing backups folder gives an empty range instead of an exception,
    // so "no backup" and "no folder" both count as zero.
    for (const auto& e : fs::directory_iterator(data_dir / "backups", ec))
      if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  fs::path scratch_;
};

// An id that climbs out of the folder through an encoded slash gets the same 404 as an unknown
// one, and a version that cannot be read in "seit" still gives the page rather than an error.
TEST_F(SystemTab, LicencePagesAndReleaseNotes) {
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/einstellungen/lizenzen", 200},
      {"/einstellungen/lizenzen/text/gibt-es-nicht", 404},
      {"/einstellungen/lizenzen/text/..%2Fschema", 404},
      {"/einstellungen/neuigkeiten", 200},
      {"/einstellungen/neuigkeiten?seit=1.85.0", 200},
      {"/einstellungen/neuigkeiten?seit=kaputt", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(client->get(c.path).status, c.status) << c.path;
}

// The licence page lists every component of the shipped index under its
// group, with its licence linked to its text, and each link gives the text.
TEST_F(SystemTab, LicencePageListsEveryComponentWithItsText) {
  const auto index =
      nlohmann::json::parse(support::files::read_file(test_common::source_dir() / "app" / "licenses" / "index.json"));
  // The lower bound keeps the loop below from passing without checking anything when the index is
  // empty or cut short.
  ASSERT_GE(index.size(), 18u);
  const auto page = client->get("/einstellungen/lizenzen");
  ASSERT_EQ(page.status, 200);
  const std::string body = page.data();
  EXPECT_EQ(body.find("Keine Lizenzhinweise vorhanden"), std::string::npos);
  for (const auto& entry : index) {
    const std::string id = entry["id"], name = entry["name"], license = entry["license"], group = entry["group"];
    SCOPED_TRACE(id);
    EXPECT_NE(body.find("<h2 class=\"card-title\">" + group + "</h2>"), std::string::npos);
    EXPECT_NE(body.find(">" + name + "</a>"), std::string::npos);
    // The address is built from the id in the index, found in the page as a link and then fetched,
    // so the index, the page and the text route have to agree on it.
    const std::string link = "/einstellungen/lizenzen/text/" + id;
    EXPECT_NE(body.find("<a href=\"" + link + "\">" + license + "</a>"), std::string::npos);
    const auto text = client->get(link);
    EXPECT_EQ(text.status, 200);
    EXPECT_FALSE(text.data().empty());
  }
}

TEST_F(SystemTab, SystemTabRendersEverySection) {
  const auto response = client->get("/einstellungen/?tab=system");
  ASSERT_EQ(response.status, 200);
  const std::string body = response.data();
  for (const char* text : {"Jetzt sichern", "Heimnetz", "Einstellungen exportieren", "Datenbestand"})
    EXPECT_NE(body.find(text), std::string::npos) << text;
  // SetUp stored this key, so the check has something to find: the page must not carry the secret
  // anywhere, not even in a form field.
  EXPECT_EQ(body.find("sk_test_geheim12345"), std::string::npos);
}

TEST_F(SystemTab, RecordCountsLeaveOutTheInternalCustomer) {
  {
    auto db = open_db();
    // The table now holds two customers, the seeded one and this one marked internal; the page
    // must still count 1.
    db.execute("INSERT INTO customers (name, internal) VALUES ('Eigene Auftraege', 1)");
    db.commit();
  }
  const auto response = client->get("/einstellungen/?tab=system");
  ASSERT_EQ(response.status, 200);
  EXPECT_NE(response.data().find("<dt>Kunden</dt><dd>1</dd>"), std::string::npos);
}

// The shop is in use since its first customer or order, whichever came
// first; records without a creation time do not count.
TEST_F(SystemTab, InUseSinceTheFirstCustomerOrOrder) {
  // Gives the date as the page prints it, or "-" when the line is absent. The body needs a name of
  // its own because the match holds iterators into it.
  const auto shown = [&] {
    const std::string body = client->get("/einstellungen/?tab=system").data();
    std::smatch m;
    return std::regex_search(body, m, std::regex("<dt>In Benutzung seit</dt><dd>([^<]*)</dd>")) ? m[1].str()
                                                                                                : std::string("-");
  };
  // An empty string stands for a missing creation time. In the second case the times are May 2024
  // for the customer and June 2024, November 2023 and empty for the orders: the page must show
  // 30.11.2023. A plain minimum over the texts would pick the empty one, which sorts first.
  const struct {
    const char* customers;
    std::vector<const char*> orders;
    const char* since;
  } cases[] = {
      {"2024-05-02 10:00:00", {}, "02.05.2024"},
      {"2024-05-02 10:00:00", {"2024-06-01 09:00:00", "2023-11-30 08:00:00", ""}, "30.11.2023"},
      {"", {"2025-01-15 12:00:00", ""}, "15.01.2025"},
      {"", {"", ""}, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    {
      auto db = open_db();
      // The cases share one database, so the orders of the previous case have to go before the new
      // ones are added.
      db.execute("DELETE FROM orders");
      db.execute("UPDATE customers SET created_at = ?", {c.customers});
      const std::int64_t customer = db.scalar("SELECT MIN(id) FROM customers").as_int();
      for (const char* created : c.orders)
        db.execute("INSERT INTO orders (customer_id, created_at) VALUES (?, ?)", {customer, created});
      db.commit();
    }
    EXPECT_EQ(shown(), c.since);
  }
}

// The redirect alone does not prove a backup; the file with the manual suffix does.
TEST_F(SystemTab, ManualBackupIsLabelled) {
  const auto response = request("POST", "/einstellungen/sicherung");
  EXPECT_EQ(response.status, 302);
  const auto files = backups_ending("-manuell.db");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("database-"));
}

TEST_F(SystemTab, ExportLeavesOutLocalStateAndSecretsUnlessAskedLocally) {
  const auto plain = exported_settings();
  EXPECT_EQ(plain["format"], 1);
  EXPECT_EQ(plain["settings"]["company_name"], "Druckwerk Nord");
  EXPECT_EQ(plain["settings"]["update_auto"], "1");
  for (const char* key : {"terms_accepted_version", "next_customer_number", "stripe_secret_key", "update_info"})
    EXPECT_FALSE(plain["settings"].contains(key)) << key;
  // The printer itself is exported without being asked for secrets; only its access code is held
  // back.
  ASSERT_EQ(plain["printers"].size(), 1u);
  EXPECT_FALSE(plain["printers"][0].contains("lan_access_code"));

  const auto with_secrets = exported_settings("?mit_zugangsdaten=1");
  EXPECT_EQ(with_secrets["settings"]["stripe_secret_key"], "sk_test_geheim12345");
  EXPECT_EQ(with_secrets["printers"][0]["lan_access_code"], "code123");

  // A request for secrets from another device is not refused: it still answers 200, which the
  // helper checks, but with the secrets left out as in the plain export.
  const auto remote = exported_settings("?mit_zugangsdaten=1", "192.168.1.20");
  EXPECT_FALSE(remote["settings"].contains("stripe_secret_key"));
  EXPECT_FALSE(remote["printers"][0].contains("lan_access_code"));

  const auto response = client->get("/einstellungen/export");
  EXPECT_NE(response.headers.get("Content-Disposition").value_or("").find("Norvelka-Einstellungen-"),
            std::string::npos);
}

TEST_F(SystemTab, ExportImportRoundTrip) {
  // Secrets are asked for here because the Stripe key and the access code are among what has to
  // come back.
  const auto response = request("GET", "/einstellungen/export?mit_zugangsdaten=1");
  ASSERT_EQ(response.status, 200);
  const fs::path zip = scratch_dir() / "roundtrip.zip";
  support::files::write_atomic(zip, response.data());

  // Wipe what the export carries, then bring it back.
  {
    auto db = open_db();
    // next_customer_number is deliberately not deleted: the export does not carry it, so the 7
    // found after the import is the value that was there all along.
    db.execute("DELETE FROM settings WHERE key IN ('company_name', 'stripe_secret_key')");
    db.execute("DELETE FROM printers");
    db.commit();
  }
  fs::remove(data_dir / "logo.png");
  fs::remove(data_dir / "rechtstexte" / "agb.pdf");

  EXPECT_EQ(import_file(zip).status, 302);
  EXPECT_EQ(setting("company_name"), "Druckwerk Nord");
  EXPECT_EQ(setting("stripe_secret_key"), "sk_test_geheim12345");
  EXPECT_EQ(setting("next_customer_number"), "7");  // local state untouched
  EXPECT_EQ(support::files::read_file(data_dir / "logo.png"), PNG);
  EXPECT_EQ(support::files::read_file(data_dir / "rechtstexte" / "agb.pdf"), "%PDF-agb");
  auto db = open_db();
  const auto printer = db.query_one("SELECT name, device_id, lan_ip, lan_access_code FROM printers");
  ASSERT_TRUE(printer);
  EXPECT_EQ((*printer)["device_id"].as_text(), "01P00A000000001");
  EXPECT_EQ((*printer)["lan_access_code"].as_text(), "code123");
  // The import saves the database once before it writes, under a suffix of its own.
  EXPECT_EQ(backups_ending("-vor-import.db").size(), 1u);
}

TEST_F(SystemTab, HostileArchivesChangeNothingOutsideTheirSlots) {
  // One byte above the limit for an entry. A run of a single letter compresses to very little, so
  // it is the unpacked size that breaks the limit, not the size of the upload.
  const std::string huge(app::system_settings::IMPORT_MAX_ENTRY_BYTES + 1, 'A');
  // Three outcomes are told apart. An accepted archive leaves one backup and its good parts are
  // taken while bad entries are passed over; a document that is missing, unreadable or of another
  // format is refused with no backup made; the huge entry is refused too, but after the backup.
  struct Case {
    const char* label;
    Entries entries;
    bool accepted;
    bool backup = true;  // refused before the backup when false
  } cases[] = {
      {"dot-dot names",
       {{"settings.json", settings_json(R"({"company_name": "Neu"})")},
        {"../ausbruch.txt", "x"},
        {"rechtstexte/../../ausbruch.pdf", "x"},
        {"../logo.png", "x"}},
       true},
      {"absolute names", {{"settings.json", settings_json("{}")}, {"/tmp/norvelka-ausbruch.txt", "x"}}, true},
      {"local keys ignored",
       {{"settings.json", settings_json(R"({"next_customer_number": "1", "terms_accepted_version": "9"})")}},
       true},
      {"format 2", {{"settings.json", settings_json(R"({"company_name": "Neu"})", 2)}}, false, false},
      {"no settings.json", {{"andere.json", "{}"}}, false, false},
      {"settings.json no JSON", {{"settings.json", "kein json"}}, false, false},
      {"huge entry", {{"settings.json", settings_json("{}")}, {"logo.png", huge}}, false},
      {"a logo that is no image", {{"settings.json", settings_json("{}")}, {"logo.jpg", "<html>"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = scratch_dir() / "hostile.zip";
    write_zip(zip, c.entries);
    // Removing the folder makes the backup count below apply to this case alone; the import
    // creates it again when it makes one.
    fs::remove_all(data_dir / "backups");
    // Read anew in each case, because the cases run on one database and the first already changes
    // the name to "Neu".
    const std::string before_name = setting("company_name");
    EXPECT_EQ(import_file(zip).status, 302);
    // Joined to the data folder, "../ausbruch.txt" would land right beside it.
    EXPECT_FALSE(fs::exists(data_dir.parent_path() / "ausbruch.txt"));
    EXPECT_FALSE(fs::exists(data_dir / "ausbruch.pdf"));
    EXPECT_FALSE(fs::exists("/tmp/norvelka-ausbruch.txt"));
    // This covers the "../logo.png" entry as well: an entry must not be taken for the logo because
    // its last part has the right name.
    EXPECT_EQ(support::files::read_file(data_dir / "logo.png"), PNG);
    EXPECT_FALSE(fs::exists(data_dir / "logo.jpg"));
    EXPECT_EQ(setting("next_customer_number"), "7");
    EXPECT_EQ(setting("terms_accepted_version"), test_common::shipped_terms_version());
    if (!c.accepted) {
      EXPECT_EQ(setting("company_name"), before_name);
    }
    EXPECT_EQ(backups_ending("-vor-import.db").size(), c.backup ? 1u : 0u);
  }
  EXPECT_EQ(setting("company_name"), "Neu");
  // The logo that was no image is named among what was not taken.
  auto db = open_db();
  // The notifications are not cleared between cases, yet the count is exactly 1, since the last
  // case is the one that brings a logo.jpg.
  EXPECT_EQ(
      db.scalar("SELECT COUNT(*) FROM notifications WHERE message LIKE '%logo.jpg (kein lesbares Bild)%'").as_int(), 1);
}

// An archive may come from anywhere: what it brings passes the checks of the
// forms that save the same values, and a switch of LAN sharing is named.
TEST_F(SystemTab, ImportPassesTheChecksOfTheForms) {
  // The three printers take different ways: "Fremd" has an address that is no network address and
  // is refused, "Klipper" is new and valid, and "X1" has the device_id of the stored printer but a
  // new address without a code.
  const std::string printers =
      R"([{"kind": "moonraker", "name": "Fremd", "lan_ip": "file:///etc/passwd"},
          {"kind": "moonraker", "name": "Klipper", "lan_ip": "192.168.1.60"},
          {"kind": "bambu", "name": "X1", "device_id": "01P00A000000001", "connection": "lan", "lan_ip": "192.168.1.99"}])";
  // The values mix three fates: the signature is cleaned and kept, "billig" and 0 days are
  // refused, and 2 days and the empty machine rate are stored as they are.
  const std::string document = R"({"format": 1, "app": "Norvelka", "version": "1.0", "settings": {
      "company_name": "Neu",
      "email_signature_html": "<b>Gruß</b><img src=x onerror=alert(1)>",
      "lan_access_enabled": "1",
      "electricity_price_per_kwh": "billig",
      "offer_validity_days": "0",
      "shipping_days": "2",
      "machine_rate_per_hour": ""}, "printers": )" +
                               printers + "}";
  const fs::path zip = scratch_dir() / "checked.zip";
  write_zip(zip, {{"settings.json", document}, {"rechtstexte/agb.pdf", "<html><script>alert(1)</script></html>"}});
  auto db = open_db();
  // These stored values differ from those in the archive, so a refused number can be told from one
  // that was taken or reset.
  app::db::set_setting(db, "electricity_price_per_kwh", "0.3");
  app::db::set_setting(db, "offer_validity_days", "14");
  // The connection stays open across the import, so its write has to be committed first; the
  // queries further down then read the new state through it.
  db.commit();

  EXPECT_EQ(import_file(zip).status, 302);
  const std::string signature = setting("email_signature_html");
  EXPECT_EQ(signature.find("onerror"), std::string::npos) << signature;
  EXPECT_NE(signature.find("<b>Gruß</b>"), std::string::npos) << signature;
  EXPECT_EQ(setting("company_name"), "Neu");
  EXPECT_EQ(setting("shipping_days"), "2");
  EXPECT_EQ(setting("machine_rate_per_hour"), "");
  EXPECT_EQ(setting("electricity_price_per_kwh"), "0.3") << "refused numbers keep the stored value";
  EXPECT_EQ(setting("offer_validity_days"), "14");
  EXPECT_EQ(support::files::read_file(data_dir / "rechtstexte" / "agb.pdf"), "%PDF-agb") << "no HTML as the PDF";
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM printers WHERE name = 'Fremd'").as_int(), 0);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM printers WHERE name = 'Klipper'").as_int(), 1);
  // Both columns are joined into one text, so a change to the address or to the code alone already
  // fails the check.
  EXPECT_EQ(
      db.scalar("SELECT lan_ip || ' ' || lan_access_code FROM printers WHERE device_id = '01P00A000000001'").as_text(),
      "192.168.1.50 code123")
      << "the stored code does not follow the printer to the archive's address";

  std::vector<std::pair<std::string, std::string>> flashes;
  // The quiet rows hold the messages of the request; ordered by id they come in the order they
  // were written, what was taken first and what was refused second.
  for (const auto& row : db.query("SELECT category, message FROM notifications WHERE quiet = 1 ORDER BY id"))
    flashes.emplace_back(row["category"].as_text(), row["message"].as_text());
  // An ASSERT, since the lines below index into the list.
  ASSERT_EQ(flashes.size(), 2u);
  EXPECT_EQ(flashes[0].first, "success");
  EXPECT_NE(flashes[0].second.find("Zugriff aus dem Heimnetz ist jetzt eingeschaltet – wirksam ab dem nächsten Start."),
            std::string::npos)
      << flashes[0].second;
  // The whole text is compared, so the order counts too: first the settings, then the printers,
  // then the files.
  EXPECT_EQ(flashes[1],
            (std::pair<std::string, std::string>{
                "error",
                "Nicht übernommen: Strompreis (ungültiger Wert), Angebotsgültigkeit in Tagen (ungültiger Wert), "
                "Drucker Fremd (ungültige Adresse), Drucker X1 (neue Adresse ohne Zugangscode), agb.pdf (keine "
                "PDF-Datei)."}));
}

// Each value an archive brings passes the check of the form that saves it;
// the answer names what changed and what was refused, as the settings page
// names it.
TEST_F(SystemTab, ImportRefusesWhatTheFormsRefuseAndSaysWhich) {
  {
    auto db = open_db();
    // Both settings get valid values beforehand, so that after the refusal the old value must
    // still be there, not merely the bad one missing.
    app::db::set_setting(db, "invoice_mode", "norvelka");
    app::db::set_setting(db, "mail_smtp_port", "465");
    db.commit();
  }
  // Loopback is refused both as a bare address and inside a URL with a port. The third printer is
  // valid and shows that refused neighbours do not stop the rest.
  const std::string printers =
      R"([{"kind": "bambu", "name": "Schleife", "device_id": "SER9LOOP", "connection": "lan",
           "lan_ip": "127.0.0.1", "lan_access_code": "12345678"},
          {"kind": "octoprint", "name": "Octo-Schleife", "lan_ip": "http://127.0.0.1:5000"},
          {"kind": "bambu", "name": "Werkstatt", "device_id": "SER2WERK", "connection": "lan",
           "lan_ip": "192.168.1.77", "lan_access_code": "87654321"}])";
  // The raw strings need the delimiter x because the content itself contains a closing bracket
  // followed by a quote, in the javascript link, which would end a plain raw string there. The
  // company name is filled up with two million letters to exceed the permitted length.
  const std::string document = R"x({"format": 1, "app": "Norvelka", "version": "1.0", "settings": {
      "invoice_mode": "<script>alert(1)</script>",
      "offer_mode": "extern",
      "mail_smtp_port": "99999999",
      "company_name": ")x" + std::string(2'000'000, 'A') +
                               R"x(",
      "company_city": "Hamburg",
      "setup_completed": "0",
      "mail_smtp_security": "rot13",
      "lan_access_enabled": "ja",
      "pdf_accent": "red",
      "legal_terms_link_url": "javascript:alert(1)",
      "update_auto": "1",
      "verschachtelt": [1, 2]}, "printers": )x" +
                               printers + "}";
  const fs::path zip = scratch_dir() / "checked.zip";
  write_zip(zip, {{"settings.json", document}});
  const std::string before_name = setting("company_name");

  EXPECT_EQ(import_file(zip).status, 302);
  // The first nine keys were refused: each keeps its earlier value, or stays absent where it had
  // none. The last two, offer_mode and company_city, were taken from the archive.
  const struct {
    const char* key;
    std::string stored;
  } kept[] = {
      {"invoice_mode", "norvelka"}, {"mail_smtp_port", "465"},          {"company_name", before_name},
      {"setup_completed", "1"},     {"mail_smtp_security", "<none>"},   {"lan_access_enabled", "<none>"},
      {"pdf_accent", "<none>"},     {"legal_terms_link_url", "<none>"}, {"verschachtelt", "<none>"},
      {"offer_mode", "extern"},     {"company_city", "Hamburg"},
  };
  for (const auto& k : kept) EXPECT_EQ(setting(k.key), k.stored) << k.key;
  auto db = open_db();
  // The wildcards on both sides also find the address within a stored URL, as the octoprint entry
  // would have left it.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM printers WHERE lan_ip LIKE '%127.0.0.1%'").as_int(), 0);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM printers WHERE device_id = 'SER2WERK'").as_int(), 1);

  std::vector<std::pair<std::string, std::string>> flashes;
  for (const auto& row : db.query("SELECT category, message FROM notifications WHERE quiet = 1 ORDER BY id"))
    flashes.emplace_back(row["category"].as_text(), row["message"].as_text());
  ASSERT_EQ(flashes.size(), 2u);
  // update_auto was already "1" from SetUp, so it is counted as stored before instead of being
  // listed among the changes; the one printer is "Werkstatt".
  EXPECT_EQ(flashes[0], (std::pair<std::string, std::string>{
                            "success",
                            "Einstellungen wurden übernommen: Angebotsmodus, Ort, 1 Drucker. 1 Einstellung war schon "
                            "so gespeichert."}));
  // The refused settings appear in the order of the document, not sorted by key, and the printers
  // follow. A key the program has no label for is quoted under its own name.
  EXPECT_EQ(flashes[1],
            (std::pair<std::string, std::string>{
                "error",
                "Nicht übernommen: Rechnungsmodus (ungültiger Wert), SMTP-Port (keine Portnummer von 1 bis 65535), "
                "Firmenname (zu lang), Einrichtung abgeschlossen (ungültiger Wert), SMTP-Verschlüsselung (ungültiger "
                "Wert), Zugriff aus dem Heimnetz (ungültiger Wert), Akzentfarbe (ungültiger Wert), Link zu den AGB "
                "(kein Link mit http:// oder https://), Einstellung „verschachtelt“ (ungültiger Wert), Drucker "
                "Schleife (Adresse nicht erlaubt), Drucker Octo-Schleife (Adresse nicht erlaubt)."}));
}

// An archive nested deeper than any export is refused with a German
// message before anything is read; the program goes on serving.
TEST_F(SystemTab, DeeplyNestedArchiveIsRefusedAndTheProgramRuns) {
  // 100,000 levels against a limit of 64. The text is put together as a plain string and is not
  // parsed by the test, so the depth has to be coped with by the import alone.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::string deep_objects;
  for (int i = 0; i < 100'000; ++i) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(100'000, '}');
  // The depth sits in a different place each time: under an unknown key, within the printers, and
  // as the whole file. In the first two a valid company name is present as well, and it must not
  // be taken either.
  const struct {
    const char* label;
    std::string json;
  } cases[] = {
      {"array in an unknown key", settings_json(R"({"company_name": "Neu", "unbekannt": )" + deep + "}")},
      {"objects in the printers",
       R"({"format": 1, "settings": {"company_name": "Neu"}, "printers": [)" + deep_objects + "]}"},
      {"array as the whole file", deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = scratch_dir() / "deep.zip";
    write_zip(zip, {{"settings.json", c.json}});
    {
      auto db = open_db();
      // Without this the query below could find the message of the case before.
      db.execute("DELETE FROM notifications");
      db.commit();
    }
    EXPECT_EQ(import_file(zip).status, 302);
    EXPECT_EQ(setting("company_name"), "Druckwerk Nord");
    auto db = open_db();
    const auto flash = db.query_one("SELECT category, message FROM notifications WHERE quiet = 1");
    ASSERT_TRUE(flash);
    EXPECT_EQ((*flash)["category"].as_text(), "error");
    EXPECT_EQ((*flash)["message"].as_text(),
              "settings.json ist zu tief verschachtelt (mehr als 64 Ebenen) – so schreibt dieses Programm keinen "
              "Einstellungs-Export. Nichts wurde übernommen.");
  }
  // Reaching this request already shows that no case ended the process; the page must also still
  // be served.
  EXPECT_EQ(client->get("/einstellungen/?tab=system").status, 200);
}

// The stored mail password belongs to the server it was typed for: an
// archive that points the mail elsewhere without a password of its own
// leaves none; one that keeps the server keeps it.
TEST_F(SystemTab, ImportThatMovesTheMailServerRemovesTheStoredPassword) {
  // A fragment without braces or a closing comma, so text added to it has to begin with a comma.
  // It serves twice: as the stored state and as the base of each archive.
  const std::string mail = R"("mail_provider": "custom", "mail_smtp_host": "smtp.shop.de", "mail_smtp_port": "465",
      "mail_smtp_security": "ssl", "mail_smtp_user": "", "mail_imap_save_sent": "0", "mail_imap_host": "",
      "mail_imap_port": "", "mail_imap_security": "ssl", "confirmation_sender_email": "shop@example.org")";
  // Changes are appended, so a changed key occurs twice in the document, first with the stored
  // value and then with the new one. The cases rely on the later one counting: with mail_smtp_port
  // 465 followed by 587, the import must see 587.
  const auto with = [&](const std::string& changes) { return settings_json("{" + mail + changes + "}"); };
  const std::string removed =
      "Das Archiv hat Mailserver, Port, Benutzer oder Verschlüsselung geändert – das gespeicherte Mail-Passwort "
      "wurde entfernt. Bitte das Passwort für den neuen Zugang eingeben.";
  const struct {
    const char* label;
    std::string json;
    const char* password;  // stored afterwards
  } cases[] = {
      {"same server", with(""), "geheim"},
      {"other host and port", with(R"(, "mail_smtp_host": "mail.fremd.de", "mail_smtp_port": "2525")"), ""},
      {"other port", with(R"(, "mail_smtp_port": "587")"), ""},
      {"other encryption", with(R"(, "mail_smtp_security": "starttls")"), ""},
      {"other login", with(R"(, "mail_smtp_user": "jemand")"), ""},
      {"copy to another IMAP server", with(R"(, "mail_imap_save_sent": "1", "mail_imap_host": "imap.fremd.de")"), ""},
      {"copy with another IMAP port", with(R"(, "mail_imap_save_sent": "1", "mail_imap_port": "2993")"), ""},
      {"copy with another IMAP encryption", with(R"(, "mail_imap_save_sent": "1", "mail_imap_security": "starttls")"),
       ""},
      {"other host with a password of its own",
       with(R"(, "mail_smtp_host": "mail.neu.de", "confirmation_sender_app_password": "neu")"), "neu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto db = open_db();
      db.execute("DELETE FROM notifications");
      // The previous case has changed the mail settings, so they are all put back along with the
      // password before the next import. Each value in the fragment must be a string for the
      // conversion here.
      const nlohmann::json stored = nlohmann::json::parse("{" + mail + "}");
      for (const auto& [key, value] : stored.items()) app::db::set_setting(db, key, value.get<std::string>());
      app::db::set_setting(db, "confirmation_sender_app_password", "geheim");
      db.commit();
    }
    const fs::path zip = scratch_dir() / "mail.zip";
    write_zip(zip, {{"settings.json", c.json}});
    EXPECT_EQ(import_file(zip).status, 302);
    EXPECT_EQ(setting("confirmation_sender_app_password"), c.password);
    auto db = open_db();
    const bool told =
        db.scalar("SELECT COUNT(*) FROM notifications WHERE quiet = 1 AND category = 'error' AND message = ?",
                  {removed})
            .as_int() == 1;
    // The message and the loss of the password must go together: exactly one such message when it
    // was removed, none when it stayed or the archive brought its own.
    EXPECT_EQ(told, std::string(c.password).empty());
  }
}

TEST_F(SystemTab, TooManyEntriesAreRefused) {
  Entries entries{{"settings.json", settings_json(R"({"company_name": "Neu"})")}};
  // Together with settings.json this makes 101 entries. Each is tiny and the document is valid, so
  // the number alone is the reason for the refusal.
  for (int i = 0; i < 100; ++i) entries.emplace_back("f" + std::to_string(i), "x");
  const fs::path zip = scratch_dir() / "many.zip";
  write_zip(zip, entries);
  EXPECT_EQ(import_file(zip).status, 302);
  EXPECT_EQ(setting("company_name"), "Druckwerk Nord");
}

TEST_F(SystemTab, ResetLevels) {
  // A wrong confirmation word is answered with the same 302 as a reset that runs, so the refusal
  // shows in the missing backup and the untouched data.
  EXPECT_EQ(request("POST", "/einstellungen/reset", {{"confirm", "FALSCH"}, {"level", "daten"}}).status, 302);
  EXPECT_TRUE(backups_ending("-vor-reset.db").empty());
  EXPECT_EQ(setting("next_customer_number"), "7");
  {
    auto db = open_db();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM customers").as_int(), 1);
  }

  // A customer file on disk shows that the reset also empties the folder, while the folder itself
  // must remain.
  fs::create_directories(data_dir / "kunden" / "K-0001");
  support::files::write_atomic(data_dir / "kunden" / "K-0001" / "brief.pdf", "x");
  EXPECT_EQ(request("POST", "/einstellungen/reset", {{"confirm", "RESET"}, {"level", "daten"}}).status, 302);
  EXPECT_EQ(backups_ending("-vor-reset.db").size(), 1u);
  {
    auto db = open_db();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM customers").as_int(), 0);
    // In LIKE an underscore matches any one character; the escape makes it literal, so this counts
    // the keys that really begin with "next_".
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM settings WHERE key LIKE 'next\\_%' ESCAPE '\\'").as_int(), 0);
  }
  // The level "daten" removes customers, their files and the running numbers, but keeps the
  // settings and the logo; "full" further down removes those as well.
  EXPECT_EQ(setting("company_name"), "Druckwerk Nord");
  EXPECT_TRUE(fs::is_directory(data_dir / "kunden"));
  EXPECT_TRUE(fs::is_empty(data_dir / "kunden"));
  EXPECT_TRUE(fs::exists(data_dir / "logo.png"));

  // Runs on what the first reset left behind, so the checks after it cover just what "full"
  // removes in addition.
  EXPECT_EQ(request("POST", "/einstellungen/reset", {{"confirm", "RESET"}, {"level", "full"}}).status, 302);
  EXPECT_EQ(setting("company_name"), "<none>");
  EXPECT_FALSE(fs::exists(data_dir / "logo.png"));
  EXPECT_FALSE(fs::exists(data_dir / "rechtstexte" / "agb.pdf"));
}

TEST_F(SystemTab, ResetStopsWhenTheBackupFails) {
  // A file where the backups folder belongs makes every backup fail.
  fs::remove_all(data_dir / "backups");
  support::files::write_atomic(data_dir / "backups", "kein Ordner");
  // The redirect comes even though the backup failed; that the reset stopped is shown by the
  // company name and the customer still being there.
  EXPECT_EQ(request("POST", "/einstellungen/reset", {{"confirm", "RESET"}, {"level", "full"}}).status, 302);
  EXPECT_EQ(setting("company_name"), "Druckwerk Nord");
  auto db = open_db();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM customers").as_int(), 1);
}

TEST_F(SystemTab, OtherDevicesAreRefused) {
  const std::string remote = "192.168.1.20";
  const fs::path zip = scratch_dir() / "import.zip";
  // The archive is valid, so the sender's address is the one thing that can have it refused.
  write_zip(zip, {{"settings.json", settings_json(R"({"company_name": "Fremd"})")}});

  // The two data folder routes refuse with a 403. The others redirect as they do on success, so
  // for them the checks at the end of the test count.
  const auto check = request("POST", "/einstellungen/datenordner/pruefen", {{"path", "/tmp"}}, {}, remote);
  EXPECT_EQ(check.status, 403);
  const auto change =
      request("POST", "/einstellungen/datenordner/umstellen", {{"path", "/tmp"}, {"mode", "kopieren"}}, {}, remote);
  EXPECT_EQ(change.status, 403);
  EXPECT_EQ(import_file(zip, remote).status, 302);
  EXPECT_EQ(request("POST", "/einstellungen/reset", {{"confirm", "RESET"}, {"level", "full"}}, {}, remote).status, 302);
  EXPECT_EQ(request("POST", "/einstellungen/netzwerk/firewall", {}, {}, remote).status, 302);
  EXPECT_EQ(request("POST", "/einstellungen/sicherung", {}, {}, remote).status, 302);

  EXPECT_EQ(setting("company_name"), "Druckwerk Nord");
  // The suffix covers the backups before an import and before a reset too, so none of the refused
  // requests got as far as making one.
  EXPECT_TRUE(backups_ending(".db").empty()) << "no backup, not even one by hand";
}

}  // namespace

namespace {

// Another device of the home network is offered none of the actions it
// would be refused: in their place it reads that they are for the server
// PC, and its page asks nothing of the firewall. This PC gets them all.
TEST_F(SystemTab, OtherDevicesSeeNotesInPlaceOfTheServerPcsActions) {
  {
    auto db = open_db();
    app::db::set_setting(db, "lan_access_enabled", "1");
    db.commit();
  }
  // Taken from the function of the app itself, so the expected notes hold on whatever machine runs
  // the test.
  const std::string host = app::network::host_name();
  struct Marker {
    std::string text;
    bool on_this_pc, on_other_devices;
  };
  // The closing quotes in the markers matter: action="/einstellungen/netzwerk" must not match the
  // firewall route below it, and href="/einstellungen/export" must not match the link that asks
  // for the secrets.
  const std::vector<Marker> markers = {
      {"action=\"/einstellungen/sicherung\"", true, false},
      {"action=\"/einstellungen/sicherung/ordner-oeffnen\"", true, false},
      {"mit_zugangsdaten=1", true, false},
      {"action=\"/einstellungen/import\"", true, false},
      {"action=\"/einstellungen/reset\"", true, false},
      {"action=\"/einstellungen/datenordner/oeffnen\"", true, false},
      {"/einstellungen/netzwerk/firewall", true, false},
      {"Selbst sichern und den Sicherungsordner öffnen geht nur direkt am Server-PC (" + host + ").", false, true},
      {"Mit Zugangsdaten exportieren, importieren und zurücksetzen geht nur direkt am Server-PC (" + host + ").", false,
       true},
      {"Den Datenordner öffnen oder ändern geht nur direkt am Server-PC (" + host + ").", false, true},
      {"Die Firewall prüfen geht nur direkt am Server-PC (" + host + ").", false, true},
      // What another device may do stays.
      {"action=\"/einstellungen/netzwerk\"", true, true},
      {"href=\"/einstellungen/export\"", true, true},
  };
  // Each marker is checked for presence on one kind of page and for its stated presence or absence
  // on the other, so an action offered to the wrong side fails as surely as one that is missing.
  for (const bool other_device : {true, false}) {
    SCOPED_TRACE(other_device ? "another device" : "this PC");
    const auto page = request("GET", "/einstellungen/?tab=system", {}, {}, other_device ? "10.200.0.1" : "");
    ASSERT_EQ(page.status, 200);
    for (const Marker& m : markers)
      EXPECT_EQ(page.data().find(m.text) != std::string::npos, other_device ? m.on_other_devices : m.on_this_pc)
          << m.text;
  }
}

// With LAN sharing on, the network section on Linux reports the host
// firewall with its own words and offers no Windows action; a repair posted
// all the same starts nothing and says where the command is.
TEST_F(SystemTab, NetworkSectionOnLinuxOffersNoWindowsAction) {
  {
    auto db = open_db();
    app::db::set_setting(db, "lan_access_enabled", "1");
    db.commit();
  }
  const auto page = request("GET", "/einstellungen/?tab=system");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.data().find("id=\"firewall-state\""), std::string::npos);
  EXPECT_EQ(page.data().find("Firewall-Regel reparieren"), std::string::npos);
  EXPECT_EQ(page.data().find("PowerShell"), std::string::npos);

  const auto state = request("GET", "/einstellungen/netzwerk/firewall");
  ASSERT_EQ(state.status, 200);
  const auto json = state.json();
  EXPECT_TRUE(json.contains("message") && json.contains("command")) << json.dump();
  EXPECT_EQ(json.dump().find("PowerShell"), std::string::npos) << json.dump();
  // The state depends on the firewall of the machine that runs the test, so any of the known words
  // is accepted.
  const std::vector<std::string> states = {"ok", "gesperrt", "aus", "unbekannt"};
  EXPECT_NE(std::find(states.begin(), states.end(), json["state"].get<std::string>()), states.end()) << json.dump();

  const auto repair = request("POST", "/einstellungen/netzwerk/firewall");
  EXPECT_EQ(repair.status, 302);
  // The repair answers with a redirect; its message is read from the next page that is loaded.
  const auto after = request("GET", "/einstellungen/?tab=system");
  EXPECT_NE(after.data().find("Norvelka richtet unter Linux keine Firewall-Regel selbst ein."), std::string::npos);
  EXPECT_EQ(after.data().find("PowerShell konnte nicht gestartet werden."), std::string::npos);
}

// The network form sends a hidden "0" before the checkbox: a ticked box wins,
// an unticked one (only the hidden field) switches off.
TEST_F(SystemTab, NetworkSwitchTakesTheTickedBox) {
  struct Case {
    web::MultiDict form;
    const char* stored;
  };
  // The form can hold a key more than once, which is how the hidden field and the ticked box
  // arrive together. A form without the field at all switches off as well. The expected values
  // alternate between 1 and 0, so each case has to change what the one before it stored.
  const std::vector<Case> cases = {
      {{{"lan_access_enabled", "0"}, {"lan_access_enabled", "1"}}, "1"},
      {{{"lan_access_enabled", "0"}}, "0"},
      {{{"lan_access_enabled", "1"}}, "1"},
      {{}, "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request("POST", "/einstellungen/netzwerk", c.form).status, 302);
    EXPECT_EQ(setting("lan_access_enabled"), c.stored);
  }
}

}  // namespace
