/*
 * Carries out what the printer settings forms ask for and gathers the data their page shows. An
 * action checks its input against the stored settings and rows first and returns a refusal with a
 * German text before anything is written. Calls to the cloud or to a printer come next, outside
 * any transaction, and the writes follow together in one db.transaction, mostly through the
 * records functions. LAN and network forms first work out which access code or key applies, and
 * the connection test and the save of a form share that step.
 */
#include "app/printers/settings.h"

#include <algorithm>

#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/printers/printer_http.h"
#include "app/printers/records.h"
#include "app/db/settings.h"
#include "app/network.h"
#include "sql/connection.h"
#include "support/text.h"

namespace app::printers::costing_tab {
using detail::_lan_code;

namespace {

namespace bc = app::printers::bambu;
namespace ph = app::printers::http;
namespace records = app::printers::records;

// A setting that was never stored and one blanked with "" both read as empty, so callers need a
// single test for missing.
std::string setting_text(sql::Connection& db, std::string_view key) {
  return db::get_setting(db, key).value_or("");
}

using db::text_only;

// The code stored for the form's serial when it belongs to the typed address.
std::string stored_lan_code(sql::Connection& db, const LanForm& form) {
  const auto row = db.query_one("SELECT lan_access_code, lan_ip FROM printers WHERE device_id = ?", {form.serial});
  if (!row) return {};
  const std::string stored_ip(support::text::strip(text_only((*row)[1])));
  // Without the test for an empty stored address, a blank typed address would equal a blank stored
  // one and release the code. Otherwise case is ignored: stored "Printer-A" matches typed
  // "printer-a", while "printer-b" gets an empty result.
  if (stored_ip.empty() || support::text::lower(stored_ip) != support::text::lower(form.ip)) return {};
  return text_only((*row)[0]);
}

struct NetExisting {
  std::int64_t id = 0;
  std::string code;
  std::string lan_ip;
};

// What net_check found out about a form. While usable is not refused, address has a value, so
// callers may dereference it after testing usable. The reverse does not hold: a missing key
// refuses a form whose address is valid.
struct NetCheck {
  std::optional<std::string> address;  // normalised; none when invalid
  std::string key;                     // the key to work with
  std::optional<NetExisting> existing;
  support::Outcome<> usable = support::Outcome<>::ok({});  // refused: why the form cannot be used
  // Whether the existing printer's stored key belongs to the typed address.
  bool stored_key_applies = false;
};

// Searches in the same order as records::save_http_printer, by id and kind and then by kind and
// address, so the key is judged against the row the save will change. The caller gets nullopt for
// a printer not stored yet.
std::optional<NetExisting> net_existing(sql::Connection& db, const NetForm& form, const std::string& address) {
  // COALESCE turns NULL into empty text, so code and address can be read as text and compared
  // directly.
  constexpr const char* columns = "SELECT id, COALESCE(lan_access_code, '') AS code, COALESCE(lan_ip, '') AS ip ";
  std::optional<sql::Row> row;
  if (form.id && *form.id != 0)
    row = db.query_one(std::string(columns) + "FROM printers WHERE id = ? AND kind = ?", {*form.id, form.kind});
  // An empty address is not searched for, as it would match a row whose address is blank.
  if (!row && !address.empty())
    row = db.query_one(std::string(columns) + "FROM printers WHERE kind = ? AND lan_ip = ?", {form.kind, address});
  if (!row) return std::nullopt;
  return NetExisting{(*row)[0].as_int(), (*row)[1].as_text(), (*row)[2].as_text()};
}

// Works out address, existing row and key in that order, because each step needs the one before.
// For a row stored at address A with key K and a form with a blank key, typing A yields K, while
// typing B leaves the key empty, which refuses the form if its kind requires a key.
NetCheck net_check(sql::Connection& db, const NetForm& form) {
  NetCheck check;
  const auto checked = ph::validate_input(form.kind, form.url);
  if (checked)
    check.address = checked.value();
  else
    check.usable = support::Outcome<>::refused(checked.error());
  const std::optional<std::string>& address = check.address;
  if (address) check.existing = net_existing(db, form, *address);
  // Compares exactly, unlike the LAN check, because the typed address has already been normalised
  // by validate_input.
  check.stored_key_applies = check.existing && check.existing->lan_ip == address.value_or("");
  check.key = form.key;
  if (check.key.empty() && check.stored_key_applies) check.key = check.existing->code;
  // Runs only with a valid address, so that the message about a bad address is not replaced by the
  // one about a missing key.
  if (address && check.key.empty()) {
    const auto it = std::find_if(ph::KEY_REQUIRED.begin(), ph::KEY_REQUIRED.end(),
                                 [&](const auto& entry) { return entry.first == form.kind; });
    // A kind absent from KEY_REQUIRED counts as needing no key. The text below tells only
    // PrusaLink from the rest, so a further kind that requires a key needs its own wording here.
    if (it != ph::KEY_REQUIRED.end() && it->second)
      check.usable = support::Outcome<>::refused(
          form.kind == "prusalink"
              ? "Bitte das Passwort bzw. den API-Key aus PrusaLink angeben (Druckerdisplay → Einstellungen → Netzwerk)."
              : "Bitte den API-Key aus OctoPrint angeben (Einstellungen → API).");
  }
  return check;
}

}  // namespace

jinja::Dict section_context(sql::Connection& db) {
  const std::string user_id = setting_text(db, bc::BAMBU_USER_ID_KEY);
  const std::string token = setting_text(db, bc::BAMBU_ACCESS_TOKEN_KEY);
  jinja::Dict ctx;
  ctx.set(std::string("bambu_configured"), jinja::Value(bc::is_configured(db) || ph::is_configured(db)));
  // Needs both values, whereas bambu_configured above is already true when either the Bambu or the
  // HTTP side is configured.
  ctx.set(std::string("bambu_has_account"), jinja::Value(!user_id.empty() && !token.empty()));
  ctx.set(std::string("bambu_user_id"), jinja::Value(user_id));
  const std::optional<std::string> masked = app::settings::mask_secret(token);
  ctx.set(std::string("bambu_token_masked"), masked ? jinja::Value(*masked) : jinja::Value::none());
  jinja::List printers;
  // The CASE reduces the access code to 1 or 0 inside the query, so the code itself does not enter
  // the page's variables. Rows with the same sort_order are ordered by id, which keeps the list
  // stable.
  for (const sql::Row& row : db.query("SELECT id, name, device_id, connection, lan_ip, kind, "
                                      "CASE WHEN COALESCE(lan_access_code, '') != '' THEN 1 ELSE 0 END AS has_code "
                                      "FROM printers ORDER BY sort_order, id")) {
    jinja::Dict p;
    // These names must match the columns of the query above. NULL becomes none, integers such as
    // has_code stay integers and the rest is passed as text, so the template can test the flag
    // directly.
    for (const char* column : {"id", "name", "device_id", "connection", "lan_ip", "kind", "has_code"}) {
      const sql::Value& v = row[column];
      if (v.is_null())
        p.set(std::string(column), jinja::Value::none());
      else if (v.is_int())
        p.set(std::string(column), jinja::Value(v.as_int()));
      else
        p.set(std::string(column), jinja::Value(v.as_text()));
    }
    printers.emplace_back(std::move(p));
  }
  ctx.set(std::string("bambu_printers"), jinja::Value(std::move(printers)));
  jinja::List kinds;
  // The kinds go out as a list of pairs, which keeps the order of KINDS for the page.
  for (const auto& [kind, label] : ph::KINDS)
    kinds.emplace_back(jinja::Value::tuple(jinja::List{jinja::Value(kind), jinja::Value(label)}));
  ctx.set(std::string("net_kinds"), jinja::Value(std::move(kinds)));
  jinja::Dict required;
  for (const auto& [kind, needed] : ph::KEY_REQUIRED) required.set(std::string(kind), jinja::Value(needed));
  ctx.set(std::string("net_key_required"), jinja::Value(std::move(required)));
  return ctx;
}

// ---------------------------------------------------------------------------
// Cloud account, names, removal, cloud/LAN switch
// ---------------------------------------------------------------------------

support::Outcome<> clear_cloud_account(sql::Connection& db, bool from_this_pc) {
  if (!from_this_pc) return support::Outcome<>::refused(network::local_only_message());
  // Both settings are blanked rather than deleted, which setting_text reads as missing. Settings
  // and printers change in one transaction, so the account is not forgotten while its printers
  // remain, or the other way round.
  db.transaction([&] {
    db::set_setting(db, bc::BAMBU_USER_ID_KEY, "");
    db::set_setting(db, bc::BAMBU_ACCESS_TOKEN_KEY, "");
    // Only rows currently set to cloud go; a printer switched to LAN stays, even if the account
    // once brought it in. The rows are fetched before the loop, so deleting inside it does not
    // disturb the reading.
    for (const sql::Row& row : db.query("SELECT id FROM printers WHERE connection = 'cloud'"))
      records::_remove_printer(db, row[0].as_int());
  });
  return support::Outcome<>::ok({});
}

support::Outcome<bool> save_cloud_account(sql::Connection& db, const std::string& user_id, const std::string& token,
                                          const std::string& device_id, const std::string& name) {
  if (user_id.empty() || device_id.empty())
    return support::Outcome<bool>::refused("Bitte User-ID und Geräte-ID angeben.");
  // A blank token is accepted only when one is stored already; the write below then leaves that
  // one alone.
  if (token.empty() && setting_text(db, bc::BAMBU_ACCESS_TOKEN_KEY).empty())
    return support::Outcome<bool>::refused("Bitte den Access Token angeben.");
  bool inserted = false;
  db.transaction([&] {
    db::set_setting(db, bc::BAMBU_USER_ID_KEY, user_id);
    if (!token.empty()) db::set_setting(db, bc::BAMBU_ACCESS_TOKEN_KEY, token);
    // A blank name arrives as an optional holding empty text, which add_printer treats as unnamed:
    // a known printer keeps its name, a new one is named after its device id.
    inserted = records::add_printer(db, device_id, name);
  });
  return support::Outcome<bool>::ok(inserted);
}

// Asks typed_name once for each stored printer, inside the open transaction, so the callback
// should only look up the posted value. Names posted for ids that are not stored are never asked
// for.
void rename_printers(sql::Connection& db, const std::function<std::string(std::int64_t id)>& typed_name) {
  db.transaction([&] {
    for (const sql::Row& row : db.query("SELECT id FROM printers")) {
      const std::int64_t id = row[0].as_int();
      const std::string name = typed_name(id);
      if (!name.empty()) records::rename_printer(db, id, name);
    }
  });
}

std::optional<std::string> remove_printer(sql::Connection& db, std::int64_t printer_id) {
  // The name is read before the delete, because the row is gone when it is returned.
  const auto row = db.query_one("SELECT name FROM printers WHERE id = ?", {printer_id});
  if (!row) return std::nullopt;
  db.transaction([&] { records::_remove_printer(db, printer_id); });
  return text_only((*row)[0]);
}

// Distinguishes two kinds of no: an empty optional means there was nothing to switch, a refusal
// carries a text for the user. The mode is checked here because records::set_connection writes
// whatever string it is given.
support::Outcome<std::optional<std::string>> switch_connection(sql::Connection& db, std::int64_t printer_id,
                                                               const std::string& mode) {
  using Result = support::Outcome<std::optional<std::string>>;
  // Restricted to kind 'bambu', so the id of a network printer is answered like an unknown one.
  const auto row = db.query_one(
      "SELECT name, lan_ip, COALESCE(lan_access_code, '') AS code FROM printers WHERE id = ? AND kind = 'bambu'",
      {printer_id});
  if (!row) return Result::ok(std::nullopt);
  if (mode == "cloud") {
    if (setting_text(db, bc::BAMBU_USER_ID_KEY).empty() || setting_text(db, bc::BAMBU_ACCESS_TOKEN_KEY).empty())
      return Result::refused("Für die Cloud fehlen die Bambu-Zugangsdaten - bitte zuerst das Bambu-Konto verbinden.");
  } else if (mode == "lan") {
    if (text_only((*row)["lan_ip"]).empty() || text_only((*row)["code"]).empty())
      return Result::refused("Für LAN fehlen IP-Adresse und Zugangscode - bitte den LAN-Zugang unten eintragen.");
  } else {
    return Result::ok(std::nullopt);
  }
  db.transaction([&] { records::set_connection(db, printer_id, mode); });
  return Result::ok(text_only((*row)["name"]));
}

// ---------------------------------------------------------------------------
// Cloud printer lookup and choice
// ---------------------------------------------------------------------------

support::Outcome<CloudLookup> look_up_cloud_printers(sql::Connection& db, const std::string& typed_token,
                                                     const std::string& printer_name) {
  using Result = support::Outcome<CloudLookup>;
  const std::string token = typed_token.empty() ? setting_text(db, bc::BAMBU_ACCESS_TOKEN_KEY) : typed_token;
  if (token.empty()) return Result::refused("Bitte zuerst den Access Token einfügen.");
  CloudLookup lookup;
  // Only BambuAccountLookupError becomes a refusal; other exceptions pass on to the caller. Both
  // requests finish before the database is written, so a failed lookup changes nothing.
  try {
    lookup.user_id = bc::fetch_user_id(token);
    lookup.devices = bc::fetch_devices(token);
  } catch (const bc::BambuAccountLookupError& error) {
    return Result::refused(error.what());
  }
  if (lookup.devices.empty()) return Result::refused("Im Bambu-Konto wurde kein 3D-Drucker gefunden.");
  // Includes LAN and network printers, not just cloud ones. A row without a device id adds nothing
  // to known but still counts for any_printer, so an empty known does not mean an empty table.
  const std::vector<sql::Row> rows = db.query("SELECT device_id FROM printers");
  for (const sql::Row& row : rows)
    if (!row[0].is_null()) lookup.known.insert(row[0].as_text());
  lookup.any_printer = !rows.empty();
  // With one device in the account and even a single LAN printer stored, nothing is written and
  // the caller has to offer the choice. When the device is linked here, known and any_printer
  // still describe the state before it.
  if (lookup.devices.size() == 1 && rows.empty()) {
    const std::string name = printer_name.empty() ? lookup.devices[0].name : printer_name;
    db.transaction([&] {
      db::set_setting(db, bc::BAMBU_USER_ID_KEY, lookup.user_id);
      db::set_setting(db, bc::BAMBU_ACCESS_TOKEN_KEY, token);
      records::add_printer(db, lookup.devices[0].dev_id, name);
    });
    lookup.linked_at_once = name;
  }
  return Result::ok(std::move(lookup));
}

// Brings the cloud rows in line with the choice. With A and B stored as cloud printers and B and C
// chosen, A is removed, B stays as it is, C is added and the result is 1.
support::Outcome<int> link_cloud_printers(sql::Connection& db, const std::string& user_id, std::string token,
                                          const std::vector<std::pair<std::string, std::string>>& chosen) {
  // The token is taken by value so that the stored one can replace a blank one; it is then written
  // back unchanged.
  if (token.empty()) token = setting_text(db, bc::BAMBU_ACCESS_TOKEN_KEY);
  if (user_id.empty() || token.empty())
    return support::Outcome<int>::refused("Auswahl ist abgelaufen - bitte den Token erneut abrufen.");
  if (chosen.empty()) return support::Outcome<int>::refused("Bitte mindestens einen 3D-Drucker auswählen.");
  int added = 0;
  db.transaction([&] {
    db::set_setting(db, bc::BAMBU_USER_ID_KEY, user_id);
    db::set_setting(db, bc::BAMBU_ACCESS_TOKEN_KEY, token);
    std::set<std::string> chosen_ids;
    for (const auto& [id, name] : chosen) chosen_ids.insert(id);
    // Looks only at cloud rows, so a LAN printer that was not chosen is left alone. A cloud row
    // without a device id cannot match any choice and is removed.
    for (const sql::Row& row : db.query("SELECT id, device_id FROM printers WHERE connection = 'cloud'")) {
      const sql::Value& device = row[1];
      if (device.is_null() || !chosen_ids.count(device.as_text())) records::_remove_printer(db, row[0].as_int());
    }
    for (const auto& [id, name] : chosen) {
      // Passing no name keeps the name of a printer that is already stored, whatever the form
      // sent. A device chosen twice is found here the second time, so it is counted once. A chosen
      // device stored as a LAN printer stays on LAN.
      if (db.query_one("SELECT 1 FROM printers WHERE device_id = ?", {id}))
        records::add_printer(db, id, std::nullopt);
      else if (records::add_printer(db, id, name))
        ++added;
    }
  });
  return support::Outcome<int>::ok(added);
}

// ---------------------------------------------------------------------------
// LAN printers
// ---------------------------------------------------------------------------

namespace detail {
// A typed code wins whatever the address; only the stored one is tied to its address.
std::string _lan_code(sql::Connection& db, const LanForm& form) {
  if (!form.code.empty()) return form.code;
  return stored_lan_code(db, form);
}
}  // namespace detail

// Ignores a typed code on purpose: the answer concerns the stored code alone.
bool lan_code_known(sql::Connection& db, const LanForm& form) {
  return !stored_lan_code(db, form).empty();
}

ConnectionTest test_lan_printer(sql::Connection& db, const LanForm& form) {
  const std::string code = _lan_code(db, form);
  // The code is resolved before this check, so a blank field passes when a stored code applies.
  // Input that fails returns here and no connection is attempted.
  if (const auto checked = bc::validate_lan_input(form.ip, form.serial, code); !checked)
    return ConnectionTest{false, checked.error()};
  const auto [ok, result] = bc::test_lan(form.ip, form.serial, code);
  return ConnectionTest{ok, result};
}

support::Outcome<LanSaved> save_lan_printer(sql::Connection& db, const LanForm& form) {
  const std::string code = _lan_code(db, form);
  if (const auto checked = bc::validate_lan_input(form.ip, form.serial, code); !checked)
    return support::Outcome<LanSaved>::refused(checked.errors());
  LanSaved saved;
  // The result does not decide whether the printer is stored; it only travels back in saved.test,
  // so a printer that is switched off can still be entered. Testing before the transaction keeps
  // the database from being held while waiting for the printer.
  const auto [ok, result] = bc::test_lan(form.ip, form.serial, code);
  saved.test = ConnectionTest{ok, result};
  // The typed code: an empty field keeps the stored one (which belongs to
  // this address, or the input check above would have refused).
  db.transaction([&] { saved.inserted = records::store_lan_printer(db, form.serial, form.name, form.ip, form.code); });
  return support::Outcome<LanSaved>::ok(std::move(saved));
}

// ---------------------------------------------------------------------------
// Network printers
// ---------------------------------------------------------------------------

NetTest test_net_printer(sql::Connection& db, const NetForm& form) {
  const NetCheck check = net_check(db, form);
  // Also protects the dereference of the address below, which has no value when the typed one was
  // invalid.
  if (!check.usable) return NetTest{ConnectionTest{false, check.usable.error()}, std::nullopt, false};
  const ph::TestResult result = ph::test_http(form.kind, *check.address, check.key);
  NetTest test;
  test.test = ConnectionTest{result.ok, result.message};
  if (result.ok) test.address = result.address;
  // Says whether a key is stored for the typed address, even if the form brought its own key or
  // the test failed. The first condition implies an existing row, so the second may dereference
  // it.
  test.key_known = check.stored_key_applies && !check.existing->code.empty();
  return test;
}

support::Outcome<NetSaved> save_net_printer(sql::Connection& db, const NetForm& form) {
  const NetCheck check = net_check(db, form);
  if (!check.usable) return support::Outcome<NetSaved>::refused(check.usable.error());
  const ph::TestResult result = ph::test_http(form.kind, *check.address, check.key);
  // After a successful test the address the printer answered at is stored, which may differ from
  // the typed one; after a failed test the validated typed address is used.
  const std::string address = result.ok ? result.address : *check.address;
  NetSaved saved;
  saved.test = ConnectionTest{result.ok, result.message};
  saved.label = std::string(ph::kind_label(form.kind));
  // For an existing printer a blank name stays blank, which the writer takes as keep. A new one
  // gets the kind's label, as the writer would otherwise name it after its address.
  const std::string name = !form.name.empty() ? form.name : check.existing ? std::string() : saved.label;
  // A blank key keeps the stored one only where it belongs to this address.
  const bool keep_key = !check.existing || check.stored_key_applies || check.existing->lan_ip == address;
  // Hands over the typed key, not the one used for the test, so that a blank field can mean keep
  // or clear. If the row was stored at A and the printer now answers at B after B was typed,
  // keep_key is false and a blank key empties the column; back at A, the key stays.
  db.transaction([&] {
    saved.inserted =
        records::save_http_printer(db, form.kind, check.existing ? std::optional(check.existing->id) : std::nullopt,
                                   name, address, form.key, keep_key)
            .second;
  });
  return support::Outcome<NetSaved>::ok(std::move(saved));
}

}  // namespace app::printers::costing_tab
