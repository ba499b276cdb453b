// Every form that shows stored values, sent back unchanged in headless
// Chromium by a click on its own button, leaves the database as it was: a
// filled shop is written into the database, then every form on every tab of
// the settings page, every form of every setup step and the edit forms of
// orders, customers, articles, filaments, expenses, printers and the planning
// board are loaded and sent, and the whole database is compared before and
// after each of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/application.h"
#include "app/core/config.h"
#include "browser.h"
#include "common/temp_dir.h"
#include "server_test.h"
#include "sql/connection.h"
#include "web/app.h"
#include "web/routing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using e2e::Browser;
using e2e::CHROMIUM;

// ---------------------------------------------------------------------------
// What a save may touch, and which buttons are no save
// ---------------------------------------------------------------------------

// Columns a save may legitimately rewrite, each with the reason. "*" stands
// for every table or every column.
struct Touched {
  // Matched by content against the table's name in the database. Text columns of the same name in
  // two tables are kept apart by this field, so an entry for "orders" leaves "order_items"
  // compared in full.
  const char* table;
  const char* column;
  const char* why;
};
// An entry here weakens the comparison for all forms at once. An exception that only one edit form
// needs belongs in that form's `touches`, where it hides nothing from the other forms.
const Touched TOUCHED[] = {
    {"*", "updated_at", "the time of the last save, written by every save"},
    {"notifications", "*", "every message a page shows is kept in the list of messages"},
};
// Figures an order's save computes anew from the order's unchanged inputs:
// the shop's records may come without them (written before the figure
// existed). The first save of an edit form may fill them, a second one must
// leave them as the first wrote them.
const Touched RECOMPUTED[] = {
    {"order_items", "price_suggestion", "the price suggestion of the part's costs"},
    {"order_items", "material_cost", "the part's costs from its filament and rates"},
    {"order_items", "electricity_cost", "the part's costs from its filament and rates"},
    {"order_items", "machine_cost", "the part's costs from its filament and rates"},
    {"order_items", "buffer_cost", "the part's costs from its filament and rates"},
    {"order_items", "labor_cost", "the part's costs from its filament and rates"},
    {"order_items", "packaging_cost", "the part's costs from its filament and rates"},
    {"orders", "delivery_calculated_days", "the delivery estimate of the order's parts"},
    {"orders", "delivery_range_min", "the delivery estimate of the order's parts"},
    {"orders", "delivery_range_max", "the delivery estimate of the order's parts"},
};

// Buttons that are no save of what the form shows: they delete, reach an
// outside peer, open a window on the server PC or start something. Keyed by
// endpoint, or by endpoint and the button's name=value.
const std::map<std::string, std::string>& not_a_save() {
  // A key without a colon skips all buttons of that endpoint. A key such as
  // "settings.drucker_settings:action=clear" skips only the button with that name and value, so
  // the same endpoint's other buttons are still sent. The text must equal what send_every_form
  // builds, character by character.
  static const std::map<std::string, std::string> list = {
      {"settings.delete_logo", "removes the logo"},
      {"settings.remove_email_app_password", "removes the stored password"},
      {"settings.send_test_email", "sends a mail through the shop's mail server"},
      {"settings.fetch_rechtstext", "downloads the legal text from its web address"},
      {"settings.delete_rechtstext", "removes the legal text"},
      {"settings.stripe_settings", "removes the payment provider's key"},
      {"settings.drucker_remove", "removes the printer"},
      {"settings.drucker_mode", "switches the printer's connection"},
      {"settings.drucker_lookup", "asks the printer maker's cloud"},
      {"settings.drucker_settings:action=clear", "removes the cloud account"},
      {"settings.drucker_lan_test", "connects to the printer"},
      {"settings.drucker_net_test", "connects to the printer"},
      {"settings.firewall_repair", "changes the firewall of the server PC"},
      {"settings.create_backup_now", "writes a backup"},
      {"settings.open_backup_folder", "opens a window on the server PC"},
      {"settings.open_data_folder", "opens a window on the server PC"},
      {"settings.reset_data", "deletes the shop's data after a typed confirmation"},
      {"settings.import_settings", "replaces the settings with an uploaded file"},
      {"update.check_now", "asks the update server"},
      {"update.install", "installs an update"},
      {"setup.finish", "ends the setup wizard"},
  };
  return list;
}

// Forms that add something rather than show it: sent empty, their refusal
// is the right answer (and nothing is stored).
const std::map<std::string, std::string>& refusal_is_the_answer() {
  // Looked up by endpoint alone. An entry lifts two checks in send_unchanged, the one for fields
  // the browser rejects and the one for an error shown after the send. The database comparison
  // stays in force, so a refused form that stored something still fails.
  static const std::map<std::string, std::string> list = {
      {"settings.upload_logo", "uploads a logo; without a file it asks for one"},
      {"settings.upload_rechtstext", "uploads a legal text; without a file it asks for one"},
      {"settings.drucker_settings", "adds a cloud printer; without a device ID it asks for one"},
      {"settings.drucker_lan_save", "adds a LAN printer; empty it asks for the address"},
      {"settings.drucker_net_save", "adds a network printer; empty it asks for the type"},
      {"setup.add_filament", "adds a filament; empty it asks for the material"},
      {"setup.import_filaments", "imports a filament list; without a file it asks for one"},
  };
  return list;
}

// ---------------------------------------------------------------------------
// The database as a whole
// ---------------------------------------------------------------------------

