// The connection keeper and the LAN test against real peers on loopback: a
// mosquitto broker with a TLS listener and a password file for "bblp", a fake
// printer (a libmosquitto client) that answers the full-report request with a
// report of our own, and a small scripted TLS listener for the login answers
// mosquitto cannot give. Certificates are made by the test with OpenSSL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/db/connection.h"
#include "app/printers/bambu_client.h"
#include "app/instance_lock.h"
#include "app/printers/peer_access.h"
#include "app/printers/print_monitor.h"
#include "app/printers/printer_hints.h"
#include "common/log_catcher.h"
#include "common/temp_dir.h"
#include "common/test_app.h"
#include "https_double.h"
#include "support/json.h"
#include "support/process.h"
#include "support/sigpipe.h"
#include "mqtt_peer.h"

namespace {

namespace bc = app::printers::bambu;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mqtt_peer::eventually;
using mqtt_peer::FakePrinter;
using mqtt_peer::free_port;
using mqtt_peer::port_open;
using mqtt_peer::RIGHT_CODE;
using mqtt_peer::run_ok;

// Drives printer reports from a peer on loopback through the connection keeper into the printer
// status, the pages and the notifications. One broker serves the whole suite; a test adds rows to
// its own database, runs one keeper pass and then polls, because logins and reports arrive on
// network threads. For failures the broker cannot produce, a test points the LAN port at a
// scripted or a silent listener. Endpoints, trusted CA and open connections belong to the process,
// not to a test, so what one test changes has to be put back before the next.
const char* SERIAL = "00M09A350100001";

// Counts the entries of /proc/self/task, where Linux keeps one directory for each thread of the
// process. Comparing the count before and after shows whether a connection test left its thread
// behind.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An MQTT PUBLISH packet (QoS 0) as a broker sends it.
std::string publish_packet(const std::string& topic, const std::string& payload) {
  // The high four bits, 3, are the packet type PUBLISH; the low four are flags. With QoS 0 there
  // is no packet identifier, so the body is just the topic length, the topic and the payload.
  std::string packet(1, '\x30');
  std::size_t rest = 2 + topic.size() + payload.size();
  // The remaining length is written seven bits at a time, lowest first, with the top bit set while
  // more bytes follow. A length of 200 gives 200 % 128 = 72, sent as 0xC8, and then 0x01.
  do {
    char byte = static_cast<char>(rest % 128);
    rest /= 128;
    if (rest > 0) byte = static_cast<char>(byte | 0x80);
    packet += byte;
  } while (rest > 0);
  // The topic length takes two bytes, high byte first. "device/00M09A350100021/report" has 29
  // characters, so the bytes are 0x00 0x1d.
  packet += static_cast<char>(topic.size() >> 8);
  packet += static_cast<char>(topic.size() & 0xff);
  return packet + topic + payload;
}

// A TLS listener that reads the login and answers it with a fixed CONNACK
// return code, or not at all (code < 0), followed by `then` (packets of a
// broker's own).
class ScriptedListener {
 public:
  // Binds to port 0 so that the kernel picks a free port. The socket is already listening when the
  // constructor returns, so a client that connects at once is queued even if the thread has not
  // reached accept yet.
  ScriptedListener(const fs::path& cert, const fs::path& key, int code, std::string then = {})
      : code_(code), then_(std::move(then)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The address is read back after bind, since the port chosen by the kernel is known only then.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 8);
    // Started last, because the thread uses the TLS context and the listening socket straight
    // away.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread blocked in accept, which closing the socket alone would not do on
  // Linux. The join has to come before the context is freed, as the thread still makes sessions
  // from it. If a client is connected, the join waits until that client closes or has been silent
  // for five seconds.
  ~ScriptedListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port = 0;

