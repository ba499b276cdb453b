// The LAN printer input check, the printer list and the address policies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "app/address_check.h"
#include "app/db/connection.h"
#include "app/printers/bambu_client.h"
#include "common/test_app.h"

namespace {

namespace bc = app::printers::bambu;

// Holds table-driven checks of the LAN input validation and of the address policies, then checks
// on a real test database which printer rows lead to a connection. The two table tests need no
// set-up: each row carries its input and expected outcome, and an empty message stands for
// accepted input. The database test fills the printers and settings tables through the fixture's
// helpers, which commit on connections of their own, and reads the result through one connection
// that stays open.
TEST(LanInput, ChecksInOrderAndStopsAtTheFirstFailure) {
  const std::string bad_number = "Die IP-Adresse ist ungültig (jede Zahl höchstens 255), z. B. 192.168.178.50.";
  const std::string no_address = "Bitte die IP-Adresse des Druckers angeben, z. B. 192.168.178.50.";
  const std::string bad_serial =
      "Bitte die Seriennummer des Druckers angeben (8–24 Buchstaben/Ziffern, steht am Drucker und in Bambu Studio).";
  const std::string bad_code =
      "Bitte den Zugangscode vom Druckerdisplay angeben (Buchstaben/Ziffern, meist 8 Zeichen).";
  const std::string ok;
  struct Case {
    const char* ip;
    const char* serial;
    const char* code;
    bool require_code;
    // A reference, so the message strings must be declared before the table and outlive it.
    const std::string& expected;
  };
  // One character more than the 253 a DNS name may have in text form. The table keeps only its
  // c_str() pointer, so the string has to stay alive and unchanged until the loop is done.
  const std::string long_host(254, 'a');
  const Case cases[] = {
      {"192.168.178.50", "01P00A123456789", "12345678", true, ok},
      {"192.168.178.256", "01P00A123456789", "12345678", true, bad_number},
      {"010.1.1.1", "01P00A123456789", "12345678", true, ok},
      {"192.168.1", "01P00A123456789", "12345678", true, ok},
      {"drucker.local", "01P00A123456789", "12345678", true, ok},
      {"", "01P00A123456789", "12345678", true, no_address},
      {"-drucker", "01P00A123456789", "12345678", true, no_address},
      {long_host.c_str(), "01P00A123456789", "12345678", true, no_address},
      {"192.168.178.256", "x", "", true, bad_number},
      {"", "x", "", true, no_address},
      {"192.168.1.5", "0123456", "12345678", true, bad_serial},
      {"192.168.1.5", "01P00-A1234", "12345678", true, bad_serial},
      {"192.168.1.5", "abcdefgh12345678ABCDEFGH", "12345678", true, ok},
      {"192.168.1.5", "01p00a123456789", "12345678", true, ok},
      {"192.168.1.5", "01P00A123456789", "", false, ok},
      {"192.168.1.5", "01P00A123456789", "", true, bad_code},
      {"192.168.1.5", "01P00A123456789", "abcd", true, ok},
      {"192.168.1.5", "01P00A123456789", "12345678901234567", true, bad_code},
  };
  for (const Case& c : cases) {
    const auto result = bc::validate_lan_input(c.ip, c.serial, c.code, c.require_code);
    EXPECT_EQ(result.error(), c.expected) << c.ip << " " << c.serial << " " << c.code;
  }
}

// Turns a literal address into a socket address, trying IPv4 before IPv6. The storage is large
// enough for both, and the family is set only once the text has parsed. Text that is neither form
// records a failure but still returns, with the family left at zero; a fatal assertion cannot be
// used in a function that returns a value.
sockaddr_storage address(const char* text) {
  sockaddr_storage storage{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << text;
  }
  return storage;
}

TEST(AddressPolicies, HomeNetworkAndPublicOnly) {
  using app::address_check::Policy;
  struct Case {
    const char* address;
    bool home;
    bool public_only;
  };
  const Case cases[] = {
      {"192.168.178.50", true, false},
      {"10.0.0.8", true, false},
      {"172.16.4.1", true, false},
      {"100.64.0.9", true, false},
      {"93.184.216.34", true, true},
      {"127.0.0.1", false, false},
      {"127.8.9.10", false, false},
      {"169.254.1.1", false, false},
      {"224.0.0.251", false, false},
      {"0.0.0.0", false, false},
      {"::1", false, false},
      {"::", false, false},
      {"::ffff:127.0.0.1", false, false},
      {"::ffff:192.168.1.5", true, false},
      {"fe80::1", false, false},
      {"ff02::1", false, false},
      {"fd12:3456::1", true, false},
      {"2a00:1450:4001::1", true, true},
  };
  for (const Case& c : cases) {
    const sockaddr_storage a = address(c.address);
    const auto* sa = reinterpret_cast<const sockaddr*>(&a);
    EXPECT_EQ(app::address_check::is_allowed(sa, Policy::HomeNetwork), c.home) << c.address;
    EXPECT_EQ(app::address_check::is_allowed(sa, Policy::PublicOnly), c.public_only) << c.address;
  }
  // The table refuses this same address under HomeNetwork; the extra argument true is what lets it
  // through here.
  const sockaddr_storage loopback = address("127.0.0.1");
  EXPECT_TRUE(app::address_check::is_allowed(reinterpret_cast<const sockaddr*>(&loopback), Policy::HomeNetwork, true));
}

class PrinterList : public test_common::TestApp {
 protected:
  PrinterList() : TestApp("norvelka-printer-list") {}
  // Null pointers for device_id, lan_ip and code become a default sql::Value, while "" stays an
  // empty text, so a test can set up both a missing and a blank field.
  void add(int id, int sort_order, const char* kind, const char* connection, const char* device_id, const char* lan_ip,
           const char* code) {
    auto db = open_db();
    db.execute(
        "INSERT INTO printers (id, name, device_id, sort_order, connection, kind, lan_ip, lan_access_code) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, "P", device_id ? sql::Value(device_id) : sql::Value(), sort_order, connection, kind,
         lan_ip ? sql::Value(lan_ip) : sql::Value(), code ? sql::Value(code) : sql::Value()});
    db.commit();
  }
  // Commits at once, because the test reads the setting through a different connection.
  void setting(const char* key, const char* value) {
    auto db = open_db();
    app::db::set_setting(db, key, value);
    db.commit();
  }
};

