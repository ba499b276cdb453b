/*
 * Writes the shop's settings, printers, logo and legal PDFs into one ZIP and takes such a ZIP back
 * in. On import, open_import vets the archive and its JSON document, then apply_import goes
 * through settings, printers and files in that order. A value that fails its own check is listed
 * in ImportCounts and the run goes on, while a damaged or oversized entry throws UserError and
 * ends it. import_settings sets the order of calls: check, backup, then the writing in one
 * transaction. import_messages turns the resulting counts into text for the page.
 */
#include "app/system_settings/transfer.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/errors.h"
#include "app/core/version.h"
#include "app/db/connection.h"
#include "app/db/migrations.h"
#include "app/files.h"
#include "app/legal_watch.h"
#include "app/network.h"
#include "app/pdf/images.h"
#include "app/print_data/zip.h"
#include "app/zip_writer.h"
#include "app/address_check.h"
#include "app/printers/bambu_client.h"
#include "app/printers/peer_access.h"
#include "app/printers/printer_http.h"
#include "app/printers/records.h"
#include "app/settings/mail_form.h"
#include "app/db/settings.h"
#include "app/system_settings/imported_settings.h"
#include "app/upload_kinds.h"
#include "sql/connection.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"
#include "support/json_depth.h"

namespace app::system_settings {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* SETTINGS_ENTRY = "settings.json";
constexpr const char* MSG_NOT_AN_EXPORT = "Die Datei ist kein Einstellungs-Export dieses Programms.";

// The integer test comes before the general number test, so a whole number is written as 5 and not
// as 5.0.
ordered_json cell_json(const sql::Value& value) {
  if (value.is_null()) return nullptr;
  if (value.is_int()) return value.as_int();
  if (value.is_number()) return value.get<double>();
  return value.as_text();
}

// A string comes back without its JSON quotes, null as empty text, and anything else as its JSON
// text: 42 gives "42", true gives "true".
std::string text_of(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// A missing key and an explicit null both read as empty text, so callers only have to test for
// empty.
std::string field(const ordered_json& row, const char* key) {
  const auto it = row.find(key);
  return it == row.end() ? std::string() : text_of(*it);
}

// The archive stays open beside its parsed document because apply_import still reads the logo and
// the PDFs from it after settings and printers are done.
struct OpenedImport {
  app::print_data::zip::Archive archive;
  ordered_json document;
};

// Both check_import and apply_import come through here, so the file is judged again when it is
// applied and not only when it is checked. Each failure leaves as a UserError whose text is shown
// to the user.
OpenedImport open_import(const fs::path& zip_path) {
  auto archive = app::print_data::zip::Archive::open(zip_path);
  if (!archive) throw support::UserError("Die Datei ist kein ZIP-Archiv.");
  if (archive->names().size() > IMPORT_MAX_ENTRIES)
    throw support::UserError("Das Archiv enthält zu viele Einträge (höchstens " + std::to_string(IMPORT_MAX_ENTRIES) +
                             ").");
  const auto& names = archive->names();
  const auto it = std::find(names.begin(), names.end(), SETTINGS_ENTRY);
  if (it == names.end()) throw support::UserError(MSG_NOT_AN_EXPORT);
  // The position in the name list is the index read() takes. If the name occurs twice, the first
  // entry counts.
  const auto content = archive->read(static_cast<std::size_t>(it - names.begin()), IMPORT_MAX_ENTRY_BYTES);
  if (!content) throw support::UserError("settings.json im Archiv ist beschädigt oder zu groß.");
  ordered_json document;
  try {
    document = support::json::parse(*content);
  } catch (const support::json::TooDeep&) {
    throw support::UserError("settings.json ist zu tief verschachtelt (mehr als " +
                             std::to_string(support::json::MAX_DEPTH) +
                             " Ebenen) – so schreibt dieses Programm keinen Einstellungs-Export. Nichts wurde "
                             "übernommen.");
  } catch (const support::json::ParseError&) {
    throw support::UserError(MSG_NOT_AN_EXPORT);
  }
  if (!document.is_object()) throw support::UserError(MSG_NOT_AN_EXPORT);
  const auto format = document.find("format");
  // The value must be a JSON integer before it is compared, so a missing format, the text "1" and
  // the number 1.0 are all turned away.
  if (format == document.end() || !format->is_number_integer() ||
      format->get<std::int64_t>() != settings::SETTINGS_EXPORT_FORMAT)
    throw support::UserError("Dieses Einstellungs-Archiv hat ein unbekanntes Format (erwartet: Format " +
                             std::to_string(settings::SETTINGS_EXPORT_FORMAT) + ").");
  // Either part may be missing, and apply_import then skips it. A part of the wrong type is
  // refused here because the loops there expect an object and an array. contains is asked first,
  // since operator[] on a non-const document would add the missing key.
  if (document.contains("settings") && !document["settings"].is_object()) throw support::UserError(MSG_NOT_AN_EXPORT);
  if (document.contains("printers") && !document["printers"].is_array()) throw support::UserError(MSG_NOT_AN_EXPORT);
  return {std::move(*archive), std::move(document)};
}

// Whether `host` is a literal address that printer connections may never
// reach (loopback, link-local, multicast, unspecified); names pass, as in
// the printer forms: they are judged when the connection is made.
bool refused_printer_address(std::string host) {
  // getaddrinfo expects an IPv6 address without brackets, so "[::1]" becomes "::1" first.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // Rules out a name lookup: for a host name getaddrinfo fails at once, and the test below turns
  // that into "not refused".
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  // The verdict is taken before freeaddrinfo, because ai_addr points into the list that call
  // frees.
  const bool allowed =
      address_check::is_allowed(found->ai_addr, address_check::Policy::HomeNetwork, printers::loopback_allowed());
  ::freeaddrinfo(found);
  return !allowed;
}

// The host of a printer's base address "scheme://host[:port][/…]".
std::string host_of_base_address(std::string_view address) {
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find_first_of("/?#"));
  // A bracketed IPv6 host ends at its closing bracket, because the colons inside it would be taken
  // for the one before the port. The brackets stay on; refused_printer_address removes them.
  if (address.starts_with("[")) return std::string(address.substr(0, address.find(']') + 1));
  // Without a port rfind gives npos, and substr then keeps the whole host.
  return std::string(address.substr(0, address.rfind(':')));
}

// Imports one printer as its form would take it; refused with the reason
// when it is not taken: an address the form refuses or printers may never reach, or a
// stored access code that would follow the printer elsewhere.
support::Outcome<> import_printer(sql::Connection& db, const ordered_json& row) {
  // A row without a kind is treated as a Bambu printer.
  const std::string kind = field(row, "kind").empty() ? "bambu" : field(row, "kind");
  const std::string name = field(row, "name");
  const std::string address = field(row, "lan_ip");
  const std::string code = field(row, "lan_access_code");
  if (settings::is_http_printer_kind(kind)) {
    if (address.empty()) return support::Outcome<>::refused("keine Adresse");
    const auto checked = app::printers::http::validate_input(kind, address);
    if (!checked) return support::Outcome<>::refused("ungültige Adresse");
    // The address handed back by validate_input, not the raw text of the archive, is both judged
    // here and stored below, so the two cannot differ.
    if (refused_printer_address(host_of_base_address(checked.value())))
      return support::Outcome<>::refused("Adresse nicht erlaubt");
    app::printers::records::save_http_printer(db, kind, std::nullopt, name, checked.value(), code);
    return support::Outcome<>::ok({});
  }
  if (kind != "bambu") return support::Outcome<>::refused("unbekannte Druckerart");
  const std::string device_id = field(row, "device_id");
  if (device_id.empty()) return support::Outcome<>::refused("keine Seriennummer");
  // Only a row marked "lan" that also has an address takes this path. Any other Bambu row,
  // including a "lan" one with an empty address, is added by its device_id and name alone.
  if (field(row, "connection") == "lan" && !address.empty()) {
    if (!app::printers::bambu::validate_lan_input(address, device_id, code, !code.empty()))
      return support::Outcome<>::refused("Adresse, Seriennummer oder Zugangscode ungültig");
    if (refused_printer_address(address)) return support::Outcome<>::refused("Adresse nicht erlaubt");
    // A stored access code belongs to its address: an archive without codes
    // must not move the printer, code and all, to another address.
    if (code.empty()) {
      // COALESCE turns NULL into empty text so that both columns can be compared. With address A
      // and a code stored, a row with address B and no code is refused; a row with address A, or a
      // device_id not stored yet, goes through.
      const auto stored = db.query_one(
          "SELECT COALESCE(lan_ip, '') AS ip, COALESCE(lan_access_code, '') AS code "
          "FROM printers WHERE device_id = ?",
          {device_id});
      if (stored && !(*stored)["code"].as_text().empty() && (*stored)["ip"].as_text() != address)
        return support::Outcome<>::refused("neue Adresse ohne Zugangscode");
    }
    app::printers::records::store_lan_printer(db, device_id, name, address, code);
  } else {
    // An empty name is passed on as no name at all, not as empty text.
    app::printers::records::add_printer(db, device_id, name.empty() ? std::nullopt : std::optional<std::string>(name));
  }
  return support::Outcome<>::ok({});
}

}  // namespace

