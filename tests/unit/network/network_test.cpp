// LAN sharing: the switch, the LAN address and URL, which requests count as
// coming from this PC (also over real sockets), and the machine actions that
// only this PC may ask for.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/db/connection.h"
#include "app/files.h"
#include "app/network.h"
#include "common/temp_dir.h"
#include "sql/connection.h"
#include "web/app.h"
#include "web/server.h"
#include "web/session.h"
#include "web/testing.h"

namespace {

using namespace test_common;
namespace network = app::network;
namespace firewall = platform::firewall;

// ---- the switch ----

class SwitchTest : public ::testing::Test {
 protected:
  fs::path dir;
  // Optional, so that SetUp can open the database once the directory exists and TearDown can close
  // it before the directory goes.
  std::optional<sql::Connection> db;
  void SetUp() override {
    dir = make_temp_dir("lock-lan");
    db.emplace(app::db::open_connection(dir / "database.db"));
    db->execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
  }
  void TearDown() override {
    // The database file lies inside the directory, so the connection is closed first. The error
    // code overload keeps a failed cleanup from throwing out of TearDown.
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Takes a sql::Value rather than a string so that a test can also store NULL. Replacing the row
  // lets a loop store one value after another under the same key.
  void store(const sql::Value& value) {
    db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {network::LAN_ACCESS_KEY, value});
    db->commit();
  }
};

TEST_F(SwitchTest, OnlyTheTextOneSwitchesOn) {
  // This has to come before the loop: after the first store() there is a row for the rest of the
  // test.
  EXPECT_FALSE(network::lan_access_enabled(*db)) << "no row";
  struct Case {
    sql::Value value;
    bool on;
  };
  // Only "1" without blanks counts as on. Words such as "true", an empty text and NULL, written
  // here as sql::Value(), all count as off.
  for (const Case& c : {Case{"1", true}, Case{"0", false}, Case{"true", false}, Case{"yes", false}, Case{" 1", false},
                        Case{"1 ", false}, Case{"", false}, Case{sql::Value(), false}}) {
    store(c.value);
    EXPECT_EQ(network::lan_access_enabled(*db), c.on) << c.value.repr();
  }
}

// ---- address and URL ----

TEST(LanAddress, LanIpIsNoLoopbackAddress) {
  const auto ip = network::lan_ip();
  // A machine without a network has no such address, which is no error, so the test is skipped
  // there.
  if (!ip) GTEST_SKIP() << "no route on this machine";
  in_addr parsed{};
  // inet_pton returns 1 only for a well-formed dotted IPv4 address, so a host name or an IPv6
  // address would fail here.
  EXPECT_EQ(inet_pton(AF_INET, ip->c_str(), &parsed), 1) << *ip;
  // rfind with start position 0 can match only at the beginning, so a result of 0 would mean that
  // the address starts with "127.".
  EXPECT_NE(ip->rfind("127.", 0), 0u) << *ip;
  EXPECT_EQ(network::lan_url(), "http://" + *ip + ":5000/");
}

TEST(LanAddress, UrlOfAnAddress) {
  EXPECT_EQ(network::lan_url_of(std::string("192.168.1.20")), "http://192.168.1.20:5000/");
  // Without an address there is no URL at all, not one with an empty host.
  EXPECT_EQ(network::lan_url_of(std::nullopt), std::nullopt);
}

TEST(LanAddress, OnlyTheTwoLoopbackTextsAreLocal) {
  struct Case {
    const char* address;
    bool local;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"::1", true}, Case{"127.0.0.2", false}, Case{"127.1.2.3", false},
                        Case{"::ffff:127.0.0.1", false}, Case{"0:0:0:0:0:0:0:1", false}, Case{"localhost", false},
                        Case{"192.168.1.20", false}, Case{"", false}, Case{" 127.0.0.1", false}}) {
    EXPECT_EQ(network::is_local_address(c.address), c.local) << c.address;
  }
}

// ---- over real sockets ----

// The first IPv4 address of an interface that is up and not loopback.
std::optional<std::string> non_loopback_ipv4() {
  // The address the app itself would show is preferred. The walk over the interfaces is for
  // machines where lan_ip() finds none.
  if (auto ip = network::lan_ip()) return ip;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    // An interface may have no address at all, so the pointer is checked before the family is
    // read. IPv6 entries are passed over because http_get() speaks IPv4 only.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    // Setting found also ends the loop through its condition, so the first match wins.
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  // The list belongs to the caller and must be freed. The address was copied into a string before,
  // so it outlives the list.
  freeifaddrs(list);
  return found;
}

