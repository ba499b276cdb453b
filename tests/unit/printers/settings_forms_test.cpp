// The printers section's plain forms through the test client: the cloud
// account form, renaming, removal and the cloud/LAN switch, and what the
// printers section shows.

#include "../costing/costing_tab.h"
#include "app/network.h"

namespace {

using costing_tab::CostingTab;

// The add, remove and connection posts checked in this file redirect here, even for a printer id
// that does not exist. The fragment brings the browser back to the printers section of the tab.
const char* PRINTERS_URL = "/einstellungen/?tab=kalkulation#section-drucker";

// Posts the same form twice: first to add a printer, then with the token field left out and an
// empty name, to show which blanks keep the stored value.
TEST_F(CostingTab, CloudFormAddsAPrinterAndShowsTheTokenOnlyMasked) {
  const std::string token = "abcdefgh0123456789mnopWXYZ";  // 26 characters
  // The mask checked below shows the first eight and the last four characters, so 14 of these 26
  // stay hidden.
  ASSERT_EQ(token.size(), 26u);
  web::Response r = client->post("/einstellungen/drucker", {{"bambu_user_id", " 1234567 "},
                                                            {"bambu_access_token", token},
                                                            {"bambu_device_id", "01P00A123456789"},
                                                            {"bambu_printer_name", "Werkstatt"}});
  EXPECT_EQ(r.location(), PRINTERS_URL);
  // Comparing the whole list of messages also catches a second, unexpected one.
  EXPECT_EQ(flashes(), one("success", "3D-Drucker wurde hinzugefügt."));
  // A row reads name|serial|connection|LAN address|LAN code, with a dash where nothing is stored.
  EXPECT_EQ(printers(), std::vector<std::string>{"Werkstatt|01P00A123456789|cloud|-|-"});
  // The form sent the id with a blank on either side; it is stored trimmed.
  EXPECT_EQ(setting("bambu_user_id"), "1234567");
  EXPECT_EQ(setting("bambu_access_token"), token);
  const std::string html = client->get("/einstellungen/?tab=kalkulation").data();
  // The search covers the whole page, so the token may not turn up as the value of an input field
  // either.
  EXPECT_EQ(html.find(token), std::string::npos);
  EXPECT_NE(html.find("abcdefgh…WXYZ"), std::string::npos);

  // An empty token field keeps the stored token; a stored serial is renamed only.
  r = client->post("/einstellungen/drucker",
                   {{"bambu_user_id", "7654321"}, {"bambu_device_id", "01P00A123456789"}, {"bambu_printer_name", ""}});
  EXPECT_EQ(flashes(), one("success", "3D-Drucker-Einstellungen wurden gespeichert."));
  EXPECT_EQ(setting("bambu_user_id"), "7654321");
  EXPECT_EQ(setting("bambu_access_token"), token);
  // The empty name kept "Werkstatt", and the single row shows that a known serial is not added a
  // second time.
  EXPECT_EQ(printers(), std::vector<std::string>{"Werkstatt|01P00A123456789|cloud|-|-"});

  // A short token shows as dots only.
  store_setting("bambu_access_token", "kurz12345");
  // Written straight to the settings to bypass the form. This token has nine characters, so its
  // first eight and last four together would give all of it away.
  const std::string short_html = client->get("/einstellungen/?tab=kalkulation").data();
  EXPECT_EQ(short_html.find("kurz12345"), std::string::npos);
  EXPECT_NE(short_html.find("••••"), std::string::npos);
}

// The cases share one database, so anything an earlier refusal stored would also fail the checks
// of the later ones.
TEST_F(CostingTab, CloudFormRefusalsStoreNothing) {
  const std::string ids_msg = "Bitte User-ID und Geräte-ID angeben.";
  // A device id of a single space counts as missing, just like an empty one.
  struct Case {
    std::string user, token, device;
    std::string message;
  } cases[] = {
      {"", "tok", "SER1", ids_msg},
      {"u", "tok", " ", ids_msg},
      {"u", "", "", ids_msg},  // ids are checked before the token
      {"u", "", "SER1", "Bitte den Access Token angeben."},
  };
  for (const auto& c : cases) {
    client->post("/einstellungen/drucker",
                 {{"bambu_user_id", c.user}, {"bambu_access_token", c.token}, {"bambu_device_id", c.device}});
    EXPECT_EQ(flashes(), one("error", c.message)) << c.user << c.token << c.device;
    // No value at all means the setting was never written; an account that was stored and then
    // cleared reads as an empty string instead.
    EXPECT_EQ(setting("bambu_user_id"), std::nullopt);
    EXPECT_TRUE(printers().empty());
  }
}

TEST_F(CostingTab, ClearingTheAccountRemovesOnlyCloudPrinters) {
  // Without any account it still succeeds.
  client->post("/einstellungen/drucker", {{"action", "clear"}});
  // The same message is expected with and without a stored account, so clearing twice does no
  // harm.
  const auto cleared = one("success", "Bambu-Zugangsdaten und die darüber verknüpften 3D-Drucker wurden entfernt.");
  EXPECT_EQ(flashes(), cleared);

  store_setting("bambu_user_id", "1");
  store_setting("bambu_access_token", "tokentokentoken1");
  // The three printers differ in what ties them to the account: only the first has the connection
  // "cloud". The other two are on "lan", one of them of another kind.
  const std::int64_t cloud = add_printer("Cloud", "SERCLOUD01", "cloud");
  add_printer("Lan", "SERLAN0001", "lan", "192.168.1.9", "abcd1234");
  add_printer("Klipper", "moonraker:0123456789ab", "lan", "http://10.0.0.5", std::nullopt, "moonraker");
  // Plans an order item on the printer that is about to go, to see what becomes of the plan.
  const std::int64_t part = plan_part(cloud);
  client->post("/einstellungen/drucker", {{"action", "clear"}});
  EXPECT_EQ(flashes(), cleared);
  // Clearing empties both settings rather than deleting their rows, so code that reads them has to
  // treat an empty string like a missing value.
  EXPECT_EQ(setting("bambu_user_id"), "");
  EXPECT_EQ(setting("bambu_access_token"), "");
  // The LAN rows must survive complete: losing the address or the code would cut off printers that
  // never needed the account.
  EXPECT_EQ(printers(), (std::vector<std::string>{"Lan|SERLAN0001|lan|192.168.1.9|abcd1234",
                                                  "Klipper|moonraker:0123456789ab|lan|http://10.0.0.5|-"}));
  sql::Connection db = open_db();
  // The item must not keep pointing at a printer that no longer exists.
  EXPECT_TRUE(db.scalar("SELECT planned_printer_id FROM order_items WHERE id = ?", {part}).is_null());
}

// The account's token is a stored secret: another device can neither remove
// it nor is it offered the button; this PC is asked before it posts.
TEST_F(CostingTab, OnlyThisPcRemovesTheCloudAccount) {
  store_setting("bambu_user_id", "1");
  store_setting("bambu_access_token", "tokentokentoken1");
  add_printer("Cloud", "SERCLOUD01", "cloud");
  // Builds the request by hand because the sender's address has to be chosen. The client's plain
  // get further down is treated as coming from this PC.
  const auto open_as = [&](const char* method, const std::string& path, const std::string& remote,
                           web::MultiDict form = {}) {
    web::TestRequest r;
    r.method = method;
    r.path = path;
    r.remote_addr = remote;
    r.form = std::move(form);
    return client->open(std::move(r));
  };
  const std::string other_device = "10.200.0.1";
  open_as("POST", "/einstellungen/drucker", other_device, {{"action", "clear"}});
  // The host name differs from machine to machine, so it is taken from the same function of the
  // app instead of being written out.
  EXPECT_EQ(flashes(), one("error", "Das geht nur direkt am Server-PC (" + app::network::host_name() + ")."));
  // Token and printer row are both checked, as clearing would change both; a refusal after only
  // one of them would leave half an account.
  EXPECT_EQ(setting("bambu_access_token"), "tokentokentoken1");
  EXPECT_EQ(printers(), std::vector<std::string>{"Cloud|SERCLOUD01|cloud|-|-"});

  // This is matched as text, so changing the order or quoting of the button's attributes in the
  // page breaks the checks below, although the button still works.
  const std::string button = "name=\"action\" value=\"clear\"";
  const std::string remote = open_as("GET", "/einstellungen/?tab=kalkulation", other_device).data();
  // Another device gets an explanation in place of the button. The text is matched up to the
  // bracket because the host name follows.
  EXPECT_EQ(remote.find(button), std::string::npos);
  EXPECT_NE(remote.find("Das Bambu-Konto entfernen geht nur direkt am Server-PC ("), std::string::npos);
  const std::string local = client->get("/einstellungen/?tab=kalkulation").data();
  const std::size_t at = local.find(button);
  // Must stop the test on failure: substr throws when its start lies beyond the end of the string.
  ASSERT_NE(at, std::string::npos);
  // Looking only at the 200 characters from the button's attributes onward ties the question to
  // this button and not to another one on the page.
  EXPECT_NE(local.substr(at, 200).find("onclick=\"return confirm("), std::string::npos);
  EXPECT_EQ(local.find("Das Bambu-Konto entfernen geht nur"), std::string::npos);
}

TEST_F(CostingTab, RenameAndRemove) {
  const std::int64_t a = add_printer("A", "SER0000A1", "cloud");
  const std::int64_t b = add_printer("B", "SER0000B1", "cloud");
  // One post carries a field for each printer, named "name_" plus its id. The first name is
  // trimmed to "Links"; the second is blank after trimming, so that printer stays "B".
  client->post("/einstellungen/drucker/namen",
               {{"name_" + std::to_string(a), "  Links  "}, {"name_" + std::to_string(b), "   "}});
  EXPECT_EQ(flashes(), one("success", "Namen der 3D-Drucker wurden gespeichert."));
  EXPECT_EQ(printers(), (std::vector<std::string>{"Links|SER0000A1|cloud|-|-", "B|SER0000B1|cloud|-|-"}));

  const std::int64_t part = plan_part(a);
  // A second item on the other printer shows that the removal touches only the plans of the
  // printer it removes.
  const std::int64_t other = plan_part(b);
  web::Response r = client->post("/einstellungen/drucker/" + std::to_string(a) + "/entfernen");
  EXPECT_EQ(r.location(), PRINTERS_URL);
  // The message names the printer by its new, trimmed name.
  EXPECT_EQ(flashes(), one("success", "3D-Drucker „Links“ wurde entfernt."));
  sql::Connection db = open_db();
  const auto row = db.query_one("SELECT planned_printer_id, planned_start FROM order_items WHERE id = ?", {part});
  EXPECT_TRUE((*row)[0].is_null());
  // Only the printer is taken off the item; the planned start stays, so the work keeps its place
  // in time until another printer is chosen.
  EXPECT_EQ((*row)[1].as_text(), "2026-03-02 08:00");
  EXPECT_EQ(db.scalar("SELECT planned_printer_id FROM order_items WHERE id = ?", {other}).as_int(), b);

  // An id that does not exist gives the usual redirect and no message, neither an error page nor a
  // false success.
  r = client->post("/einstellungen/drucker/999/entfernen");
  EXPECT_EQ(r.location(), PRINTERS_URL);
  EXPECT_EQ(flashes(), nlohmann::json::array());
}

TEST_F(CostingTab, ConnectionSwitch) {
  const std::string cloud_msg = "Für die Cloud fehlen die Bambu-Zugangsdaten - bitte zuerst das Bambu-Konto verbinden.";
  const std::string lan_msg = "Für LAN fehlen IP-Adresse und Zugangscode - bitte den LAN-Zugang unten eintragen.";
  // The first printer has no LAN address at all, the second has an address but an empty code. Both
  // are refused, so LAN needs the two together.
  const std::int64_t cloud = add_printer("Werkstatt", "SER0000C1", "cloud");
  const std::int64_t no_code = add_printer("Ohne Code", "SER0000C2", "cloud", "192.168.1.9", "");
  const std::int64_t lan = add_printer("Keller", "SER0000C3", "lan", "192.168.1.10", "abcd1234");
  const std::int64_t net = add_printer("Klipper", "moonraker:0123456789ab", "lan", "http://10.0.0.5", "", "moonraker");
  store_setting("bambu_user_id", "1");
  // The token is present but empty, which counts as missing.
  store_setting("bambu_access_token", "");
  // A case without a mode sends no such field, while an empty string sends an empty one. Both are
  // ignored without a message, as is the upper-case "LAN".
  struct Case {
    std::int64_t id;
    std::optional<std::string> mode;
    nlohmann::json flashed;
    std::string connection;  // afterwards
  } cases[] = {
      {cloud, "lan", one("error", lan_msg), "cloud"},
      {no_code, "lan", one("error", lan_msg), "cloud"},
      {lan, "cloud", one("error", cloud_msg), "lan"},  // user id alone is not enough
      {lan, std::nullopt, nlohmann::json::array(), "lan"},
      {lan, "", nlohmann::json::array(), "lan"},
      {lan, "LAN", nlohmann::json::array(), "lan"},
      {net, "cloud", nlohmann::json::array(), "lan"},  // network printers do not switch
      {999, "lan", nlohmann::json::array(), ""},
  };
  for (const auto& c : cases) {
    web::MultiDict form;
    if (c.mode) form.add("mode", *c.mode);
    const web::Response r = client->post("/einstellungen/drucker/" + std::to_string(c.id) + "/verbindung", form);
    // The redirect is the same for refused, ignored and unknown switches; only the message tells
    // them apart.
    EXPECT_EQ(r.location(), PRINTERS_URL);
    EXPECT_EQ(flashes(), c.flashed) << c.id << c.mode.value_or("-");
    sql::Connection db = open_db();
    const sql::Value connection = db.scalar("SELECT connection FROM printers WHERE id = ?", {c.id});
    // For id 999 there is no row and the query yields null, which is mapped to the empty string
    // that case expects.
    EXPECT_EQ(connection.is_null() ? "" : connection.as_text(), c.connection) << c.id;
  }
  // With both account values stored, the switch refused above now succeeds.
  store_setting("bambu_access_token", "tokentokentoken1");
  client->post("/einstellungen/drucker/" + std::to_string(lan) + "/verbindung", {{"mode", "cloud"}});
  EXPECT_EQ(flashes(), one("success", "„Keller“ nutzt jetzt die Bambu Cloud."));
  // The way back succeeds without entering anything again, so the switch to the cloud must have
  // kept the LAN address and code.
  client->post("/einstellungen/drucker/" + std::to_string(lan) + "/verbindung", {{"mode", "lan"}});
  EXPECT_EQ(flashes(), one("success", "„Keller“ nutzt jetzt die LAN-Verbindung."));
}

// A serial may appear on the page, an access code or key may not. For a key, the page says only
// that one is stored.
TEST_F(CostingTab, PrintersSectionShowsFlagsButNoCodesOrKeys) {
  add_printer("Lan", "SERLAN0001", "lan", "192.168.1.9", "lancode9876");
  add_printer("Mk4", "prusalink:0123456789ab", "lan", "http://10.0.0.5", "prusakey4321", "prusalink");
  const std::string html = client->get("/einstellungen/?tab=kalkulation").data();
  EXPECT_EQ(html.find("lancode9876"), std::string::npos);
  EXPECT_EQ(html.find("prusakey4321"), std::string::npos);
  // The last text is only the parameter's name, as the value after it depends on the printer's id.
  for (const char* part : {"id=\"section-drucker\"", "id=\"section-drucker-netz\"", "Netzwerkdrucker", "SERLAN0001",
                           "(mit Schlüssel)", "drucker_bearbeiten="})
    EXPECT_NE(html.find(part), std::string::npos) << part;
}

}  // namespace
