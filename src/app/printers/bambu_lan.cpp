// Check of a LAN printer's address, serial and access code, and the one-shot
// connection test of the printer settings.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "app/printers/bambu_client.h"
#include "app/printers/mqtt.h"
#include "support/sigpipe.h"

namespace app::printers::bambu {

namespace {

// Checks the LAN settings a user typed and tries them out with one short MQTT session.
// validate_lan_input matches address, serial and code against patterns through matches. test_lan
// first probes the address, then starts a mosquitto network thread and sleeps on a condition
// variable while test_on_connect and test_on_message fill a TestRecord from that thread. Login
// alone does not end the wait; a refused login, a report from the tested printer or the time-out
// does. What the record holds afterwards decides the message.
bool matches(std::string_view text, std::string_view pattern, std::smatch* groups = nullptr) {
  static std::mutex cache_lock;
  // The keys are views, so a pattern passed in must live as long as the program. Map nodes stay
  // put when others are added, which lets the regex be used after the lock is released.
  static std::map<std::string_view, std::regex> cache;
  const std::regex* re = nullptr;
  {
    std::lock_guard<std::mutex> guard(cache_lock);
    auto found = cache.find(pattern);
    if (found == cache.end()) found = cache.emplace(pattern, std::regex(std::string(pattern))).first;
    re = &found->second;
  }
  // The match groups hold iterators into this string, so it has to outlive the call. They are
  // valid only until the next call of matches on the same thread.
  static thread_local std::string subject;
  subject.assign(text);
  if (groups) return std::regex_match(subject, *groups, *re);
  return std::regex_match(subject, *re);
}

// What the test's callbacks write and the waiting request thread reads.
struct TestRecord {
  std::string serial;
  std::mutex lock;
  std::condition_variable changed;
  // Empty until the broker has answered the login, which separates "no answer" from a refusal with
  // a code.
  std::optional<int> rc;
  bool message = false;
  // The wait condition: set by a refused login or by a matching report, but not by a successful
  // login.
  bool done = false;
};

void test_on_connect(mosquitto* client, void* obj, int rc) {
  auto* record = static_cast<TestRecord*>(obj);
  {
    std::lock_guard<std::mutex> guard(record->lock);
    record->rc = rc;
    if (rc != 0) record->done = true;
  }
  if (rc != 0) {
    record->changed.notify_all();
    return;
  }
  const std::string topic = "device/" + record->serial + "/report";
  // Subscribes before asking for the full status, so that the answer to the request finds the
  // subscription in place.
  mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
  mqtt::_request_pushall(client, record->serial);
}

void test_on_message(mosquitto*, void* obj, const mosquitto_message* message) {
  auto* record = static_cast<TestRecord*>(obj);
  // Only the tested printer's own report is its answer.
  if (!message || !message->topic || !detail::_subscribed_report(message->topic, {record->serial})) return;
  {
    std::lock_guard<std::mutex> guard(record->lock);
    record->message = true;
    record->done = true;
  }
  record->changed.notify_all();
}

}  // namespace

// Checks in the order address, serial, code and reports the first problem only. With require_code
// false the code is not looked at.
support::Outcome<> validate_lan_input(std::string_view ip, std::string_view serial, std::string_view code,
                                      bool require_code) {
  std::smatch groups;
  if (matches(ip, IP_RE, &groups)) {
    // Text in the IP pattern's form is judged by its numbers here and is not tried as a host name:
    // a part of 256 is refused, 255 passes.
    for (std::size_t i = 1; i <= 4; ++i) {
      if (std::stoi(groups[i].str()) > 255)
        return support::Outcome<>::refused(
            "Die IP-Adresse ist ungültig (jede Zahl höchstens 255), z. B. 192.168.178.50.");
    }
  } else if (!matches(ip, HOST_RE)) {
    return support::Outcome<>::refused("Bitte die IP-Adresse des Druckers angeben, z. B. 192.168.178.50.");
  }
  if (!matches(serial, SERIAL_RE)) {
    return support::Outcome<>::refused(
        "Bitte die Seriennummer des Druckers angeben (8–24 Buchstaben/Ziffern, steht am Drucker und in Bambu "
        "Studio).");
  }
  if (require_code && !matches(code, CODE_RE)) {
    return support::Outcome<>::refused(
        "Bitte den Zugangscode vom Druckerdisplay angeben (Buchstaben/Ziffern, meist 8 Zeichen).");
  }
  return support::Outcome<>::ok({});
}

// The time-out applies once to reaching the address and again to waiting for the report, so a
// value of 5 seconds can take about 10 in total.
std::pair<bool, std::string> test_lan(const std::string& ip, const std::string& serial, const std::string& code,
                                      std::chrono::milliseconds timeout) {
  // The connect step is bounded on this connection alone.
  const auto reached = mqtt::reach(ip, endpoints().lan_port, address_check::Policy::HomeNetwork, false, timeout);
  if (const auto* error = std::get_if<ConnectError>(&reached)) return {false, _explain_connect_error(*error, ip)};

  // Declared before the client, so it is destroyed after it; the callbacks hold a plain pointer to
  // this record.
  TestRecord record;
  record.serial = serial;
  try {
    mqtt::ClientPtr client =
        mqtt::make_client(mqtt::client_id("norvelka-test-"), std::string(LAN_MQTT_USER), code, false, &record);
    mosquitto* m = client.get();
    mosquitto_connect_callback_set(m, test_on_connect);
    mosquitto_message_callback_set(m, test_on_message);
    // The login is written here and the network thread inherits the mask:
    // a printer that closes the connection must not end the program.
    const support::SigpipeBlock no_sigpipe;
    // Connects to the address text that reach returned, while the messages keep naming the ip the
    // user entered.
    int rc = mosquitto_connect_async(m, std::get<std::string>(reached).c_str(), endpoints().lan_port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
      return {false, _explain_connect_error(ConnectError{ConnectError::Kind::Other, mosquitto_strerror(rc)}, ip)};
    }
    rc = mosquitto_loop_start(m);
    if (rc != MOSQ_ERR_SUCCESS) {
      return {false, _explain_connect_error(ConnectError{ConnectError::Kind::Other, mosquitto_strerror(rc)}, ip)};
    }
    {
      std::unique_lock<std::mutex> guard(record.lock);
      // The predicate covers a report that arrives before the wait begins and ignores spurious
      // wake-ups.
      record.changed.wait_for(guard, timeout, [&record] { return record.done; });
    }
    // Disconnecting first lets the network thread finish; loop_stop without force then waits for
    // it, so no callback touches the record afterwards.
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
  } catch (const std::runtime_error& error) {
    return {false, _explain_connect_error(ConnectError{ConnectError::Kind::Other, error.what()}, ip)};
  }

  std::lock_guard<std::mutex> guard(record.lock);
  if (!record.rc)
    return {false, ip + " antwortet, aber die Anmeldung kam nicht zustande - IP-Adresse und Netzwerk prüfen."};
  if (*record.rc != 0) {
    const std::string name = mqtt::reason_name(*record.rc);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The refusal is classified by its text: a name such as "Not authorized" contains "authorized"
    // in lower case and points to the access code, while others are shown as they are.
    if (lower.find("authorized") != std::string::npos || lower.find("password") != std::string::npos ||
        lower.find("credentials") != std::string::npos) {
      return {false, "Der Drucker hat den Zugangscode abgelehnt - bitte den Code am Display noch einmal prüfen."};
    }
    return {false, "Der Drucker hat die Anmeldung abgelehnt (" + name + ")."};
  }
  if (!record.message) {
    return {false,
            "Angemeldet, aber der Drucker hat nichts gemeldet - bitte die Seriennummer prüfen (sie muss genau zu "
            "diesem Drucker gehören)."};
  }
  return {true, "Verbindung hergestellt - der Drucker meldet seinen Status."};
}

}  // namespace app::printers::bambu
