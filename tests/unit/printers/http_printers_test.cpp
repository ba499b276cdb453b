// HTTP printers: value helpers, the request layer's messages, the three
// adapters against doubles that answer as Moonraker, PrusaLink and OctoPrint
// do, the poller's back-off and staleness, the address check and the
// connection test. Every double listens on 127.0.0.1.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/loopback_server.h"
#include "app/core/urls.h"
#include "app/printers/http_values.h"
#include "app/printers/peer_access.h"
#include "app/printers/print_monitor.h"
#include "app/printers/printer_http.h"
#include "app/printers/views.h"
#include "common/test_app.h"
#include "web/context.h"

namespace ph = app::printers::http;
using ph::Json;
using test_support::LoopbackServer;

namespace {

// Loopback is reachable only through the test seam.
struct SeamOn {
  // The variable belongs to the whole process, so the seam holds for every thread while this
  // object lives. Tests construct it before the first request, because the address is judged when
  // a request is made.
  SeamOn() { ::setenv(app::printers::TEST_CA_ENV, "/nonexistent-test-ca.pem", 1); }
  // This removes the variable and does not bring back an earlier value. Removing it twice does no
  // harm, which lets a test drop the seam by hand halfway through and still end normally.
  ~SeamOn() { ::unsetenv(app::printers::TEST_CA_ENV); }
};

// Our own report files, written with the fields these printers send.
const char* MOONRAKER_PRINTING = R"({"result": {"eventtime": 1234.5, "status": {
  "print_stats": {"filename": "gcodes/halter.gcode", "total_duration": 640.2, "print_duration": 600.0,
                  "filament_used": 1200.5, "state": "printing", "message": "",
                  "info": {"total_layer": 80, "current_layer": 12}},
  "display_status": {"progress": 0.25, "message": null},
  "virtual_sdcard": {"file_path": "/home/pi/printer_data/gcodes/gcodes/halter.gcode", "progress": 0.2512,
                     "is_active": true, "file_position": 123456, "file_size": 493824},
  "extruder": {"temperature": 215.04, "target": 215.0, "power": 0.41},
  "heater_bed": {"temperature": 59.96, "target": 60.0, "power": 0.2}}}})";
// The estimate of 3600 s belongs with the 600 s of print_duration in MOONRAKER_PRINTING: 3600 -
// 600 = 3000 s, the 50 minutes that several tests expect.
const char* MOONRAKER_METADATA = R"({"result": {"filename": "gcodes/halter.gcode", "size": 493824,
  "slicer": "PrusaSlicer", "estimated_time": 3600, "layer_height": 0.2}})";
const char* MOONRAKER_INFO_SHUTDOWN = R"({"result": {"klippy_connected": true, "klippy_state": "shutdown",
  "moonraker_version": "v0.8.0-100-gabcdef"}})";
const char* OCTOPRINT_JOB = R"({"job": {"file": {"name": "whistle_v2.gcode", "origin": "local", "size": 1468987},
  "estimatedPrintTime": 8811}, "progress": {"completion": 22.98, "filepos": 337942, "printTime": 276,
  "printTimeLeft": 912}, "state": "Printing"})";
const char* OCTOPRINT_PRINTER = R"({"temperature": {"tool0": {"actual": 214.8821, "target": 220.0, "offset": 0},
  "bed": {"actual": 50.221, "target": 70.0, "offset": 5}}})";
const char* HTML_404 = "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>";

// The shown words of a state detail, as the status record keeps them.
std::optional<std::string> shown_words(app::printers::StateDetail detail) {
  // The label is copied into an optional string so that it compares directly with the state_label
  // of a polled record. A detail without a label gives nullopt, the same as a record without shown
  // words.
  const auto label = app::printers::detail_label(detail);
  return label ? std::optional<std::string>(*label) : std::nullopt;
}

// ---------------------------------------------------------------------------
// Value helpers
// ---------------------------------------------------------------------------

