// The writers of the printers table on the application's database: display
// order, identity by serial or by kind and address, blank fields that keep
// the stored value, and the removal that takes a printer off planned parts.

#include <regex>

#include "app/printers/records.h"
#include "common/test_app.h"

namespace {

namespace rec = app::printers::records;

class PrinterRecords : public test_common::TestApp {
 protected:
  PrinterRecords() : TestApp("norvelka-printer-records") {}
  sql::Connection db{":memory:"};
  void SetUp() override {
    TestApp::SetUp();
    db = open_db();
  }
  void TearDown() override {
    db.close();
    TestApp::TearDown();
  }
  // name|device_id|sort_order|connection|lan_ip|code|kind of a row.
  std::string row(std::int64_t id) {
    const auto r = db.query_one(
        "SELECT COALESCE(name, '-') || '|' || COALESCE(device_id, '-') || '|' || COALESCE(sort_order, '-') || '|' || "
        "connection || '|' || COALESCE(lan_ip, '-') || '|' || COALESCE(lan_access_code, '-') || '|' || kind "
        "FROM printers WHERE id = ?",
        {id});
    return r ? (*r)[0].as_text() : "<none>";
  }
  std::int64_t id_of(const char* device_id) {
    return db.scalar("SELECT id FROM printers WHERE device_id = ?", {device_id}).as_int();
  }
  std::int64_t count() { return db.scalar("SELECT COUNT(*) FROM printers").as_int(); }
};

TEST_F(PrinterRecords, NewRowsTakeTheNextPlaceAndGapsStay) {
  EXPECT_TRUE(rec::add_printer(db, "SER00000001", std::nullopt));
  EXPECT_TRUE(rec::add_printer(db, "SER00000002", std::string("Zwei")));
  EXPECT_EQ(row(id_of("SER00000001")), "SER00000001|SER00000001|0|cloud|-|-|bambu");
  EXPECT_EQ(row(id_of("SER00000002")), "Zwei|SER00000002|1|cloud|-|-|bambu");
  db.execute("UPDATE printers SET sort_order = 5 WHERE device_id = 'SER00000002'");
  rec::store_lan_printer(db, "SER00000003", "", "192.168.1.9", "abcd1234");
  EXPECT_EQ(row(id_of("SER00000003")), "SER00000003|SER00000003|6|lan|192.168.1.9|abcd1234|bambu");
}

TEST_F(PrinterRecords, AddingAStoredSerialOnlyRenames) {
  rec::store_lan_printer(db, "SER00000001", "Werkstatt", "192.168.1.9", "abcd1234");
  const std::int64_t id = id_of("SER00000001");
  struct Case {
    std::optional<std::string> name;
    const char* want;
  } cases[] = {
      {std::nullopt, "Werkstatt|SER00000001|0|lan|192.168.1.9|abcd1234|bambu"},
      {"", "Werkstatt|SER00000001|0|lan|192.168.1.9|abcd1234|bambu"},
      {"Keller", "Keller|SER00000001|0|lan|192.168.1.9|abcd1234|bambu"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(rec::add_printer(db, "SER00000001", c.name));
    EXPECT_EQ(row(id), c.want) << c.name.value_or("none");
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(PrinterRecords, LanSaveTurnsACloudRowIntoALanRowAndBlanksKeep) {
  rec::add_printer(db, "SER00000001", std::string("Cloud"));
  const std::int64_t id = id_of("SER00000001");
  struct Case {
    const char* name;
    const char* ip;
    const char* code;
    const char* want;
  } cases[] = {
      // Never had a code: an empty one leaves it without.
      {"", "192.168.1.9", "", "Cloud|SER00000001|0|lan|192.168.1.9|-|bambu"},
      {"Werkstatt", "192.168.1.9", "abcd1234", "Werkstatt|SER00000001|0|lan|192.168.1.9|abcd1234|bambu"},
      // A new address with an empty code keeps the code.
      {"", "192.168.1.10", "", "Werkstatt|SER00000001|0|lan|192.168.1.10|abcd1234|bambu"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(rec::store_lan_printer(db, "SER00000001", c.name, c.ip, c.code));
    EXPECT_EQ(row(id), c.want) << c.ip << c.code;
  }
}

TEST_F(PrinterRecords, HttpPrintersByIdOrByKindAndAddress) {
  const auto [first, inserted] = rec::save_http_printer(db, "prusalink", std::nullopt, "", "http://10.0.0.5", "key1");
  EXPECT_TRUE(inserted);
  EXPECT_TRUE(std::regex_match(
      row(first),
      std::regex(R"(http://10\.0\.0\.5\|prusalink:[0-9a-f]{12}\|0\|lan\|http://10\.0\.0\.5\|key1\|prusalink)")))
      << row(first);
  const std::string device = db.scalar("SELECT device_id FROM printers WHERE id = ?", {first}).as_text();

  // Same kind and address, no id: the first row, blank key and name kept.
  EXPECT_EQ(rec::save_http_printer(db, "prusalink", std::nullopt, "", "http://10.0.0.5", ""),
            std::make_pair(first, false));
  EXPECT_EQ(row(first), "http://10.0.0.5|" + device + "|0|lan|http://10.0.0.5|key1|prusalink");
  // The same address under another kind is another printer.
  const auto [other, other_new] = rec::save_http_printer(db, "octoprint", std::nullopt, "O", "http://10.0.0.5", "k");
  EXPECT_TRUE(other_new);
  // The id of a row of another kind is ignored: kind and address decide.
  EXPECT_EQ(rec::save_http_printer(db, "prusalink", other, "Mk4", "http://10.0.0.5", ""), std::make_pair(first, false));
  EXPECT_EQ(row(first), "Mk4|" + device + "|0|lan|http://10.0.0.5|key1|prusalink");
  // Found by id, moved to a new address: the address is replaced; a blank
  // key is kept unless the caller says the key stays with the old address.
  EXPECT_EQ(rec::save_http_printer(db, "prusalink", first, "", "http://10.0.0.6", ""), std::make_pair(first, false));
  EXPECT_EQ(row(first), "Mk4|" + device + "|0|lan|http://10.0.0.6|key1|prusalink");
  EXPECT_EQ(rec::save_http_printer(db, "prusalink", first, "", "http://10.0.0.7", "", false),
            std::make_pair(first, false));
  EXPECT_EQ(row(first), "Mk4|" + device + "|0|lan|http://10.0.0.7||prusalink");
  EXPECT_EQ(count(), 2);
}

TEST_F(PrinterRecords, RemovalClearsOnlyItsPlannedPartsAndLeavesBlocks) {
  rec::add_printer(db, "SER00000001", std::nullopt);
  rec::add_printer(db, "SER00000002", std::nullopt);
  const std::int64_t gone = id_of("SER00000001");
  const std::int64_t kept = id_of("SER00000002");
  db.execute("INSERT INTO customers (name) VALUES ('K')");
  db.execute("INSERT INTO orders (customer_id) VALUES (?)", {db.last_insert_rowid()});
  const std::int64_t order = db.last_insert_rowid();
  for (std::int64_t printer : {gone, kept})
    db.execute(
        "INSERT INTO order_items (order_id, planned_start, planned_printer_id) VALUES (?, '2026-01-05 08:00', ?)",
        {order, printer});
  db.execute("INSERT INTO printer_blocks (title, printer_id) VALUES ('Wartung', ?)", {gone});

  rec::_remove_printer(db, gone);
  rec::_remove_printer(db, 9999);  // unknown: nothing happens
  EXPECT_EQ(row(gone), "<none>");
  EXPECT_EQ(count(), 1);
  const auto items = db.query("SELECT planned_printer_id, planned_start FROM order_items ORDER BY id");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0][0].is_null());
  EXPECT_EQ(items[0][1].as_text(), "2026-01-05 08:00");
  EXPECT_EQ(items[1][0].as_int(), kept);
  EXPECT_EQ(db.scalar("SELECT printer_id FROM printer_blocks").as_int(), gone);
}

}  // namespace