// Used in both directions, by build_export and by apply_import: an archive edited by hand cannot
// bring in a key that the export would have left out.
bool is_local_only_key(std::string_view key) {
  if (key.starts_with("next_") || key.starts_with("terms_accepted_")) return true;
  // Settles the whole "update_" family here: "update_auto" gives false and travels, while the
  // others give true and stay.
  if (key.starts_with("update_")) return key != "update_auto";
  for (std::string_view fixed :
       {std::string_view("printer_hints_seen"), legal_watch::LAST_RUN_KEY,
        std::string_view(db::MARKER_ORDER_STATUS_HISTORY), std::string_view(db::MARKER_PRINTERS),
        std::string_view(db::MARKER_FILAMENTS), std::string_view(db::MARKER_LEGAL_DOCUMENTS),
        std::string_view(db::MARKER_STORNO_RULES)})
    if (key == fixed) return true;
  return false;
}

bool is_secret_key(std::string_view key) {
  return std::find(settings::SECRET_SETTING_KEYS.begin(), settings::SECRET_SETTING_KEYS.end(), key) !=
         settings::SECRET_SETTING_KEYS.end();
}

std::string export_file_name(std::string_view day) {
  return std::string(version::APP_NAME) + "-Einstellungen-" + std::string(day) + ".zip";
}