TEST(HttpPrinterValues, NumRoundsLikeTheTableSays) {
  // Ties go to the even digit: 21.25 is exact in binary and becomes 21.2, while 21.35 becomes
  // 21.4. Numbers in strings are read with blanks around them ignored, and true counts as 1. Null,
  // arrays, plain words and the texts "nan" and "inf" give no value, so no non-finite number
  // reaches a status record.
  struct Case {
    Json value;
    int digits;
    std::optional<double> want;
  } cases[] = {
      {"21.25", 1, 21.2},
      {21.35, 1, 21.4},
      {0.123456, 4, 0.1235},
      {7, 0, 7.0},
      {" 3.5 ", 1, 3.5},
      {true, 1, 1.0},
      {Json(), 1, std::nullopt},
      {"abc", 1, std::nullopt},
      {Json::array(), 1, std::nullopt},
      {"nan", 1, std::nullopt},
      {"inf", 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ph::rounded_number(c.value, c.digits), c.want) << c.value.dump();
}

// A time left below zero is no reading; seconds over round to 0 minutes.
TEST(HttpPrinterValues, MinutesRoundHalfToEvenAndNoneBelowZero) {
  // 90 s is 1.5 minutes and 150 s is 2.5, and both round to 2; 30 s is 0.5 and rounds to 0. The
  // sign is judged on the rounded result: -20 s is about -0.33 minutes and still reads as 0, while
  // -120 s is -2 minutes and gives no value.
  struct Case {
    Json value;
    std::optional<std::int64_t> want;
  } cases[] = {{90, 2},
               {150, 2},
               {30, 0},
               {89.9, 1},
               {-20, 0},
               {-120, std::nullopt},
               {-99999999999.0, std::nullopt},
               {"600", 10},
               {Json(), std::nullopt},
               {"x", std::nullopt},
               {"nan", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ph::_minutes(c.value), c.want) << c.value.dump();
}

// The ending is cut whatever its case, but a name made up of nothing except the ending stays
// whole. A backslash does not separate folders. The folder-only name "ordner/" gives an empty
// string, which differs from the nullopt for an empty string, null and 0; the number 123 is turned
// into text.
TEST(HttpPrinterValues, JobLabelCutsFolderAndEnding) {
  struct Case {
    Json name;
    std::optional<std::string> want;
  } cases[] = {
      {"gcodes/halter.gcode", "halter"},
      {"Halter.BGCODE", "Halter"},
      {"x.gco", "x"},
      {"x.G", "x"},
      {".gcode", ".gcode"},
      {"box.3mf", "box.3mf"},
      {"ordner/", ""},
      {"a\\b\\c.gcode", "a\\b\\c"},
      {123, "123"},
      {"", std::nullopt},
      {Json(), std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ph::_job_label(c.name), c.want) << c.name.dump();
}

// A printer's message is shown on one line and never runs on without end.
TEST(HttpPrinterValues, PrinterMessageOnOneLineAndBounded) {
  // The bound covers the whole result, ellipsis included: one character too many leaves max - 1
  // characters plus "…". With max - 2 x's and "äöü" there are max + 1 characters, so the cut keeps
  // the "ä" and puts the ellipsis last. A text of max - 1 x's and one "ä" fits unchanged although
  // it takes max + 1 bytes.
  const std::size_t max = app::printers::PRINTER_MESSAGE_MAX;
  const std::string full(max, 'x');
  struct Case {
    Json value;
    std::optional<std::string> want;
  } cases[] = {
      {"Move out of range: 250.000 0.000 0.200 [0.000]", "Move out of range: 250.000 0.000 0.200 [0.000]"},
      {"  Heater extruder\nnot heating at expected rate\t ", "Heater extruder not heating at expected rate"},
      {"", std::nullopt},
      {" \r\n ", std::nullopt},
      {Json(), std::nullopt},
      {42, std::nullopt},
      {full, full},
      {full + "y", std::string(max - 1, 'x') + "…"},
      // counted in characters: an umlaut is one, and a cut never splits it
      {std::string(max - 2, 'x') + "äöü", std::string(max - 2, 'x') + "ä…"},
      {std::string(max - 1, 'x') + "ä", std::string(max - 1, 'x') + "ä"},
  };
  for (const auto& c : cases) EXPECT_EQ(ph::printer_message(c.value), c.want) << c.value.dump();
}

// The slash stays by default, so a folder path remains a path. An empty second argument takes that
// exception away and "/" becomes %2F. Encoding works on UTF-8 bytes, so "ä" turns into the two
// escapes %C3%A4.
TEST(HttpPrinterValues, QuoteKeepsSlashAndEncodesBytes) {
  EXPECT_EQ(app::urls::quote("gcodes/mein teil_ä.gcode"), "gcodes/mein%20teil_%C3%A4.gcode");
  EXPECT_EQ(app::urls::quote("a/b", ""), "a%2Fb");
}

TEST(HttpPrinterValues, HostNamesPortOnlyWhenGiven) {
  // The host text goes into messages. It is lower-cased, loses its path and the brackets of an
  // IPv6 address, and gets no default port added: the https address without a port stays
  // "drucker.local".
  EXPECT_EQ(ph::detail::_host("http://192.168.0.20:7125"), "192.168.0.20:7125");
  EXPECT_EQ(ph::detail::_host("https://Drucker.Local/octoprint"), "drucker.local");
  EXPECT_EQ(ph::detail::_host("http://[fe80::1]:80"), "fe80::1:80");
}

// ---------------------------------------------------------------------------
// Request layer
// ---------------------------------------------------------------------------

class RequestLayer : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the seam is in place before the
  // peer exists and is still there while the peer goes away.
  SeamOn seam;
  LoopbackServer peer;
  void SetUp() override {
    peer.server.Get("/401", [](const auto&, auto& res) { res.status = 401; });
    peer.server.Get("/403", [](const auto&, auto& res) { res.status = 403; });
    // The two redirects differ in the Location header. /moved names a target that the message can
    // quote, while /found has none and needs the wording without an address.
    peer.server.Get("/moved", [](const auto&, auto& res) {
      res.status = 301;
      res.set_header("Location", "http://192.168.1.9/neu");
    });
    peer.server.Get("/found", [](const auto&, auto& res) { res.status = 302; });
    peer.server.Get("/html", [](const auto&, auto& res) { res.set_content(HTML_404, "text/html"); });
    peer.server.Get("/null", [](const auto&, auto& res) { res.set_content("null", "application/json"); });
    peer.server.Get("/none", [](const auto&, auto& res) { res.status = 204; });
    // The lambda copies the code because it runs long after the loop variable is gone.
    for (int code : {400, 404, 500, 503})
      peer.server.Get("/" + std::to_string(code), [code](const auto&, auto& res) { res.status = code; });
    // The peer starts once all routes are registered, so no request can meet a half-filled route
    // table.
    peer.start();
  }
  // Each call opens its own session with an empty key, so nothing carries over from one request to
  // the next. allow_204 decides whether an answer without content counts as a result or as a sign
  // of the wrong device.
  Json get(const std::string& kind, const std::string& path, bool allow_204 = false) {
    auto session = ph::_session(kind, "");
    return ph::_get_json(*session, kind, peer.base(), path, allow_204);
  }
  // Turns the PollError of a request into a pair of state and message. When nothing is thrown, the
  // empty state and "kein Fehler" match no table row, so an unexpected success shows up as a
  // readable mismatch.
  std::pair<std::string, std::string> failure(const std::string& kind, const std::string& path) {
    try {
      get(kind, path);
    } catch (const ph::PollError& e) {
      return {e.state, e.what()};
    }
    return {"", "kein Fehler"};
  }
};

TEST_F(RequestLayer, StatusAnswersBecomeGermanMessages) {
  // The port is chosen when the peer starts, so the expected texts are put together at run time.
  // Redirect messages quote host and port, while the wrong-kind messages quote the full base
  // address.
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  const std::string prusa_denied =
      "Zugriff verweigert - Passwort bzw. API-Key prüfen (Druckerdisplay → Einstellungen → Netzwerk → PrusaLink).";
  // A refusal is worded by kind: PrusaLink points to the printer's own display, the other two only
  // to the API key. An HTML page with status 200 and a 204 that the caller did not allow both
  // count as a service of another kind.
  struct Case {
    std::string kind, path, state, message;
  } cases[] = {
      {"prusalink", "/401", "fehler", prusa_denied},
      {"prusalink", "/403", "fehler", prusa_denied},
      {"moonraker", "/401", "fehler", "Zugriff verweigert - API-Key prüfen."},
      {"octoprint", "/403", "fehler", "Zugriff verweigert - API-Key prüfen."},
      {"octoprint", "/moved", "fehler",
       host + " leitet auf http://192.168.1.9/neu weiter - bitte diese Adresse eintragen."},
      {"octoprint", "/found", "fehler",
       host + " leitet auf eine andere Adresse weiter - bitte diese Adresse eintragen."},
      {"octoprint", "/html", "fehler",
       "Unter " + peer.base() + " antwortet kein OctoPrint - Druckertyp oder Port prüfen."},
      {"moonraker", "/none", "fehler",
       "Unter " + peer.base() + " antwortet kein Klipper (Moonraker) - Druckertyp oder Port prüfen."},
  };
  for (const auto& c : cases) {
    const auto [state, message] = failure(c.kind, c.path);
    EXPECT_EQ(state, c.state) << c.path;
    EXPECT_EQ(message, c.message) << c.kind << c.path;
  }
}

// These codes carry no message of their own at this layer, because their meaning depends on the
// adapter. A 503 from Moonraker leads to a question about Klipper's state, for example, and a 409
// from OctoPrint leaves the temperatures empty.
TEST_F(RequestLayer, OtherErrorStatusesAreHandedOnAsNumbers) {
  for (int code : {400, 404, 500, 503}) {
    try {
      get("moonraker", "/" + std::to_string(code));
      ADD_FAILURE() << code;
    } catch (const ph::HttpStatus& e) {
      EXPECT_EQ(e.status, code);
    }
  }
}

// A JSON null and a permitted 204 look the same to the caller, so the adapters must cope with a
// null document. The 204 route used here gives an error in the status table, where allow_204 is
// left at false.
TEST_F(RequestLayer, NullAndAcceptedNoContentGiveNone) {
  EXPECT_TRUE(get("octoprint", "/null").is_null());
  EXPECT_TRUE(get("prusalink", "/none", true).is_null());
}

TEST(RequestLayerTransport, RefusedTimedOutTlsAndHomeNetworkPolicy) {
  SeamOn seam;
  // Starting a server and letting it go out of scope yields a port that was free a moment ago and
  // has no listener now. A connection to it is refused at once instead of running into a timeout.
  int closed_port = 0;
  {
    LoopbackServer gone;
    gone.start();
    closed_port = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  // Runs one request and gives back state and text of its PollError. Two empty strings mean that
  // no error came, which equals none of the expected pairs.
  auto message = [](const std::string& kind, const std::string& base) -> std::pair<std::string, std::string> {
    auto session = ph::_session(kind, "");
    try {
      ph::_get_json(*session, kind, base, "/server/info");
    } catch (const ph::PollError& e) {
      return {e.state, e.what()};
    }
    return {"", ""};
  };
  // A refused connection reads "getrennt" and not "fehler", and for Moonraker the text names the
  // usual ports. The poller's records show the same two words as connection_state.
  EXPECT_EQ(message("moonraker", closed),
            std::make_pair(std::string("getrennt"), "127.0.0.1:" + std::to_string(closed_port) +
                                                        " hat die Verbindung abgelehnt - Port prüfen (Moonraker "
                                                        "meist 80 oder 7125)."));

  LoopbackServer slow;
  std::atomic<int> hits{0};
  std::atomic<bool> release{false};
  slow.server.Get("/server/info", [&](const auto&, auto& res) {
    ++hits;
    // The handler holds its answer back for up to 160 x 50 ms = 8 s, so the client has to give up
    // sooner for the expected message to appear. Sleeping in short steps lets it notice the
    // release flag within about 50 ms.
    for (int i = 0; i < 160 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.set_content("{}", "application/json");
  });
  slow.start();
  const std::string host = "127.0.0.1:" + std::to_string(slow.port());
  EXPECT_EQ(message("moonraker", slow.base()),
            std::make_pair(std::string("getrennt"),
                           "Keine Antwort von " + host + " - Drucker an und im selben Netzwerk? Adresse prüfen."));
  // The client has already given up here, so the waiting handler may finish. Without the flag it
  // would go on sleeping for the rest of its 8 s and hold up the end of the test.
  release = true;
  EXPECT_EQ(message("octoprint", "https://" + host),
            std::make_pair(std::string("fehler"),
                           std::string("HTTPS-Verbindung fehlgeschlagen - die Adresse mit http:// versuchen.")));

  // Without the seam loopback is no home-network address: nothing is sent.
  hits = 0;
  ::unsetenv(app::printers::TEST_CA_ENV);
  EXPECT_EQ(message("moonraker", slow.base()),
            std::make_pair(std::string("fehler"),
                           "Verbindung zu " + host + " nicht möglich: 127.0.0.1 ist keine Adresse im Heimnetz."));
  // The counter was set back to 0 after the earlier request had raised it. That it stays at 0
  // shows that the address is refused before a request goes out, not after an answer has come in.
  EXPECT_EQ(hits.load(), 0);
}

// Resident memory of this process in KiB.
long resident_kib() {
  // The line reads like "VmRSS:   12345 kB". The six characters of the label are skipped, and stol
  // passes over the blanks and stops at the unit. The result is 0 where the file or the line does
  // not exist.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A listener that streams JSON without end (in chunks, so no length is
// announced): the poll and the connection test stop reading at the size
// limit with a German message, and memory stays bounded.
TEST(RequestLayerTransport, EndlessAnswerIsBrokenOffAtTheSizeLimit) {
  SeamOn seam;
  // Declared before the server, which may go on writing until it notices
  // the client has gone: the counter must outlive it.
  std::atomic<long> sent{0};
  LoopbackServer endless;
  // The pattern matches any path, so the poll and the connection test both meet the endless answer
  // whichever address they ask for.
  endless.server.Get(".*", [&](const auto&, auto& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // The first piece opens an array. The pieces after it are 65534 digits plus a comma and a
      // blank, exactly 65536 bytes, so the text stays valid as a beginning of JSON and the size is
      // what ends the reading.
      const std::string piece = sent == 0 ? std::string("{\"result\": [") : std::string(65536 - 2, '1') + ", ";
      // A failed write means that the client has closed the connection. Returning false ends the
      // stream, and without it the provider would be asked for more pieces for ever.
      if (!sink.write(piece.data(), piece.size())) return false;
      // This counts bytes handed to the connection, which can run ahead of what the client has
      // read because of the buffers in between. The check on it therefore allows 64 MiB although
      // the reader stops at 2 MB.
      sent += static_cast<long>(piece.size());
      return true;
    });
  });
  endless.start();
  const std::string host = "127.0.0.1:" + std::to_string(endless.port());
  const std::string message = "Die Antwort von " + host +
                              " ist zu groß (mehr als 2 MB) und wurde abgebrochen - antwortet dort wirklich Klipper "
                              "(Moonraker)? Adresse und Port prüfen.";
  // Measured before the session is opened, so the later difference covers all that the two
  // requests allocate and keep.
  const long before = resident_kib();
  auto session = ph::_session("moonraker", "");
  try {
    ph::_get_json(*session, "moonraker", endless.base(), "/server/info");
    ADD_FAILURE() << "no error";
  } catch (const ph::PollError& e) {
    EXPECT_EQ(e.state, "fehler");
    EXPECT_EQ(std::string(e.what()), message);
  }
  // The connection test has to end with the same words as the poll. The byte counter is not reset
  // in between, so the bound below covers both requests together.
  EXPECT_EQ(ph::test_http("moonraker", endless.base(), "").message, message);
  EXPECT_LT(sent.load(), 64L * 1024 * 1024) << "read far beyond the limit";
  // resident_kib counts in KiB, so 64 * 1024 is 64 MiB. The margin is wide because resident memory
  // also moves for reasons that have nothing to do with the answer.
  EXPECT_LT(resident_kib() - before, 64L * 1024);
}

// ---------------------------------------------------------------------------
// Adapters
// ---------------------------------------------------------------------------

// A printer double whose answers the test sets per path.
class PrinterDouble {
 public:
  LoopbackServer peer;
  // Guards answers and seen, which the server's threads use while the test thread changes or
  // counts them.
  std::mutex mutex;
  std::map<std::string, std::pair<int, std::string>> answers;  // path with query -> (status, body)
  // Holds each request target in order of arrival, query included. Requests refused for their key
  // are in here too, because the entry is made before the key is checked.
  std::vector<std::string> seen;
  // While this is empty no key is asked for. Otherwise a request with another X-Api-Key gets 403,
  // even for a path that has no answer set.
  std::string required_key;

  PrinterDouble() {
    peer.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> guard(mutex);
      // The raw target, still percent-encoded and with its query, is the lookup key. A test can
      // thus tell apart two calls to one path and also checks the exact encoding that the adapter
      // sends.
      std::string target = req.target;
      seen.push_back(target);
      if (!required_key.empty() && req.get_header_value("X-Api-Key") != required_key) {
        res.status = 403;
        return;
      }
      // A path without an answer gets a 404 with an HTML page, as a web server of another kind
      // would send. This is what triggers the wrong-kind messages and the fallback from
      // PrusaLink's v1 calls.
      auto it = answers.find(target);
      if (it == answers.end()) {
        res.status = 404;
        res.set_content(HTML_404, "text/html");
        return;
      }
      res.status = it->second.first;
      if (!it->second.second.empty()) res.set_content(it->second.second, "application/json");
    });
    peer.start();
  }
  // Replaces an earlier answer for the same path, and the next request sees the new one. Tests use
  // this to let a running printer fail or change its state between two polls.
  void set(const std::string& path, int status, const std::string& body) {
    std::lock_guard<std::mutex> guard(mutex);
    answers[path] = {status, body};
  }
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(mutex);
    int n = 0;
    // rfind with start 0 can only match at the beginning, so this counts targets that start with
    // the prefix. Passing a whole target still counts longer targets that continue it.
    for (const auto& s : seen) n += s.rfind(prefix, 0) == 0;
    return n;
  }
};

