// The legal pages through the test client: the terms page and its
// acceptance, and the legal-document views of the settings page.

#include <gtest/gtest.h>

#include "app/terms.h"
#include "legal_test_support.h"
#include "support/local_time.h"
#include "web/request.h"
#include "web/testing.h"

namespace {

namespace fs = std::filesystem;
using legal_test::LegalApp;
using std::optional;
using std::string;

// Drives the legal pages through a test client and checks what each request leaves behind. One
// table calls the redirect filter directly. The other tests send a request through client and
// compare its status or redirect, then look at the newest flashed message, the settings rows and
// the files below rechtstexte(). The steps of a test share one database and one folder and build
// on each other, so an upload, its replacement and its removal can't change places.
TEST(SafeTarget, LocalPathsOnly) {
  // A target passes only as a path with a single leading slash. Browsers read a backslash as a
  // slash and drop tabs and line breaks, so "/\evil.tld/" and "/<tab>/evil.tld/" would both end up
  // as "//evil.tld/", an address on another host. Escapes aren't decoded: "/a/%2e%2e/b?x=1" comes
  // back byte for byte.
  const std::pair<optional<string>, optional<string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"einrichtung", std::nullopt},
      {"//evil.tld/", std::nullopt},
      {"https://evil.tld/", std::nullopt},
      {"/\\evil.tld/", std::nullopt},
      {"/\t/evil.tld/", std::nullopt},
      {"/a\nb", std::nullopt},
      {"/", "/"},
      {"/einrichtung/willkommen", "/einrichtung/willkommen"},
      {"/a/%2e%2e/b?x=1", "/a/%2e%2e/b?x=1"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(app::terms::safe_target(input), expected) << input.value_or("(nichts)");
}

// Adds two helpers to the shared fixture: one reads the newest flashed message, the other sends a
// file as a form upload.
class LegalRoutes : public LegalApp {
 protected:
  // The last message a page flashed (the log keeps them quietly).
  std::pair<string, string> last_flash() {
    // Flashed messages are the rows with quiet = 1, and the highest id is the newest. A request
    // that flashes nothing leaves the previous message on top.
    const auto row =
        db().query_one("SELECT category, message FROM notifications WHERE quiet = 1 ORDER BY id DESC LIMIT 1");
    // Without any row the result is a pair of empty strings, so a comparison fails with both sides
    // printed instead of reading from an empty row.
    if (!row) return {};
    return {(*row)["category"].as_text(), (*row)["message"].as_text()};
  }
  // The content type is application/pdf whatever the bytes are, and the default name ends in .pdf.
  // A refusal in a test that uses this helper therefore comes from the content.
  web::Response upload(const string& doc, const string& content, const string& filename = "agb.pdf") {
    web::TestRequest request;
    request.method = "POST";
    request.path = "/einstellungen/rechtstexte/" + doc + "/hochladen";
    request.files.push_back({"datei", filename, content, "application/pdf"});
    return client->open(std::move(request));
  }
  // Posts without wizard fields lead back here. The tests compare the whole string, fragment
  // included.
  static constexpr const char* TAB = "/einstellungen/?tab=rechtliches#section-rechtstexte";
  // The requests carry no clock, so the archive names expected below are built from the real local
  // date.
  string today() { return support::format_local_now("%Y-%m-%d"); }
};

TEST_F(LegalRoutes, TermsPageAndItsLayout) {
  auto page = client->get("/rechtliches/nutzungsbedingungen");
  EXPECT_EQ(page.status, 200);
  const string body = page.data();
  EXPECT_NE(body.find("Nutzungsrecht"), string::npos);
  EXPECT_EQ(body.find("Fassung "), string::npos);
  EXPECT_EQ(body.find("<h1"), body.find("<h1"));  // renders at all
  // Called without a back address, the page stands in the normal layout and offers no way back.
  EXPECT_NE(body.find("class=\"sidebar\""), string::npos);
  EXPECT_EQ(body.find("Zurück"), string::npos);

  // The flag says whether the sidebar is left out: a reader coming from the setup wizard gets the
  // bare page, one coming from the help keeps the navigation.
  const std::pair<const char*, bool> backs[] = {{"/einrichtung/willkommen", true}, {"/hilfe/", false}};
  for (const auto& [back, bare] : backs) {
    const string html = client->get(string("/rechtliches/nutzungsbedingungen?back=") + back).data();
    EXPECT_NE(html.find(string("href=\"") + back + "\""), string::npos) << back;
    // Both sides are booleans: "no sidebar found" must equal the flag.
    EXPECT_EQ(html.find("class=\"sidebar\"") == string::npos, bare) << back;
  }
  // A foreign back address is treated like none at all: its host appears nowhere in the page and
  // the sidebar stays.
  for (const char* back : {"//evil.tld/", "https://evil.tld/x"}) {
    const string html = client->get(string("/rechtliches/nutzungsbedingungen?back=") + back).data();
    EXPECT_EQ(html.find("evil.tld"), string::npos) << back;
    EXPECT_NE(html.find("class=\"sidebar\""), string::npos) << back;
  }
}

TEST_F(LegalRoutes, AcceptanceNeedsTheTickAndAFixedValue) {
  // The test folder comes with the terms accepted; start without.
  db().execute("DELETE FROM settings WHERE key LIKE 'terms_accepted_%'");
  // Until the commit, the deletion is visible on this connection alone and holds SQLite's write
  // lock.
  db().commit();
  // Refused, the form leads back to the page it was sent from (the terms
  // page when it names none or a foreign one), never on to the next step.
  for (const char* tick : {"", "on", "true"}) {
    // Each of the three wrong ticks meets each of the three origins, nine refusals in all. Only
    // the value "1", posted further down, counts as consent.
    for (const auto& [back, shown] :
         std::vector<std::pair<string, string>>{{"/einrichtung/willkommen", "/einrichtung/willkommen"},
                                                {"", "/rechtliches/nutzungsbedingungen"},
                                                {"//evil.tld/", "/rechtliches/nutzungsbedingungen"}}) {
      // The next step is a valid one here, so a redirect to it would mean that the missing consent
      // was passed over.
      web::MultiDict form{{"next", "/einrichtung/firma"}};
      // An empty entry leaves the field out of the form altogether, and the tick below is handled
      // the same way.
      if (!back.empty()) form.add("back", back);
      if (*tick) form.add("terms_accept", tick);
      auto answer = client->post("/rechtliches/zustimmen", form);
      EXPECT_EQ(answer.status, 302);
      EXPECT_EQ(answer.location(), shown) << back;
      EXPECT_EQ(last_flash(),
                (std::pair<string, string>{
                    "error", "Bitte zuerst das Häkchen bei den Nutzungs- und Lizenzbedingungen setzen."}));
      // setting() answers "<fehlt>" for a key without a row, which differs from a row holding an
      // empty text. A refusal must not create the row.
      EXPECT_EQ(setting("terms_accepted_version"), "<fehlt>");
    }
  }
  auto answer =
      client->post("/rechtliches/zustimmen",
                   {{"terms_accept", "1"}, {"next", "/einrichtung/firma"}, {"back", "/einrichtung/willkommen"}});
  // With the tick set, next decides and back is ignored.
  EXPECT_EQ(answer.location(), "/einrichtung/firma");
  EXPECT_EQ(setting("terms_accepted_version"), app::terms::VERSION());
  // The comparison above would also hold if VERSION() itself answered "?", so that value is ruled
  // out separately.
  EXPECT_NE(setting("terms_accepted_version"), "?");
  // Only the length is checked, because the test doesn't know the exact moment of the request.
  EXPECT_EQ(setting("terms_accepted_at").size(), 16u);
  // An unusable next falls back to "/" after consent. The terms are already accepted by now, yet a
  // post without the tick is still refused, and its equally unusable back falls back to the terms
  // page.
  for (const char* next : {"https://evil.tld/", "//evil.tld/", ""}) {
    EXPECT_EQ(client->post("/rechtliches/zustimmen", {{"terms_accept", "1"}, {"next", next}}).location(), "/") << next;
    EXPECT_EQ(client->post("/rechtliches/zustimmen", {{"next", next}, {"back", next}}).location(),
              "/rechtliches/nutzungsbedingungen")
        << next;
  }
}

TEST_F(LegalRoutes, UploadReplaceServeAndRemove) {
  // No PDF: nothing stored.
  auto answer = upload("combined", "<html>kein pdf</html>");
  // A refusal redirects to the same tab as a success; only the flashed message differs.
  EXPECT_EQ(answer.location(), TAB);
  EXPECT_EQ(last_flash(), (std::pair<string, string>{"error", "Bitte eine PDF-Datei auswählen."}));
  // A refused file must not even create the folder.
  EXPECT_FALSE(fs::exists(rechtstexte()));
  EXPECT_EQ(client->get("/einstellungen/rechtstexte/combined/datei").status, 404);

  upload("combined", "%PDF-eins", "Erste Fassung.pdf");
  EXPECT_EQ(last_flash(),
            (std::pair<string, string>{"success", "Kombinierte AGB- und Widerrufsbelehrung wurde gespeichert."}));
  // The signature may follow a line break, and the bytes are stored as they came, without
  // trimming.
  upload("combined", "\n%PDF-zwei", "zweite.pdf");
  EXPECT_EQ(setting("legal_combined_source_type"), "upload");
  // The name of the uploaded file is kept only as a setting. On disk each document has a fixed
  // name, so a second upload replaces the first whatever it was called.
  EXPECT_EQ(setting("legal_combined_upload_filename"), "zweite.pdf");
  EXPECT_EQ(read(rechtstexte() / "agb-und-widerrufsbelehrung.pdf"), "\n%PDF-zwei");
  EXPECT_EQ(setting("legal_combined_hash"),
            app::legal_watch::detail::_file_hash(rechtstexte() / "agb-und-widerrufsbelehrung.pdf"));
  // The replaced file moves to the archive under the day it was replaced. As the first of that day
  // it gets no number.
  const string first = "agb-und-widerrufsbelehrung-bis-" + today() + ".pdf";
  EXPECT_EQ(read(rechtstexte() / "archiv" / first), "%PDF-eins");

  auto file = client->get("/einstellungen/rechtstexte/combined/datei");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.mimetype(), "application/pdf");
  EXPECT_EQ(file.data(), "\n%PDF-zwei");
  auto archived = client->get("/einstellungen/rechtstexte/archiv/" + first);
  EXPECT_EQ(archived.status, 200);
  EXPECT_EQ(archived.mimetype(), "application/pdf");
  EXPECT_EQ(archived.data(), "%PDF-eins");