bool listed(const Touched* begin, const Touched* end, const std::string& table, const std::string& column) {
  // The range is half open, so an empty list matches nothing, also when both pointers are null.
  // Wrapping the field in std::string before comparing with "*" is needed because two plain C
  // strings would be compared by address.
  for (const Touched* t = begin; t != end; ++t)
    if ((std::string(t->table) == "*" || t->table == table) && (std::string(t->column) == "*" || t->column == column))
      return true;
  return false;
}

// A value as text, its line ends visible. An empty text and NULL are the
// same empty field: older records keep NULL where a form stores "".
std::string shown(const sql::Value& value) {
  // The null test stands first, so the text is read only from a value that is text. Customer 2 is
  // seeded with a NULL phone: a save that stores "" there gives the same `''` on both sides and
  // counts as unchanged, while a stored blank would show up.
  if (value.is_null() || (value.is_text() && value.as_text().empty())) return "''";
  std::string out;
  // Works on the printed form of the value, so numbers are compared by how they print. Text stored
  // with "\r\n" and sent back with "\n" gives two different strings, and the report shows which
  // line end was lost instead of breaking the row over several lines.
  for (const char c : value.repr()) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Every row of every table as text, per table; `without_recomputed` leaves
// out the figures of RECOMPUTED as well, and `also` what one form may touch.
using Snapshot = std::map<std::string, std::multiset<std::string>>;

// Two snapshots can be compared only when both were taken with the same `without_recomputed` and
// `also`. With different arguments the rows would carry different columns, and untouched rows
// would be reported as changed.
Snapshot snapshot(sql::Connection& db, bool without_recomputed, const std::vector<Touched>& also) {
  Snapshot out;
  const auto whole_table = [](const std::string& table) {
    // The inner lambda refers to the caller's string and does not copy it, so `whole_table` must
    // be given a named string that outlives the search, not a temporary. An entry like {"*",
    // "updated_at"} does not match here, since it names a column; it is handled column by column
    // below.
    return [&table](const Touched& x) { return x.table == table && std::string(x.column) == "*"; };
  };
  // The table names come from the database itself, so a newly added table is compared without a
  // change here. SQLite's own sqlite_sequence is listed too once a table uses AUTOINCREMENT, which
  // is why a form that adds a row may have to name it in its `touches`.
  for (const sql::Row& t : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string table = t[0].as_text();
    // A table left out as a whole gets no key in the result, neither before nor after the save, so
    // rows added to it cannot appear as a difference.
    if (std::any_of(std::begin(TOUCHED), std::end(TOUCHED), whole_table(table)) ||
        std::any_of(also.begin(), also.end(), whole_table(table)))
      continue;
    // Creates the entry even when the table has no rows, so an empty table is present in the
    // snapshot with an empty set.
    auto& rows = out[table];
    for (const sql::Row& row : db.query("SELECT * FROM \"" + table + "\"")) {
      std::string text;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string& column = row.keys()[i];
        // The three tests run from the general to the special: columns left out for all forms,
        // figures left out on a first save, and columns left out for this one form. A column that
        // is skipped leaves no trace in the row's text.
        if (listed(std::begin(TOUCHED), std::end(TOUCHED), table, column)) continue;
        if (without_recomputed && listed(std::begin(RECOMPUTED), std::end(RECOMPUTED), table, column)) continue;
        // With an empty `also` begin and end are equal, so nothing is skipped.
        if (listed(also.data(), also.data() + also.size(), table, column)) continue;
        // The column's name goes into the text so that a value that moved from one column to
        // another is seen, and so that the failure message can be read without the schema, as in
        // "id=1; name='Wartung'; ".
        text += column + "=" + shown(row[i]) + "; ";
      }
      // Rows are kept sorted by their text, not in the order the query returned them, so a save
      // that deletes a row and writes the same one again with the same id leaves the snapshot
      // equal.
      rows.insert(text);
    }
  }
  return out;
}

