// The cloud printer lookup and choice against an HTTPS double of the
// printer maker's REST API on 127.0.0.1, with a certificate from a test CA
// made here and trusted through the printer test seam. A token typed into
// the lookup waits in the server-side session for the choice; it never
// appears in the page.

#include <httplib.h>

#include <mutex>
#include <thread>

#include "app/printers/bambu_client.h"
#include "../costing/costing_tab.h"
#include "support/process.h"

namespace {

namespace bc = app::printers::bambu;
namespace fs = std::filesystem;
using costing_tab::CostingTab;

const char* PRINTERS_URL = "/einstellungen/?tab=kalkulation#section-drucker";
// Typed and stored token differ, so a test can tell from the request header or the setting which
// of the two was used.
const char* TYPED = "typed-token-0123456789abcdef";
const char* STORED = "stored-token-abcdefghijklmn";

// Answers the account's user id and its device list; keeps the tokens sent.
class CloudDouble {
 public:
  // The handlers are registered before the server thread starts, so that no request can arrive
  // while they are being set.
  CloudDouble(const fs::path& cert, const fs::path& key) : server(cert.c_str(), key.c_str()) {
    server.Get("/v1/design-user-service/my/preference", [this](const httplib::Request& req, httplib::Response& res) {
      // note() locks the mutex itself, so it has to run before the guard below is taken:
      // std::mutex is not recursive. Because it comes first, a token that is refused is recorded
      // as well.
      note(req);
      std::lock_guard<std::mutex> guard(mutex);
      // Only this request can be refused; the device list below answers whatever token it gets.
      if (refuse) {
        res.status = 401;
        return;
      }
      res.set_content(R"({"uid": 4242})", "application/json");
    });
    server.Get("/v1/iot-service/api/user/bind", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      std::lock_guard<std::mutex> guard(mutex);
      res.set_content(devices, "application/json");
    });
    // The port is bound here and not in the thread, so its number is known as soon as the
    // constructor is done. The loop below waits until the server accepts requests, because the
    // first lookup could come too early otherwise.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() has to come first, as it makes listen_after_bind return; join() alone would wait
  // forever. Without the join, destroying the running thread would end the program.
  ~CloudDouble() {
    server.stop();
    thread.join();
  }
  void set_devices(const std::string& body) {
    std::lock_guard<std::mutex> guard(mutex);
    devices = body;
  }
  // Returns a copy made under the lock, since the server thread may append while a test reads. The
  // entries are whole Authorization headers, "Bearer " included, in order of arrival.
  std::vector<std::string> tokens() {
    std::lock_guard<std::mutex> guard(mutex);
    return seen;
  }
  void set_refuse(bool value) {
    std::lock_guard<std::mutex> guard(mutex);
    refuse = value;
  }
  httplib::SSLServer server;
  int port = 0;

 private:
  void note(const httplib::Request& req) {
    std::lock_guard<std::mutex> guard(mutex);
    seen.push_back(req.get_header_value("Authorization"));
  }
  std::thread thread;
  std::mutex mutex;
  std::string devices = R"({"devices": []})";
  bool refuse = false;
  std::vector<std::string> seen;
};

const char* TWO_DEVICES =
    R"({"devices": [{"dev_id": "01P00A000000001", "name": "Links"}, {"dev_id": "01P00A000000002", "name": "Rechts"}]})";
const char* ONE_DEVICE = R"({"devices": [{"dev_id": "01P00A000000001", "name": "Links"}]})";

class CloudChoice : public CostingTab {
 protected:
  // The certificates are made once and shared by the tests of this suite, which is why the folder
  // is a static pointer that TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    dir_ = new test_common::TempDir("norvelka-costing-cloud");
    test_common::make_test_certificates(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Set before CostingTab::SetUp() runs, so the base fixture already finds the path of the test
    // CA.
    test_ca = (dir_->path() / "ca.pem").string();
    CostingTab::SetUp();
    cloud = std::make_unique<CloudDouble>(dir_->path() / "server.pem", dir_->path() / "server.key");
    // The endpoints are not part of the fixture and outlive it, so they are kept here and put back
    // in TearDown. Each test has its own double on its own port.
    saved = bc::endpoints();
    bc::Endpoints changed = saved;
    changed.api_base = "https://127.0.0.1:" + std::to_string(cloud->port);
    bc::set_endpoints(changed);
  }
  void TearDown() override {
    // The old endpoints return before the double goes away, so the address of a stopped server
    // does not stay configured.
    bc::set_endpoints(saved);
    cloud.reset();
    CostingTab::TearDown();
  }
  // Posts the choice form. The defaults are what the page itself carries in its hidden fields: the
  // user id and an empty token.
  web::Response choose(const std::vector<std::string>& values, const std::string& user_id = "4242",
                       const std::string& token = "") {
    web::MultiDict form;
    // Repeated under one name, as a browser sends several ticked boxes.
    for (const auto& v : values) form.add("bambu_device_choice", v);
    form.add("bambu_pending_user_id", user_id);
    form.add("bambu_pending_token", token);
    return client->post("/einstellungen/drucker/uebernehmen", form);
  }