 private:
  void serve() {
    // The client may close before the answer is written.
    const support::SigpipeBlock no_sigpipe;
    // Connections are served one after another: a second client waits in the queue until the first
    // one is gone.
    while (!stop_) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      // This is the normal way out once the destructor has shut the socket down.
      if (conn < 0) return;
      // Bounds the handshake and the reads below, so a client that stays connected but silent
      // cannot hold up the destructor's join for good.
      timeval tv{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) {
        char buffer[512];
        // Whatever arrives first is taken as the login and is not parsed. A negative code skips
        // the answer but keeps the connection open.
        if (SSL_read(ssl, buffer, sizeof buffer) > 0 && code_ >= 0) {
          // A CONNACK packet: type byte, a remaining length of 2, the session flag at zero and the
          // return code. Code 3 is sent as 20 02 00 03.
          const unsigned char connack[4] = {0x20, 0x02, 0x00, static_cast<unsigned char>(code_)};
          SSL_write(ssl, connack, sizeof connack);
          // Follows the CONNACK directly, without waiting for a subscription, so the client also
          // gets messages on topics it did not ask for.
          if (!then_.empty()) SSL_write(ssl, then_.data(), static_cast<int>(then_.size()));
        }
        // Reads and discards until the client closes or the receive timeout strikes. Closing right
        // away would look like a lost connection instead of a peer that has nothing more to say.
        while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
        }
      }
      SSL_free(ssl);
      ::close(conn);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int code_;
  std::string then_;
  // Set by the destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A listener that never accepts and whose queue is full: connects to it get no answer.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 0);
    // More connects than a queue of backlog 0 holds, so the later ones stay pending. The sockets
    // are non-blocking, because a blocking connect to the full queue would hang the constructor.
    for (int i = 0; i < 4; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    // Non-blocking connects return before their handshakes are through; the pause lets the queue
    // fill up before a test relies on it.
    std::this_thread::sleep_for(100ms);
  }
  ~BlackHole() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

// The broker, its folder and its ports are static and live as long as the suite, since making
// certificates and starting a process for each test would be slow. The database is the one TestApp
// provides.
class MqttPeers : public test_common::TestApp {
 protected:
  MqttPeers() : TestApp("norvelka-mqtt") {}

  static void SetUpTestSuite() {
    dir_ = test_common::make_temp_dir("norvelka-mqtt-peer");
    // Broker has no destructor, so the process outlives this local variable and its pid has to be
    // kept for the teardown. The pid is set before start() waits for the ports, so it is known
    // here even if that wait fails.
    mqtt_peer::Broker broker;
    broker.start(dir_);
    tls_port_ = broker.tls_port;
    plain_port_ = broker.plain_port;
    broker_ = broker.pid;
    const auto d = [](const char* name) { return (dir_ / name).string(); };
    ::setenv(app::printers::TEST_CA_ENV, d("ca.pem").c_str(), 1);
    // The third value is the port used for LAN printers, and the one that tests swap for the port
    // of a listener of their own. "localhost" is the cloud host, a name the broker's certificate
    // covers.
    bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, tls_port_});
  }
  // The connections go first, so that the keeper does not see the broker vanish. Signal 0 sends
  // nothing and just asks whether the process still exists; the folder is removed after that wait,
  // because the broker's configuration and keys are in it.
  static void TearDownTestSuite() {
    bc::detail::_disconnect_all();
    if (broker_ > 0 && ::kill(broker_, SIGTERM) == 0) {
      eventually([] { return ::kill(broker_, 0) != 0; }, 5s);
    }
    ::unsetenv(app::printers::TEST_CA_ENV);
    test_common::remove_tree(dir_);
  }
  // Connections would otherwise carry over into the next test, whose database does not know them.
  // The CA variable is set again because some tests unset it or point it at another CA. The
  // endpoints are not restored here; a test that changes them does so itself.
  void TearDown() override {
    bc::detail::_disconnect_all();
    ::setenv(app::printers::TEST_CA_ENV, (dir_ / "ca.pem").c_str(), 1);
    TestApp::TearDown();
  }

