// The address check of the printer form and the connection test of the
// printers page.

#include <regex>

#include "app/printers/bambu_client.h"
#include "app/printers/http_values.h"
#include "app/printers/printer_http.h"

namespace app::printers::http {

// Turns what the user typed into a base address and tries out whether the chosen kind of printer
// answers there. validate_input trims the text, adds a missing scheme, checks the parts and
// rebuilds the address from them. test_http runs _test_once on an address and, for Moonraker
// without a port, a second time on the fallback port. The result carries the address that worked,
// or the given one if none did. Each attempt opens its own session, and nothing but the compiled
// patterns is kept between calls.
support::Outcome<std::string> validate_input(std::string_view kind, const std::optional<std::string>& raw_url) {
  const auto fail = [](const char* message) { return support::Outcome<std::string>::refused(message); };
  if (kind_label(kind).empty()) return fail("Bitte den Druckertyp auswählen.");
  std::string text = raw_url.value_or("");
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.erase(text.begin());
  while (!text.empty() && is_space(text.back())) text.pop_back();
  if (text.empty()) return fail("Bitte die Adresse des Druckers angeben, z. B. 192.168.178.40.");
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const UrlParts parts = _split_url(text);
  if (parts.scheme != "http" && parts.scheme != "https")
    return fail("Die Adresse muss mit http:// oder https:// beginnen (oder einfach nur die IP-Adresse).");
  if (parts.has_userinfo || parts.has_query || parts.has_fragment)
    return fail("Bitte nur die Adresse angeben - ohne Benutzername, „?“ oder „#“.");
  const std::string& host = parts.host;
  const char* port_message = "Der Port ist ungültig (1–65535), z. B. 192.168.178.40:7125.";
  std::optional<long> port;
  if (!parts.port.empty()) {
    // The length limit comes before the conversion: stol throws on a number too large for long,
    // and ten digits fit in 64 bits.
    bool digits = parts.port.size() <= 10;
    for (char c : parts.port) digits = digits && c >= '0' && c <= '9';
    if (!digits) return fail(port_message);
    const long value = std::stol(parts.port);
    if (value > 65535) return fail(port_message);
    // Storing the number normalises the text, so 007125 becomes 7125 in the result.
    port = value;
  }
  static const std::regex ip_re{std::string(app::printers::bambu::IP_RE)};
  static const std::regex host_re{std::string(app::printers::bambu::HOST_RE)};
  std::smatch m;
  if (std::regex_match(host, m, ip_re)) {
    for (int i = 1; i <= 4; ++i)
      if (std::stoi(m[i].str()) > 255)
        return fail("Die IP-Adresse ist ungültig (jede Zahl höchstens 255), z. B. 192.168.178.40.");
  } else if (!std::regex_match(host, host_re)) {
    return fail("Bitte die IP-Adresse oder den Namen des Druckers angeben, z. B. 192.168.178.40.");
  }
  // Zero is refused only after the host has been checked, so a bad host is reported first.
  if (port && *port == 0) return fail(port_message);
  std::string path = parts.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return support::Outcome<std::string>::ok(parts.scheme + "://" + host +
                                           (port ? ":" + std::to_string(*port) : std::string()) + path);
}

namespace {
// Makes one attempt and returns success with the text for the user. PollError and HttpStatus
// become a failed result here, which lets test_http go on to its second attempt.
std::pair<bool, std::string> _test_once(std::string_view kind, const std::string& url, std::string_view key) {
  const auto session = _session(kind, key);
  try {
    if (kind == "moonraker") {
      Json answer = _get_json(*session, kind, url, "/server/info");
      if (answer.is_null()) answer = Json::object();
      const Json& info = sub(answer, "result");
      // This key is the sign of a Moonraker server; any other JSON answer is reported as the wrong
      // kind of printer.
      if (!info.contains("klippy_state")) return {false, _wrong_kind_message(kind, url)};
      const std::string version = text_or_empty(member(info, "moonraker_version"));
      std::string message = "Verbunden mit Klipper";
      if (!version.empty()) message += " (Moonraker " + version + ")";
      message += ".";
      const Json& state = info["klippy_state"];
      // The server was reached, so a Klipper state other than "ready" is added to the message and
      // the test still succeeds.
      if (!(state.is_string() && state.get<std::string>() == "ready"))
        message += " Klipper meldet gerade: " + as_text(state) + ".";
      return {true, message};
    }
    Json version = _get_json(*session, kind, url, "/api/version");
    if (version.is_null()) version = Json::object();
    // One non-empty field out of server, api and text is enough to accept the answer as a version
    // record.
    if (!version.is_object() ||
        (text_or_empty(member(version, "server")).empty() && text_or_empty(member(version, "api")).empty() &&
         text_or_empty(member(version, "text")).empty()))
      return {false, _wrong_kind_message(kind, url)};
    if (kind == "prusalink") {
      std::string name = text_or_empty(member(version, "hostname"));
      if (name.empty()) name = text_or_empty(member(version, "text"));
      if (name.empty()) name = "PrusaLink";
      return {true, "Verbunden mit PrusaLink (" + name + ")."};
    }
    // Asked only for OctoPrint, where the server can answer although its printer is not connected.
    Json connection = _get_json(*session, kind, url, "/api/connection");
    if (connection.is_null()) connection = Json::object();
    const std::string state = text_or_empty(member(sub(connection, "current"), "state"));
    std::string label = text_or_empty(member(version, "text"));
    if (label.empty()) {
      // With no server version the text would end in a space; trimming leaves plain "OctoPrint".
      label = "OctoPrint " + text_or_empty(member(version, "server"));
      while (!label.empty() && label.back() == ' ') label.pop_back();
    }
    std::string message = "Verbunden mit " + label + ".";
    // Compares beginnings only, so "Offline after error" counts as offline. The test still
    // succeeds, with a note, because OctoPrint itself answered.
    if (state.empty() || state.rfind("Closed", 0) == 0 || state.rfind("Offline", 0) == 0)
      message += " Der Drucker ist in OctoPrint aber nicht verbunden (" + (state.empty() ? "Offline" : state) + ").";
    return {true, message};
  } catch (const PollError& e) {
    return {false, e.what()};
  } catch (const HttpStatus& e) {
    // A 404 means the expected path does not exist there, which suggests another kind of device.
    if (e.status == 404) return {false, _wrong_kind_message(kind, url)};
    return {false, long_label(kind) + " meldet einen Fehler (HTTP " + std::to_string(e.status) + ")."};
  }
}
}  // namespace

TestResult test_http(std::string_view kind, const std::string& url, std::string_view key) {
  const auto first = _test_once(kind, url, key);
  const UrlParts parts = _split_url(url);
  // A second attempt is made only for Moonraker, and only if the user named no port; a port given
  // explicitly is respected.
  if (first.first || kind != "moonraker" || !parts.port.empty()) return {first.first, first.second, url};
  const std::string fallback =
      parts.scheme + "://" + parts.host + ":" + std::to_string(MOONRAKER_FALLBACK_PORT) + parts.path;
  const auto second = _test_once(kind, fallback, key);
  if (second.first) return {true, second.second, fallback};
  // When both attempts fail, the first message is shown, as it concerns the address the user
  // entered.
  return {false, first.second, url};
}

}  // namespace app::printers::http