// Has to equal the adapter's request target character for character. If the adapter asks for other
// objects or in another order, the double answers 404 and the Moonraker tests fail together.
const std::string QUERY =
    "/printer/objects/query?print_stats&virtual_sdcard&display_status&extruder&heater_bed&webhooks";

TEST(MoonrakerAdapter, PrintingWithSlicerEstimate) {
  SeamOn seam;
  PrinterDouble printer;
  printer.set(QUERY, 200, MOONRAKER_PRINTING);
  printer.set("/server/files/metadata?filename=gcodes/halter.gcode", 200, MOONRAKER_METADATA);
  ph::PollEntry entry;
  auto session = ph::_session("moonraker", "");
  // The second round uses the same entry, where the first has stored the slicer's estimate, so it
  // must give the same result without another metadata request. The 50 minutes come from
  // print_duration: with total_duration it would be 3600 - 640.2 = 2959.8 s, which rounds to 49.
  for (int round = 0; round < 2; ++round) {
    const auto d = ph::_poll_moonraker(*session, printer.peer.base(), entry);
    EXPECT_EQ(d.gcode_state, "RUNNING");
    EXPECT_EQ(d.state_label, std::nullopt);
    EXPECT_EQ(d.progress, 25);
    EXPECT_EQ(d.job_name, "halter");
    EXPECT_EQ(d.remaining_minutes, 50);
    EXPECT_EQ(d.layer_num, 12);
    EXPECT_EQ(d.total_layer_num, 80);
    EXPECT_EQ(d.nozzle_temper, 215.0);
    EXPECT_EQ(d.bed_temper, 60.0);
    EXPECT_EQ(d.bed_target, 60.0);
    EXPECT_EQ(d.chamber_temper, std::nullopt);
  }
  EXPECT_EQ(printer.count("/server/files/metadata"), 1);  // asked once per file name
}

TEST(MoonrakerAdapter, StatesProgressAndRemainingTime) {
  SeamOn seam;
  PrinterDouble printer;
  // Standby drops job name and layer although Klipper still reports the last file, while complete
  // sets 100 % and 0 minutes and keeps both. Cancelled and error share FAILED and differ in the
  // label. An unknown state such as startup gives no state but keeps the job name. With a progress
  // of 0.4567 after 600 s, the rest is 600 * (1 / 0.4567 - 1), about 714 s or 12 minutes.
  struct Case {
    std::string stats;  // print_stats members
    std::string extra;  // further objects
    std::optional<std::string> state, label, job;
    std::optional<std::int64_t> progress, minutes, layer;
  } cases[] = {
      {R"("state": "standby", "filename": "alt.gcode", "info": {"current_layer": 3})", "", "IDLE", {}, {}, {}, {}, {}},
      {R"("state": "complete", "filename": "a.gcode", "info": {"current_layer": 9})", "", "FINISH", {}, "a", 100, 0, 9},
      {R"("state": "cancelled", "filename": "a.gcode")", "", "FAILED", "Abgebrochen", "a", {}, {}, {}},
      {R"("state": "error", "filename": "a.gcode")", "", "FAILED", "Fehler", "a", {}, {}, {}},
      {R"("state": "startup", "filename": "a.gcode")", "", {}, {}, "a", {}, {}, {}},
      // a progress of 0 is no reason to use the second source
      {R"("state": "printing", "print_duration": 600)",
       R"(, "display_status": {"progress": 0}, "virtual_sdcard": {"progress": 0.4})",
       "RUNNING",
       {},
       {},
       0,
       {},
       {}},
      {R"("state": "paused", "print_duration": 600)",
       R"(, "display_status": {}, "virtual_sdcard": {"progress": 0.4567})",
       "PAUSE",
       {},
       {},
       46,
       12,
       {}},
      // no estimate: extrapolated from the progress; below 5 % none
      {R"("state": "printing", "print_duration": 600)",
       R"(, "display_status": {"progress": 0.25})",
       "RUNNING",
       {},
       {},
       25,
       30,
       {}},
      {R"("state": "printing", "print_duration": 600)",
       R"(, "display_status": {"progress": 0.04})",
       "RUNNING",
       {},
       {},
       4,
       {},
       {}},
      {R"("state": "printing", "print_duration": 1300, "filename": "kurz.gcode")",
       R"(, "display_status": {"progress": 0.125})",
       "RUNNING",
       {},
       "kurz",
       12,
       0,
       {}},
  };
  // Of the files in the table only kurz.gcode has an estimate. 1000 s against 1300 s already
  // printed is 300 s overdue and must read as 0 minutes, not as no value. Its progress of 0.125 is
  // 12.5 %, a tie that goes to the even 12.
  printer.set("/server/files/metadata?filename=kurz.gcode", 200, R"({"result": {"estimated_time": 1000}})");
  for (const auto& c : cases) {
    // The stats text fills the inside of print_stats, and the extra text follows its closing
    // brace. A non-empty extra therefore has to begin with a comma, or the body is no longer valid
    // JSON.
    printer.set(QUERY, 200, R"({"result": {"status": {"print_stats": {)" + c.stats + "}" + c.extra + "}}}");
    // A fresh entry for each row keeps an estimate stored for one row from reaching the next.
    ph::PollEntry entry;
    auto session = ph::_session("moonraker", "");
    const auto d = ph::_poll_moonraker(*session, printer.peer.base(), entry);
    EXPECT_EQ(d.gcode_state, c.state) << c.stats;
    EXPECT_EQ(d.state_label, c.label) << c.stats;
    // The words shown and the detail value describe the same state, and consumers use one or the
    // other. This keeps the two from drifting apart.
    EXPECT_EQ(d.state_label, shown_words(d.detail)) << c.stats;
    EXPECT_EQ(d.job_name, c.job) << c.stats;
    EXPECT_EQ(d.progress, c.progress) << c.stats;
    EXPECT_EQ(d.remaining_minutes, c.minutes) << c.stats;
    EXPECT_EQ(d.layer_num, c.layer) << c.stats;
  }
}