  // Commits before returning, because sync() reads the table through a new connection.
  void add_lan(int id, const char* serial, const char* ip, const char* code) {
    auto db = open_db();
    db.execute(
        "INSERT INTO printers (id, name, device_id, sort_order, connection, kind, lan_ip, lan_access_code) "
        "VALUES (?, 'P', ?, 0, 'lan', 'bambu', ?, ?)",
        {id, serial, ip, code});
    db.commit();
  }
  // Runs one keeper pass. An error in making the connection can be read as soon as it returns,
  // while the answer to the login comes later from a network thread and has to be polled for.
  void sync() {
    auto db = open_db();
    bc::detail::_sync_connections(db);
  }
  static std::string report() {
    return test_common::read_file(test_common::fixtures_dir() / "printers" / "x2d_running_with_hms.json");
  }

  static fs::path dir_;
  static int tls_port_;
  static int plain_port_;
  static pid_t broker_;
};

fs::path MqttPeers::dir_;
int MqttPeers::tls_port_ = 0;
int MqttPeers::plain_port_ = 0;
pid_t MqttPeers::broker_ = 0;

TEST_F(MqttPeers, LanPrinterLogsInAsksForAFullReportAndShowsIt) {
  // Has to exist before the pass: its constructor waits for the subscription, and a request
  // published earlier would reach nobody.
  FakePrinter printer(plain_port_, SERIAL, report());
  add_lan(1, SERIAL, "127.0.0.1", RIGHT_CODE);
  sync();
  // Until the first report arrives the print object has no gcode_state, so the default "" keeps
  // the poll going.
  ASSERT_TRUE(eventually([] { return bc::get_status(SERIAL).print.value("gcode_state", "") == "RUNNING"; }));
  const auto status = bc::get_status(SERIAL);
  EXPECT_EQ(status.connection_state, "verbunden");
  EXPECT_FALSE(status.last_error);
  EXPECT_EQ(status.print["mc_percent"], 98);
  const auto requests = printer.requests();
  ASSERT_FALSE(requests.empty());
  // The fake printer records topic, a space and payload, so this fixes the exact text of the
  // request, including the order of its keys.
  EXPECT_EQ(requests.front(),
            std::string("device/") + SERIAL +
                R"(/request {"pushing": {"sequence_id": "1", "command": "pushall", "version": 1, "push_target": 1}})");

  // The printer leaves the table: its connection and state go in the next pass.
  {
    auto db = open_db();
    db.execute("DELETE FROM printers");
    db.commit();
  }
  sync();
  EXPECT_EQ(bc::get_status(SERIAL).connection_state, "nicht_konfiguriert");
}

TEST_F(MqttPeers, WrongCodeKeepsItsRefusalAndAChangedCodeReconnectsWithinOnePass) {
  add_lan(2, "00M09A350100002", "127.0.0.1", "wrongcode");
  sync();
  const std::string refused = "Verbindung abgelehnt (Not authorized)";
  ASSERT_TRUE(eventually([] { return bc::get_status("00M09A350100002").connection_state == "fehler"; }));
  EXPECT_EQ(bc::get_status("00M09A350100002").last_error.value_or(""), refused);
  // The broker closes the refused connection; the refusal stays.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(bc::get_status("00M09A350100002").connection_state, "fehler");
  EXPECT_EQ(bc::get_status("00M09A350100002").last_error.value_or(""), refused);

  {
    auto db = open_db();
    // Only the table changes here. The pass that follows has to notice that the stored code
    // differs from the one in use and replace the connection.
    db.execute("UPDATE printers SET lan_access_code = ? WHERE id = 2", {RIGHT_CODE});
    db.commit();
  }
  sync();
  EXPECT_TRUE(eventually([] { return bc::get_status("00M09A350100002").connection_state == "verbunden"; }));
}

