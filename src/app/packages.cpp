/*
 * Decides which documents the program itself makes, from two stored mode settings. Reads go
 * through one helper that remembers its answers in the context store, and writing the modes also
 * corrects that store, so a change takes effect within the same request. The endpoint check and
 * the template flags are both built on those reads.
 */
#include "app/packages.h"

#include <algorithm>
#include <array>
#include <map>

#include "app/db/connection.h"
#include "sql/connection.h"
#include "web/context.h"

namespace app::packages {

namespace {

constexpr std::array<std::string_view, 5> OFFER_ENDPOINTS = {
    "orders.offer_pdf", "orders.offer_preview", "orders.create_offer", "orders.mark_offer_sent", "payments.send_offer"};
constexpr std::array<std::string_view, 4> INVOICE_ENDPOINTS = {"invoices.new", "invoices.form_preview",
                                                               "payments.create_invoice", "payments.invoice_preview"};

bool own_mode(sql::Connection& db, const char* key) {
  auto read = [&] { return db::get_setting(db, key, std::string("norvelka")) != std::optional<std::string>("extern"); };
  // Without an application context there is no store to remember answers in, so each call reads
  // the setting.
  if (!web::has_app_context()) return read();
  // The store name and the map type must match those in set_document_modes, which looks up the
  // same entry to update it.
  auto& modes = web::g().get_or_create<std::map<std::string, bool>>("document_modes",
                                                                    [] { return std::map<std::string, bool>{}; });
  if (const auto it = modes.find(key); it != modes.end()) return it->second;
  const bool own = read();
  modes[key] = own;
  return own;
}

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view endpoint) {
  for (auto e : list)
    if (e == endpoint) return true;
  return false;
}

}  // namespace

bool own_offers(sql::Connection& db) {
  return own_mode(db, OFFER_MODE_KEY);
}

bool is_document_mode(std::string_view value) {
  return std::find(DOCUMENT_MODES.begin(), DOCUMENT_MODES.end(), value) != DOCUMENT_MODES.end();
}

void set_document_modes(sql::Connection& db, const std::optional<std::string>& offer_mode,
                        const std::optional<std::string>& invoice_mode) {
  // Matching is exact: "Extern" with a capital letter is not in DOCUMENT_MODES and becomes
  // "norvelka".
  const auto known = [](const std::optional<std::string>& mode) {
    return mode && is_document_mode(*mode) ? *mode : std::string(DOCUMENT_MODES.front());
  };
  const std::string offers = known(offer_mode);
  const std::string invoices = known(invoice_mode);
  db::set_setting(db, OFFER_MODE_KEY, offers);
  db::set_setting(db, INVOICE_MODE_KEY, invoices);
  // The rest of this request reads the new modes, not the ones read before.
  if (web::has_app_context())
    if (auto* modes = web::g().get<std::map<std::string, bool>>("document_modes")) {
      (*modes)[OFFER_MODE_KEY] = offers != "extern";
      (*modes)[INVOICE_MODE_KEY] = invoices != "extern";
    }
}
bool own_invoices(sql::Connection& db) {
  return own_mode(db, INVOICE_MODE_KEY);
}

std::map<std::string, bool> feature_flags(sql::Connection& db) {
  const bool offers = own_offers(db);
  const bool invoices = own_invoices(db);
  // The invoice query runs only when own invoices are off; one existing row is enough to turn the
  // archive flag on.
  const bool archive = invoices || db.query_one("SELECT 1 FROM invoices LIMIT 1").has_value();
  return {{"own_offers", offers}, {"own_invoices", invoices}, {"invoice_archive", archive}};
}

support::Outcome<> mode_blocked_message(sql::Connection& db, std::string_view endpoint) {
  // The list is checked first, so the setting is read only for an endpoint that it can refuse.
  if (listed(OFFER_ENDPOINTS, endpoint) && !own_offers(db))
    return support::Outcome<>::refused(
        "Angebote erstellst du mit deinem eigenen Programm (Einstellungen \u2192 Zahlungen).");
  if (listed(INVOICE_ENDPOINTS, endpoint) && !own_invoices(db))
    return support::Outcome<>::refused(
        "Rechnungen erstellst du mit deinem eigenen Programm (Einstellungen \u2192 Zahlungen).");
  return support::Outcome<>::ok({});
}

}  // namespace app::packages