TEST(MoonrakerAdapter, EmptyAnswerAndEncodedMetadataName) {
  SeamOn seam;
  PrinterDouble printer;
  ph::PollEntry entry;
  auto session = ph::_session("moonraker", "");
  // Neither a null document nor an empty object is an error: the poll succeeds and the record
  // simply has no values.
  for (const char* body : {"null", "{}"}) {
    printer.set(QUERY, 200, body);
    const auto d = ph::_poll_moonraker(*session, printer.peer.base(), entry);
    EXPECT_EQ(d.gcode_state, std::nullopt);
    EXPECT_EQ(d.nozzle_temper, std::nullopt);
  }
  printer.set(QUERY, 200,
              R"({"result": {"status": {"print_stats": {"state": "printing", "filename": "teile/mein teil.gcode"}}}})");
  const auto d = ph::_poll_moonraker(*session, printer.peer.base(), entry);
  EXPECT_EQ(d.remaining_minutes, std::nullopt);  // metadata 404: none stored
  // The query carries the name encoded, with %20 for the blank and the slash of the folder left
  // alone.
  EXPECT_EQ(printer.count("/server/files/metadata?filename=teile/mein%20teil.gcode"), 1);
  // The estimate is stored under the plain file name and not the encoded one. The entry is there
  // even though the lookup ended in 404, so a file without metadata is remembered as well.
  EXPECT_EQ(entry.estimates.count("teile/mein teil.gcode"), 1u);
}

TEST(MoonrakerAdapter, KlipperNotReadyClearsDataWithoutBackoff) {
  SeamOn seam;
  PrinterDouble printer;
  // Both 503 and 400 from the object query make the adapter ask /server/info for the reason. Its
  // klippy_state goes into the message word for word, and an answer without that member falls back
  // to "nicht bereit".
  struct Case {
    int status;
    std::string info;
    std::string word;
  } cases[] = {{503, MOONRAKER_INFO_SHUTDOWN, "shutdown"}, {400, R"({"result": {}})", "nicht bereit"}};
  for (const auto& c : cases) {
    printer.set(QUERY, c.status, "");
    printer.set("/server/info", 200, c.info);
    ph::PollEntry entry;
    auto session = ph::_session("moonraker", "");
    try {
      ph::_poll_moonraker(*session, printer.peer.base(), entry);
      ADD_FAILURE();
    } catch (const ph::PollError& e) {
      EXPECT_EQ(std::string(e.what()), "Klipper meldet: " + c.word + " - am Drucker bzw. in Mainsail/Fluidd prüfen.");
      EXPECT_EQ(e.state, "fehler");
      // Moonraker itself answers, so the last print data is known to be outdated and is dropped at
      // once. As backoff is false, the next poll comes after the normal interval and a restarted
      // Klipper shows up quickly.
      EXPECT_TRUE(e.clear_data);
      EXPECT_FALSE(e.backoff);
    }
  }
}

// What went wrong in the printer's own words, where its answer carries them.
TEST(HttpPrinterAdapters, PrintersOwnMessages) {
  SeamOn seam;
  const std::string range = "Move out of range: 250.000 0.000 0.200 [0.000]";
  // Moonraker has two sources. The message in print_stats counts when it is not empty, and the
  // webhooks text counts when Klipper is in trouble, so "Printer is ready" never reaches the user.
  // PrusaLink's "OK" is left out in the same way because ok is true. The \n in the shutdown text
  // is a JSON escape, a real line break after parsing that becomes a blank.
  struct Case {
    std::string kind, path, body;
    std::optional<std::string> want;
  } cases[] = {
      {"moonraker", QUERY,
       R"({"result": {"status": {"print_stats": {"state": "error", "filename": "a.gcode", "message": ")" + range +
           R"("}, "webhooks": {"state": "ready", "state_message": "Printer is ready"}}}})",
       range},
      {"moonraker", QUERY,
       R"({"result": {"status": {"print_stats": {"state": "printing", "message": ""},
           "webhooks": {"state": "ready", "state_message": "Printer is ready"}}}})",
       std::nullopt},
      {"moonraker", QUERY,
       R"({"result": {"status": {"print_stats": {"state": "standby", "message": ""},
           "webhooks": {"state": "shutdown", "state_message": "MCU 'mcu' shutdown: Timer too close\nOnce the underlying issue is corrected, use the \"FIRMWARE_RESTART\" command"}}}})",
       "MCU 'mcu' shutdown: Timer too close Once the underlying issue is corrected, use the \"FIRMWARE_RESTART\" "
       "command"},
      {"octoprint", "/api/job", R"({"state": "Offline after error", "error": "Thermal Runaway"})", "Thermal Runaway"},
      {"octoprint", "/api/job", R"({"state": "Printing", "error": ""})", std::nullopt},
      {"prusalink", "/api/v1/status",
       R"({"printer": {"state": "ATTENTION", "status_printer": {"ok": false, "message": "Filament runout"}}})",
       "Filament runout"},
      {"prusalink", "/api/v1/status",
       R"({"printer": {"state": "IDLE", "status_printer": {"ok": true, "message": "OK"}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    PrinterDouble printer;
    printer.set(c.path, 200, c.body);
    // The OctoPrint adapter asks for temperatures after the job, so this answer has to be there.
    // The other two kinds do not ask for it in these rows.
    printer.set("/api/printer?exclude=sd,state", 200, OCTOPRINT_PRINTER);
    ph::PollEntry entry;
    auto session = ph::_session(c.kind, "");
    std::optional<std::string> message;
    if (c.kind == "moonraker") message = ph::_poll_moonraker(*session, printer.peer.base(), entry).message;
    if (c.kind == "octoprint") message = ph::_poll_octoprint(*session, printer.peer.base(), entry).message;
    if (c.kind == "prusalink") message = ph::_poll_prusalink(*session, printer.peer.base(), entry).message;
    EXPECT_EQ(message, c.want) << c.body;
  }
}