// One HTTP/1.1 request over a plain socket; the whole answer.
std::string http_get(const std::string& ip, int port, const std::string& path, const std::string& extra_headers = {}) {
  // The extra headers go into the request as they are, so each of them must end with its own \r\n.
  // Otherwise it would run into the Connection line that follows.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    // This text holds none of the answers the test looks for, so a failed connection shows up as a
    // failed expectation that prints it.
    return "connect failed";
  }
  // "Connection: close" asks the server to hang up after its answer. The read loop below relies on
  // that: it ends when read() returns 0, and on a connection kept open it would wait for more.
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + ip + "\r\n" + extra_headers + "Connection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  // One read() may bring only a part of the answer, so the pieces are gathered until the
  // connection ends or an error stops the loop.
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

TEST(LanPeer, AConnectionThroughTheLanAddressIsNotLocal) {
  const auto ip = non_loopback_ipv4();
  if (!ip) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  web::Application application;
  // The route answers with the verdict on the address the server recorded for the connection, so
  // the body tells how each request was judged.
  application.add_url_rule("/wer", "wer", [](web::Request& request) {
    return web::text(network::is_local_address(request.remote_addr) ? "lokal" : "fremd");
  });
  web::Server server(application);
  const int port = server.start("0.0.0.0", 0);

  const std::string local = http_get("127.0.0.1", port, "/wer");
  // The blank line that ends the headers is part of the search text, so the word has to stand at
  // the start of the body.
  EXPECT_NE(local.find("\r\n\r\nlokal"), std::string::npos) << local;
  // The request comes from this same machine, but through its LAN address, and the server then
  // sees that address as the peer. Such a request counts as foreign, although no second device is
  // involved.
  const std::string peer = http_get(*ip, port, "/wer");
  EXPECT_NE(peer.find("\r\n\r\nfremd"), std::string::npos) << peer;
  // Headers that claim a loopback origin change nothing: the verdict rests on the address of the
  // socket, and the client writes its headers itself.
  const std::string forwarded =
      http_get(*ip, port, "/wer", "X-Forwarded-For: 127.0.0.1\r\nX-Real-IP: 127.0.0.1\r\nForwarded: for=127.0.0.1\r\n");
  EXPECT_NE(forwarded.find("\r\n\r\nfremd"), std::string::npos) << forwarded;
  server.stop();
}

// ---- machine actions ----

// The flashed messages of one request as the test routes answer them.
nlohmann::json flashed(const std::string& category, const std::string& message) {
  // A list holding one pair, such as [["error", "text"]]. The arrays are spelled out because
  // nlohmann::json turns a bare brace list of pairs that start with a string into an object.
  return nlohmann::json::array({nlohmann::json::array({category, message})});
}

// Adds a small application to the database of SwitchTest, with one route for the folder and two
// for the firewall. PowerShell is replaced by a function that counts its calls, so a test can
// prove that a refused request started nothing.
class ActionTest : public SwitchTest {
 protected:
  web::Application application;
  std::unique_ptr<web::TestClient> client;
  int ps_calls = 0;
  // What the status script is made to print: the firewall is on and a rule allows the program in
  // the private profile. The firewall test below expects this to be read as "ok".
  std::string ps_output = R"({"firewall": true, "rules": [{"action": "Allow", "profile": "Private"}], "networks": []})";
  // Exit code of the elevated script only; the status script ends with 0 whatever stands here.
  int ps_exit = 0;
  firewall::Options options;

  void SetUp() override {
    // Has to run first: it creates the directory and the database that the routes below use.
    SwitchTest::SetUp();
    application.config().secret_key = std::string(32, 's');
    options.program_path = "C:\\Programme\\Norvelka\\norvelka.exe";
    options.rule_name = "Norvelka - Heimnetz";
    // The Windows rule's branch; the Linux branch has tests of its own below.
    options.windows_rule = true;
    // A script containing "Start-Process" is taken for the elevated repair: it gets ps_exit and
    // prints nothing. Any other script is the status query and gets ps_output. Both fields are
    // read at the time of the call, so a test can change them after SetUp.
    options.run_ps = [this](const std::string& script, std::chrono::seconds) {
      ++ps_calls;
      firewall::PsResult result;
      const bool elevation = script.find("Start-Process") != std::string::npos;
      result.exit_code = elevation ? ps_exit : 0;
      result.out = elevation ? "" : ps_output;
      return result;
    };
    auto flashes = [] {
      // Starting from an explicit array makes a request without messages answer [] and not null,
      // which is what the folder test compares with.
      nlohmann::json list = nlohmann::json::array();
      for (const auto& f : web::get_flashed_messages()) list.push_back({f.category, f.message});
      return web::jsonify(list);
    };
    // The routes' way of showing a machine action: a refusal flashed as an
    // error, the state only for this PC, a repair without Windows as a hint.
    const auto local = [](const web::Request& request) { return network::is_local_address(request.remote_addr); };
    application.add_url_rule(
        "/ordner", "ordner",
        [this, flashes, local](web::Request& request) {
          // The two flags say whether the request came from this PC and whether it was a POST. GET
          // is registered as well, so that the function itself gets to refuse it.
          const auto outcome = network::open_folder_on_server(dir, {local(request), request.method == "POST"});
          for (const auto& message : outcome.errors()) web::flash(message, "error");
          return flashes();
        },
        {"GET", "POST"});
    application.add_url_rule("/fw", "fw_status", [this, local](web::Request& request) {
      // The refusal comes before firewall_state() is called, so a foreign request reaches neither
      // the database nor PowerShell.
      if (!local(request)) return web::jsonify(nlohmann::json{{"error", "forbidden"}}, 403);
      return web::jsonify(network::firewall_state(*db, options));
    });
    // Shares its path with the state route and differs by method only: POST repairs, GET reports.
    application.add_url_rule("/fw", "fw_repair",
                             [this, flashes, local](web::Request& request) {
                               const auto outcome = network::repair_firewall(local(request), options);
                               if (outcome)
                                 web::flash(outcome.value(), options.windows_rule ? "success" : "info");
                               else
                                 web::flash(outcome.error(), "error");
                               return flashes();
                             },
                             {"POST"});
    client = application.test_client();
  }

