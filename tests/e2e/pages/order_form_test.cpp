// The order form in headless Chromium, driven over the DevTools pipe: fill a
// print part and an article position, submit, and compare the stored rows.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/spawn.h"
#include "server_process.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* CHROMIUM = "/usr/bin/chromium";

// One headless Chromium on a DevTools pipe with one page.
class Browser {
 public:
  explicit Browser(const fs::path& profile) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    platform::SpawnOptions options;
    options.fds = {{pair[1], 3}, {pair[1], 4}};
    options.new_process_group = true;
    options.quiet = true;
    pid_ = platform::spawn({CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--remote-debugging-pipe", "--user-data-dir=" + profile.string(), "about:blank"},
                           options);
    ::close(pair[1]);
    fd_ = pair[0];
    const json target = call("Target.createTarget", {{"url", "about:blank"}});
    session_ = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}})["sessionId"];
    call("Page.enable", json::object(), session_);
  }
  ~Browser() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      platform::wait_child(pid_);
    }
  }

  void open(const std::string& url) {
    call("Page.navigate", {{"url", url}}, session_);
    wait_event("Page.loadEventFired");
  }
  // Runs a script in the page and answers its value.
  json evaluate(const std::string& script) {
    const json r = call("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}}, session_);
    if (r.contains("exceptionDetails")) throw std::runtime_error(r["exceptionDetails"].dump());
    return r["result"].value("value", json());
  }
  // Runs a script that submits a form and waits for the next page.
  void submit(const std::string& script) {
    events_.clear();
    evaluate(script);
    wait_event("Page.loadEventFired");
  }

 private:
  json call(const std::string& method, json params, const std::string& session = "") {
    const int id = next_id_++;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string data = message.dump();
    data.push_back('\0');
    if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
      throw std::runtime_error("send");
    for (;;) {
      json reply = receive();
      if (reply.contains("id") && reply["id"] == id) {
        if (reply.contains("error")) throw std::runtime_error(reply["error"].dump());
        return reply.value("result", json::object());
      }
      if (!reply.contains("id")) events_.push_back(std::move(reply));
    }
  }
  void wait_event(const std::string& method) {
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it)
        if (it->value("method", "") == method) {
          events_.erase(it);
          return;
        }
      json message = receive();
      if (!message.contains("id")) events_.push_back(std::move(message));
    }
  }
  json receive() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      const size_t nul = inbox_.find('\0');
      if (nul != std::string::npos) {
        json message = json::parse(inbox_.substr(0, nul), nullptr, false);
        inbox_.erase(0, nul + 1);
        return message;
      }
      if (Clock::now() > deadline) throw std::runtime_error("Zeitüberschreitung");
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("Browser beendet");
      inbox_.append(buffer, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int next_id_ = 1;
  std::string session_;
  std::string inbox_;
  std::deque<json> events_;
};

class OrderFormTest : public ::testing::Test {
 protected:
  e2e::ServerProcess process;
  fs::path data_dir, profile;

  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    ASSERT_NE(std::getenv("NORVELKA_TEST_SERVER"), nullptr);
    data_dir = e2e::temp_dir("norvelka-e2e-auftrag");
    profile = e2e::temp_dir("norvelka-e2e-auftrag-chromium");
    process.start(data_dir);
    ASSERT_GT(process.port(), 0) << "Testserver nicht gestartet";
  }
  void TearDown() override {
    process.stop();
    std::error_code ec;
    if (!data_dir.empty()) fs::remove_all(data_dir, ec);
    if (!profile.empty()) fs::remove_all(profile, ec);
  }
};

// Sets a field of the first part (or of the page) and tells the page.
const char* HELPERS = R"JS(
  function setField(root, name, value) {
    var el = root.querySelector('[name="' + name + '"]');
    el.value = value;
    el.dispatchEvent(new Event('change', {bubbles: true}));
  }
  var form = document.getElementById('of-form'), part = document.querySelector('.of-part');
)JS";