TEST(OctoPrintAdapter, StateRules) {
  using R = std::optional<std::pair<std::string, std::optional<std::string>>>;
  using P = std::pair<std::string, std::optional<std::string>>;
  // The pair holds state and label, and no pair at all means that no printer is connected. Texts
  // are matched by how they begin and with regard to case: "Printing from SD" runs, "printing" is
  // unknown. "Offline after error" has to be recognised as a failure before plain "Offline" is. An
  // idle printer counts as finished only with a completion of 100 and a selected file.
  struct Case {
    std::string text;
    std::optional<double> completion;
    bool has_file;
    R want;
  } cases[] = {
      {"Printing from SD", 10, true, P{"RUNNING", {}}},
      {"Finishing", 99, true, P{"RUNNING", {}}},
      {"Starting print", {}, true, P{"PREPARE", {}}},
      {"Cancelling", 50, true, P{"PAUSE", "Wird abgebrochen"}},
      {"Paused", 50, true, P{"PAUSE", {}}},
      {"Offline after error", {}, true, P{"FAILED", "Fehler"}},
      {"Error: x", {}, false, P{"FAILED", "Fehler"}},
      {"Operational", 100, true, P{"FINISH", {}}},
      {"Operational", 100, false, P{"IDLE", {}}},
      {"Ready", 100, true, P{"FINISH", {}}},
      {"Operational", 99, true, P{"IDLE", {}}},
      {"Offline", {}, false, std::nullopt},
      {"Closed", {}, false, std::nullopt},
      {"printing", {}, false, std::nullopt},
      {"", {}, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ph::detail::_octoprint_state(c.text, c.completion, c.has_file), c.want) << c.text;
}

TEST(OctoPrintAdapter, PollWithKeyAndFallbacks) {
  SeamOn seam;
  PrinterDouble printer;
  printer.required_key = "geheim";
  printer.set("/api/job", 200, OCTOPRINT_JOB);
  printer.set("/api/printer?exclude=sd,state", 200, OCTOPRINT_PRINTER);
  ph::PollEntry entry;
  auto session = ph::_session("octoprint", "geheim");
  // The values are rounded on the way: 22.98 % to 23, 912 s (15.2 minutes) to 15, 214.8821 to
  // 214.9 and 50.221 to 50.2. The remaining time is printTimeLeft; the estimate of 8811 s plays no
  // part.
  auto d = ph::_poll_octoprint(*session, printer.peer.base(), entry);
  EXPECT_EQ(d.gcode_state, "RUNNING");
  EXPECT_EQ(d.job_name, "whistle_v2");
  EXPECT_EQ(d.progress, 23);
  EXPECT_EQ(d.remaining_minutes, 15);
  EXPECT_EQ(d.nozzle_temper, 214.9);
  EXPECT_EQ(d.nozzle_target, 220.0);
  EXPECT_EQ(d.bed_temper, 50.2);
  EXPECT_EQ(d.chamber_temper, std::nullopt);

  // 409: the printer is not connected to OctoPrint; the temperatures stay empty.
  printer.set("/api/printer?exclude=sd,state", 409, "");
  // The 409 answers only the second of the two requests. The job data from the first is kept, so
  // the poll succeeds instead of losing the whole record.
  d = ph::_poll_octoprint(*session, printer.peer.base(), entry);
  EXPECT_EQ(d.gcode_state, "RUNNING");
  EXPECT_EQ(d.nozzle_temper, std::nullopt);

  // Wrong key: refused access.
  auto wrong = ph::_session("octoprint", "falsch");
  // The double answers 403 to both paths when the key differs, so the job request already fails,
  // and the poll ends with an error instead of an empty record.
  EXPECT_THROW(ph::_poll_octoprint(*wrong, printer.peer.base(), entry), ph::PollError);

  // A state without a connected printer: one request only, data dropped, no back-off.
  for (auto [kind, state, shown] :
       {std::tuple{"octoprint", "Closed", "OctoPrint läuft, der Drucker ist dort aber nicht verbunden (Closed)."},
        std::tuple{"prusalink", "", "PrusaLink läuft, der Drucker ist dort aber nicht verbunden (Offline)."}}) {
    printer.set("/api/job", 200, std::string(R"({"state": ")") + state + "\"}");
    try {
      // The fourth argument makes the same code speak for PrusaLink, whose older calls have the
      // same form. It changes the product name in the message, and an empty state text is shown
      // there as "Offline".
      ph::_poll_octoprint(*session, printer.peer.base(), entry, kind);
      ADD_FAILURE();
    } catch (const ph::PollError& e) {
      EXPECT_EQ(std::string(e.what()), shown);
      EXPECT_EQ(e.state, "getrennt");
      EXPECT_TRUE(e.clear_data);
      EXPECT_FALSE(e.backoff);
    }
  }
}

// The digest answer of RFC 7616 (MD5, qop auth), checked by hand.
std::string md5_hex(const std::string& text) {
  // The buffer has room for the longest digest that the library knows; length then says how much
  // is used. MD5 fills 16 bytes, which become 32 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  // The digits have to be lower case, because the hex text goes into a further hash where upper
  // case would change the result.
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::map<std::string, std::string> digest_fields(const std::string& header) {
  std::map<std::string, std::string> fields;
  // A value is either quoted or a bare run up to a comma or blank, since fields such as nc may
  // come without quotes. Group 2 holds the quoted form and group 3 the bare one. The leading word
  // "Digest" has no equals sign and so gives no field.
  static const std::regex field(R"re((\w+)=(?:"([^"]*)"|([^,\s]+)))re");
  for (std::sregex_iterator it(header.begin(), header.end(), field), end; it != end; ++it)
    fields[(*it)[1]] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
  return fields;
}

TEST(PrusaLinkAdapter, DigestLoginStatesAndJobName) {
  SeamOn seam;
  LoopbackServer peer;
  const std::string realm = "Printer API", nonce = "0a1b2c3d4e5f", password = "pw-1234";
  std::mutex mutex;
  std::string status_body, job_body;
  int job_status = 200;
  int job_requests = 0;
  // Once set, this stays true. It shows that the password was also sent as X-Api-Key, for devices
  // that take a key instead of a digest login.
  bool saw_key = false;
  peer.server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> guard(mutex);
    const std::string auth = req.get_header_value("Authorization");
    saw_key = saw_key || req.get_header_value("X-Api-Key") == password;
    auto f = digest_fields(auth);
    // The answer is the hash of HA1, nonce, nc, cnonce, qop and HA2. HA1 covers user, realm and
    // password, and HA2 covers method and address. The nonce is fixed, so the double needs no
    // memory of earlier requests.
    const std::string ha1 = md5_hex("maker:" + realm + ":" + password);
    const std::string ha2 = md5_hex("GET:" + f["uri"]);
    const std::string want =
        md5_hex(ha1 + ":" + nonce + ":" + f["nc"] + ":" + f["cnonce"] + ":" + f["qop"] + ":" + ha2);
    // The hash is computed over the address that the client names in the header. Comparing that
    // address with the real target makes sure the login belongs to this very request, query
    // included.
    if (auth.rfind("Digest ", 0) != 0 || f["username"] != "maker" || f["response"] != want || f["uri"] != req.target) {
      // A request without a valid login gets the challenge. The client learns realm and nonce from
      // it and repeats the request with a computed answer, so a 401 is a normal first step here
      // and becomes an error only if the repeat is refused too.
      res.status = 401;
      res.set_header("WWW-Authenticate", "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", qop=\"auth\"");
      return;
    }
    if (req.path == "/api/v1/status") {
      res.set_content(status_body, "application/json");
    } else if (req.path == "/api/v1/job") {
      // Only requests with a valid login get this far, so the unauthenticated first attempts do
      // not count.
      ++job_requests;
      res.status = job_status;
      if (job_status == 200) res.set_content(job_body, "application/json");
    } else {
      res.status = 404;
    }
  });
  peer.start();

  // Swaps status, job body and job code together under the lock, so the server cannot answer with
  // the status of one case and the job of another.
  auto set = [&](std::string status, std::string job = "", int code = 200) {
    std::lock_guard<std::mutex> guard(mutex);
    status_body = std::move(status);
    job_body = std::move(job);
    job_status = code;
  };
  ph::PollEntry entry;
  auto session = ph::_session("prusalink", password);
  set(R"({"job": {"id": 7, "progress": 45.5, "time_remaining": 5400},
            "printer": {"state": "printing", "temp_nozzle": 214.96, "target_nozzle": 215, "temp_bed": 60.04,
                        "target_bed": 0, "temp_chamber": 28.26}})",
      R"({"id": 7, "file": {"name": "HALTE~1.BGC", "display_name": "Halter.bgcode"}})");
  // Both rounds report job 7, and the name stored in the entry spares the second request for it.
  // The display name wins over the short "HALTE~1.BGC". 45.5 % goes to the even 46, and 5400 s are
  // 90 minutes. A bed target of 0 is a reading and must not turn into no value.
  for (int round = 0; round < 2; ++round) {
    const auto d = ph::_poll_prusalink(*session, peer.base(), entry);
    EXPECT_EQ(d.gcode_state, "RUNNING");
    EXPECT_EQ(d.job_name, "Halter");
    EXPECT_EQ(d.progress, 46);
    EXPECT_EQ(d.remaining_minutes, 90);
    EXPECT_EQ(d.nozzle_temper, 215.0);
    EXPECT_EQ(d.bed_target, 0.0);
    EXPECT_EQ(d.chamber_temper, 28.3);
  }
  EXPECT_EQ(job_requests, 1);
  EXPECT_TRUE(saw_key);

  // FINISHED sets 100 % and 0 minutes even when the printer still says 99 and 30 s, or sends no
  // job at all. Without a display name the short name is shown, and its ending .BGC is not among
  // those cut off. A job request answered with 204 leaves the name empty but keeps the 37 % taken
  // from the status.
  struct Case {
    std::string status, job;
    int job_code;
    std::optional<std::string> state, label, name;
    std::optional<std::int64_t> progress, minutes;
  } cases[] = {
      {R"({"printer": {"state": "ATTENTION"}})", "", 200, "PAUSE", "Eingriff nötig", {}, {}, {}},
      {R"({"printer": {"state": "BUSY"}})", "", 200, "PREPARE", "Beschäftigt", {}, {}, {}},
      {R"({"printer": {"state": "FINISHED"}})", "", 200, "FINISH", {}, {}, 100, 0},
      {R"({"printer": {"state": "FINISHED"}, "job": {"id": 8, "progress": 99, "time_remaining": 30}})",
       R"({"file": {"name": "HALTE~1.BGC"}})",
       200,
       "FINISH",
       {},
       "HALTE~1.BGC",
       100,
       0},
      {R"({"printer": {"state": "PRINTING"}, "job": {"id": 9, "progress": 37.4}})", "", 204, "RUNNING", {}, {}, 37, {}},
      {"null", "", 200, {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    set(c.status, c.job, c.job_code);
    // A fresh entry stops a job name remembered in an earlier poll from filling in where the case
    // expects none.
    ph::PollEntry fresh;
    const auto d = ph::_poll_prusalink(*session, peer.base(), fresh);
    EXPECT_EQ(d.gcode_state, c.state) << c.status;
    EXPECT_EQ(d.state_label, c.label) << c.status;
    EXPECT_EQ(d.state_label, shown_words(d.detail)) << c.status;
    EXPECT_EQ(d.job_name, c.name) << c.status;
    EXPECT_EQ(d.progress, c.progress) << c.status;
    EXPECT_EQ(d.remaining_minutes, c.minutes) << c.status;
  }

  // A wrong password: refused access with the hint to the printer's display.
  auto wrong = ph::_session("prusalink", "falsch");
  try {
    ph::_poll_prusalink(*wrong, peer.base(), entry);
    ADD_FAILURE();
  } catch (const ph::PollError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Zugriff verweigert - Passwort bzw. API-Key prüfen (Druckerdisplay → Einstellungen → Netzwerk → "
              "PrusaLink).");
  }
}

TEST(PrusaLinkAdapter, WithoutVersionOneApiUsesOctoPrintCalls) {
  SeamOn seam;
  PrinterDouble printer;
  printer.set("/api/job", 200, OCTOPRINT_JOB);
  printer.set("/api/printer?exclude=sd,state", 200, OCTOPRINT_PRINTER);
  ph::PollEntry entry;
  auto session = ph::_session("prusalink", "");
  const auto d = ph::_poll_prusalink(*session, printer.peer.base(), entry);
  EXPECT_EQ(d.gcode_state, "RUNNING");
  EXPECT_EQ(d.job_name, "whistle_v2");
  // A single v1 request is enough to see that the device does not know these calls; the 404 sends
  // the poll on to the OctoPrint paths at once.
  EXPECT_EQ(printer.count("/api/v1/"), 1);
}

// ---------------------------------------------------------------------------
// Poller
// ---------------------------------------------------------------------------

class Poller : public ::testing::Test {
 protected:
  SeamOn seam;
  PrinterDouble printer;
  // Time in seconds that the tests move by hand. The poller reads it through the clock set in
  // SetUp, so intervals of minutes pass without waiting.
  double now = 1'000'000.0;
  void SetUp() override {
    // The clock holds a pointer to this fixture, so TearDown has to replace it before the object
    // goes away. The entries outlive a single test as well and are cleared on both sides, or one
    // test would see the failure counts of another.
    ph::set_clock([this] { return now; });
    ph::detail::_clear_entries();
  }
  void TearDown() override {
    ph::set_clock({});
    ph::detail::_clear_entries();
  }
  // One scheduling pass whose due polls run at once.
  int tick(const std::vector<std::pair<std::int64_t, ph::PollSpec>>& rows) {
    int ran = 0;
    // The second argument receives each poll that is due. Running it in place means that its
    // result is already in the entry when tick returns, so the tests need no waiting. The count
    // shows how many rows were due.
    ph::detail::_schedule(rows, [&](std::function<void()> job) {
      ++ran;
      job();
    });
    return ran;
  }
};

TEST_F(Poller, BackoffAndStaleness) {
  printer.set(QUERY, 200, MOONRAKER_PRINTING);
  const ph::PollSpec target{"moonraker", printer.peer.base(), ""};
  const std::vector<std::pair<std::int64_t, ph::PollSpec>> rows{{4, target}};
  // A printer that has not been polled yet has no entry, and its status reads "verbindet" instead
  // of failing.
  EXPECT_EQ(ph::get_status(4).connection_state, "verbindet");
  EXPECT_EQ(tick(rows), 1);
  auto status = ph::get_status(4);
  EXPECT_EQ(status.connection_state, "verbunden");
  EXPECT_EQ(status.last_message_at, now);
  ASSERT_TRUE(status.data);
  EXPECT_EQ(ph::detail::_entry(4)->next_at, now + 5);
  const double ok_at = now;

  // Failures start 100, 120 and 140 seconds after the last success.
  printer.set(QUERY, 500, "");
  // The waits grow from 10 to 20 to 60 s and then stay at 60. Each step begins no earlier than the
  // poll before allows: 120 + 20 = 140 and 140 + 60 = 200. Data from the last success is still
  // shown at 120 s and gone at 140.
  struct Step {
    double at;
    int wait;
    bool data;
  } steps[] = {{100, 10, true}, {120, 20, true}, {140, 60, false}, {200, 60, false}};
  for (const auto& s : steps) {
    now = ok_at + s.at;
    EXPECT_EQ(tick(rows), 1) << s.at;
    EXPECT_EQ(tick(rows), 0) << s.at;  // not yet due again
    const auto e = ph::detail::_entry(4);
    EXPECT_EQ(e->next_at - now, s.wait) << s.at;
    status = ph::get_status(4);
    EXPECT_EQ(status.connection_state, "fehler");
    EXPECT_EQ(status.last_error, "Klipper (Moonraker) meldet einen Fehler (HTTP 500).");
    EXPECT_EQ(status.data.has_value(), s.data) << s.at;
    // Failures leave the time of the last success alone. The age of the data is measured from it,
    // so moving it would keep old values on show.
    EXPECT_EQ(status.last_message_at, ok_at);
  }

  // A success resets the count; 404 is the wrong-kind message.
  printer.set(QUERY, 200, MOONRAKER_PRINTING);
  // The last failure asked for a wait of 60 s, so this is the earliest moment at which the row is
  // due again.
  now += 60;
  tick(rows);
  EXPECT_EQ(ph::get_status(4).connection_state, "verbunden");
  const double ok2 = now;
  printer.set(QUERY, 404, "");
  now = ok2 + 5;
  tick(rows);
  // A wait of 10 s is the first step of the series, so the success has cleared the four failures
  // from before.
  EXPECT_EQ(ph::detail::_entry(4)->next_at - now, 10);
  EXPECT_EQ(ph::get_status(4).last_error,
            "Unter " + printer.peer.base() + " antwortet kein Klipper (Moonraker) - Druckertyp oder Port prüfen.");
  EXPECT_TRUE(ph::get_status(4).data);
  // At 121 s the data is just past the limit of 120 s, and it disappears although this is only the
  // second failure in a row. Age decides here, not the number of failures.
  now = ok2 + 121;
  tick(rows);
  EXPECT_EQ(ph::detail::_entry(4)->next_at - now, 20);
  EXPECT_FALSE(ph::get_status(4).data);
}

TEST_F(Poller, NoBackoffErrorsAndUnexpectedAnswers) {
  const ph::PollSpec target{"octoprint", printer.peer.base(), ""};
  const std::vector<std::pair<std::int64_t, ph::PollSpec>> rows{{1, target}};
  printer.set("/api/job", 200, R"({"state": "Closed"})");
  tick(rows);
  EXPECT_EQ(ph::detail::_entry(1)->next_at - now, 5);  // the normal interval, but counted
  EXPECT_EQ(ph::get_status(1).connection_state, "getrennt");
  printer.set("/api/job", 200, R"({"state": "Printing", "progress": [1]})");
  now += 5;
  tick(rows);
  // The wait is already the second step, 20 s. The "Closed" answer before it kept the normal
  // interval of 5 s but was counted, so an ordinary error after it starts further along the
  // series.
  EXPECT_EQ(ph::detail::_entry(1)->next_at - now, 20);
  // The array where an object is expected ends in an error while the answer is read. Only the
  // beginning of the text is compared, because the rest carries the detail of that error.
  EXPECT_EQ(ph::get_status(1).last_error.value_or("").rfind("Unerwartete Antwort von OctoPrint: ", 0), 0u);
}

TEST_F(Poller, EntriesFollowTheRows) {
  printer.set(QUERY, 200, MOONRAKER_PRINTING);
  ph::PollSpec target{"moonraker", printer.peer.base(), ""};
  tick({{2, target}});
  const auto first = ph::detail::_entry(2);
  // Same address, kind and key: same entry. A new key: a new entry that reads "verbindet" until polled.
  ph::detail::_schedule({{2, target}}, [](std::function<void()>) {});
  // The function passed in drops the job instead of running it. This updates the entries without a
  // poll, which keeps the new entry visible in its first state further down.
  EXPECT_EQ(ph::detail::_entry(2), first);
  // The key is part of what identifies an entry. Results obtained with the old key must not be
  // shown for the new one, so state and data start afresh.
  target.key = "neu";
  ph::detail::_schedule({{2, target}}, [](std::function<void()>) {});
  EXPECT_NE(ph::detail::_entry(2), first);
  EXPECT_EQ(ph::get_status(2).connection_state, "verbindet");
  EXPECT_FALSE(ph::get_status(2).data);
  // Gone from the rows: gone from the entries.
  tick({});
  EXPECT_EQ(ph::detail::_entry(2), nullptr);
  EXPECT_EQ(ph::get_status(2).connection_state, "verbindet");
}

// The poller on the printer table, seen through the status view.
class PolledPrinters : public test_common::TestApp {
 protected:
  PolledPrinters() : TestApp("norvelka-http-printers") {}
  SeamOn seam;
  // An address of nullopt and a code of nullptr are stored as NULL, while empty strings are stored
  // as they are. Tests need both forms, because the poller has to treat them alike.
  void add(int id, int sort_order, const char* kind, const std::optional<std::string>& lan_ip, const char* code) {
    auto db = open_db();
    db.execute(
        "INSERT INTO printers (id, name, sort_order, connection, kind, lan_ip, lan_access_code) "
        "VALUES (?, ?, ?, 'lan', ?, ?, ?)",
        {id, "Drucker " + std::to_string(id), sort_order, kind, lan_ip ? sql::Value(*lan_ip) : sql::Value(),
         code ? sql::Value(code) : sql::Value()});
    db.commit();
  }
  void poll_all() {
    auto db = open_db();
    // Goes the way of the real poller, from the table through the rows to the schedule, but runs
    // the due polls in place. Rows whose wait has not run out are skipped, so tests move the clock
    // or clear the entries before another call.
    ph::detail::_schedule(ph::detail::_printer_rows(db), [](std::function<void()> job) { job(); });
  }
  void SetUp() override {
    TestApp::SetUp();
    ph::detail::_clear_entries();
  }
  void TearDown() override {
    // The entries go first, while the application they were filled under still exists.
    ph::detail::_clear_entries();
    TestApp::TearDown();
  }
};

TEST_F(PolledPrinters, RowsInOrderAndOnlyWithAddress) {
  add(1, 2, "moonraker", "http://192.168.1.2", nullptr);
  add(2, 1, "octoprint", "http://192.168.1.3", "k");
  add(3, 0, "prusalink", "", "k");
  add(4, 0, "prusalink", std::nullopt, "k");
  add(5, 0, "bambu", "192.168.1.9", "12345678");
  auto db = open_db();
  // The order follows sort_order and not the id, so printer 2 comes before printer 1. Rows with an
  // empty or NULL address are left out, as is the kind that is not polled over HTTP. A NULL code
  // becomes an empty key.
  const auto rows = ph::detail::_printer_rows(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::pair<std::int64_t, ph::PollSpec>{2, {"octoprint", "http://192.168.1.3", "k"}}));
  EXPECT_EQ(rows[1], (std::pair<std::int64_t, ph::PollSpec>{1, {"moonraker", "http://192.168.1.2", ""}}));
  EXPECT_TRUE(ph::is_configured(db));
  db.execute("DELETE FROM printers WHERE id IN (1, 2)");
  db.commit();
  // Three printers are still in the table, but none of them gives a row to poll. Having printers
  // is therefore not enough to count as configured.
  EXPECT_FALSE(ph::is_configured(db));
}

