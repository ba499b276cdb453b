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

}  // namespace app::digital