// The rows that went ("-") and came ("+"), per table; empty when equal.
std::string difference(const Snapshot& before, const Snapshot& after) {
  // A changed row has no identity here: it appears as one "-" line with the old text and one "+"
  // line with the new text. A filament price going from 27.4875 to 27.49 gives two lines that
  // differ only in that column.
  std::string out;
  // The names of both sides are joined first, so a table found on only one side is still visited
  // and its rows are listed as gone or new.
  std::set<std::string> tables;
  for (const auto& [name, rows] : before) tables.insert(name);
  for (const auto& [name, rows] : after) tables.insert(name);
  // Stands in for a table missing on one side. Being a named constant, it lets the references
  // below bind to existing sets without copying the rows.
  static const std::multiset<std::string> none;
  for (const std::string& table : tables) {
    const auto b = before.find(table), a = after.find(table);
    const auto& old_rows = b == before.end() ? none : b->second;
    const auto& new_rows = a == after.end() ? none : a->second;
    for (const std::string& row : old_rows)
      if (!new_rows.count(row)) out += "  - " + table + ": " + row + "\n";
    for (const std::string& row : new_rows)
      if (!old_rows.count(row)) out += "  + " + table + ": " + row + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// A filled shop
// ---------------------------------------------------------------------------

// Texts typed into a multi-line field come with the browser's line ends.
void seed_shop(sql::Connection& db, const fs::path& data_dir) {
  // The values are compared as text after a save, so their spelling matters as much as their
  // meaning. A form that wrote "0.80" for "0.8", dropped the blank after a comma in the JSON, or
  // turned the bare "\n" between the expense categories into "\r\n" would be reported as a change.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"company_name", "Druckwerk Keller"},
      {"company_owner_name", "Maria Keller"},
      {"company_street", "Lindenstraße 12"},
      {"company_zip_code", "79098"},
      {"company_city", "Freiburg"},
      {"company_email", "info@druckwerk-keller.example"},
      {"company_phone", "0761 123456"},
      {"company_tax_number", "06/123/45678"},
      {"electricity_price_per_kwh", "0.37"},
      {"printer_power_watts", "135.0"},
      {"pricing_mode", "aufschlag"},
      {"pricing_percent", "42.5"},
      {"machine_rate_per_hour", "1.5"},
      {"failure_buffer_percent", "7.0"},
      {"labor_rate_per_hour", "18.0"},
      {"packaging_cost_per_order", "0.8"},
      {"expense_categories", "Material\nStrom\nVerpackung\nWerkzeug"},
      {"shipping_options",
       R"([{"name": "DHL", "methods": [{"name": "Paket 2.0", "price": 4.99}, {"name": "Päckchen", "price": 3.79}]},)"
       R"( {"name": "Hermes \"Express\"", "methods": [{"name": "S.M.", "price": 5.0}]}])"},
      {"offer_validity_days", "21"},
      {"shipping_days", "2"},
      {"workday_hours", "10.5"},
      {"min_production_days", "3"},
      {"standard_delivery_days_min", "4"},
      {"standard_delivery_days_max", "7"},
      {"offer_mode", "norvelka"},
      {"invoice_mode", "norvelka"},
      {"small_trader_note", "Als Kleinunternehmer im Sinne von § 19 Abs. 1 UStG berechnen wir keine Umsatzsteuer."},
      {"confirmation_sender_email", "shop@druckwerk-keller.example"},
      {"confirmation_sender_app_password", "abcd efgh ijkl mnop"},
      {"mail_provider", "custom"},
      {"mail_smtp_host", "127.0.0.1"},
      {"mail_smtp_port", "2525"},
      {"mail_smtp_security", "starttls"},
      {"mail_smtp_user", "shop"},
      {"mail_imap_save_sent", "1"},
      {"mail_imap_host", "127.0.0.1"},
      {"mail_imap_port", "1993"},
      {"mail_imap_security", "ssl"},
      {"email_signature_mode", "text"},
      {"email_signature_plain", "Viele Grüße\r\nMaria Keller\r\nDruckwerk Keller"},
      {"email_signature_html", ""},
      {"mail_address_form", "sie"},
      {"mail_voice", "wir"},
      {"cancel_model", "flat"},
      {"cancel_fee_tiers",
       R"([{"stufe": 1, "prozent": 10.0}, {"stufe": 2, "prozent": 35.5}, {"stufe": 3, "prozent": 80.0}])"},
      {"cancel_flat_amount", "12.5"},
      {"cancel_costs_extra", "3.0"},
      {"cancel_flat_from", "2"},
      {"cancel_custom_rules", R"([{"stufe": 3, "pct": 90.0, "amount": 5.0}])"},
      {"cancel_mail_text", "Guten Tag {Kunde},\r\n\r\nIhr Auftrag {Auftrag} ist storniert.\r\n{Ergebnis}"},
      {"cancel_goodwill_allowed", "0"},
      {"cancel_goodwill_requires_reason", "1"},
      {"cancel_fee_increase_allowed", "1"},
      {"cancel_legal_reference", "Gemäß Ziffer 7 unserer AGB"},
      {"return_address", "Druckwerk Keller\r\nRetouren\r\nLindenstraße 12\r\n79098 Freiburg"},
      {"legal_documents_mode", "separate"},
      {"legal_documents_version_label", "03/2026"},
      {"legal_terms_link_url", "https://druckwerk-keller.example/agb"},
      {"legal_withdrawal_link_url", "https://druckwerk-keller.example/widerruf"},
      {"legal_privacy_link_url", "https://druckwerk-keller.example/datenschutz"},
      {"pdf_design", "elegant"},
      {"pdf_accent", "#2e7d32"},
      {"payment_methods",
       R"J([{"key": "cash", "label": "Bar", "active": true}, {"key": "bank_transfer", "label": "Überweisung", "active": true},)J"
       R"J( {"key": "paypal", "label": "PayPal", "active": true}, {"key": "card_present", "label": "Karte vor Ort (EC/Kreditkarte)", "active": false},)J"
       R"J( {"key": "wero", "label": "Wero", "active": false}, {"key": "other", "label": "Sonstiges", "active": false},)J"
       R"J( {"key": "custom_1", "label": "Gutschein", "active": true, "pickup": true, "note": "nur im Laden"}])J"},
      {"payment_info_methods", R"(["bank_transfer", "paypal", "custom_1"])"},
      {"payment_info_default", "bank_transfer"},
      {"payment_info_default_explicit", "1"},
      {"bank_account_holder", "Maria Keller"},
      {"bank_iban", "DE02120300000000202051"},
      {"bank_bic", "BYLADEM1001"},
      {"bank_name", "Sparkasse Freiburg"},
      {"paypal_address", "paypal.me/druckwerkkeller"},
      {"wero_contact", "0170 1234567"},
      {"stripe_secret_key", "sk_test_51Druckwerk"},
      {"stripe_offered", "1"},
      {"logo_upload_filename", "Logo Druckwerk.png"},
      {"legal_agb_source_type", "upload"},
      {"legal_agb_upload_filename", "AGB Druckwerk.pdf"},
      {"legal_withdrawal_source_type", "upload"},
      {"legal_withdrawal_upload_filename", "Widerruf.pdf"},
      {"digital_consent_text", "Ich stimme zu, dass {Firmenname} sofort liefert."},
      {"digital_checkout_notice", "Mit dem Kauf gelten unsere [AGB](agb)."},
      {"lan_access_enabled", "1"},
      {"update_auto", "0"},
      {"bambu_user_id", "u_1234567"},
      {"bambu_access_token", "token-abcdef"},
  };
  // The server is already running and may have stored settings of its own. Where a key already has
  // a row, REPLACE puts the shop's value in its place instead of failing on the duplicate key.
  for (const auto& [key, value] : settings)
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});

  // The ids are given explicitly here and in the tables below, because the addresses in EDIT_FORMS
  // and the references between the rows rely on them. "/kunden/2/bearbeiten" must open the
  // customer without a phone, whose name also holds an "&" that has to survive the page's
  // escaping.
  db.execute(
      "INSERT INTO customers (id, customer_number, name, street, zip_code, city, email, phone) VALUES "
      "(1, 1, 'Anna Berger', 'Am Markt 3', '79098', 'Freiburg', 'anna.berger@example.de', '0761 55501'), "
      "(2, 2, 'Tischlerei Holz & Form GmbH', 'Gewerbestr. 8a', '79111', 'Freiburg', 'info@holzform.example', NULL)");
  // Each row covers another way of losing data: one colour, two colours joined by ";", no price at
  // all, and a price with four decimals. A form that showed 27.4875 as 27.49 would send back the
  // rounded number and change the record.
  db.execute(
      "INSERT INTO filaments (id, manufacturer, material, color, color_hex, price_per_kg) VALUES "
      "(1, 'Bambu Lab', 'PLA', 'Rot', '#D32F2F', 24.99), (2, 'Prusament', 'PETG', 'Galaxy Black', "
      "'#1A1A1A;#3C3C3C', 29.9), (3, 'eSun', 'TPU', 'Weiß', '#FFFFFF', NULL), "
      "(4, 'Extrudr', 'PETG', 'Blau', '#1565C0', 27.4875)");
  // Comes before the blocked time and the order part, which both refer to printer 1. Printer 2 is
  // the one opened by `drucker_bearbeiten=2` in EDIT_FORMS.
  db.execute(
      "INSERT INTO printers (id, name, device_id, sort_order, connection, lan_ip, lan_access_code, kind) VALUES "
      "(1, 'X1C Werkstatt', '00M09A350100123', 1, 'lan', '127.0.0.1', '12345678', 'bambu'), "
      "(2, 'Voron 2.4', NULL, 2, 'lan', 'http://127.0.0.1:9', 'geheimer-schluessel', 'prusalink')");
  // 6 March 2030 is a Wednesday in ISO week 10, which runs from 4 to 10 March. The planning board
  // is opened with `datum=2030-W10`, so moving this date out of that week would leave no block to
  // click.
  db.execute(
      "INSERT INTO printer_blocks (id, title, note, start, hours, printer_id) VALUES "
      "(1, 'Wartung', 'Düse tauschen', '2030-03-06T08:00', 2.5, 1)");
  // The description of article 1 holds "\r\n", the line end a browser sends for a multi-line
  // field, so an unchanged save gives the same bytes. Article 2 is the individual one and has a
  // wish label, where article 1 has NULL.
  db.execute(
      "INSERT INTO articles (id, kind, name, sku, description, price, print_hours, labor_minutes, active, "
      "stock_enabled, stock_min, delivery_note, delivery_files, individual, wish_label, article_number) VALUES "
      "(1, 'druck', 'Vase Spirale', 'VASE-01', 'Spiralvase, 20 cm hoch.\r\nSpülmaschinenfest.', 24.9, 3.5, 10, 1, 1, "
      "2, NULL, '[]', 0, NULL, 1), "
      "(2, 'druck', 'Namensschild', 'SCHILD', 'Mit Wunschname', 12.5, 1.25, 5, 1, 0, NULL, NULL, '[]', 1, 'Name', 2)");
  // The filament's data is stored with the article as a copy and not as a reference to the
  // filament's id. The values repeat filaments 1 and 2 from above, so keep them in step when a
  // price or colour there is changed.
  db.execute(
      "INSERT INTO article_filaments (article_id, slot, usage, grams, manufacturer, material, color, color_hex, "
      "price_per_kg) VALUES (1, 1, NULL, 85, 'Bambu Lab', 'PLA', 'Rot', '#D32F2F', 24.99), "
      "(2, 1, NULL, 20, 'Prusament', 'PETG', 'Galaxy Black', '#1A1A1A;#3C3C3C', 29.9)");
  // Two of the unit prices are finer than a cent. If the form rounded them, 0.035 would come back
  // as 0.04 and 0.1235 as 0.12, and the comparison would fail.
  db.execute(
      "INSERT INTO article_accessories (id, article_id, name, quantity, unit_price, sort_order) VALUES "
      "(1, 1, 'Geschenkbox', 1, 1.2, 0), (2, 1, 'Schraube', 4, 0.035, 1), (3, 1, 'Mutter', 4, 0.1235, 2)");
  // Puts five pieces on stock, enough for the two that order 2 reserves below. The combination
  // names the material and colour of article 1's filament.
  db.execute(
      "INSERT INTO article_stock_moves (id, article_id, combo, delta, note) VALUES (1, 1, 'PLA|Rot', 5, "
      "'Erstbestand')");

  // An open individual order with a planned part, an order of stock goods,
  // an order in production with its invoice and payment, and a digital one.
  db.execute(
      "INSERT INTO orders (id, order_number, customer_id, status, order_type, shipping_method, shipping_provider, "
      "shipping_cost, reference, notes, delivery_override_days, delivery_override_reason, machine_rate_per_hour, "
      "failure_buffer_percent, labor_rate_per_hour, packaging_cost_per_order, power_watts, "
      "electricity_price_per_kwh, tracking_number, offer_payment_choice) VALUES "
      "(1, 1, 1, 'angefragt', 'individual', 'Paket 2.0', 'DHL', 4.99, 'Anfrage per Mail', 'Bitte bis Freitag', 12, "
      "'Material kommt später', 1.5, 7, 18, 0.8, 135, 0.37, '00340434161094042557', 'paypal')");
  // The stored costs fit the part's inputs for one piece: 40 g at 24.99 per kg is 0.9996, stored
  // as 1.0, and 4.5 h at 135 W and 0.37 per kWh is 0.2248, stored as 0.22. The machine, buffer,
  // labour and packaging costs are not given, so the first save may fill them. The planned start,
  // 5 March 2030, lies in the week the planning board is opened with.
  db.execute(
      "INSERT INTO order_items (id, order_id, sort_order, description, material, color, manufacturer, color_hex, "
      "quantity, filament_grams, filament_price_per_kg, print_time_hours, material_cost, electricity_cost, "
      "item_price, markup_percent, wish_label, wish_text, labor_minutes, planned_start, planned_printer_id) VALUES "
      "(1, 1, 0, 'Halter \u2013 Farbe: rot', 'PLA', 'Rot', 'Bambu Lab', '#D32F2F', 3, 40, 24.99, 4.5, 1.0, 0.22, 10.0, "
      "45, 'Farbe', "
      "'rot', 15, '2030-03-05T09:30', 1)");
  // Provider, method and price repeat an entry of the shipping_options setting, so the form can
  // find the stored choice among those it offers.
  db.execute(
      "INSERT INTO orders (id, order_number, customer_id, status, order_type, shipping_method, shipping_provider, "
      "shipping_cost) VALUES (2, 2, 2, 'angefragt', 'standard', 'Päckchen', 'DHL', 3.79)");
  // The line's price is the total for the quantity: 2 pieces at 24.9 make 49.8. The colour list
  // repeats the data of the article's only filament slot.
  db.execute(
      "INSERT INTO order_items (id, order_id, sort_order, description, material, color, color_hex, quantity, "
      "item_price, article_id, article_colors, stock_reserved) VALUES (2, 2, 0, 'Vase Spirale', 'PLA', 'Rot', "
      "'#D32F2F', 2, 49.8, 1, "
      "'[{\"slot\":1,\"manufacturer\":\"Bambu Lab\",\"material\":\"PLA\",\"color\":\"Rot\",\"color_hex\":"
      "\"#D32F2F\",\"price_per_kg\":24.99}]', 2)");
  // Goods sold by the metre: 1,5 m at 0,99 € is 1,49 € to the cent.
  db.execute(
      "INSERT INTO order_items (id, order_id, sort_order, description, quantity, item_price) VALUES "
      "(5, 2, 1, 'Kordel (Meterware)', 1.5, 1.49)");
  // The final price, the order's single line, its invoice and its payment all carry the amount 45,
  // so the order is fully paid and its figures agree with each other.
  db.execute(
      "INSERT INTO orders (id, order_number, customer_id, status, order_type, shipping_method, shipping_cost, "
      "final_price, offer_number, offer_created_at, fertigungsbeginn_am) VALUES (3, 3, 1, 'in_arbeit', "
      "'individual', 'Abholung', 0, 45, '2026-0003', '2026-03-01', '2026-03-02 09:00:00')");
  db.execute(
      "INSERT INTO order_items (id, order_id, sort_order, description, material, quantity, filament_grams, "
      "print_time_hours, item_price) VALUES (3, 3, 0, 'Schale', 'PETG', 2, 120, 6, 45.0)");
  db.execute(
      "INSERT INTO invoices (id, invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
      "paid_date, payment_way) VALUES (1, '2026-0001', 3, 1, '2026-03-02', '2026-03-16', 'bezahlt', 45, "
      "'2026-03-03', 'bank_transfer')");
  db.execute(
      "INSERT INTO invoice_items (id, invoice_id, description, price, sort_order) VALUES (1, 1, '2 × Schale', 45, 0)");
  db.execute(
      "INSERT INTO payments (id, order_id, invoice_id, customer_id, payment_number, amount, paid_at, "
      "payment_method_type, description) VALUES (1, 3, 1, 1, 'PAY-2026-0001', 45, '2026-03-03', 'bank_transfer', "
      "'Rechnung 2026-0001')");
  // The consent columns are NULL on purpose of the comparison: a save that noted a time or a
  // source of consent would show up as a change.
  db.execute(
      "INSERT INTO orders (id, order_number, customer_id, status, order_type, digital_consent_at, "
      "digital_consent_source, digital_consent_text) VALUES (4, 4, 2, 'angefragt', 'digital', NULL, NULL, NULL)");
  db.execute(
      "INSERT INTO order_items (id, order_id, sort_order, description, quantity, item_price) VALUES "
      "(4, 4, 0, 'STL-Datei Halter', 1, 9.9)");
  // The second expense has the category "Porto", which is not among the four in the
  // expense_categories setting. A form offering only the configured categories would select
  // another one and overwrite it.
  db.execute(
      "INSERT INTO expenses (id, date, category, description, amount) VALUES "
      "(1, '2026-02-03', 'Material', 'Filament PLA 3 kg', 74.97), "
      "(2, '2025-11-20', 'Porto', 'Briefmarken', 17)");
  db.execute(
      "INSERT INTO standalone_payment_links (id, items_json, amount, stripe_payment_link_id, "
      "stripe_payment_link_url, active, customer_name, customer_email) VALUES (1, "
      "'[{\"description\": \"Vase\", \"amount\": 24.9}]', 24.9, 'plink_1', 'https://buy.stripe.com/test_1', 1, "
      "'Anna Berger', 'anna.berger@example.de')");
  // The pages read through the server's own connection, which sees these rows only once they are
  // committed. An open write transaction here would also block the saves of the server.
  db.commit();

  // The logo (a PNG of one white pixel) and the two legal texts.
  static const unsigned char PNG[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
      0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xff, 0xff, 0x3f, 0x00, 0x05, 0xfe, 0x02, 0xfe, 0x0d,
      0xef, 0x46, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // Binary mode keeps the bytes as they are on platforms that otherwise expand line feeds.
  // `sizeof` gives the full length because PNG is an array here and not a pointer.
  std::ofstream(data_dir / "logo.png", std::ios::binary).write(reinterpret_cast<const char*>(PNG), sizeof PNG);
  // An output stream does not create missing directories; without this step the two files would
  // fail to open and no error would be raised.
  fs::create_directories(data_dir / "rechtstexte");
  for (const char* name : {"agb.pdf", "widerrufsbelehrung.pdf"})
    std::ofstream(data_dir / "rechtstexte" / name) << "%PDF-1.4\n%%EOF\n";
}