std::string build_export(sql::Connection& db, const fs::path& data_dir, bool with_secrets) {
  ordered_json values = ordered_json::object();
  for (const sql::Row& row : db.query("SELECT key, value FROM settings ORDER BY key")) {
    const std::string key = row[0].is_null() ? "" : row[0].as_text();
    if (key.empty() || is_local_only_key(key)) continue;
    if (!with_secrets && is_secret_key(key)) continue;
    values[key] = cell_json(row[1]);
  }
  ordered_json printers = ordered_json::array();
  // The query takes whatever columns the table has. A column added later is therefore exported
  // without further work, and one holding access data would need its own skip in the loop.
  for (const sql::Row& row : db.query("SELECT * FROM printers ORDER BY sort_order, id")) {
    ordered_json entry = ordered_json::object();
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string& column = row.keys()[i];
      // The row id means something only in this database; import_printer looks up a stored Bambu
      // printer by its device_id instead.
      if (column == "id") continue;
      if (column == "lan_access_code" && !with_secrets) continue;
      entry[column] = cell_json(row[i]);
    }
    printers.push_back(std::move(entry));
  }
  // Each inner list is a pair that starts with a string, so nlohmann builds an object from them,
  // and ordered_json keeps the keys in the order written here.
  ordered_json document = {{"format", settings::SETTINGS_EXPORT_FORMAT},
                           {"app", version::APP_ID},
                           {"version", version::APP_VERSION},
                           {"settings", std::move(values)},
                           {"printers", std::move(printers)}};

  ZipWriter writer;
  writer.add_bytes(SETTINGS_ENTRY, document.dump(2));
  // The entry takes the logo's own file name. On import only "logo." followed by an allowed
  // extension is recognised.
  if (const auto logo = settings::get_logo_path(data_dir))
    writer.add_bytes(logo->filename().string(), support::files::read_file(*logo));
  for (const settings::LegalDoc& doc : settings::LEGAL_DOCS) {
    const fs::path path = data_dir / settings::LEGAL_DOCS_FOLDER / doc.filename;
    std::error_code ec;
    // A legal text that was never stored is left out of the archive. The error code keeps a failed
    // lookup from throwing and ending the export.
    if (!fs::is_regular_file(path, ec)) continue;
    writer.add_bytes(std::string(settings::LEGAL_DOCS_FOLDER) + "/" + std::string(doc.filename),
                     support::files::read_file(path));
  }
  return writer.finish();
}

// Opening does the checking, so the result is dropped. Logo and PDF entries are not read here;
// damage in them shows only in apply_import.
void check_import(const fs::path& zip_path) {
  (void)open_import(zip_path);
}