  // Sets the peer address directly instead of opening a socket, so a test can pose as any device.
  web::Response send(const std::string& method, const std::string& path, const std::string& remote) {
    web::TestRequest request;
    request.method = method;
    request.path = path;
    request.remote_addr = remote;
    return client->open(request);
  }
};

// The opener is a recorder script named through the opener variable, so
// that no file manager opens: it writes the folder it was given to a file.
TEST_F(ActionTest, OpeningAFolder) {
  const fs::path record = dir / "geoeffnet.txt";
  const fs::path recorder = dir / "oeffner.sh";
  // The script writes to a .tmp file and then renames it. The test waits for the record to exist,
  // and without the rename it could find the file while it is still empty.
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (dir / "geoeffnet.tmp").string() << "\"\nmv \""
                          << (dir / "geoeffnet.tmp").string() << "\" \"" << record.string() << "\"\n";
  fs::permissions(recorder, fs::perms::owner_all);
  const char* before = std::getenv(app::files::FOLDER_OPENER_ENV);
  // Copied into a string because the pointer from getenv() may no longer be valid once setenv()
  // changes the variable.
  const std::string previous = before ? before : "";
  ::setenv(app::files::FOLDER_OPENER_ENV, recorder.c_str(), 1);

  const std::string refused = "Ordner lassen sich nur direkt am Server-PC (" + network::host_name() + ") öffnen.";
  struct Case {
    const char* method;
    const char* remote;
    std::string message;
  };
  // A GET from another device gets the refusal about the place, not the one about the method, so
  // the origin is checked first. Only a GET from this PC is told to use POST.
  for (const Case& c : {Case{"POST", "192.168.1.30", refused}, Case{"GET", "192.168.1.30", refused},
                        Case{"POST", "127.0.0.2", refused}, Case{"GET", "127.0.0.1", network::MSG_FOLDER_NEEDS_POST}}) {
    const auto response = send(c.method, "/ordner", c.remote);
    EXPECT_EQ(response.json(), flashed("error", c.message)) << c.method << " " << c.remote;
  }
  EXPECT_FALSE(fs::exists(record)) << "a refused request starts no opener";

  for (const char* remote : {"127.0.0.1", "::1"}) {
    // The record of the first address would otherwise end the wait at once for the second, and its
    // content would pass as the new result.
    fs::remove(record);
    const auto response = send("POST", "/ordner", remote);
    EXPECT_EQ(response.json(), nlohmann::json::array()) << remote << ": opened without a message";
    // The opener runs detached; its record appears once it has run.
    for (int i = 0; i < 400 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The wait lasts at most 400 times 25 ms, ten seconds. If no record has appeared by then, the
    // text read here is empty and the comparison fails.
    std::ifstream in(record);
    const std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(opened, dir.string()) << remote;
  }

  // A system without an opener says so instead of failing.
  ::setenv(app::files::FOLDER_OPENER_ENV, (dir / "kein-oeffner").c_str(), 1);
  EXPECT_EQ(send("POST", "/ordner", "127.0.0.1").json(), flashed("error", network::MSG_FOLDER_UNSUPPORTED));
  // The environment belongs to the whole test process, so the variable goes back to its earlier
  // value, or is removed if there was none. An empty value would not be the same as no variable.
  if (before)
    ::setenv(app::files::FOLDER_OPENER_ENV, previous.c_str(), 1);
  else
    ::unsetenv(app::files::FOLDER_OPENER_ENV);
}

TEST_F(ActionTest, FirewallStateOnlyForThisPcAndOnlyWithLanSharing) {
  const auto remote = send("GET", "/fw", "192.168.1.30");
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.json(), (nlohmann::json{{"error", "forbidden"}}));
  EXPECT_EQ(ps_calls, 0) << "another device never starts PowerShell";

  // The switch has not been stored yet, so sharing is off. The state is then "unbekannt" without
  // any query, and the answer has no list of public networks.
  const auto off = send("GET", "/fw", "127.0.0.1");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.json(), (nlohmann::json{{"state", "unbekannt"}, {"public", false}}));
  EXPECT_EQ(ps_calls, 0);

  store("1");
  const auto on = send("GET", "/fw", "::1");
  EXPECT_EQ(on.json(),
            (nlohmann::json{{"state", "ok"}, {"public", false}, {"public_networks", nlohmann::json::array()}}));
  // Exactly one call, because the requests before it were answered without PowerShell and one
  // state needs one script.
  EXPECT_EQ(ps_calls, 1);
}