TEST_F(PrinterList, WhichPrintersAreWanted) {
  auto db = open_db();
  EXPECT_TRUE(bc::cloud_device_ids(db).empty());
  EXPECT_TRUE(bc::detail::_lan_rows(db).empty());
  EXPECT_FALSE(bc::is_configured(db));

  add(1, 1, "bambu", "cloud", "CLOUDB", "192.168.1.9", "1234");  // LAN fields of a cloud row are not used
  add(2, 1, "bambu", "cloud", "CLOUDA", nullptr, nullptr);
  add(3, 0, "bambu", "cloud", "CLOUDC", nullptr, nullptr);
  add(4, 0, "bambu", "lan", "LANNOCODE", "192.168.1.10", "");
  add(5, 0, "bambu", "lan", "LANNOIP", "", "1234");
  add(6, 0, "moonraker", "lan", "KLIPPER", "http://192.168.1.11", "key");
  std::vector<std::string> ids;
  // The ids are optional values; a missing one would show up as "-" in the comparison instead of
  // vanishing.
  for (const auto& id : bc::cloud_device_ids(db)) ids.push_back(id.value_or("-"));
  // sort_order comes first, so CLOUDC (0) leads. CLOUDB and CLOUDA share sort_order 1 and keep the
  // order of their rows, not that of their device ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"CLOUDC", "CLOUDB", "CLOUDA"}));
  // Row 4 has no code, row 5 no address, and row 6 is not of kind "bambu", so none counts as a LAN
  // printer to connect to.
  EXPECT_TRUE(bc::detail::_lan_rows(db).empty());
  EXPECT_FALSE(bc::cloud_configured(db));
  EXPECT_FALSE(bc::is_configured(db));

  setting("bambu_user_id", "123");
  // The user id alone is not enough: an empty token counts as missing.
  setting("bambu_access_token", "");
  EXPECT_FALSE(bc::cloud_configured(db));
  setting("bambu_access_token", "tok");
  EXPECT_TRUE(bc::cloud_configured(db));
  const auto wanted = bc::detail::_desired_connections(db);
  // The three cloud printers share one connection, which carries their ids in list order.
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].first, "cloud");
  EXPECT_EQ(wanted[0].second.username, "u_123");
  EXPECT_EQ(wanted[0].second.password, "tok");
  EXPECT_EQ(wanted[0].second.verify_tls, true);
  EXPECT_EQ(wanted[0].second.device_ids, (std::vector<std::string>{"CLOUDC", "CLOUDB", "CLOUDA"}));

  // Without a user id the cloud connection drops out although its rows and token remain, which
  // leaves the LAN row added next as the only wanted connection.
  setting("bambu_user_id", "");
  add(7, 0, "bambu", "lan", "LANOK", " ", "abcd");  // blanks count as present
  EXPECT_FALSE(bc::cloud_configured(db));
  EXPECT_TRUE(bc::is_configured(db));
  const auto lan = bc::detail::_desired_connections(db);
  ASSERT_EQ(lan.size(), 1u);
  // The key holds the row's id, here 7, so two LAN printers get separate connections.
  EXPECT_EQ(lan[0].first, "lan:7");
  EXPECT_EQ(lan[0].second.username, "bblp");
  EXPECT_EQ(lan[0].second.password, "abcd");
  EXPECT_EQ(lan[0].second.verify_tls, false);
}

}  // namespace