// ---------------------------------------------------------------------------
// The pages and their buttons
// ---------------------------------------------------------------------------

// The submit buttons of the POST forms inside `scope`, in page order, with
// what they send to. Buttons outside their form (form="…") count as well.
const char* LIST_BUTTONS = R"JS(
  (function (scope) {
    var out = [];
    document.querySelectorAll(scope).forEach(function (root) {
      var forms = Array.from(root.querySelectorAll('form'));
      forms.forEach(function (form) {
        if ((form.getAttribute('method') || 'get').toLowerCase() !== 'post') return;
        Array.from(form.elements).forEach(function (el) {
          if (el.type !== 'submit') return;
          out.push({
            // getAttribute: a field named "action" hides the form's property.
            action: el.getAttribute('formaction') ? el.formAction
                                                  : new URL(form.getAttribute('action') || '', location.href).href,
            name: el.name || '', value: el.value || '',
            label: (el.textContent || el.value || '').trim()
          });
        });
      });
    });
    return out;
  })
)JS";

// The `index`-th button of LIST_BUTTONS in `scope`, as a script expression.
std::string nth_button(const std::string& scope, int index) {
  // Walks the page with the same filter and in the same order as LIST_BUTTONS, so an index from
  // that list names the same button here. Change both together, or a click lands on another button
  // than the one reported. The button is looked up by position because each send loads the page
  // anew and elements of the earlier page are gone. Dumping the scope as JSON yields a quoted and
  // escaped script string.
  return std::string("(function () { var buttons = [];") + "document.querySelectorAll(" + json(scope).dump() +
         ").forEach(function (root) { root.querySelectorAll('form').forEach(function (form) {"
         "if ((form.getAttribute('method') || 'get').toLowerCase() !== 'post') return;"
         "Array.from(form.elements).forEach(function (el) { if (el.type === 'submit') buttons.push(el); }); }); });"
         "return buttons[" +
         std::to_string(index) + "]; })()";
}

