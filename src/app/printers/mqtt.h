#pragma once
// What the connection keeper and the LAN test share: the MQTT client set-up
// on libmosquitto and the connect step with its own deadline.

#include <mosquitto.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "app/address_check.h"
#include "app/printers/bambu_client.h"

namespace app::printers::bambu::mqtt {

// How long the connect step (resolving aside) may take.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{5};

struct ClientDeleter {
  void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};
using ClientPtr = std::unique_ptr<mosquitto, ClientDeleter>;

// "<prefix>" followed by a new random version 4 UUID.
std::string client_id(const std::string& prefix);

// A client for MQTT 3.1.1 with user name, password and TLS: verified against
// the system's roots (and the seam's CA) with a host check, or not verified
// at all. Throws std::runtime_error when libmosquitto refuses the set-up.
ClientPtr make_client(const std::string& id, const std::string& username, const std::string& password, bool verify_tls,
                      void* userdata);

// The name of a refusal code of the MQTT 3.1.1 login (its MQTT 5 name).
const char* reason_name(int code);

// Publishes the full-report request to one printer (QoS 1).
void _request_pushall(mosquitto* client, const std::string& device_id);

// The connect step, bounded by its own deadline (libmosquitto's connect has
// none): resolves `host`, checks every address it has under `policy`
// (loopback only through the test seam), opens a TCP connection to the first
// that answers and makes the TLS handshake as the client will (verified with
// host check, or not at all). The answer is the numeric address that
// answered (the probe connection is closed again: libmosquitto makes its
// own), or why none did.
std::variant<std::string, ConnectError> reach(const std::string& host, int port, address_check::Policy policy,
                                              bool verify_tls, std::chrono::milliseconds timeout = CONNECT_TIMEOUT);

}  // namespace app::printers::bambu::mqtt