TEST_F(MqttPeers, AddressesOutsideTheHomeNetworkAreRefusedWithoutTheSeam) {
  ::unsetenv(app::printers::TEST_CA_ENV);
  add_lan(3, "00M09A350100003", "127.0.0.1", RIGHT_CODE);
  sync();
  // Read without polling, as the address is refused during the pass itself, before there is a
  // login to wait for.
  const auto status = bc::get_status("00M09A350100003");
  EXPECT_EQ(status.connection_state, "fehler");
  EXPECT_EQ(status.last_error.value_or(""),
            "Verbindung zu 127.0.0.1 nicht möglich: 127.0.0.1 ist keine Adresse im Heimnetz.");
  // The same loopback address in its IPv4-mapped form must not slip past the check. Only the
  // outcome is compared, not the wording.
  EXPECT_FALSE(bc::test_lan("::ffff:127.0.0.1", SERIAL, RIGHT_CODE, 1s).first);
}

TEST_F(MqttPeers, ConnectFailuresAreExplained) {
  BlackHole hole;
  // Sends the LAN printer's connect into the full queue, where it runs into its timeout instead of
  // being refused.
  bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, hole.port});
  add_lan(4, "00M09A350100004", "127.0.0.1", RIGHT_CODE);
  sync();
  // Can be put back at once, because the pass has already tried the connection and stored its
  // error.
  bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, tls_port_});
  EXPECT_EQ(bc::get_status("00M09A350100004").last_error.value_or(""),
            "Keine Antwort von 127.0.0.1 - Drucker an und im selben Netzwerk? IP-Adresse prüfen.");

  struct Case {
    const char* ip;
    int port;
    const char* message;
  };
  // Nothing listens on this port, so the kernel refuses the connect immediately, in contrast to
  // the silence of the black hole.
  const int closed = free_port();
  const Case cases[] = {
      {"127.0.0.1", hole.port, "Keine Antwort von 127.0.0.1 - Drucker an und im selben Netzwerk? IP-Adresse prüfen."},
      {"127.0.0.1", closed, "127.0.0.1 hat die Verbindung abgelehnt - ist der LAN-Zugang des Druckers aktiv?"},
      // (An unknown name is not tried here: its lookup would ask the
      // network's name server, and the tests stay on loopback.)
  };
  for (const Case& c : cases) {
    bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, c.port});
    EXPECT_EQ(bc::test_lan(c.ip, SERIAL, RIGHT_CODE, 1s), std::make_pair(false, std::string(c.message))) << c.ip;
  }
  bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, tls_port_});
}

TEST_F(MqttPeers, LanTestAnswers) {
  FakePrinter printer(plain_port_, SERIAL, report());
  // Counted after the fake printer has started, so its own network thread is in both counts and
  // does not show up as a difference.
  const int threads_before = thread_count();
  EXPECT_EQ(bc::test_lan("127.0.0.1", SERIAL, RIGHT_CODE, 5s),
            std::make_pair(true, std::string("Verbindung hergestellt - der Drucker meldet seinen Status.")));
  EXPECT_EQ(bc::test_lan("127.0.0.1", SERIAL, "falsch99", 5s),
            std::make_pair(false, std::string("Der Drucker hat den Zugangscode abgelehnt - bitte den Code am "
                                              "Display noch einmal prüfen.")));
  // The login succeeds, but no printer listens on this serial's request topic, so the test waits
  // out its full second. That is why the timeout is shorter here.
  EXPECT_EQ(bc::test_lan("127.0.0.1", "00M09A3501OTHER", RIGHT_CODE, 1s),
            std::make_pair(false, std::string("Angemeldet, aber der Drucker hat nichts gemeldet - bitte die "
                                              "Seriennummer prüfen (sie muss genau zu diesem Drucker gehören).")));
  // Each test joins its network thread before it answers; the kernel lists
  // a joined thread among the process's tasks for a moment longer (it wakes
  // the joiner before it has fully left), the longer the busier the machine.
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; })) << thread_count() << " threads";
}