// An edit form outside the settings: the page, what a person does to open
// the form, and the button that saves it.
struct EditForm {
  const char* name;
  const char* path;
  // Must be "" and not nullptr when there is nothing to do, since it is turned into a std::string.
  const char* open;    // script run first, or ""
  // The first match on the page is clicked. Where a form has further submit buttons with their own
  // target, `:not([formaction])` keeps the selector off them.
  const char* button;  // CSS selector of the save button
  // Why the page may complain after the save, or nullptr.
  const char* complaint = nullptr;
  // What this save writes each time, also unchanged, with the reason.
  std::vector<Touched> touches = {};
};
// The entries run in this order on one database that is not filled anew in between, so each form
// starts from what the earlier saves left. The ids in the paths and in the `data-id` selectors are
// those given in seed_shop.
const EditForm EDIT_FORMS[] = {
    {"Auftrag mit Druckteil", "/auftraege/1/bearbeiten", "", "#of-form button[type=submit]"},
    {"Auftrag mit Lagerware", "/auftraege/2/bearbeiten", "", "#of-form button[type=submit]"},
    {"Auftrag mit Rechnung", "/auftraege/3/bearbeiten", "", "#of-form button[type=submit]"},
    {"Digitaler Auftrag", "/auftraege/4/bearbeiten", "", "#of-form button[type=submit]"},
    {"Lieferfrist des Auftrags",
     "/auftraege/1",
     "",
     "form[action$='/lieferfrist'] button[type=submit]",
     nullptr,
     {{"order_status_history", "*", "saving the delivery time is noted in the order's history every time"},
      {"sqlite_sequence", "*", "the counter of the history's rows"},
      {"orders", "delivery_last_changed_at", "saving the delivery time notes its time every time"}}},
    {"Sendungsnummer des Auftrags", "/auftraege/1", "", "form[action$='/sendungsnummer'] button[type=submit]"},
    {"Zahlungsart im Angebot", "/auftraege/1", "", "form[action$='/zahlungsart'] button[type=submit]"},
    {"Kunde", "/kunden/1/bearbeiten", "", "form.card button[type=submit]"},
    {"Kunde ohne Telefon", "/kunden/2/bearbeiten", "", "form.card button[type=submit]"},
    {"Artikel", "/artikel/1/bearbeiten", "", "#article-form button[type=submit]:not([formaction])"},
    {"Individueller Artikel", "/artikel/2/bearbeiten", "", "#article-form button[type=submit]:not([formaction])"},
    {"Filament", "/filamente/", "document.querySelector('.js-edit[data-id=\"1\"]').click()",
     "#filament-form button[type=submit]"},
    {"Filament mit zwei Farben", "/filamente/", "document.querySelector('.js-edit[data-id=\"2\"]').click()",
     "#filament-form button[type=submit]"},
    {"Filament ohne Preis", "/filamente/", "document.querySelector('.js-edit[data-id=\"3\"]').click()",
     "#filament-form button[type=submit]"},
    {"Filament mit feinerem Preis", "/filamente/", "document.querySelector('.js-edit[data-id=\"4\"]').click()",
     "#filament-form button[type=submit]"},
    {"Ausgabe", "/ausgaben/1/bearbeiten", "", "form.card button[type=submit]"},
    {"Ausgabe einer früheren Kategorie", "/ausgaben/2/bearbeiten", "", "form.card button[type=submit]"},
    {"Netzwerkdrucker", "/einstellungen/?tab=kalkulation&drucker_bearbeiten=2", "",
     "form.settings-net button[type=submit]:not([formaction])",
     "the save tries the connection, which the test's loopback address cannot give"},
    {"Geplantes Druckteil", "/planung/?datum=2030-W10", "document.querySelector('.slot.part').click()",
     "#part-form button[type=submit]"},
    {"Sperrzeit", "/planung/?datum=2030-W10", "document.querySelector('.slot.block').click()", "#block-save"},
};