TEST_F(OrderFormTest, PrintPartAndArticlePositionAreStoredAsFilled) {
  sql::Connection db(data_dir / "database.db");
  db.execute("INSERT INTO customers (customer_number, name, street, zip_code, city) VALUES (1, 'Anna', 'Weg 1', '12345', 'Ort')");
  db.execute(
      "INSERT INTO articles (name, article_number, kind, stock_enabled, stock_min, print_hours) "
      "VALUES ('Vase', 1, 'druck', 1, 5, 1.5)");
  const std::int64_t article = db.last_insert_rowid();
  db.execute("INSERT INTO article_filaments (article_id, slot, material, color) VALUES (?, 1, 'PLA', 'Rot')", {article});
  db.execute("INSERT INTO article_stock_moves (article_id, combo, delta) VALUES (?, 'PLA|Rot', 6)", {article});
  db.commit();

  Browser browser(profile);
  browser.open(process.url("/auftraege/neu"));
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    setField(part, 'item_description', 'Vase');
    setField(part, 'item_quantity', '3');
    setField(part, 'item_filament_grams', '12,5');
    setField(part, 'item_filament_price_per_kg', '20');
    setField(part, 'item_print_time_hours', '2');
    setField(part, 'item_price', '10');
    setField(part, 'item_color_hex', 'd32f2f');
    setField(part, 'item_wish_label', 'Farbe');
    setField(part, 'item_wish_text', 'rot');
    setField(form, 'shipping_method', 'Paket');
    setField(form, 'shipping_cost', '4,90');
    form.requestSubmit();
  )JS");
  auto item = db.query_one("SELECT * FROM order_items");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["description"].as_text(), "Vase \u2013 Farbe: rot");
  EXPECT_EQ((*item)["quantity"].as_double(), 3);
  EXPECT_EQ((*item)["filament_grams"].as_double(), 37.5);
  EXPECT_EQ((*item)["print_time_hours"].as_double(), 6);
  EXPECT_EQ((*item)["item_price"].as_double(), 30);
  EXPECT_EQ((*item)["material_cost"].as_double(), 0.75);
  EXPECT_EQ((*item)["color_hex"].as_text(), "#D32F2F");
  auto order = db.query_one("SELECT * FROM orders");
  EXPECT_EQ((*order)["shipping_cost"].as_double(), 4.9);

  browser.open(process.url("/auftraege/neu"));
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    setField(form, 'order_type', 'standard');
    setField(part, 'item_article_id', form.querySelector('[name="item_article_id"] option:nth-child(2)').value);
    setField(part, 'item_quantity', '2');
    setField(part, 'item_unit_price', '15');
    form.requestSubmit();
  )JS");
  item = db.query_one("SELECT * FROM order_items ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["description"].as_text(), "Vase");
  EXPECT_EQ((*item)["article_id"].as_int(), article);
  EXPECT_EQ((*item)["stock_reserved"].as_int(), 2);
  EXPECT_EQ((*item)["item_price"].as_double(), 30);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM orders").as_int(), 2);
}

// The calculator hands over totals for the quantity; the form shows one
// piece, so saving does not multiply twice and 10.00 for 3 pieces stays 10.00.
TEST_F(OrderFormTest, CalculatorHandOverIsSavedWithItsTotals) {
  sql::Connection db(data_dir / "database.db");
  db.execute("INSERT INTO customers (customer_number, name) VALUES (1, 'Anna')");
  db.commit();
  Browser browser(profile);
  browser.open(process.url("/preisrechner/"));
  browser.evaluate(R"JS(
    fetch('/preisrechner/als-auftrag', {method: 'POST', redirect: 'manual', body: new URLSearchParams({parts: JSON.stringify([{
      description: 'Halter', quantity: '3', hours: '1,5', labor_minutes: '5', price_manual: '1', price: '3,3333',
      filaments: JSON.stringify([{material: 'PLA', color: 'Rot', grams: '12,5', price_per_kg: '20'},
                                 {material: 'PETG', color: 'Blau', grams: '2', price_per_kg: '30'}])}])})})
      .then(function () { document.title = 'fertig'; });
  )JS");
  for (int i = 0; i < 100 && browser.evaluate("document.title") != "fertig"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  browser.open(process.url("/auftraege/neu?aus=preisrechner"));
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    form.requestSubmit();
  )JS");
  const auto item = db.query_one("SELECT * FROM order_items");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["description"].as_text(), "Halter");
  EXPECT_EQ((*item)["quantity"].as_double(), 3);
  EXPECT_EQ((*item)["item_price"].as_double(), 10.0);
  EXPECT_EQ((*item)["print_time_hours"].as_double(), 4.5);
  EXPECT_EQ((*item)["labor_minutes"].as_double(), 15);
  EXPECT_EQ((*item)["filament_grams"].as_double(), 43.5);
  EXPECT_EQ((*item)["material"].as_text(), "PLA, PETG");
}