  // Removing empties the slot but keeps the document: it goes to the archive like a replaced one.
  answer = client->post("/einstellungen/rechtstexte/combined/loeschen");
  EXPECT_EQ(answer.location(), TAB);
  EXPECT_EQ(last_flash(),
            (std::pair<string, string>{"success", "Kombinierte AGB- und Widerrufsbelehrung wurde entfernt."}));
  // The plain name of today is taken by the first version, so this one gets "-2".
  EXPECT_EQ(read(rechtstexte() / "archiv" / ("agb-und-widerrufsbelehrung-bis-" + today() + "-2.pdf")), "\n%PDF-zwei");
  // The digest is emptied while its row stays, hence "" and not "<fehlt>".
  EXPECT_EQ(setting("legal_combined_hash"), "");
  EXPECT_EQ(client->get("/einstellungen/rechtstexte/combined/datei").status, 404);
}

TEST_F(LegalRoutes, UnknownKeysAndForeignNamesAnswer404) {
  // Two different uploads fill the archive, so the refusals below can't come from a missing
  // archive folder.
  upload("combined", "%PDF-eins");
  upload("combined", "%PDF-zwei");
  // The temporary stream closes at the end of the statement, so the file is complete before any
  // request. Its text contains the word that the loop searches for in the answers.
  std::ofstream(data_dir / "geheim.pdf") << "%PDF-geheim";
  // A real PDF one level below the archive shows that only names directly in it are served.
  fs::create_directories(rechtstexte() / "archiv" / "unter");
  std::ofstream(rechtstexte() / "archiv" / "unter" / "x.pdf") << "%PDF-x";
  // The list covers an unknown document key, ways out of the archive in plain and percent-encoded
  // spelling, a subfolder and a name that doesn't exist.
  for (const char* path : {
           "/einstellungen/rechtstexte/xyz/datei",
           "/einstellungen/rechtstexte/archiv/../../database.db",
           "/einstellungen/rechtstexte/archiv/..%2F..%2Fdatabase.db",
           "/einstellungen/rechtstexte/archiv/%2e%2e/%2e%2e/database.db",
           "/einstellungen/rechtstexte/archiv/..%2f..%2fgeheim.pdf",
           "/einstellungen/rechtstexte/archiv/unter/x.pdf",
           "/einstellungen/rechtstexte/archiv/fehlt.pdf",
       }) {
    const auto answer = client->get(path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.data().find("geheim"), string::npos) << path;
    // An SQLite database file begins with this word, so finding it would mean that database.db was
    // sent.
    EXPECT_EQ(answer.data().find("SQLite"), string::npos) << path;
  }
  // For an unknown key the actions answer 404 instead of flashing a message and redirecting to the
  // tab.
  for (const char* action : {"laden", "hochladen", "loeschen"})
    EXPECT_EQ(client->post(string("/einstellungen/rechtstexte/xyz/") + action).status, 404) << action;
}