// The forms are sent to a real server process, while a second application inside the test serves
// only to translate addresses into endpoint names. The fixture also collects which endpoints were
// reached and how many sends were made, so the test can tell that it did not pass by finding
// nothing to send.
class UnchangedSaveTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once and the test body does not run, but GoogleTest still calls
    // TearDown, which therefore has to cope with members that were not set.
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-unveraendert-chromium");
    // The shop has a payment provider key: its calls go to a closed port.
    start_server("norvelka-e2e-unveraendert", {{"NORVELKA_STRIPE_API_BASE", "http://127.0.0.1:9"}});
    // A fatal failure inside a called function ends only that function. Without this check SetUp
    // would go on although the server did not start.
    if (HasFatalFailure()) return;
    // The second application gets a directory of its own, so it does not work on the running
    // server's data.
    rules_dir = e2e::temp_dir("norvelka-e2e-unveraendert-regeln");
    application =
        app::create_app(app::config::make_config(test_common::source_dir(), rules_dir.string(), std::string(64, 'a')));
  }
  void TearDown() override {
    // The application goes first, as it may still hold files open in the directory removed next,
    // and some platforms refuse to delete open files.
    application.reset();
    std::error_code ec;
    // The path is empty when SetUp ended early. The error code variant does not throw, so a
    // directory that cannot be removed does not turn into a failure of the test.
    if (!rules_dir.empty()) fs::remove_all(rules_dir, ec);
    e2e::ServerTest::TearDown();
  }

  // The endpoint an address is sent to, "" when none matches.
  std::string endpoint_of(const std::string& url) {
    std::string path = url.substr(url.find('/', url.find("//") + 2));
    path = path.substr(0, path.find_first_of("?#"));
    try {
      // An address without a matching rule is signalled by an exception. It becomes "", which
      // send_every_form reports as a button that leads nowhere.
      return application->url_map().match(path, "POST").rule->endpoint();
    } catch (const std::exception&) {
      return "";
    }
  }

  // What the page says went wrong after a send, "" when nothing.
  static std::string complaint(Browser& browser) {
    // Takes the first error message or error page found and folds runs of white space into one
    // blank, so the text fits on one line of the test's output.
    return browser
        .evaluate(
            "(function () { var e = document.querySelector('.flash-error, .error-page');"
            " return e ? e.textContent.trim().replace(/\\s+/g, ' ') : ''; })()")
        .get<std::string>();
  }

  // Sends one form unchanged: a click on `button` (a script expression for
  // the element) on the page at `path` after `open` ran. The browser must
  // accept the shown values, and every difference in the database fails,
  // apart from the RECOMPUTED figures when `without_recomputed` is set.
  void send_unchanged(Browser& browser, sql::Connection& db, const std::string& what, const std::string& path,
                      const std::string& open, const std::string& button, bool refusal_allowed,
                      bool without_recomputed = false, const std::vector<Touched>& also = {}) {
    SCOPED_TRACE(what + " (" + path + ")");
    // The page is loaded afresh for each send, so the form shows what is stored now and not what
    // it showed before an earlier save.
    browser.open(process.url(path));
    browser.settle();
    if (!open.empty()) {
      browser.evaluate(open);
      browser.settle();
    }
    // Has to happen before the click. A browser does not send a form with an invalid field, so the
    // database would stay the same and the comparison would pass without a save. The names of the
    // rejected fields are collected for the message; a button that belongs to no form gives an
    // empty text.
    const std::string invalid =
        browser
            .evaluate(
                "(function (b) { return b.form ? Array.from(b.form.elements).filter(function (e) {"
                " return e.willValidate && !e.checkValidity(); }).map(function (e) { return e.name || e.id; })"
                ".join(', ') : ''; })(" +
                button + ")")
            .get<std::string>();
    if (!refusal_allowed) {
      EXPECT_EQ(invalid, "") << what << ": der Browser nimmt die gezeigten Werte nicht an";
    }
    // Taken after the page has loaded and the form is open, so anything the server writes while
    // showing the page does not count as a change made by the save.
    const Snapshot before = snapshot(db, without_recomputed, also);
    // The second snapshot relies on this call coming back only when the save has been answered;
    // read earlier, the database would still look unchanged.
    browser.act("(" + button + ").click()");
    const Snapshot after = snapshot(db, without_recomputed, also);
    const std::string changed = difference(before, after);
    // A non-fatal check, so one form that changes data does not hide the results of the forms
    // after it.
    EXPECT_TRUE(changed.empty()) << what << " ändert gespeicherte Daten:\n" << changed;
    const std::string said = complaint(browser);
    if (!refusal_allowed) {
      EXPECT_EQ(said, "") << what << " nimmt die eigenen Werte nicht an";
    }
    ++sent;
  }

  // Every save button inside `scope` on the page at `path`.
  void send_every_form(Browser& browser, sql::Connection& db, const std::string& path, const std::string& scope) {
    browser.open(process.url(path));
    browser.settle();
    // LIST_BUTTONS is a function expression in brackets, and the appended scope calls it. The
    // result is a list taken once; the sends below reload the page, so it must show the same
    // buttons in the same order each time.
    const json buttons = browser.evaluate(std::string(LIST_BUTTONS) + "(" + json(scope).dump() + ")");
    // A mistyped or renamed scope would otherwise give an empty list, and the page would pass
    // without a single form being sent.
    EXPECT_FALSE(buttons.empty()) << path << ": keine Formulare gefunden";
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      const json& b = buttons[i];
      const std::string endpoint = endpoint_of(b["action"].get<std::string>());
      // Gives for example "settings.drucker_settings:action=clear". A button without name and
      // value gives "endpoint:=", which matches no key, so only the plain endpoint can exclude it.
      const std::string keyed = endpoint + ":" + b["name"].get<std::string>() + "=" + b["value"].get<std::string>();
      EXPECT_NE(endpoint, "") << path << ": „" << b["label"] << "“ sendet an " << b["action"] << ", das gibt es nicht";
      // An unknown endpoint was already reported by the line above. Leaving it out here keeps a
      // broken address from causing a second round of failures.
      if (endpoint.empty() || not_a_save().count(endpoint) || not_a_save().count(keyed)) continue;
      send_unchanged(browser, db, "„" + b["label"].get<std::string>() + "“ → " + endpoint, path, "",
                     nth_button(scope, static_cast<int>(i)), refusal_is_the_answer().count(endpoint) > 0);
      // Buttons that were skipped do not get here, so the set holds only endpoints a form was
      // really sent to.
      reached.insert(endpoint);
    }
  }

  fs::path rules_dir;
  // Held by pointer so that it can be created late in SetUp and destroyed in TearDown before its
  // directory is removed.
  std::unique_ptr<web::Application> application;
  std::set<std::string> reached;
  int sent = 0;
};