// Rows are written as the loops go, so earlier ones are already in the database when a later entry
// throws UserError. The caller's transaction is what undoes them.
ImportCounts apply_import(sql::Connection& db, const fs::path& data_dir, const fs::path& zip_path) {
  OpenedImport opened = open_import(zip_path);
  ImportCounts counts;
  // The LAN state and the mail destinations are taken before the first setting is written, because
  // the old state can no longer be read from the database once the loop has run.
  const bool lan_before = network::lan_access_enabled(db);
  const std::set<std::string> mail_before = settings::mail_password_destinations(db);
  bool brings_mail_password = false;
  // Imported values pass the checks of the forms that save them: an archive
  // may come from anywhere.
  if (const auto it = opened.document.find("settings"); it != opened.document.end()) {
    for (const auto& [key, value] : it->items()) {
      if (key.empty() || is_local_only_key(key)) continue;
      const auto checked = check_imported_setting(key, value);
      if (!checked) {
        counts.refused.push_back(setting_label(key) + " (" + checked.error() + ")");
        continue;
      }
      // An archive that carries an empty password does not count as bringing one.
      if (key == settings::CONFIRMATION_SENDER_APP_PASSWORD_KEY && !checked.value().empty())
        brings_mail_password = true;
      // A value equal to the stored one is counted but neither written nor named: ten taken, three
      // of them different, gives settings 10 and three names in changed. A key not stored yet has
      // no value and so counts as changed, even for empty text.
      if (db::get_setting(db, key) != checked.value()) {
        db::set_setting(db, key, checked.value());
        counts.changed.push_back(setting_label(key));
      }
      ++counts.settings;
    }
  }
  // The stored mail password belongs to the servers and login it was typed
  // for, as in the mail form: an archive that points the mail elsewhere
  // without bringing a password of its own leaves none.
  if (!brings_mail_password &&
      !db::get_setting(db, settings::CONFIRMATION_SENDER_APP_PASSWORD_KEY).value_or("").empty()) {
    // Decided after the whole loop, since server, port and login arrive as separate keys. Only a
    // destination that was not there before counts as a move: from {A, B} to {A} the password
    // stays, from {A, B} to {A, C} it goes.
    bool moved = false;
    for (const std::string& destination : settings::mail_password_destinations(db))
      if (!mail_before.contains(destination)) moved = true;
    if (moved) {
      db::set_setting(db, settings::CONFIRMATION_SENDER_APP_PASSWORD_KEY, "");
      counts.mail_password_removed = true;
    }
  }
  const bool lan_after = network::lan_access_enabled(db);
  // Stays empty when nothing was switched, and import_messages then says nothing about LAN access.
  if (lan_after != lan_before) counts.lan_access = lan_after;
  if (const auto it = opened.document.find("printers"); it != opened.document.end()) {
    for (const auto& row : *it) {
      // An element that is not an object has no fields to read; it is passed over without a count
      // or a message.
      if (!row.is_object()) continue;
      if (const auto imported = import_printer(db, row); !imported)
        counts.refused.push_back("Drucker " + field(row, "name") + " (" + imported.error() + ")");
      else
        ++counts.printers;
    }
  }

  // The other entries: only the fixed names below are used; every name of the
  // archive is compared, never turned into a path.
  const auto& names = opened.archive.names();
  std::uint64_t total = 0;
  // The entry cap holds for a single read, the total for the sum of the reads made through this
  // lambda. Four entries of 30 MiB each pass the first, but the fourth brings the sum to 120 MiB
  // and breaks the limit of 96.
  auto read_entry = [&](std::size_t index) -> std::string {
    auto content = opened.archive.read(index, IMPORT_MAX_ENTRY_BYTES);
    if (!content) throw support::UserError("Ein Eintrag des Archivs ist beschädigt oder zu groß: " + names[index]);
    total += content->size();
    if (total > IMPORT_MAX_TOTAL_BYTES) throw support::UserError("Das Archiv ist zu groß.");
    return std::move(*content);
  };
  // A name that matches neither list, settings.json included, falls through both inner loops and
  // is ignored.
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::string_view ext : settings::LOGO_ALLOWED_EXTENSIONS) {
      const std::string logo_name = "logo." + std::string(ext);
      if (names[i] != logo_name) continue;
      // The same check as an upload: every document prints the logo, so
      // only an image of its kind replaces the one there is.
      const fs::path staged = files::import_dir() / ("logo-" + files::new_token() + "." + std::string(ext));
      // Written to the import folder first, so the present logo is still in place if the new one
      // fails the check.
      support::files::write_atomic(staged, read_entry(i));
      if (!upload_kinds::content_matches(staged, ext) || !pdf::images::is_readable_logo(staged)) {
        std::error_code ec;
        fs::remove(staged, ec);
        counts.refused.push_back(logo_name + " (kein lesbares Bild)");
        continue;
      }
      // Clears the logo under every allowed extension, so that an old one of another kind does not
      // stay beside the new one.
      for (std::string_view other : settings::LOGO_ALLOWED_EXTENSIONS) {
        std::error_code ec;
        fs::remove(data_dir / ("logo." + std::string(other)), ec);
      }
      // rename does not copy between file systems, so the import folder has to lie on the same one
      // as data_dir.
      fs::rename(staged, data_dir / logo_name);
      counts.logo = true;
    }
    for (const settings::LegalDoc& doc : settings::LEGAL_DOCS) {
      if (names[i] != std::string(settings::LEGAL_DOCS_FOLDER) + "/" + std::string(doc.filename)) continue;
      // The same check as an upload: no other kind of file is served as the shop's PDF.
      const std::string content = read_entry(i);
      if (!legal_watch::looks_like_pdf(content)) {
        counts.refused.push_back(std::string(doc.filename) + " (keine PDF-Datei)");
        continue;
      }
      legal_watch::store(db, doc.key, content);
      ++counts.legal_documents;
    }
  }
  return counts;
}