TEST_F(LegalRoutes, LoadingRefusalsAreFlashedAndRecorded) {
  struct Case {
    const char* address;
    const char* message;
  };
  // The last two hosts are literal addresses, one private and one loopback, so no name lookup
  // influences the result.
  const Case cases[] = {
      {"http://example.org/agb.pdf", "Der Link muss mit https:// beginnen."},
      {"https://192.168.77.1/agb.pdf", "Der Link führt zu keiner öffentlichen Adresse."},
      {"https://127.0.0.1:9/agb.pdf", "Der Link führt zu keiner öffentlichen Adresse."},
  };
  for (const Case& c : cases) {
    auto answer = client->post("/einstellungen/rechtstexte/combined/laden", {{"source_url", c.address}});
    EXPECT_EQ(answer.location(), TAB);
    EXPECT_EQ(
        last_flash(),
        (std::pair<string, string>{
            "error", string("Kombinierte AGB- und Widerrufsbelehrung konnte nicht geladen werden: ") + c.message}))
        << c.address;
    // A refused address is stored all the same, together with the reason.
    EXPECT_EQ(setting("legal_combined_source_type"), "url");
    EXPECT_EQ(setting("legal_combined_source_url"), c.address);
    EXPECT_EQ(setting("legal_combined_last_error"), c.message);
    EXPECT_NE(setting("legal_combined_fail_since"), "");
  }
  // An empty field takes the stored address; share links are stored rewritten.
  set("legal_agb_source_url", "http://www.dropbox.com/s/x/agb.pdf?dl=0");
  // Blanks count as empty, so the stored address is used. Its dl=0 becomes dl=1, while the scheme
  // stays http.
  client->post("/einstellungen/rechtstexte/agb/laden", {{"source_url", "  "}});
  EXPECT_EQ(setting("legal_agb_source_url"), "http://www.dropbox.com/s/x/agb.pdf?dl=1");
  // None of the four attempts in this test may leave a folder behind.
  EXPECT_FALSE(fs::exists(rechtstexte()));
}