TEST_F(MqttPeers, LoginAnswersMosquittoCannotGive) {
  struct Case {
    int code;
    std::string message;
  };
  // Code 4 is MQTT's answer for a bad user name or password, so it is explained as a wrong access
  // code; 1 to 3 are shown by name. With -1 the TLS handshake succeeds and the login stays
  // unanswered for the whole second, which is worded differently from an address that does not
  // answer at all.
  const Case cases[] = {
      {1, "Der Drucker hat die Anmeldung abgelehnt (Unsupported protocol version)."},
      {2, "Der Drucker hat die Anmeldung abgelehnt (Client identifier not valid)."},
      {3, "Der Drucker hat die Anmeldung abgelehnt (Server unavailable)."},
      {4, "Der Drucker hat den Zugangscode abgelehnt - bitte den Code am Display noch einmal prüfen."},
      {-1, "127.0.0.1 antwortet, aber die Anmeldung kam nicht zustande - IP-Adresse und Netzwerk prüfen."},
  };
  for (const Case& c : cases) {
    // A new listener for each row; it is shut down and joined at the end of the pass through the
    // loop, before the next one starts on its own port.
    ScriptedListener listener(dir_ / "broker.pem", dir_ / "broker.key", c.code);
    bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, listener.port});
    EXPECT_EQ(bc::test_lan("127.0.0.1", SERIAL, RIGHT_CODE, 1s), std::make_pair(false, c.message)) << c.code;
  }

  // The keeper shows a refusal of code 3 by its name.
  ScriptedListener listener(dir_ / "broker.pem", dir_ / "broker.key", 3);
  bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, listener.port});
  add_lan(5, "00M09A350100005", "127.0.0.1", RIGHT_CODE);
  sync();
  EXPECT_TRUE(eventually([] {
    return bc::get_status("00M09A350100005").last_error.value_or("") == "Verbindung abgelehnt (Server unavailable)";
  }));
  // Has to happen before the listener goes out of scope: its thread reads until the client closes,
  // and with the keeper still connected the destructor would have to wait.
  bc::detail::_disconnect_all();
  bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, tls_port_});
}