TEST_F(ActionTest, FirewallRepairOnlyForThisPc) {
  const auto remote = send("POST", "/fw", "192.168.1.30");
  EXPECT_EQ(remote.json(), flashed("error", "Die Windows-Freigabe lässt sich nur direkt am Server-PC (" +
                                                network::host_name() + ") einrichten."));
  EXPECT_EQ(ps_calls, 0);

  // No switch is stored in this test, so the repair does not depend on LAN sharing being on.
  EXPECT_EQ(send("POST", "/fw", "127.0.0.1").json(), flashed("success", firewall::MSG_OK));
  // An elevated script that ends with this code is reported as cancelled, with a message of its
  // own.
  ps_exit = 1223;
  EXPECT_EQ(send("POST", "/fw", "127.0.0.1").json(), flashed("error", firewall::MSG_CANCELLED));
  EXPECT_EQ(send("GET", "/fw", "127.0.0.1").status, 200) << "GET stays the state, never a repair";
}

// On Linux the state is the host firewall's, with its message and the
// command that opens the port; a repair starts nothing at all.
TEST_F(ActionTest, OnLinuxTheHostFirewallIsReportedAndNothingIsRepaired) {
  // The routes read the fixture's options at each request, so changes made after SetUp still take
  // effect.
  options.windows_rule = false;
  options.host.home_network = "192.168.1.0/24";
  std::vector<std::vector<std::string>> tools;
  // Stands in for running a command and notes each one before answering. The empty result for
  // anything but ufw means that the tool did not start.
  options.host.run = [&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
    tools.push_back(argv);
    platform::host_firewall::ToolResult r;
    if (argv[0] != "ufw") return r;  // only ufw is installed
    r.started = true;
    r.exit_code = 0;
    // Incoming traffic is denied by default and only port 22 is allowed. Port 5000 is therefore
    // closed, which gives the state "gesperrt" below.
    r.out =
        "Status: active\nDefault: deny (incoming), allow (outgoing), disabled (routed)\n\n"
        "To                         Action      From\n--                         ------      ----\n"
        "22/tcp                     ALLOW IN    Anywhere\n";
    return r;
  };

  const auto off = send("GET", "/fw", "127.0.0.1");
  EXPECT_EQ(off.json()["message"], network::MSG_FIREWALL_LAN_OFF);
  EXPECT_TRUE(tools.empty()) << "nothing is probed while LAN sharing is off";
  EXPECT_EQ(send("GET", "/fw", "192.168.1.30").status, 403);
  EXPECT_TRUE(tools.empty()) << "another device never starts the tools";

  store("1");
  const auto on = send("GET", "/fw", "127.0.0.1");
  EXPECT_EQ(on.json()["state"], "gesperrt");
  EXPECT_EQ(on.json()["firewall"], "ufw");
  // The command opens the port to the home network set above and not to every address.
  EXPECT_EQ(on.json()["command"], "sudo ufw allow from 192.168.1.0/24 to any port 5000 proto tcp");

  // Drops the commands of the status query, so that the check after the repair sees only what the
  // repair itself ran.
  tools.clear();
  EXPECT_EQ(send("POST", "/fw", "127.0.0.1").json(), flashed("info", network::MSG_FIREWALL_NO_REPAIR));
  EXPECT_TRUE(tools.empty());
  EXPECT_EQ(ps_calls, 0) << "no PowerShell on Linux";
}

// Checks the real options, which the other tests replace with their own.
TEST(FirewallOptions, NameTheProgramAndTheRule) {
  const auto options = network::firewall_options();
  EXPECT_EQ(options.rule_name, "Norvelka - Heimnetz");
  EXPECT_FALSE(options.program_path.empty());
  EXPECT_EQ(options.status_timeout, std::chrono::seconds(30));
  EXPECT_EQ(options.repair_timeout, std::chrono::seconds(180));
  EXPECT_FALSE(options.windows_rule) << "this build runs on Linux";
}

}  // namespace