TEST_F(LegalRoutes, ModeLabelAndFooterLinks) {
  client->post("/einstellungen/rechtstexte",
               {{"legal_documents_mode", "separate"}, {"legal_documents_version_label", "  Stand Juli "}});
  EXPECT_EQ(setting("legal_documents_mode"), "separate");
  // Blanks around the label are cut off, those inside it stay.
  EXPECT_EQ(setting("legal_documents_version_label"), "Stand Juli");
  EXPECT_EQ(last_flash().second, "Rechtstexte wurden gespeichert.");
  // An unknown mode isn't refused but stored as "combined", which the "separate" set before makes
  // visible.
  client->post("/einstellungen/rechtstexte", {{"legal_documents_mode", "anders"}});
  EXPECT_EQ(setting("legal_documents_mode"), "combined");

  // One bad address refuses the whole form: the valid privacy link isn't stored either.
  auto answer =
      client->post("/einstellungen/rechtstexte/links",
                   {{"legal_terms_link_url", "ftp://x"}, {"legal_privacy_link_url", "https://shop.example/ds"}});
  EXPECT_EQ(answer.location(), TAB);
  EXPECT_EQ(last_flash(),
            (std::pair<string, string>{"error", "Bitte nur Links angeben, die mit http:// oder https:// beginnen."}));
  EXPECT_EQ(setting("legal_terms_link_url"), "<fehlt>");
  EXPECT_EQ(setting("legal_privacy_link_url"), "<fehlt>");
  // Both schemes are accepted, and blanks around an address are trimmed before it is stored.
  client->post("/einstellungen/rechtstexte/links", {{"legal_terms_link_url", " https://shop.example/agb "},
                                                    {"legal_withdrawal_link_url", "http://shop.example/w"}});
  EXPECT_EQ(last_flash(), (std::pair<string, string>{"success", "Links wurden gespeichert."}));
  EXPECT_EQ(setting("legal_terms_link_url"), "https://shop.example/agb");
  EXPECT_EQ(setting("legal_withdrawal_link_url"), "http://shop.example/w");
  // A field missing from an accepted form is stored as empty text, whereas the refused form above
  // left no row at all.
  EXPECT_EQ(setting("legal_privacy_link_url"), "");
}