ImportMessages import_messages(const ImportCounts& counts) {
  ImportMessages out;
  std::vector<std::string> taken = counts.changed;
  if (counts.printers) taken.push_back(std::to_string(counts.printers) + " Drucker");
  if (counts.logo) taken.emplace_back("Logo");
  if (counts.legal_documents)
    taken.push_back(std::to_string(counts.legal_documents) +
                    (counts.legal_documents == 1 ? " Rechtstext" : " Rechtstexte"));
  out.success = taken.empty() ? "Einstellungen wurden übernommen – nichts hat sich geändert."
                              : "Einstellungen wurden übernommen: " + support::text::join(taken, ", ") + ".";
  // settings counts what was taken and changed holds only what differed, so twelve taken and four
  // changed leaves eight already stored. With nothing in taken the sentence is dropped, because
  // the success text already says that nothing changed.
  if (const int unchanged = counts.settings - static_cast<int>(counts.changed.size()); unchanged > 0 && !taken.empty())
    out.success += " " + std::to_string(unchanged) + (unchanged == 1 ? " Einstellung war" : " Einstellungen waren") +
                   " schon so gespeichert.";
  // The optional is tested first and the bool inside it second: "switched off" is a value of its
  // own and must not be mistaken for "not switched".
  if (counts.lan_access)
    out.success += *counts.lan_access
                       ? " Zugriff aus dem Heimnetz ist jetzt eingeschaltet – wirksam ab dem nächsten Start."
                       : " Zugriff aus dem Heimnetz ist jetzt ausgeschaltet – wirksam ab dem nächsten Start.";
  if (!counts.refused.empty())
    out.warnings.push_back("Nicht übernommen: " + support::text::join(counts.refused, ", ") + ".");
  if (counts.mail_password_removed)
    out.warnings.emplace_back(
        "Das Archiv hat Mailserver, Port, Benutzer oder Verschlüsselung geändert – das gespeicherte Mail-Passwort "
        "wurde entfernt. Bitte das Passwort für den neuen Zugang eingeben.");
  return out;
}

support::Outcome<ImportCounts> import_settings(sql::Connection& db, const backup::Paths& paths,
                                               const fs::path& zip_path) {
  using Result = support::Outcome<ImportCounts>;
  try {
    // The check runs before the backup, so a file that is no export is refused without a backup
    // being made for it.
    check_import(zip_path);
  } catch (const support::UserError& error) {
    return Result::refused(error.what());
  }
  try {
    backup::create_backup(paths, "vor-import");
  } catch (const std::exception& error) {
    // A database fault goes on as an exception and any other backup failure becomes a refusal; in
    // both cases the import has not begun.
    if (app::is_database_fault(std::current_exception())) throw;  // its own page, as on every page
    return Result::refused(std::string("Import abgebrochen – Sicherung vorher fehlgeschlagen: ") + error.what());
  }
  ImportCounts counts;
  try {
    // The catch stands outside the transaction on purpose: a UserError has to leave the lambda for
    // the rollback to happen. Caught inside, a half-done import would be committed.
    db.transaction([&] { counts = apply_import(db, paths.data_dir, zip_path); });
  } catch (const support::UserError& error) {
    return Result::refused(error.what());
  }
  return Result::ok(counts);
}

}  // namespace app::system_settings