TEST_F(UnchangedSaveTest, EveryFormSentBackUnchangedKeepsTheStoredData) {
  // Opens the database file the running server works on. seed_shop creates no tables, so it
  // depends on the server having set them up during SetUp.
  sql::Connection db(data_dir / "database.db");
  seed_shop(db, data_dir);
  Browser browser(profile);

  // Every tab of the settings page, each with its own panel.
  browser.open(process.url("/einstellungen/"));
  // The first four characters of each link's id are cut off, so "tab-kalkulation" becomes
  // "kalkulation". The same key then forms both the address and the id of the panel,
  // "#tab-panel-kalkulation".
  const json tabs = browser.evaluate(
      "Array.from(document.querySelectorAll('.settings-tabs a')).map(function (a) { return a.id.slice(4); })");
  // Fatal, because with no links found the loop below would run zero times and the settings page
  // would count as tested.
  ASSERT_GE(tabs.size(), 5u);
  for (const json& tab : tabs) {
    const std::string key = tab.get<std::string>();
    send_every_form(browser, db, "/einstellungen/?tab=" + key, "#tab-panel-" + key);
  }

  // Every step of the setup wizard.
  browser.open(process.url("/einrichtung/firma"));
  // Reads the attribute as written in the page and not the resolved address, since send_every_form
  // adds the server's address itself.
  const json steps = browser.evaluate(
      "Array.from(document.querySelectorAll('.wizard-steps a')).map(function (a) { return a.getAttribute('href'); "
      "})");
  ASSERT_GE(steps.size(), 5u);
  for (const json& step : steps) send_every_form(browser, db, step.get<std::string>(), ".wizard-body");

  // The edit forms of the shop's records, each sent twice: the first save
  // may fill in figures the records lack, the second changes nothing at all.
  for (const EditForm& f : EDIT_FORMS) {
    // The selector goes through JSON so that the quotes inside it, as in
    // form[action$='/lieferfrist'], end up in a valid script string.
    const std::string press = std::string("document.querySelector(") + json(f.button).dump() + ")";
    // Leaves out the RECOMPUTED figures. Order 1, for example, is seeded without a machine cost,
    // so its first save may write one without failing.
    send_unchanged(browser, db, f.name, f.path, f.open, press, f.complaint != nullptr, true, f.touches);
    // Compares the RECOMPUTED figures too. The first save has filled them by now, so a value that
    // drifts from save to save, for instance through repeated rounding, is caught here.
    send_unchanged(browser, db, std::string(f.name) + ", zum zweiten Mal", f.path, f.open, press,
                   f.complaint != nullptr, false, f.touches);
  }

  // Each kind of settings form was reached at least once.
  for (const char* endpoint :
       {"settings.company", "settings.shipping_options", "settings.save_network", "settings.payment_methods_settings",
        "settings.storno_settings", "settings.save_calculation", "settings.email_settings"})
    EXPECT_TRUE(reached.count(endpoint)) << endpoint << " wurde nicht gesendet";
  // The twenty entries of EDIT_FORMS, each sent twice, make 40 sends; those of the settings page
  // and the wizard come on top and are watched by the checks on `reached` and on the empty lists.
  EXPECT_GE(sent, 40);
}

}  // namespace