// The broker at one printer's address publishes for another printer too
// (that one unreachable): those messages change nothing for it, on its
// page or anywhere, and the first of them is logged once for the connection.
TEST_F(MqttPeers, ReportsForASerialTheConnectionDidNotSubscribeForAreDropped) {
  const std::string own = "00M09A350100021", other = "00M09A350100022";
  const std::string forged =
      R"({"print": {"gcode_state": "RUNNING", "subtask_name": "GEFAELSCHT-VON-P1", "mc_percent": 77}})";
  // Two reports for the other serial show that the log line is not repeated. The next two topics
  // are near misses of the own one, with a letter too many at the end and without the leading
  // "device/". The genuine report is last and marks the end of the sequence.
  const std::string packets =
      publish_packet("device/" + other + "/report", forged) + publish_packet("device/" + other + "/report", forged) +
      publish_packet("device/" + own + "/reportx", forged) + publish_packet(own + "/report", forged) +
      publish_packet("device/" + own + "/report", R"({"print": {"gcode_state": "IDLE"}})");
  ScriptedListener listener(dir_ / "broker.pem", dir_ / "broker.key", 0, packets);
  bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, listener.port});
  // In place before the pass, so that the line about the first dropped message is caught.
  test_common::LogCatcher log;
  add_lan(21, own.c_str(), "127.0.0.1", RIGHT_CODE);
  add_lan(22, other.c_str(), "127.0.0.2", RIGHT_CODE);
  sync();
  // The printer's own report came last: everything before it was handled.
  ASSERT_TRUE(eventually([&] { return bc::get_status(own).print.value("gcode_state", "") == "IDLE"; }));
  // The whole object is compared, so a single forged field merged into the own state, such as
  // mc_percent 77, would fail here.
  EXPECT_EQ(bc::get_status(own).print, support::json::parse(R"({"gcode_state": "IDLE"})"));
  const auto status = bc::get_status(other);
  EXPECT_EQ(status.connection_state, "fehler");
  EXPECT_TRUE(status.print.empty()) << status.print.dump();
  EXPECT_FALSE(status.last_message_at);
  const std::string page = client->get("/drucker/").data();
  EXPECT_EQ(page.find("GEFAELSCHT"), std::string::npos);
  // Four messages were dropped but one line is logged, and the next check shows that it names the
  // topic of the first.
  EXPECT_EQ(log.count(" verworfen"), 1);
  EXPECT_EQ(log.count("device/" + other + "/report"), 1);

  // What the unreachable printer itself reported before is no print of now.
  bc::detail::_on_message("device/" + other + "/report", forged);
  // The call above puts the report directly into the stored state of the printer. Because its
  // connection is in error, the status answer must still give null for state, job and progress.
  const auto shown = client->get("/drucker/status").json()["printers"];
  ASSERT_EQ(shown.size(), 2u);
  // Both rows have the same sort_order, and the printer with id 22 comes second.
  EXPECT_EQ(shown[1]["connection_state"], "fehler");
  EXPECT_TRUE(shown[1]["gcode_state"].is_null()) << shown[1];
  EXPECT_TRUE(shown[1]["job_name"].is_null()) << shown[1];
  EXPECT_TRUE(shown[1]["progress"].is_null()) << shown[1];
  EXPECT_EQ(client->get("/drucker/").data().find("GEFAELSCHT"), std::string::npos);
  bc::detail::_disconnect_all();
  bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, tls_port_});
}

// The connection test counts only the tested printer's own report as its answer.
TEST_F(MqttPeers, LanTestIgnoresReportsOfOtherSerials) {
  // Accepts the login and at once sends a report for a different serial. If that counted, the test
  // would claim success for a printer that never spoke.
  ScriptedListener listener(dir_ / "broker.pem", dir_ / "broker.key", 0,
                            publish_packet("device/00M09A3501OTHER/report", R"({"print": {}})"));
  bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, listener.port});
  EXPECT_EQ(bc::test_lan("127.0.0.1", SERIAL, RIGHT_CODE, 1s),
            std::make_pair(false, std::string("Angemeldet, aber der Drucker hat nichts gemeldet - bitte die "
                                              "Seriennummer prüfen (sie muss genau zu diesem Drucker gehören).")));
  bc::set_endpoints(bc::Endpoints{"localhost", tls_port_, tls_port_});
}

TEST_F(MqttPeers, CloudConnectionIsCheckedAgainstTheTrustedCa) {
  FakePrinter printer(plain_port_, "00M09A3501CLOUD", report());
  {
    auto db = open_db();
    db.execute(
        "INSERT INTO printers (id, name, device_id, sort_order, connection, kind) "
        "VALUES (9, 'Cloud', '00M09A3501CLOUD', 0, 'cloud', 'bambu')");
    app::db::set_setting(db, "bambu_user_id", "123");
    app::db::set_setting(db, "bambu_access_token", "tok");
    db.commit();
  }
  // The broker knows no user "u_123": the login is refused after a verified TLS handshake.
  sync();
  // A refused login proves the handshake: the CONNACK can only arrive over a TLS connection that
  // was set up, so a certificate problem would have given a different error.
  EXPECT_TRUE(eventually([] {
    return bc::get_status("00M09A3501CLOUD").last_error.value_or("") == "Verbindung abgelehnt (Not authorized)";
  }));
}

}  // namespace