// The edit form shows one piece of a part that stores totals; saved
// unchanged, the totals come back exactly, also when 10.00 does not divide
// by 3. A locked order with a final price and shipping saves unchanged prices.
TEST_F(OrderFormTest, EditSavedUnchangedKeepsTheFigures) {
  sql::Connection db(data_dir / "database.db");
  db.execute("INSERT INTO customers (customer_number, name, street, zip_code, city) VALUES (1, 'Anna', 'Weg 1', '12345', 'Ort')");
  const std::int64_t customer = db.last_insert_rowid();
  db.execute(
      "INSERT INTO orders (order_number, customer_id, status, order_type, shipping_method, shipping_cost) "
      "VALUES (1, ?, 'angefragt', 'individual', 'Paket', 4.9)",
      {customer});
  const std::int64_t open_order = db.last_insert_rowid();
  db.execute(
      "INSERT INTO order_items (order_id, sort_order, description, material, color, quantity, filament_grams, "
      "filament_price_per_kg, print_time_hours, item_price) VALUES (?, 0, 'Halter', 'PLA', 'Rot', 3, 40, 20, 4.5, 10.0)",
      {open_order});
  db.execute(
      "INSERT INTO orders (order_number, customer_id, status, order_type, shipping_method, shipping_cost, final_price) "
      "VALUES (2, ?, 'in_arbeit', 'individual', 'Paket', 4.9, 25)",
      {customer});
  const std::int64_t locked_order = db.last_insert_rowid();
  db.execute(
      "INSERT INTO order_items (order_id, sort_order, description, quantity, filament_grams, print_time_hours, "
      "item_price) VALUES (?, 0, 'Schale', 3, 37.5, 2, 10.0)",
      {locked_order});
  db.execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, amount) "
      "VALUES ('R-1', ?, ?, '2026-01-01', '2026-01-15', 25)",
      {locked_order, customer});
  db.commit();

  Browser browser(profile);
  for (const std::int64_t id : {open_order, locked_order}) {
    browser.open(process.url("/auftraege/" + std::to_string(id) + "/bearbeiten"));
    browser.submit(std::string(HELPERS) + R"JS(
      setField(form, 'notes', 'geprüft');
      form.requestSubmit();
    )JS");
    EXPECT_EQ(db.scalar("SELECT notes FROM orders WHERE id = ?", {id}).as_text(), "geprüft") << id;
  }
  auto item = db.query_one("SELECT * FROM order_items WHERE order_id = ?", {open_order});
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["quantity"].as_double(), 3);
  EXPECT_EQ((*item)["filament_grams"].as_double(), 40);
  EXPECT_EQ((*item)["print_time_hours"].as_double(), 4.5);
  EXPECT_EQ((*item)["item_price"].as_double(), 10.0);
  item = db.query_one("SELECT * FROM order_items WHERE order_id = ?", {locked_order});
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["filament_grams"].as_double(), 37.5);
  EXPECT_EQ((*item)["print_time_hours"].as_double(), 2);
  EXPECT_EQ((*item)["item_price"].as_double(), 10.0);
  const auto order = db.query_one("SELECT final_price, shipping_cost FROM orders WHERE id = ?", {locked_order});
  EXPECT_EQ((*order)[0].as_double(), 25);
  EXPECT_EQ((*order)[1].as_double(), 4.9);
}

}  // namespace