TEST_F(PolledPrinters, StatusViewShowsPolledPrinters) {
  PrinterDouble klipper, octoprint, prusalink, down;
  klipper.set(QUERY, 200, MOONRAKER_PRINTING);
  klipper.set("/server/files/metadata?filename=gcodes/halter.gcode", 200, MOONRAKER_METADATA);
  octoprint.required_key = "okey";
  octoprint.set("/api/job", 200, OCTOPRINT_JOB);
  octoprint.set("/api/printer?exclude=sd,state", 200, OCTOPRINT_PRINTER);
  prusalink.required_key = "pkey";  // the printer wants another password
  down.set(QUERY, 503, "");
  down.set("/server/info", 200, MOONRAKER_INFO_SHUTDOWN);
  add(1, 0, "moonraker", klipper.peer.base(), nullptr);
  add(2, 1, "octoprint", octoprint.peer.base(), "okey");
  add(3, 2, "prusalink", prusalink.peer.base(), "falsch");
  // An OctoPrint entry pointing at the Klipper double: the paths it asks for are unknown there and
  // get 404, which leads to the wrong-kind message.
  add(4, 3, "octoprint", klipper.peer.base(), "");
  add(5, 4, "moonraker", down.peer.base(), nullptr);
  poll_all();

  auto response = client->get("/drucker/status");
  ASSERT_EQ(response.status, 200);
  const auto body = response.json();
  std::map<int, nlohmann::json> by_id;
  // Collected by id, so the checks below do not depend on the order in which the view lists the
  // printers.
  for (const auto& p : body["printers"]) by_id[p["id"].get<int>()] = p;
  ASSERT_EQ(by_id.size(), 5u);

  const auto& k = by_id[1];
  EXPECT_EQ(k["kind_label"], "Klipper");
  EXPECT_EQ(k["beta"], true);
  EXPECT_EQ(k["connection_state"], "verbunden");
  EXPECT_EQ(k["gcode_state"], "RUNNING");
  EXPECT_EQ(k["progress"], 25);
  EXPECT_EQ(k["job_name"], "halter");
  EXPECT_EQ(k["remaining_minutes"], 50);
  EXPECT_EQ(k["layer_num"], 12);
  EXPECT_EQ(k["nozzle_temper"], 215.0);
  EXPECT_EQ(k["bed_temper"], 60.0);
  EXPECT_FALSE(k.contains("hints"));

  const auto& o = by_id[2];
  EXPECT_EQ(o["kind_label"], "OctoPrint");
  EXPECT_EQ(o["gcode_state"], "RUNNING");
  EXPECT_EQ(o["job_name"], "whistle_v2");
  EXPECT_EQ(o["nozzle_temper"], 214.9);
  EXPECT_EQ(o["nozzle_target"], 220.0);
  EXPECT_EQ(o["bed_temper"], 50.2);
  EXPECT_EQ(o["remaining_minutes"], 15);

  EXPECT_EQ(by_id[3]["connection_state"], "fehler");
  EXPECT_EQ(by_id[3]["last_error"],
            "Zugriff verweigert - Passwort bzw. API-Key prüfen (Druckerdisplay → Einstellungen → Netzwerk → "
            "PrusaLink).");
  EXPECT_EQ(by_id[4]["connection_state"], "fehler");
  EXPECT_EQ(by_id[4]["last_error"],
            "Unter " + klipper.peer.base() + " antwortet kein OctoPrint - Druckertyp oder Port prüfen.");
  EXPECT_EQ(by_id[5]["connection_state"], "fehler");
  EXPECT_EQ(by_id[5]["last_error"], "Klipper meldet: shutdown - am Drucker bzw. in Mainsail/Fluidd prüfen.");
  // Klipper's shutdown clears the record, so the state is null in the answer and not the last one
  // known.
  EXPECT_EQ(by_id[5]["gcode_state"], nullptr);
  ph::detail::_clear_entries();  // closes the sessions' connections before the doubles stop
}