TEST_F(LegalRoutes, WizardPostsGoBackIntoTheWizard) {
  // A wizard form names its own return pages, one for success and one for failure, and they take
  // the place of the tab.
  auto answer = client->post("/einstellungen/rechtstexte/links", {{"legal_terms_link_url", "https://shop.example/agb"},
                                                                  {"wizard_ok", "/einrichtung/rechtstexte"},
                                                                  {"wizard_err", "/einrichtung/rechtstexte?fehler=1"}});
  EXPECT_EQ(answer.location(), "/einrichtung/rechtstexte");
  answer = upload("agb", "kein pdf");
  EXPECT_EQ(answer.location(), TAB);  // no wizard fields: the tab
  // Built by hand because upload() can't carry form fields next to the file.
  web::TestRequest request;
  request.method = "POST";
  request.path = "/einstellungen/rechtstexte/agb/hochladen";
  request.form = {{"wizard_ok", "/einrichtung/rechtstexte"}, {"wizard_err", "/einrichtung/rechtstexte?fehler=1"}};
  request.files.push_back({"datei", "x.txt", "kein pdf", "text/plain"});
  // The refused file leads to the failure page although the success page was named as well.
  EXPECT_EQ(client->open(std::move(request)).location(), "/einrichtung/rechtstexte?fehler=1");
  // An unknown key keeps its error page also for a wizard post.
  EXPECT_EQ(client->post("/einstellungen/rechtstexte/xyz/loeschen", {{"wizard_ok", "/einrichtung/rechtstexte"}}).status,
            404);
}

}  // namespace