namespace {

TEST_F(MqttPeers, CloudBrokerWithAnUntrustedCertificateIsAnError) {
  // Another CA than the one that signed the broker's certificate.
  test_common::make_other_ca(dir_, "other-ca");
  // The broker keeps its certificate; just the CA that the client trusts is exchanged. TearDown
  // points the variable back to ca.pem.
  const fs::path other = dir_ / "other-ca.pem";
  ::setenv(app::printers::TEST_CA_ENV, other.c_str(), 1);
  {
    auto db = open_db();
    db.execute(
        "INSERT INTO printers (id, name, device_id, sort_order, connection, kind) "
        "VALUES (9, 'Cloud', '00M09A3501UNTRU', 0, 'cloud', 'bambu')");
    app::db::set_setting(db, "bambu_user_id", "123");
    app::db::set_setting(db, "bambu_access_token", "tok");
    db.commit();
  }
  sync();
  // No polling is needed, since the certificate is rejected while the pass is still connecting.
  const auto status = bc::get_status("00M09A3501UNTRU");
  EXPECT_EQ(status.connection_state, "fehler");
  // Only the start is compared, because the text may go on with the detail of the verification
  // error.
  const std::string prefix = "Verbindung zu localhost nicht möglich: certificate verify failed";
  EXPECT_EQ(status.last_error.value_or("").substr(0, prefix.size()), prefix) << status.last_error.value_or("");
}

}  // namespace