// A printer whose answers fail shows no print while its connection is in
// error, whatever it last reported; once it answers again it shows its
// print again. On the page and in its refresh, for each failure the poller
// meets.
TEST_F(PolledPrinters, FailingPrinterShowsNoPrint) {
  double now = 2'000'000.0;
  // The clock refers to a local variable, so it has to be reset at the end of the test, before
  // that variable goes out of scope.
  ph::set_clock([&now] { return now; });
  PrinterDouble klipper;
  klipper.set("/server/files/metadata?filename=gcodes/halter.gcode", 200, MOONRAKER_METADATA);
  add(1, 0, "moonraker", klipper.peer.base(), nullptr);
  // Three ways to fail with different paths through the code: an error status, a status 200 whose
  // body is no JSON, and valid JSON that is longer than MAX_ANSWER_BYTES because the filler alone
  // reaches that size.
  struct Case {
    const char* what;
    int status;
    std::string body;
  };
  const Case failures[] = {
      {"error status", 500, ""},
      {"no JSON", 200, "<html>kaputt"},
      {"too large", 200, "{\"result\": \"" + std::string(ph::MAX_ANSWER_BYTES, 'x') + "\"}"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.what);
    klipper.set(QUERY, 200, MOONRAKER_PRINTING);
    // 300 s is more than the longest wait of 60 s, so the row is due whatever the failure before
    // has set.
    now += 300;
    poll_all();
    auto printer = client->get("/drucker/status").json()["printers"][0];
    EXPECT_EQ(printer["gcode_state"], "RUNNING");
    EXPECT_EQ(printer["is_printing"], true);

    klipper.set(QUERY, c.status, c.body);
    // 10 s is past the normal interval of 5 s but far below the 120 s after which data counts as
    // stale. The poller still holds the last print at this point, so the empty fields below follow
    // from the error state and not from age.
    now += 10;
    poll_all();
    printer = client->get("/drucker/status").json()["printers"][0];
    EXPECT_EQ(printer["connection_state"], "fehler");
    for (const char* field : {"gcode_state", "state_label", "job_name", "progress", "remaining_minutes", "layer_num",
                              "total_layer_num", "nozzle_temper", "bed_temper"})
      EXPECT_TRUE(printer[field].is_null()) << field << " " << printer[field];
    EXPECT_EQ(printer["is_printing"], false);
    const std::string page = client->get("/drucker/").data();
    EXPECT_EQ(page.find("<strong>Druckt</strong>"), std::string::npos);
    EXPECT_EQ(page.find("halter"), std::string::npos);
  }
  ph::set_clock({});
  ph::detail::_clear_entries();
}

// A print cancelled on a Klipper printer reaches the print monitor as a state
// value: the notice says so whatever words the page shows for the state.
TEST_F(PolledPrinters, CancelledPrintReachesTheMonitorAsAStateValue) {
  PrinterDouble klipper;
  klipper.set(QUERY, 200, MOONRAKER_PRINTING);
  klipper.set("/server/files/metadata?filename=gcodes/halter.gcode", 200, MOONRAKER_METADATA);
  add(1, 0, "moonraker", klipper.peer.base(), nullptr);
  // The monitor lives across both passes because it compares each view with the one it saw before.
  // A new one for each pass would have nothing to compare with.
  app::printers::monitor::Monitor monitor;
  const auto pass = [&] {
    ph::detail::_clear_entries();  // polls at once, not after the poll interval
    poll_all();
    // printers_context takes no argument and works for the application bound here, so this object
    // has to exist before the call and stay alive during it.
    web::AppContext context(*application);
    const auto views = app::printers::views::printers_context().printers;
    EXPECT_EQ(views.size(), 1u);
    // An empty view stands in when there is no printer, since front() on an empty list is
    // undefined. The check above does not end the lambda by itself.
    return std::make_pair(views.empty() ? app::printers::views::PrinterView{} : views.front(), monitor.check(views));
  };
  EXPECT_TRUE(pass().second.empty()) << "first sight only records";

  std::string cancelled = MOONRAKER_PRINTING;
  // Only the state is exchanged in the printing answer, so file name, progress and layers stay the
  // same. The change of state is thus the one thing the monitor can react to.
  cancelled.replace(cancelled.find(R"("state": "printing")"), std::string(R"("state": "printing")").size(),
                    R"("state": "cancelled")");
  klipper.set(QUERY, 200, cancelled);
  const auto [view, notices] = pass();
  EXPECT_EQ(view.detail, app::printers::StateDetail::cancelled);
  EXPECT_EQ(view.shown["gcode_state"], "FAILED");
  EXPECT_EQ(view.shown["state_label"], "Abgebrochen");
  // This stops the test if the count is wrong, because the next lines read the first notice.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::get<1>(notices[0]), "„Drucker 1“: Druck abgebrochen – halter.");
  EXPECT_EQ(std::get<2>(notices[0]), "error");
  ph::detail::_clear_entries();  // closes the sessions' connections before the double stops
}

// A Klipper print that failed: the printers page and the start page show
// Klipper's reason as text, not as markup.
TEST_F(PolledPrinters, PagesShowThePrintersOwnMessage) {
  PrinterDouble klipper;
  // The trailing "<b>" in the message tells the two kinds of output apart: the pages must escape
  // it, while the JSON status hands it on unchanged.
  klipper.set(QUERY, 200,
              R"({"result": {"status": {"print_stats": {"state": "error", "filename": "Drachen_Schlüsselanhänger.gcode",
                  "message": "Move out of range: 250.000 0.000 0.200 [0.000] <b>"}}}})");
  add(1, 0, "moonraker", klipper.peer.base(), nullptr);
  poll_all();
  const std::string shown = "Drucker meldet: Move out of range: 250.000 0.000 0.200 [0.000] &lt;b&gt;";
  for (const std::string path : {"/drucker/", "/"}) {
    const auto page = client->get(path);
    ASSERT_EQ(page.status, 200) << path;
    // Two checks are needed for each page: the escaped text has to be there, and the raw form must
    // not occur anywhere else on the page.
    EXPECT_NE(page.data().find(shown), std::string::npos) << path;
    EXPECT_EQ(page.data().find("[0.000] <b>"), std::string::npos) << path;
  }
  EXPECT_EQ(client->get("/drucker/status").json()["printers"][0]["printer_message"],
            "Move out of range: 250.000 0.000 0.200 [0.000] <b>");
  ph::detail::_clear_entries();  // closes the sessions' connections before the double stops
}