  static test_common::TempDir* dir_;
  std::unique_ptr<CloudDouble> cloud;
  bc::Endpoints saved;
};
test_common::TempDir* CloudChoice::dir_ = nullptr;

TEST_F(CloudChoice, WithoutAnyTokenNothingIsAsked) {
  // Blanks count as no token. As none is stored either, the lookup has to stop before it sends a
  // request, which the empty token list proves.
  const web::Response r = client->post("/einstellungen/drucker/abrufen", {{"bambu_access_token", "   "}});
  EXPECT_EQ(r.location(), PRINTERS_URL);
  EXPECT_EQ(flashes(), one("error", "Bitte zuerst den Access Token einfügen."));
  EXPECT_TRUE(cloud->tokens().empty());
}

TEST_F(CloudChoice, ARefusedTokenIsReportedInTheCloudsWordsAndNothingStored) {
  cloud->set_refuse(true);
  // A device is on offer on purpose: a lookup that went on after the 401 would link it, and the
  // check for an empty printer table would fail.
  cloud->set_devices(ONE_DEVICE);
  const web::Response r = client->post("/einstellungen/drucker/abrufen", {{"bambu_access_token", TYPED}});
  EXPECT_EQ(r.location(), PRINTERS_URL);
  EXPECT_EQ(flashes(), one("error",
                           "Token wurde von Bambu abgelehnt (401) - bitte einen frischen Cookie-Wert aus "
                           "MakerWorld holen."));
  EXPECT_EQ(setting("bambu_access_token"), std::nullopt);
  EXPECT_TRUE(printers().empty());
}

TEST_F(CloudChoice, OneDeviceAndNoPrinterIsLinkedAtOnce) {
  struct Case {
    const char* name;
    const char* linked_as;
  } cases[] = {{" Werkstatt ", "Werkstatt"}, {"", "Links"}};
  // A typed name is trimmed and used; an empty one is replaced by the device name from the cloud
  // account.
  for (const auto& c : cases) {
    sql::Connection db = open_db();
    // Linking without a choice needs an empty printer table, and the round before has left a
    // printer in it.
    db.execute("DELETE FROM printers");
    db.commit();
    cloud->set_devices(ONE_DEVICE);
    const web::Response r =
        client->post("/einstellungen/drucker/abrufen",
                     {{"bambu_access_token", std::string(" ") + TYPED + " "}, {"bambu_printer_name", c.name}});
    EXPECT_EQ(r.location(), PRINTERS_URL);
    EXPECT_EQ(flashes(), one("success", std::string("3D-Drucker „") + c.linked_as + "“ wurde automatisch verknüpft."));
    // The fields are name, device id, connection, address and access code, with "-" for the two
    // that a cloud printer does not have.
    EXPECT_EQ(printers(), std::vector<std::string>{std::string(c.linked_as) + "|01P00A000000001|cloud|-|-"});
    EXPECT_EQ(setting("bambu_user_id"), "4242");
    EXPECT_EQ(setting("bambu_access_token"), TYPED);
    EXPECT_EQ(cloud->tokens().back(), std::string("Bearer ") + TYPED);  // trimmed
  }
}

TEST_F(CloudChoice, TypedTokenWaitsInTheSessionNotInThePage) {
  cloud->set_devices(TWO_DEVICES);
  // A different token is already stored, which makes it visible that the lookup does not replace
  // it.
  store_setting("bambu_access_token", STORED);
  web::Response r = client->post("/einstellungen/drucker/abrufen", {{"bambu_access_token", TYPED}});
  ASSERT_EQ(r.status, 200);
  const std::string html = r.data();
  // The typed token must not be anywhere in the page. The hidden token field is there but empty,
  // while the user id is filled in.
  EXPECT_EQ(html.find(TYPED), std::string::npos);
  EXPECT_NE(html.find(R"(name="bambu_pending_token" value="")"), std::string::npos);
  EXPECT_NE(html.find(R"(name="bambu_pending_user_id" value="4242")"), std::string::npos);
  // Empty table: every device ticked.
  EXPECT_NE(html.find(R"(value="01P00A000000001||Links" checked)"), std::string::npos);
  EXPECT_NE(html.find(R"(value="01P00A000000002||Rechts" checked)"), std::string::npos);
  EXPECT_EQ(setting("bambu_access_token"), STORED);  // the lookup stores nothing
  EXPECT_TRUE(printers().empty());

  // The form sends an empty token here, so the typed one that ends up in the settings can only
  // have come from the session.
  r = choose({"01P00A000000001||Links", "01P00A000000002||Rechts"});
  EXPECT_EQ(r.location(), PRINTERS_URL);
  EXPECT_EQ(flashes(), one("success", "2 3D-Drucker verknüpft (2 neu)."));
  EXPECT_EQ(setting("bambu_access_token"), TYPED);
  EXPECT_EQ(setting("bambu_user_id"), "4242");

  // The choice removed the session entry: the next choice falls back to the
  // stored token (now the typed one), and with none stored it has expired.
  store_setting("bambu_access_token", STORED);
  // Both devices are configured by now, so the message has no count of new ones. That STORED is
  // still the setting afterwards shows that the typed token is no longer waiting in the session.
  choose({"01P00A000000001||Links", "01P00A000000002||Rechts"});
  EXPECT_EQ(flashes(), one("success", "2 3D-Drucker verknüpft."));
  EXPECT_EQ(setting("bambu_access_token"), STORED);
  // Now neither the session nor the settings hold a token, and the choice is refused.
  store_setting("bambu_access_token", "");
  choose({"01P00A000000001||Links"});
  EXPECT_EQ(flashes(), one("error", "Auswahl ist abgelaufen - bitte den Token erneut abrufen."));
}

// Posted from the setup wizard, the choice shows on the wizard's printer step
// with the same fields as on the settings page.
TEST_F(CloudChoice, LookupFromTheWizardShowsTheChoiceOnItsPrinterStep) {
  cloud->set_devices(TWO_DEVICES);
  store_setting("bambu_access_token", STORED);
  // The token field is empty, so the stored token is used. The wizard_ok and wizard_err fields
  // mark the request as coming from the wizard. With two devices on offer the answer is the page
  // itself (status 200) and no redirect to either address.
  const web::Response r = client->post(
      "/einstellungen/drucker/abrufen",
      {{"bambu_access_token", ""}, {"wizard_ok", "/einrichtung/versand"}, {"wizard_err", "/einrichtung/drucker"}});
  ASSERT_EQ(r.status, 200);
  const std::string html = r.data();
  EXPECT_NE(html.find("Verbinde deine 3D-Drucker"), std::string::npos);
  // A stored token must not reach the page either, just like a typed one.
  EXPECT_EQ(html.find(STORED), std::string::npos);
  EXPECT_NE(html.find(R"(name="bambu_pending_token" value="")"), std::string::npos);
  EXPECT_NE(html.find(R"(name="bambu_pending_user_id" value="4242")"), std::string::npos);
  EXPECT_NE(html.find(R"(value="01P00A000000001||Links" checked)"), std::string::npos);
  EXPECT_NE(html.find(R"(value="01P00A000000002||Rechts" checked)"), std::string::npos);
  EXPECT_TRUE(printers().empty());
}

TEST_F(CloudChoice, LookupWithTheStoredTokenAndTicksOfConfiguredDevices) {
  cloud->set_devices(ONE_DEVICE);
  store_setting("bambu_access_token", STORED);
  // A printer of another kind also counts as configured, so the single cloud device is not linked
  // without asking.
  add_printer("Klipper", "moonraker:0123456789ab", "lan", "http://10.0.0.5", std::nullopt, "moonraker");
  // One device but a printer configured: the choice is shown, unticked.
  web::Response r = client->post("/einstellungen/drucker/abrufen", {{"bambu_access_token", ""}});
  ASSERT_EQ(r.status, 200);
  std::string html = r.data();
  EXPECT_EQ(html.find(STORED), std::string::npos);
  // The closing "> right after the value proves that the box is not ticked; with a tick, "
  // checked" would stand in between.
  EXPECT_NE(html.find(R"(value="01P00A000000001||Links">)"), std::string::npos);
  EXPECT_EQ(cloud->tokens().back(), std::string("Bearer ") + STORED);

  // The same device id, but set up over the local network and under another name. The tick and the
  // note go by the id.
  add_printer("Links (LAN)", "01P00A000000001", "lan", "192.168.1.9", "abcd1234");
  // A form without the token field is treated like one with an empty field: the stored token is
  // used.
  r = client->post("/einstellungen/drucker/abrufen", {});
  html = r.data();
  EXPECT_NE(html.find(R"(value="01P00A000000001||Links" checked)"), std::string::npos);
  EXPECT_NE(html.find("bereits eingerichtet"), std::string::npos);

  // An account without devices leads back to the settings page with an error and shows no empty
  // choice.
  cloud->set_devices(R"({"devices": []})");
  r = client->post("/einstellungen/drucker/abrufen", {});
  EXPECT_EQ(r.location(), PRINTERS_URL);
  EXPECT_EQ(flashes(), one("error", "Im Bambu-Konto wurde kein 3D-Drucker gefunden."));
}

TEST_F(CloudChoice, ChoiceMakesCloudPrintersMatchTheTicks) {
  store_setting("bambu_access_token", STORED);
  // Starting point: one cloud printer that will not be ticked, one network printer, and one cloud
  // printer that will be. A part is planned on the first, to see what happens to it when that
  // printer goes.
  const std::int64_t old_cloud = add_printer("Alt", "01P00A00000000X", "cloud");
  add_printer("Lan", "01P00A00000000L", "lan", "192.168.1.9", "abcd1234");
  add_printer("Bleibt", "01P00A000000001", "cloud");
  const std::int64_t part = plan_part(old_cloud);

  // Choices that must change nothing. In the first, two values arrive, but one has a blank id and
  // the other is empty, so no device is left. In the second the user id is missing, which counts
  // as expired even though a token is stored.
  struct Case {
    std::vector<std::string> values;
    std::string user_id;
    nlohmann::json flashed;
  } refusals[] = {
      {{"  ||Leer", ""}, "4242", one("error", "Bitte mindestens einen 3D-Drucker auswählen.")},
      {{"01P00A000000001"}, "", one("error", "Auswahl ist abgelaufen - bitte den Token erneut abrufen.")},
  };
  for (const auto& c : refusals) {
    choose(c.values, c.user_id);
    EXPECT_EQ(flashes(), c.flashed);
    // All three printers are still there: a refused choice must not delete the ones without a
    // tick.
    EXPECT_EQ(printers().size(), 3u);
  }

  // "Bleibt" is configured, the new one has no name: it is named by its id.
  choose({" 01P00A000000001 || Anders ", "01P00A000000009"});
  EXPECT_EQ(flashes(), one("success", "2 3D-Drucker verknüpft (1 neu)."));
  // "Alt" is gone because it was not ticked. "Lan" was not ticked either but stays, as the choice
  // covers cloud printers alone. "Bleibt" keeps its name although the form sent "Anders", and the
  // blanks around its id did not make it a new printer.
  EXPECT_EQ(printers(), (std::vector<std::string>{"Lan|01P00A00000000L|lan|192.168.1.9|abcd1234",
                                                  "Bleibt|01P00A000000001|cloud|-|-",
                                                  "01P00A000000009|01P00A000000009|cloud|-|-"}));
  sql::Connection db = open_db();
  // The part itself stays, but its plan must no longer point to the printer that was removed.
  EXPECT_TRUE(db.scalar("SELECT planned_printer_id FROM order_items WHERE id = ?", {part}).is_null());
}

}  // namespace