namespace {

// The print monitor over a real broker: a LAN printer reports RUNNING with an
// HMS entry, later FINISH; passes run only while this process holds the data
// folder.
TEST_F(MqttPeers, PrintMonitorAnnouncesTheMessageOnceAndTheFinishedPrint) {
  // The hints keep state for the whole process, so it is cleared both here and at the end of the
  // test.
  app::printers::hints::detail::_reset();
  app::printers::hints::set_service_host(printers_test::CLOSED_SERVICE);
  // Supplies the text for the HMS code from disk, stamped with the current time, so the expected
  // wording does not depend on the service, which is set to a closed port.
  test_common::write_file(data_dir / app::printers::hints::TEXTS_FILE,
                          R"({"hms": {"0500060000020070": "Düse prüfen"}, "errors": {}, "version": 1, "loaded_at": )" +
                              std::to_string(static_cast<double>(std::time(nullptr))) + "}");
  {
    auto db = open_db();
    db.execute(
        "INSERT INTO printers (id, name, device_id, sort_order, connection, kind, lan_ip, lan_access_code) "
        "VALUES (6, 'Werkstatt', '00M09A350100006', 0, 'lan', 'bambu', '127.0.0.1', ?)",
        {RIGHT_CODE});
    db.commit();
  }
  // Gives each notification as category, message and link joined by spaces, in the order they were
  // written, so one comparison covers all three columns.
  const auto notices = [this] {
    std::vector<std::string> out;
    auto db = open_db();
    for (const auto& row : db.query("SELECT category, message, link FROM notifications ORDER BY id"))
      out.push_back(row["category"].as_text() + " " + row["message"].as_text() + " " + row["link"].as_text());
    return out;
  };
  // Empty as long as the monitor has not stored anything, which is a different result from a
  // stored empty list.
  const auto seen = [this] {
    auto db = open_db();
    return app::db::get_setting(db, app::printers::hints::SEEN_KEY);
  };

  // Another PC holds the data folder: the keeper connects, the monitor writes nothing.
  app::instance_lock::InstanceLock::Options options;
  options.identity = {"PC-A", std::string(32, 'c'), 4242};
  auto blocked = std::make_shared<app::instance_lock::InstanceLock>(options);
  // The lock is installed for the whole process; the former one is kept so that it can be put back
  // at the end.
  const auto previous = app::instance_lock::install(blocked);
  // The file names another host and instance and carries a heartbeat of this moment, so begin()
  // finds the folder in use and this process does not become active.
  test_common::write_file(data_dir / "server.lock", support::json::dumps(support::json::Value{
                                                        {"host", "WERKSTATT"},
                                                        {"instance", std::string(32, 'd')},
                                                        {"pid", 99},
                                                        {"started_at", static_cast<double>(std::time(nullptr))},
                                                        {"heartbeat", static_cast<double>(std::time(nullptr))},
                                                        {"url", "http://192.168.1.20:5000/"}}));
  blocked->begin(data_dir, std::nullopt);
  ASSERT_FALSE(app::instance_lock::is_active());
  // 423 is the HTTP status "Locked": pages are withheld while the folder belongs to another PC.
  EXPECT_EQ(client->get("/drucker/").status, 423);

  const std::string running = report();
  // A copy of the running report with just the state changed, so the monitor sees the same job go
  // from RUNNING to FINISH.
  support::json::Value finish = support::json::parse(running);
  finish["print"]["gcode_state"] = "FINISH";
  FakePrinter printer(plain_port_, "00M09A350100006", running);
  sync();
  ASSERT_TRUE(eventually([] { return bc::get_status("00M09A350100006").print.value("gcode_state", "") == "RUNNING"; }));
  // One monitor serves every pass of this test, because the end of a print shows only in
  // comparison with what an earlier pass saw.
  app::printers::monitor::Monitor monitor;
  app::printers::monitor::detail::_pass(*application, monitor, app::instance_lock::is_active());
  EXPECT_TRUE(notices().empty());
  // Nothing may be marked as seen either; otherwise the message would be missing once this process
  // takes over.
  EXPECT_FALSE(seen());

  // This program holds the folder: the message once, then the finished print.
  blocked->take_over();
  ASSERT_TRUE(app::instance_lock::is_active());
  const auto status = client->get("/drucker/status").json();
  const auto& hint = status["printers"][0]["hints"][0];
  EXPECT_EQ(hint["kind"], "hms");
  // The sixteen digits of the stored code in groups of four: 0500060000020070 becomes
  // 0500-0600-0002-0070.
  EXPECT_EQ(hint["code"], "0500-0600-0002-0070");
  EXPECT_EQ(hint["level"], "serious");
  EXPECT_EQ(hint["text"], "Düse prüfen");
  EXPECT_EQ(hint["key"], "0500060000020070@20260426002648");
  EXPECT_NE(hint["url"].get<std::string>().find("e=0500060000020070&s=device_hms&lang=de"), std::string::npos);

  // Two passes over an unchanged report: the second finds the key stored by the first and adds no
  // further notification.
  app::printers::monitor::detail::_pass(*application, monitor, app::instance_lock::is_active());
  app::printers::monitor::detail::_pass(*application, monitor, app::instance_lock::is_active());
  EXPECT_EQ(notices(), std::vector<std::string>{"info „Werkstatt“: Düse prüfen /drucker/?drucker=6"});
  // Stored as JSON, with the printer's id as the key and a list of the message keys already
  // announced, the same form as the hint's "key" above.
  EXPECT_EQ(seen().value_or(""), R"({"6": ["0500060000020070@20260426002648"]})");

  // Sent without a request, as the keeper has already asked for its full report and does not ask
  // again for a change of state.
  printer.publish(finish.dump());
  ASSERT_TRUE(eventually([] { return bc::get_status("00M09A350100006").print.value("gcode_state", "") == "FINISH"; }));
  app::printers::monitor::detail::_pass(*application, monitor, app::instance_lock::is_active());
  // Fatal on purpose, since the next check reads the second entry.
  ASSERT_EQ(notices().size(), 2u);
  EXPECT_EQ(notices()[1],
            "success „Werkstatt“: Druck fertig – Build Plate Cleaner Trays - A1 Mini. /drucker/?drucker=6");

  // Without this the test's own lock would stay installed for whatever runs next in the process.
  app::instance_lock::install(previous);
  app::printers::hints::set_service_host(printers_test::CLOSED_SERVICE);
  app::printers::hints::detail::_reset();
}

}  // namespace