// ---------------------------------------------------------------------------
// Address check and connection test
// ---------------------------------------------------------------------------

TEST(HttpPrinterInput, ValidateInputTable) {
  const std::string kind_msg = "Bitte den Druckertyp auswählen.";
  const std::string empty_msg = "Bitte die Adresse des Druckers angeben, z. B. 192.168.178.40.";
  const std::string scheme_msg =
      "Die Adresse muss mit http:// oder https:// beginnen (oder einfach nur die IP-Adresse).";
  const std::string extra_msg = "Bitte nur die Adresse angeben - ohne Benutzername, „?“ oder „#“.";
  const std::string port_msg = "Der Port ist ungültig (1–65535), z. B. 192.168.178.40:7125.";
  const std::string ip_msg = "Die IP-Adresse ist ungültig (jede Zahl höchstens 255), z. B. 192.168.178.40.";
  const std::string name_msg = "Bitte die IP-Adresse oder den Namen des Druckers angeben, z. B. 192.168.178.40.";
  // The order of the checks shows in rows with two mistakes: the kind comes before the address,
  // and a bad IP address before a bad port. Scheme and host are lower-cased, blanks and the final
  // slash go, a port given by the user stays even when it is the default, and 07125 becomes 7125.
  // "1.2.3" has only three numbers and passes as a name.
  struct Case {
    std::string kind;
    std::optional<std::string> raw;
    std::optional<std::string> url, message;
  } cases[] = {
      {"moonraker", "192.168.178.40", "http://192.168.178.40", {}},
      {"moonraker", "  192.168.178.40:7125/ ", "http://192.168.178.40:7125", {}},
      {"octoprint", "HTTPS://Drucker.Local:443/octoprint/", "https://drucker.local:443/octoprint", {}},
      {"moonraker", "klipper.local:07125", "http://klipper.local:7125", {}},
      {"prusalink", "192.168.178.40:", "http://192.168.178.40", {}},
      {"moonraker", "1.2.3", "http://1.2.3", {}},
      {"moonraker", "", {}, empty_msg},
      {"moonraker", "   ", {}, empty_msg},
      {"moonraker", std::nullopt, {}, empty_msg},
      {"bambu", "ftp://x", {}, kind_msg},
      {"moonraker", "ftp://192.168.178.40", {}, scheme_msg},
      {"moonraker", "user@192.168.178.40", {}, extra_msg},
      {"moonraker", "192.168.178.40/?a=1", {}, extra_msg},
      {"moonraker", "192.168.178.40#x", {}, extra_msg},
      {"moonraker", "192.168.178.40:65536", {}, port_msg},
      {"moonraker", "192.168.178.40:abc", {}, port_msg},
      {"moonraker", "192.168.178.40:0", {}, port_msg},
      {"moonraker", "999.1.1.1:0", {}, ip_msg},
      {"moonraker", "192.168.178.256", {}, ip_msg},
      {"moonraker", "[fe80::1]", {}, name_msg},
      {"moonraker", "drucker_1", {}, name_msg},
      {"moonraker", ":7125", {}, name_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<none>"));
    const auto checked = ph::validate_input(c.kind, c.raw);
    // A mismatch has to end the test here, because the branches below read either the expected
    // address or the expected message, and the table fills just one of them.
    ASSERT_EQ(checked.ok(), c.url.has_value());
    if (checked) {
      EXPECT_EQ(checked.value(), *c.url);
    } else {
      // The whole list is compared, so an input with several mistakes must still give exactly one
      // message.
      EXPECT_EQ(checked.errors(), std::vector<std::string>{*c.message});
    }
  }
}

TEST(HttpPrinterTest, ConnectionTestMessages) {
  SeamOn seam;
  PrinterDouble printer;
  const std::string base = printer.peer.base();
  const std::string wrong_kind = "Unter " + base + " antwortet kein ";
  // The test asks whether the right service answers, not whether the printer is ready: a Klipper
  // in shutdown and an OctoPrint without a printer are both ok, with a remark. Moonraker is
  // recognised by klippy_state, so "state" alone is refused. PrusaLink is accepted with "server"
  // and refused with just a host name, which otherwise only supplies the name shown in brackets.
  struct Case {
    std::string kind, path, body;
    int status;
    bool ok;
    std::string message;
  } cases[] = {
      {"moonraker", "/server/info", MOONRAKER_INFO_SHUTDOWN, 200, true,
       "Verbunden mit Klipper (Moonraker v0.8.0-100-gabcdef). Klipper meldet gerade: shutdown."},
      {"moonraker", "/server/info", R"({"result": {"klippy_state": "ready"}})", 200, true, "Verbunden mit Klipper."},
      {"moonraker", "/server/info", R"({"result": {"state": "ready"}})", 200, false,
       wrong_kind + "Klipper (Moonraker) - Druckertyp oder Port prüfen."},
      {"prusalink", "/api/version", R"({"api": "0.1", "server": "2.1.2"})", 200, true,
       "Verbunden mit PrusaLink (PrusaLink)."},
      {"prusalink", "/api/version", R"({"hostname": "mk4", "server": "2.1.2"})", 200, true,
       "Verbunden mit PrusaLink (mk4)."},
      {"prusalink", "/api/version", R"({"hostname": "mk4"})", 200, false,
       wrong_kind + "PrusaLink - Druckertyp oder Port prüfen."},
      {"prusalink", "/api/version", "", 500, false, "PrusaLink meldet einen Fehler (HTTP 500)."},
      {"octoprint", "/api/version", R"({"api": "0.1"})", 200, true,
       "Verbunden mit OctoPrint. Der Drucker ist in OctoPrint aber nicht verbunden (Closed)."},
      {"octoprint", "/api/version", R"({"server": "1.10.2", "text": "OctoPrint 1.10.2"})", 200, true,
       "Verbunden mit OctoPrint 1.10.2. Der Drucker ist in OctoPrint aber nicht verbunden (Closed)."},
  };
  // The OctoPrint rows need this second answer, which says whether OctoPrint has a printer
  // connected. It is set once, since the loop replaces only the path of its own row.
  printer.set("/api/connection", 200, R"({"current": {"state": "Closed", "port": null}})");
  for (const auto& c : cases) {
    printer.set(c.path, c.status, c.body);
    const auto r = ph::test_http(c.kind, base, "");
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(r.message, c.message) << c.body;
    EXPECT_EQ(r.address, base);
  }
  // A server that answers 404 on the test path: the wrong-kind message.
  const auto r = ph::test_http("octoprint", base + "/nichts", "");
  EXPECT_EQ(r.message, "Unter " + base + "/nichts antwortet kein OctoPrint - Druckertyp oder Port prüfen.");
}

TEST(HttpPrinterTest, KlipperWithoutPortTriesMoonrakerPort) {
  SeamOn seam;
  LoopbackServer moonraker;
  // The pattern allows a path in front, because the fallback has to keep the "/pfad" of the
  // address when it changes the port.
  moonraker.server.Get(".*/server/info", [](const auto&, auto& res) {
    res.set_content(R"({"result": {"klippy_state": "ready", "moonraker_version": "v0.9"}})", "application/json");
  });
  // The fallback port is fixed in the code under test, so the double cannot take any free one. If
  // another program holds it, binding fails and the test is skipped, not failed.
  const int port =
      moonraker.server.bind_to_port("127.0.0.1", ph::MOONRAKER_FALLBACK_PORT) ? ph::MOONRAKER_FALLBACK_PORT : 0;
  if (port == 0) GTEST_SKIP() << "port 7125 is taken on this machine";
  // Listening blocks, so it gets a thread of its own. The wait that follows is needed because
  // stop() has no effect on a server that is not running yet, and join() would then never return.
  std::thread serve([&] { moonraker.server.listen_after_bind(); });
  while (!moonraker.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first attempt goes to port 80, where no printer double listens.
  auto r = ph::test_http("moonraker", "http://127.0.0.1/pfad", "");
  // Port 1 is given by the user, so the first failure stands even though a working Moonraker is
  // listening on 7125 at this moment.
  const auto with_port = ph::test_http("moonraker", "http://127.0.0.1:1/pfad", "");
  // The server is stopped and the thread joined before any result is checked. This also frees the
  // port for the last attempt, which needs the fallback to fail.
  moonraker.server.stop();
  serve.join();
  // The fallback fails too: the first attempt's message and address.
  const auto both = ph::test_http("moonraker", "http://127.0.0.1/pfad", "");
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(both.address, "http://127.0.0.1/pfad");
  EXPECT_EQ(both.message.rfind("127.0.0.1 hat die Verbindung abgelehnt", 0), 0u) << both.message;
  EXPECT_TRUE(r.ok) << r.message;
  // The address handed back is the one that answered, port included, and not the one typed in.
  EXPECT_EQ(r.address, "http://127.0.0.1:7125/pfad");
  EXPECT_EQ(r.message, "Verbunden mit Klipper (Moonraker v0.9).");
  EXPECT_FALSE(with_port.ok);
  EXPECT_EQ(with_port.address, "http://127.0.0.1:1/pfad");
  EXPECT_EQ(with_port.message,
            "127.0.0.1:1 hat die Verbindung abgelehnt - Port prüfen (Moonraker meist 80 oder 7125).");
}

}  // namespace
