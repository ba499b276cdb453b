// The LAN and network printer forms against peers on this machine: a
// closed loopback port for a Bambu Lab printer that does not answer, HTTP
// doubles that answer as OctoPrint and Moonraker do. A stored code or key is
// used only for the address it was stored with, and never reaches a page.

#include <map>
#include <mutex>

#include "common/loopback_server.h"
#include "mqtt_peer.h"
#include "app/printers/bambu_client.h"
#include "app/printers/settings.h"
#include "../costing/costing_tab.h"

namespace {

namespace bc = app::printers::bambu;
namespace cs = app::printers::costing_tab;
using costing_tab::CostingTab;
using test_support::LoopbackServer;

// A save redirects here once the row is stored, even if the connection attempt after it failed. A
// refused form comes back as a page with status 200 and no redirect.
const char* PRINTERS_URL = "/einstellungen/?tab=kalkulation#section-drucker";
const char* SERIAL = "01S00C123456789";
const char* CODE_MSG = "Bitte den Zugangscode vom Druckerdisplay angeben (Buchstaben/Ziffern, meist 8 Zeichen).";
// Only the start of the message. What follows depends on the connection error, so the tests
// compare this prefix.
const char* NOT_YET = "Gespeichert, aber die Verbindung klappt noch nicht: ";
const char* OCTO_KEY_MSG = "Bitte den API-Key aus OctoPrint angeben (Einstellungen → API).";

// Tests the LAN form with nothing answering on the LAN port, so a save that passes the field
// checks still ends in a failed connection. This keeps "was it stored" apart from "did it
// connect".
class LanForm : public CostingTab {
 protected:
  // The endpoints as they were before the test. They are set through free functions and not held
  // by the fixture, so a changed port would carry over into later tests unless TearDown puts them
  // back.
  bc::Endpoints saved;
  void SetUp() override {
    CostingTab::SetUp();
    saved = bc::endpoints();
    // Changes a copy, so the other endpoints keep their values and only the LAN port moves.
    bc::Endpoints changed = saved;
    changed.lan_port = costing_tab::closed_port();  // no printer answers there
    bc::set_endpoints(changed);
  }
  void TearDown() override {
    bc::set_endpoints(saved);
    CostingTab::TearDown();
  }
};

// Calls the two lookup functions directly, without a request. The stored address has outer blanks
// and mixed case, so ' Drucker.Fritz.Box ' must match both "drucker.fritz.box" and
// "DRUCKER.FRITZ.BOX", while "drucker2.fritz.box" or an empty address must not. The last case has
// the right address but another serial and gets no code: both have to match.
TEST_F(LanForm, StoredCodeOnlyForItsOwnAddress) {
  sql::Connection db = open_db();
  db.execute(
      "INSERT INTO printers (name, device_id, sort_order, connection, lan_ip, lan_access_code) "
      "VALUES ('Werkstatt', ?, 0, 'lan', ' Drucker.Fritz.Box ', 'abcd1234')",
      {SERIAL});
  db.commit();
  struct Case {
    const char* serial;
    const char* ip;
    const char* code;
    const char* want;
    // Whether a stored code belongs to this serial and address, whatever was typed. With
    // "typed999" the code to use is the typed one in both cases, but known is true for the stored
    // address and false for drucker2.
    bool known;
  } cases[] = {
      {SERIAL, "drucker.fritz.box", "", "abcd1234", true},
      {SERIAL, "DRUCKER.FRITZ.BOX", "", "abcd1234", true},
      {SERIAL, "drucker2.fritz.box", "", "", false},
      {SERIAL, "", "", "", false},
      {SERIAL, "drucker.fritz.box", "typed999", "typed999", true},
      {SERIAL, "drucker2.fritz.box", "typed999", "typed999", false},
      {"01S00C000000000", "drucker.fritz.box", "", "", false},
  };
  for (const auto& c : cases) {
    const cs::LanForm form{"", c.serial, c.ip, c.code};
    EXPECT_EQ(cs::detail::_lan_code(db, form), c.want) << c.ip << c.code;
    EXPECT_EQ(cs::lan_code_known(db, form), c.known) << c.ip << c.code;
  }
}

TEST_F(LanForm, AnotherAddressNeedsTheCodeAgainTheStoredOneKeepsIt) {
  // (A code of digits would be found inside the serial, which the page shows.)
  add_printer("Werkstatt", SERIAL, "lan", "127.0.0.1", "q7w8e9r0");
  // Snapshot of the rows as text, name|serial|connection|address|code as in the last check below.
  // Comparing it again after a request shows that no field was changed.
  const std::vector<std::string> before = printers();

  // Another address with an empty code: refused, the page shows the typed
  // values and nothing of the stored code.
  web::Response r =
      client->post("/einstellungen/drucker/lan",
                   {{"lan_serial", SERIAL}, {"lan_ip", "127.0.0.2"}, {"lan_code", ""}, {"lan_name", "Neu"}});
  // ASSERT, because the checks below read the page: a redirect here would mean the form was
  // accepted.
  ASSERT_EQ(r.status, 200);
  std::string html = r.data();
  EXPECT_NE(html.find(CODE_MSG), std::string::npos);
  EXPECT_EQ(html.find("q7w8e9r0"), std::string::npos);
  // The hint must be missing as well: telling the user a code is stored would be wrong for the
  // typed address, where that code is not used.
  EXPECT_EQ(html.find("Ein Zugangscode ist gespeichert"), std::string::npos);
  EXPECT_NE(html.find(R"(value="127.0.0.2")"), std::string::npos);
  EXPECT_EQ(printers(), before);

  // The test route with the stored address uses the stored code; the page
  // says one is stored and shows the printer's refusal.
  r = client->post("/einstellungen/drucker/lan/testen", {{"lan_serial", SERIAL}, {"lan_ip", "127.0.0.1"}});
  // The request had no lan_code field at all. That counts like an empty one, so the stored code is
  // taken and the form gets as far as connecting.
  ASSERT_EQ(r.status, 200);
  html = r.data();
  EXPECT_EQ(html.find("q7w8e9r0"), std::string::npos);
  EXPECT_NE(html.find("Ein Zugangscode ist gespeichert"), std::string::npos);
  // The error comes from the closed port. The test route reports it on the page and, as the next
  // check shows, leaves the row alone.
  EXPECT_NE(html.find("flash flash-error"), std::string::npos);
  EXPECT_EQ(printers(), before);

  // Saving with the stored address keeps the code and stores whatever the test gave.
  r = client->post("/einstellungen/drucker/lan",
                   {{"lan_serial", SERIAL}, {"lan_ip", "127.0.0.1"}, {"lan_code", ""}, {"lan_name", ""}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), PRINTERS_URL);
  // A JSON array of [category, message] pairs, so flashed[0][0] is the category and flashed[0][1]
  // the text.
  const nlohmann::json flashed = flashes();
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(flashed[0][0], "error");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(flashed[0][1].get<std::string>().rfind(NOT_YET, 0), 0u) << flashed;
  // Both blank fields kept their stored values: the name is still Werkstatt and the code is
  // unchanged.
  EXPECT_EQ(printers(), std::vector<std::string>{"Werkstatt|01S00C123456789|lan|127.0.0.1|q7w8e9r0"});
}

// The serial is typed with outer blanks and in lower case. It has to be trimmed and upper-cased
// before the lookup, or " 01s00c999999999 " would miss the cloud row and a second printer would be
// added.
TEST_F(LanForm, NewSerialIsUpperCasedAndStoredAsLanPrinter) {
  const std::int64_t cloud = add_printer("Cloud", "01S00C999999999", "cloud");
  const std::int64_t part = plan_part(cloud);
  web::Response r =
      client->post("/einstellungen/drucker/lan",
                   {{"lan_serial", " 01s00c999999999 "}, {"lan_ip", "127.0.0.1"}, {"lan_code", "abcd1234"}});
  EXPECT_EQ(r.status, 302);
  // The cloud printer became a LAN printer in place and keeps its planned part.
  EXPECT_EQ(printers(), std::vector<std::string>{"Cloud|01S00C999999999|lan|127.0.0.1|abcd1234"});
  sql::Connection db = open_db();
  // The planned part refers to the printer by row id. Replacing the row instead of updating it
  // would break this link even if the visible fields looked right.
  EXPECT_EQ(db.scalar("SELECT planned_printer_id FROM order_items WHERE id = ?", {part}).as_int(), cloud);

  // "NEU" does not pass as a serial number. The form comes back with a message and the table still
  // holds the one printer from above.
  r = client->post("/einstellungen/drucker/lan",
                   {{"lan_serial", "NEU"}, {"lan_ip", "127.0.0.1"}, {"lan_code", "abcd1234"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.data().find("Bitte die Seriennummer des Druckers angeben"), std::string::npos);
  EXPECT_EQ(printers().size(), 1u);
}

// A Bambu Lab printer in LAN mode behind the mosquitto peer.
class LanPeer : public CostingTab {
 protected:
  // One broker serves all tests of the suite. The directory has to exist first because the broker
  // is started with its path, and teardown goes the other way round: stop the broker, then delete
  // the directory object.
  static void SetUpTestSuite() {
    dir_ = new test_common::TempDir("norvelka-costing-mqtt");
    broker_.start(dir_->path());
  }
  static void TearDownTestSuite() {
    broker_.stop();
    delete dir_;
    dir_ = nullptr;
  }
  bc::Endpoints saved;
  void SetUp() override {
    // Set before the base SetUp so that the path is in place while it runs. The certificate lies
    // in the directory the broker was started with.
    test_ca = (dir_->path() / "ca.pem").string();
    CostingTab::SetUp();
    saved = bc::endpoints();
    // Values are given by position: both ports lead to the broker's TLS port, and the API base
    // keeps its earlier value.
    bc::set_endpoints(bc::Endpoints{"localhost", broker_.tls_port, broker_.tls_port, saved.api_base});
  }
  void TearDown() override {
    bc::set_endpoints(saved);
    CostingTab::TearDown();
  }
  // The status message the fake printer is given to report, read from a recorded JSON fixture.
  static std::string report() {
    return test_common::read_file(test_common::fixtures_dir() / "printers" / "x2d_running_with_hms.json");
  }
  static test_common::TempDir* dir_;
  static mqtt_peer::Broker broker_;
};
test_common::TempDir* LanPeer::dir_ = nullptr;
mqtt_peer::Broker LanPeer::broker_;

// Goes from a refused code through a successful test to two saves. Neither test request may store
// a row, so the first save below really creates the printer.
TEST_F(LanPeer, TestAndSaveAgainstAnAnsweringPrinter) {
  const std::string works = "Verbindung hergestellt - der Drucker meldet seinen Status.";
  // The fake printer uses the broker's plain port while the application is pointed at the TLS
  // port; they meet on the same broker. It has to live until the last request, since each
  // successful connection needs its status report.
  mqtt_peer::FakePrinter printer(broker_.plain_port, SERIAL, report());
  // A refused code: the test page shows the printer's answer, never the code.
  web::Response r = client->post("/einstellungen/drucker/lan/testen",
                                 {{"lan_serial", SERIAL}, {"lan_ip", "127.0.0.1"}, {"lan_code", "falsch99"}});
  ASSERT_EQ(r.status, 200);
  std::string html = r.data();
  EXPECT_NE(html.find("Der Drucker hat den Zugangscode abgelehnt"), std::string::npos);
  EXPECT_EQ(html.find("falsch99"), std::string::npos);
  EXPECT_TRUE(printers().empty());

  r = client->post("/einstellungen/drucker/lan/testen",
                   {{"lan_serial", SERIAL}, {"lan_ip", "127.0.0.1"}, {"lan_code", mqtt_peer::RIGHT_CODE}});
  html = r.data();
  EXPECT_NE(html.find(works), std::string::npos);
  EXPECT_EQ(html.find(mqtt_peer::RIGHT_CODE), std::string::npos);

  // The first step creates the printer, the second saves it again with name and code empty. The
  // messages differ, "verknüpft" for a new row and "gespeichert" for an existing one, but the row
  // must be the same after both.
  struct Step {
    const char* name;
    const char* code;
    std::string message;
  } steps[] = {
      {"Werkstatt", mqtt_peer::RIGHT_CODE, "3D-Drucker per LAN verknüpft. " + works},
      {"", "", "LAN-Zugang gespeichert. " + works},  // the stored code serves its own address
  };
  for (const auto& step : steps) {
    r = client->post(
        "/einstellungen/drucker/lan",
        {{"lan_serial", SERIAL}, {"lan_ip", "127.0.0.1"}, {"lan_code", step.code}, {"lan_name", step.name}});
    EXPECT_EQ(r.location(), PRINTERS_URL);
    // Exactly one message per step: one left over from the step before would fail the comparison.
    EXPECT_EQ(flashes(), one("success", step.message));
    EXPECT_EQ(printers(),
              std::vector<std::string>{std::string("Werkstatt|") + SERIAL + "|lan|127.0.0.1|" + mqtt_peer::RIGHT_CODE});
  }
}

// A printer double answering per path; keeps the API keys it was sent.
class HttpDouble {
 public:
  LoopbackServer peer;
  // Requests are handled on the server's thread while the test reads the keys from its own, so
  // both sides lock this around keys_seen.
  std::mutex mutex;
  std::map<std::string, std::string> answers;  // path -> JSON body
  // One entry per GET in order of arrival, including those answered with 403 or 404. A request
  // without the header adds an empty string, so an empty list means that no GET arrived at all.
  std::vector<std::string> keys_seen;
  // Empty means that requests are accepted with or without a key.
  std::string required_key;

  HttpDouble() {
    peer.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> guard(mutex);
      // Recorded before the key is checked, so a test can also see a wrong key that was then
      // refused with 403.
      keys_seen.push_back(req.get_header_value("X-Api-Key"));
      if (!required_key.empty() && req.get_header_value("X-Api-Key") != required_key) {
        res.status = 403;
        return;
      }
      const auto it = answers.find(req.path);
      if (it == answers.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    // Started only after the catch-all handler is registered, so the first request already finds
    // it.
    peer.start();
  }
  // Returns a copy made under the lock, so the caller can look through it while further requests
  // come in.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> guard(mutex);
    return keys_seen;
  }
};

// Provides an OctoPrint double that insists on one key. A success message therefore shows that
// this very key was sent, not merely that something answered.
class NetForm : public CostingTab {
 protected:
  // GoogleTest builds a new fixture object for each test, so the list of seen keys starts empty
  // every time.
  HttpDouble octoprint;
  void SetUp() override {
    CostingTab::SetUp();
    octoprint.required_key = "geheim-schluessel-42";
    octoprint.answers["/api/version"] = R"({"server": "1.10.2", "text": "OctoPrint 1.10.2"})";
    octoprint.answers["/api/connection"] = R"({"current": {"state": "Operational", "port": "/dev/ttyACM0"}})";
  }
};

TEST_F(NetForm, KeyRequiredKindsWithoutKeyAreRefusedWithThePage) {
  web::Response r = client->post("/einstellungen/drucker/netzwerk",
                                 {{"net_kind", "prusalink"}, {"net_url", "192.168.178.40"}, {"net_key", ""}});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.data().find("Bitte das Passwort bzw. den API-Key aus PrusaLink angeben (Druckerdisplay → Einstellungen → "
                          "Netzwerk)."),
            std::string::npos);
  EXPECT_TRUE(printers().empty());

  // The posts leave out net_key. OctoPrint stops at the missing key, while Moonraker can do
  // without one, so its two cases reach the address checks: a user name before the @, and port
  // 70000, which is above 65535.
  struct Case {
    const char* kind;
    const char* url;
    const char* message;
  } cases[] = {
      {"", "192.168.178.40", "Bitte den Druckertyp auswählen."},
      {"octoprint", "192.168.178.40", OCTO_KEY_MSG},
      {"moonraker", "http://nutzer@192.168.178.40", "Bitte nur die Adresse angeben - ohne Benutzername, „?“ oder „#“."},
      {"moonraker", "192.168.178.40:70000", "Der Port ist ungültig (1–65535), z. B. 192.168.178.40:7125."},
  };
  for (const auto& c : cases) {
    r = client->post("/einstellungen/drucker/netzwerk", {{"net_kind", c.kind}, {"net_url", c.url}});
    ASSERT_EQ(r.status, 200) << c.url;
    EXPECT_NE(r.data().find(c.message), std::string::npos) << c.kind << " " << c.url;
  }
  EXPECT_TRUE(printers().empty());
}

// From the wizard's printer step the test goes back to that step, by a
// redirect (a reload shows the step, it does not post again), with its
// answer and what was typed, once; the key never comes back.
TEST_F(NetForm, WizardTestGoesBackToThePrinterStepWithWhatWasTyped) {
  const std::string step = client->get("/einrichtung/drucker").data();
  const std::size_t form = step.find("class=\"settings-net\"");
  ASSERT_NE(form, std::string::npos);
  // Looks only between the start of the network form and its closing tag. The same hidden field in
  // another form of the page would otherwise satisfy the check.
  EXPECT_NE(
      step.substr(form, step.find("</form>", form) - form).find("name=\"wizard_err\" value=\"/einrichtung/drucker\""),
      std::string::npos);

  const web::Response r =
      client->post("/einstellungen/drucker/netzwerk/testen", {{"net_kind", "octoprint"},
                                                              {"net_name", "Werkstatt"},
                                                              {"net_url", octoprint.peer.base()},
                                                              {"net_key", "geheim-schluessel-42"},
                                                              {"wizard_ok", "/einrichtung/drucker"},
                                                              {"wizard_err", "/einrichtung/drucker"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location().value_or(""), "/einrichtung/drucker");
  // The answer and the typed values are kept between requests for this client, and this first GET
  // after the redirect displays them.
  std::string html = client->get("/einrichtung/drucker").data();
  EXPECT_NE(html.find("flash flash-success"), std::string::npos);
  EXPECT_NE(html.find("id=\"net_name\" name=\"net_name\" value=\"Werkstatt\""), std::string::npos);
  EXPECT_NE(html.find("value=\"octoprint\" selected"), std::string::npos);
  EXPECT_EQ(html.find("geheim-schluessel-42"), std::string::npos);
  EXPECT_TRUE(printers().empty()) << "a test stores nothing";
  // The second GET must show an empty form again: the first one used up what was kept.
  html = client->get("/einrichtung/drucker").data();
  EXPECT_EQ(html.find("value=\"Werkstatt\""), std::string::npos) << "shown once";
}

TEST_F(NetForm, StoredKeyServesItsOwnAddressOnly) {
  const std::string base = octoprint.peer.base();
  const std::int64_t id =
      add_printer("Octo", "octoprint:0123456789ab", "lan", base, "geheim-schluessel-42", "octoprint");
  // Requires no key and would accept whatever is sent, so a stored key going to the wrong address
  // would be recorded here instead of failing unnoticed.
  HttpDouble elsewhere;  // an address someone typed
  // Answers just like the real double, so that only the rule about the key, not a failed
  // connection, can hold the form back.
  elsewhere.answers = octoprint.answers;

  // Same address, empty key field: the stored key is used, never shown.
  web::Response r =
      client->post("/einstellungen/drucker/netzwerk/testen",
                   {{"net_printer_id", std::to_string(id)}, {"net_kind", "octoprint"}, {"net_url", base + "/"}});
  // The address was sent with a trailing slash the stored one does not have. They must count as
  // the same address, or the stored key would not be used.
  ASSERT_EQ(r.status, 200);
  std::string html = r.data();
  EXPECT_NE(html.find("flash flash-success"), std::string::npos) << html.substr(html.find("flashes"), 300);
  EXPECT_NE(html.find("Ein Schlüssel ist gespeichert"), std::string::npos);
  EXPECT_EQ(html.find("geheim-schluessel-42"), std::string::npos);
  // The double saw the stored key although the form sent none: this is the proof that it was taken
  // from the row.
  EXPECT_EQ(octoprint.seen().back(), "geheim-schluessel-42");
  // A typed key does not come back either.
  r = client->post("/einstellungen/drucker/netzwerk/testen",
                   {{"net_kind", "octoprint"}, {"net_url", base}, {"net_key", "getippt-schluessel-7"}});
  EXPECT_EQ(r.data().find("getippt-schluessel-7"), std::string::npos);
  // The typed key goes out even though a printer with a stored key exists at this address. The
  // double refuses it, but records it first.
  EXPECT_EQ(octoprint.seen().back(), "getippt-schluessel-7");

  // The same printer with another address: the key counts as missing and
  // nothing is sent there.
  for (const char* path : {"/einstellungen/drucker/netzwerk/testen", "/einstellungen/drucker/netzwerk"}) {
    // Runs for the test route and the save route. Both have to refuse before connecting, since a
    // key sent once cannot be taken back.
    r = client->post(
        path, {{"net_printer_id", std::to_string(id)}, {"net_kind", "octoprint"}, {"net_url", elsewhere.peer.base()}});
    ASSERT_EQ(r.status, 200) << path;
    html = r.data();
    EXPECT_NE(html.find(OCTO_KEY_MSG), std::string::npos) << path;
    EXPECT_EQ(html.find("Ein Schlüssel ist gespeichert"), std::string::npos) << path;
    EXPECT_EQ(html.find("geheim-schluessel-42"), std::string::npos) << path;
  }
  // Not one GET arrived, not even one without a key.
  EXPECT_TRUE(elsewhere.seen().empty());

  // Saving at the stored address keeps the key and the name.
  r = client->post("/einstellungen/drucker/netzwerk",
                   {{"net_printer_id", std::to_string(id)}, {"net_kind", "octoprint"}, {"net_url", base}});
  EXPECT_EQ(r.location(), PRINTERS_URL);
  const nlohmann::json flashed = flashes();
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(flashed[0][0], "success");
  EXPECT_EQ(flashed[0][1].get<std::string>().rfind("Änderungen gespeichert. Verbunden mit OctoPrint", 0), 0u)
      << flashed;
  // The form sent neither name nor key, and the row still has both, as well as its device id.
  EXPECT_EQ(printers(), std::vector<std::string>{"Octo|octoprint:0123456789ab|lan|" + base + "|geheim-schluessel-42"});
}

// The first save connects and has no name, the second has a name but nothing listens at its
// address. Both must leave a row, unlike a form with a missing or invalid field, which stores
// nothing.
TEST_F(NetForm, NewPrintersAreNamedByKindAndStoredAlsoWhenTheTestFails) {
  HttpDouble klipper;
  klipper.answers["/server/info"] = R"({"result": {"klippy_state": "ready"}})";
  web::Response r = client->post("/einstellungen/drucker/netzwerk",
                                 {{"net_kind", "moonraker"}, {"net_url", " " + klipper.peer.base() + "/ "}});
  EXPECT_EQ(r.location(), PRINTERS_URL);
  EXPECT_EQ(flashes(), one("success", "Klipper-Drucker verknüpft. Verbunden mit Klipper."));

  const std::string closed = "http://127.0.0.1:" + std::to_string(costing_tab::closed_port());
  r = client->post(
      "/einstellungen/drucker/netzwerk",
      {{"net_kind", "octoprint"}, {"net_url", closed}, {"net_name", "Werkbank"}, {"net_key", "schluessel"}});
  EXPECT_EQ(r.location(), PRINTERS_URL);
  const nlohmann::json flashed = flashes();
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(flashed[0][0], "error");
  EXPECT_EQ(flashed[0][1].get<std::string>().rfind(NOT_YET, 0), 0u) << flashed;
  const std::vector<std::string> rows = printers();
  ASSERT_EQ(rows.size(), 2u);
  // Without a typed name the row is called after its kind. The substring takes 8 characters, the 7
  // letters of the name and the separator, so a longer name would not pass.
  EXPECT_EQ(rows[0].substr(0, 8), "Klipper|");
  // The address was typed with outer blanks and a trailing slash and is stored without them. The
  // device id before it is not compared, because the test does not choose it.
  EXPECT_NE(rows[0].find("|lan|" + klipper.peer.base() + "|"), std::string::npos) << rows[0];
  EXPECT_EQ(rows[1].substr(0, 9), "Werkbank|");
  EXPECT_NE(rows[1].find("|lan|" + closed + "|schluessel"), std::string::npos) << rows[1];
}

// For Moonraker the key is optional, so a move does not lead to a refusal as with OctoPrint. The
// save goes through, but the old key must be dropped from both the request and the row.
TEST_F(NetForm, AnOptionalKeyStaysBehindWhenThePrinterMoves) {
  const std::string old_address = "http://127.0.0.1:" + std::to_string(costing_tab::closed_port());
  const std::int64_t id =
      add_printer("Voron", "moonraker:0123456789ab", "lan", old_address, "alt-schluessel", "moonraker");
  HttpDouble klipper;
  klipper.answers["/server/info"] = R"({"result": {"klippy_state": "ready"}})";
  client->post("/einstellungen/drucker/netzwerk",
               {{"net_printer_id", std::to_string(id)}, {"net_kind", "moonraker"}, {"net_url", klipper.peer.base()}});
  EXPECT_EQ(flashes(), one("success", "Änderungen gespeichert. Verbunden mit Klipper."));
  // One element holding an empty string: exactly one GET came, without a key. An empty list would
  // mean that the new address was not asked.
  EXPECT_EQ(klipper.seen(), std::vector<std::string>{""});  // no key went to the new address
  // Nothing follows the last separator: the old key was removed from the row, not just left out of
  // the request.
  EXPECT_EQ(printers(), std::vector<std::string>{"Voron|moonraker:0123456789ab|lan|" + klipper.peer.base() + "|"});
}

TEST_F(NetForm, KlipperWithoutPortIsFoundOnTheMoonrakerPort) {
  // Not started with the helper's own start, because this test needs the fixed port 7125.
  LoopbackServer moonraker;
  moonraker.server.Get("/server/info", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"result": {"klippy_state": "ready"}})", "application/json");
  });
  // Binding is separate from listening so that a taken port is noticed here, before the thread
  // exists, and the test can be skipped.
  if (!moonraker.server.bind_to_port("127.0.0.1", 7125)) GTEST_SKIP() << "port 7125 is taken on this machine";
  // From here to the join, only EXPECT may be used. A failing ASSERT returns at once, and
  // destroying a thread that was not joined ends the whole test program.
  std::thread serve([&] { moonraker.server.listen_after_bind(); });
  while (!moonraker.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The plain address goes to port 80, where no printer double listens.
  web::Response r =
      client->post("/einstellungen/drucker/netzwerk/testen", {{"net_kind", "moonraker"}, {"net_url", "127.0.0.1"}});
  EXPECT_NE(r.data().find(R"(value="http://127.0.0.1:7125")"), std::string::npos);
  // Typed without a port again, so the save has to find 7125 by itself and not rely on the test
  // request before it.
  r = client->post("/einstellungen/drucker/netzwerk", {{"net_kind", "moonraker"}, {"net_url", "127.0.0.1"}});
  EXPECT_EQ(flashes(), one("success", "Klipper-Drucker verknüpft. Verbunden mit Klipper."));
  // stop makes listen_after_bind return, and only then can the join finish.
  moonraker.server.stop();
  serve.join();
  const std::vector<std::string> rows = printers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("|lan|http://127.0.0.1:7125|"), std::string::npos) << rows[0];
}

}  // namespace
