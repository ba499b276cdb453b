#include "app/digital.h"

#include "app/settings/store.h"

namespace app::digital {

std::string default_notice(sql::Connection& db) {
  const std::string links =
      settings::get_legal_documents_mode(db) == "separate"
          ? "Es gelten die [AGB](agb) und die [Widerrufsbelehrung einschließlich Muster-Widerrufsformular](widerruf)."
          : "Es gelten die [AGB und die Widerrufsbelehrung einschließlich Muster-Widerrufsformular](agb).";
  return links +
         " Die digitalen Inhalte werden unmittelbar nach Zahlungseingang per E-Mail an die oben angegebene "
         "E-Mail-Adresse bereitgestellt.";
}

// Until the delivery by mail exists, every delivery is refused with a reason
// the user can act on; the payment itself stays recorded.
std::string deliver(sql::Connection&, std::int64_t) {
  throw DeliveryError("Die Lieferung per E-Mail ist noch nicht verfügbar – bitte selbst senden und dann als "
                      "geliefert markieren.");
}

void record_stripe_consent(sql::Connection&, const sql::Row&, const nlohmann::json&, const std::string&) {}

}  // namespace app::digital
