#include "app/db/migrations.h"

#include <set>
#include <stdexcept>
#include <string>

#include "app/db/connection.h"
#include "sql/schema.h"

namespace app::db {

namespace {

using ColumnSet = std::set<std::string>;

std::function<void(int)>& step_hook() {
  static std::function<void(int)> hook;
  return hook;
}

ColumnSet columns_of(sql::Connection& db, const char* table) {
  auto names = sql::column_names(db, table);
  return ColumnSet(names.begin(), names.end());
}

bool has(const ColumnSet& cols, const char* name) {
  return cols.count(name) != 0;
}

struct ColumnDef {
  const char* name;
  const char* type;  // the rest of the definition after the name
};

void add_column(sql::Connection& db, const char* table, const ColumnDef& col) {
  db.execute(std::string("ALTER TABLE ") + table + " ADD COLUMN " + col.name + " " + col.type);
}

// Adds every column of `defs` that `cols` does not hold, in the order given.
void add_missing(sql::Connection& db, const char* table, const ColumnSet& cols, std::initializer_list<ColumnDef> defs) {
  for (const auto& d : defs) {
    if (!has(cols, d.name)) add_column(db, table, d);
  }
}

bool marker_set(sql::Connection& db, const char* marker) {
  auto v = get_setting(db, marker);
  return v && !v->empty();
}

void set_marker(sql::Connection& db, const char* marker) {
  sql::Value now = db.scalar("SELECT datetime('now')");
  set_setting(db, marker, std::string_view(now.as_text()));
}

// Whether the stored CREATE statement of `table` (comments removed) contains
// `word` as a plain, case-sensitive substring; false for a missing table.
bool sql_contains(sql::Connection& db, const char* table, std::string_view word) {
  auto text = stored_table_sql(db, table);
  return text && text->find(word) != std::string::npos;
}
// The same outside string literals: for keywords and table names.
bool code_contains(sql::Connection& db, const char* table, std::string_view word) {
  auto text = stored_table_sql(db, table);
  return text && sql_code_only(*text).find(word) != std::string::npos;
}
bool sql_lacks(sql::Connection& db, const char* table, std::string_view word) {
  auto text = stored_table_sql(db, table);
  return text && text->find(word) == std::string::npos;
}

// Replaces `table` by a new layout: rename the old one away, create the new,
// copy the rows (`copy` statements), drop the old. Runs inside the step's
// transaction with foreign keys off and legacy_alter_table on.
void rebuild(sql::Connection& db, const std::string& table, const char* create_sql,
             std::initializer_list<const char*> copy) {
  db.execute("ALTER TABLE " + table + " RENAME TO " + table + "_old");
  db.execute(create_sql);
  for (const char* statement : copy) db.execute(statement);
  db.execute("DROP TABLE " + table + "_old");
}

// ---------------------------------------------------------------------------
// Intermediate layouts created by the rebuilds.

#define ORDERS_STATUS_A                                                                                          \
  "status TEXT NOT NULL DEFAULT 'angefragt' CHECK (status IN ('angefragt', 'in_arbeit', 'fertig', 'versendet', " \
  "'bezahlt', 'storniert'))"
#define TIMESTAMPS                                        \
  "created_at TEXT NOT NULL DEFAULT (datetime('now')),\n" \
  "    updated_at TEXT NOT NULL DEFAULT (datetime('now'))"

constexpr const char* ORDERS_LAYOUT_A =
    "CREATE TABLE orders (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    customer_id INTEGER NOT NULL REFERENCES customers(id),\n"
    "    description TEXT NOT NULL,\n"
    "    " ORDERS_STATUS_A
    ",\n"
    "    filament_grams REAL,\n"
    "    filament_price_per_kg REAL,\n"
    "    print_time_hours REAL,\n"
    "    power_watts REAL,\n"
    "    electricity_price_per_kwh REAL,\n"
    "    material_cost REAL,\n"
    "    electricity_cost REAL,\n"
    "    price_suggestion REAL,\n"
    "    final_price REAL,\n"
    "    notes TEXT,\n"
    "    " TIMESTAMPS
    "\n"
    ")";

constexpr const char* ORDERS_LAYOUT_B =
    "CREATE TABLE orders (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    customer_id INTEGER NOT NULL REFERENCES customers(id),\n"
    "    " ORDERS_STATUS_A
    ",\n"
    "    power_watts REAL,\n"
    "    electricity_price_per_kwh REAL,\n"
    "    final_price REAL,\n"
    "    notes TEXT,\n"
    "    " TIMESTAMPS
    "\n"
    ")";

#define ORDERS_HEAD_C                           \
  "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n" \
  "    order_number INTEGER UNIQUE,\n"          \
  "    customer_id INTEGER NOT NULL REFERENCES customers(id),\n"
#define ORDERS_MONEY_C                    \
  "    power_watts REAL,\n"               \
  "    electricity_price_per_kwh REAL,\n" \
  "    final_price REAL,\n"               \
  "    shipping_method TEXT,\n"           \
  "    shipping_cost REAL,\n"             \
  "    stripe_payment_link_id TEXT,\n"    \
  "    stripe_payment_link_url TEXT,\n"   \
  "    stripe_paid_at TEXT,\n"
#define ORDERS_OFFER_D                                                                                               \
  "    offer_sent_at TEXT,\n"                                                                                        \
  "    offer_number TEXT,\n"                                                                                         \
  "    offer_created_at TEXT,\n"                                                                                     \
  "    order_type TEXT NOT NULL DEFAULT 'individual' CHECK (order_type IN ('individual', 'standard', 'digital')),\n" \
  "    delivery_calculated_days INTEGER,\n"                                                                          \
  "    delivery_range_min INTEGER,\n"                                                                                \
  "    delivery_range_max INTEGER,\n"                                                                                \
  "    delivery_override_days INTEGER,\n"                                                                            \
  "    delivery_override_reason TEXT,\n"                                                                             \
  "    delivery_last_changed_at TEXT,\n"                                                                             \
  "    payment_after_expiry INTEGER NOT NULL DEFAULT 0,\n"
#define ORDERS_STORNO_E                                                                                               \
  "    fertigungsbeginn_am TEXT,\n"                                                                                   \
  "    fertigstellung_am TEXT,\n"                                                                                     \
  "    storniert_am TEXT,\n"                                                                                          \
  "    storno_grund TEXT CHECK (storno_grund IN ('customer_request', 'provider', 'not_deliverable') OR storno_grund " \
  "IS NULL),\n"                                                                                                       \
  "    storno_stufe INTEGER CHECK (storno_stufe IN (1, 2, 3) OR storno_stufe IS NULL),\n"                             \
  "    storno_stufe_prozent REAL,\n"                                                                                  \
  "    einbehalt_betrag REAL,\n"                                                                                      \
  "    erstattung_betrag REAL,\n"                                                                                     \
  "    kulanz_grund TEXT,\n"                                                                                          \
  "    stripe_refund_id TEXT,\n"                                                                                      \
  "    widerruf_eingegangen_am TEXT,\n"                                                                               \
  "    widerruf_erklaerung TEXT,\n"                                                                                   \
  "    ruecksendung_status TEXT CHECK (ruecksendung_status IN ('offen', 'nachweis_erhalten', 'ware_erhalten') OR "    \
  "ruecksendung_status IS NULL),\n"                                                                                   \
  "    ruecksendung_nachweis_am TEXT,\n"                                                                              \
  "    ware_erhalten_am TEXT,\n"                                                                                      \
  "    widerrufen_am TEXT,\n"                                                                                         \
  "    wertverlust_abzug REAL,\n"                                                                                     \
  "    wertverlust_grund TEXT,\n"

constexpr const char* ORDERS_LAYOUT_C = "CREATE TABLE orders (\n" ORDERS_HEAD_C
                                        "    status TEXT NOT NULL DEFAULT 'angefragt' CHECK (status IN ('angefragt', "
                                        "'in_arbeit', 'versendet', 'fertig', 'storniert')),\n" ORDERS_MONEY_C
                                        "    notes TEXT,\n"
                                        "    " TIMESTAMPS
                                        "\n"
                                        ")";

constexpr const char* ORDERS_LAYOUT_D =
    "CREATE TABLE orders (\n" ORDERS_HEAD_C
    "    status TEXT NOT NULL DEFAULT 'angefragt' CHECK (status IN ('angefragt', 'in_arbeit', 'versendet', 'fertig', "
    "'storniert', 'abgelaufen')),\n" ORDERS_MONEY_C ORDERS_OFFER_D
    "    notes TEXT,\n"
    "    " TIMESTAMPS
    "\n"
    ")";

constexpr const char* ORDERS_LAYOUT_E =
    "CREATE TABLE orders (\n" ORDERS_HEAD_C
    "    status TEXT NOT NULL DEFAULT 'angefragt' CHECK (status IN ('angefragt', 'in_arbeit', 'versendet', 'fertig', "
    "'storniert', 'abgelaufen', 'abgebrochen', 'widerruf_offen', 'widerrufen')),\n" ORDERS_MONEY_C ORDERS_OFFER_D
        ORDERS_STORNO_E
    "    notes TEXT,\n"
    "    " TIMESTAMPS
    "\n"
    ")";

#define COLS_C                                                                                        \
  "id, order_number, customer_id, status, power_watts, electricity_price_per_kwh, final_price, "      \
  "shipping_method, shipping_cost, stripe_payment_link_id, stripe_payment_link_url, stripe_paid_at, " \
  "notes, created_at, updated_at"
#define COLS_D_WITHOUT_EXPIRY                                                                  \
  COLS_C                                                                                       \
  ", offer_sent_at, offer_number, offer_created_at, order_type, delivery_calculated_days, "    \
  "delivery_range_min, delivery_range_max, delivery_override_days, delivery_override_reason, " \
  "delivery_last_changed_at"
#define COLS_D COLS_D_WITHOUT_EXPIRY ", payment_after_expiry"

constexpr const char* INVOICES_LAYOUT_I =
    "CREATE TABLE invoices (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    invoice_number TEXT NOT NULL UNIQUE,\n"
    "    order_id INTEGER REFERENCES orders(id),\n"
    "    customer_id INTEGER NOT NULL REFERENCES customers(id),\n"
    "    issue_date TEXT NOT NULL,\n"
    "    due_date TEXT NOT NULL,\n"
    "    status TEXT NOT NULL DEFAULT 'offen' CHECK (status IN ('offen', 'bezahlt', 'ueberfaellig')),\n"
    "    amount REAL NOT NULL,\n"
    "    paid_date TEXT,\n"
    "    note TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")";

constexpr const char* ORDER_ITEMS_LAYOUT_OI =
    "CREATE TABLE order_items (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    order_id INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,\n"
    "    description TEXT NOT NULL DEFAULT '',\n"
    "    material TEXT,\n"
    "    color TEXT,\n"
    "    filament_grams REAL,\n"
    "    filament_price_per_kg REAL,\n"
    "    print_time_hours REAL,\n"
    "    material_cost REAL,\n"
    "    electricity_cost REAL,\n"
    "    price_suggestion REAL,\n"
    "    item_price REAL,\n"
    "    sort_order INTEGER NOT NULL DEFAULT 0\n"
    ")";
#define COLS_OI                                                                                           \
  "id, order_id, description, material, color, filament_grams, filament_price_per_kg, print_time_hours, " \
  "material_cost, electricity_cost, price_suggestion, item_price, sort_order"

constexpr const char* ORDER_STATUS_HISTORY_TABLE =
    "CREATE TABLE IF NOT EXISTS order_status_history (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    order_id INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,\n"
    "    event_type TEXT NOT NULL,\n"
    "    old_status TEXT,\n"
    "    new_status TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    metadata_json TEXT\n"
    ")";

constexpr const char* EXPENSES_LAYOUT_X =
    "CREATE TABLE expenses (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    date TEXT NOT NULL,\n"
    "    category TEXT NOT NULL,\n"
    "    description TEXT NOT NULL,\n"
    "    amount REAL NOT NULL,\n"
    "    receipt_path TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")";

constexpr const char* PAYMENTS_LAYOUT_P =
    "CREATE TABLE payments (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    order_id INTEGER REFERENCES orders(id) ON DELETE SET NULL,\n"
    "    invoice_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL,\n"
    "    customer_id INTEGER REFERENCES customers(id),\n"
    "    standalone_payment_link_id INTEGER REFERENCES standalone_payment_links(id) ON DELETE SET NULL,\n"
    "    amount REAL NOT NULL,\n"
    "    fee_amount REAL,\n"
    "    payment_method_type TEXT,\n"
    "    payment_method_brand TEXT,\n"
    "    payment_method_last4 TEXT,\n"
    "    payment_method_wallet TEXT,\n"
    "    stripe_checkout_session_id TEXT,\n"
    "    paid_at TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")";
#define COLS_P_WITHOUT_LINK                                                                                \
  "id, order_id, invoice_id, customer_id, amount, fee_amount, payment_method_type, payment_method_brand, " \
  "payment_method_last4, payment_method_wallet, stripe_checkout_session_id, paid_at, created_at"

// ---------------------------------------------------------------------------
// The steps.

void step01(sql::Connection& db) {
  add_missing(db, "customers", columns_of(db, "customers"), {{"customer_number", "INTEGER"}});
}

void step02(sql::Connection& db) {
  if (!sql_lacks(db, "orders", "storniert")) return;
  rebuild(db, "orders", ORDERS_LAYOUT_A, {"INSERT INTO orders SELECT * FROM orders_old"});
}

void step03(sql::Connection& db) {
  if (!code_contains(db, "invoices", "orders_old")) return;
  rebuild(db, "invoices", INVOICES_LAYOUT_I, {"INSERT INTO invoices SELECT * FROM invoices_old"});
}

void step04(sql::Connection& db) {
  add_missing(db, "order_items", columns_of(db, "order_items"), {{"description", "TEXT NOT NULL DEFAULT ''"}});
}

void step05(sql::Connection& db) {
  add_missing(db, "order_items", columns_of(db, "order_items"), {{"item_price", "REAL"}});
}

// Splits the single part held by each old order into a first part row.
void step06(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "orders");
  if (!has(cols, "description")) return;
  add_missing(db, "orders", cols, {{"material", "TEXT"}, {"color", "TEXT"}});
  rebuild(db, "orders", ORDERS_LAYOUT_B,
          {"INSERT INTO orders (id, customer_id, status, power_watts, electricity_price_per_kwh, final_price, "
           "notes, created_at, updated_at) "
           "SELECT id, customer_id, status, power_watts, electricity_price_per_kwh, final_price, notes, "
           "created_at, updated_at FROM orders_old",
           "UPDATE order_items SET sort_order = sort_order + 1",
           "INSERT INTO order_items (order_id, description, material, color, filament_grams, "
           "filament_price_per_kg, print_time_hours, material_cost, electricity_cost, price_suggestion, "
           "sort_order) "
           "SELECT id, description, material, color, filament_grams, filament_price_per_kg, print_time_hours, "
           "material_cost, electricity_cost, price_suggestion, 0 FROM orders_old"});
}

void step07(sql::Connection& db) {
  add_missing(db, "orders", columns_of(db, "orders"), {{"shipping_method", "TEXT"}, {"shipping_cost", "REAL"}});
}

void step08(sql::Connection& db) {
  add_missing(db, "orders", columns_of(db, "orders"),
              {{"stripe_payment_link_id", "TEXT"}, {"stripe_payment_link_url", "TEXT"}, {"stripe_paid_at", "TEXT"}});
}

void step09(sql::Connection& db) {
  if (has(columns_of(db, "orders"), "order_number")) return;
  add_column(db, "orders", {"order_number", "INTEGER"});
  _number_orders(db);
}

void step10(sql::Connection& db) {
  if (!code_contains(db, "order_items", "orders_old")) return;
  rebuild(db, "order_items", ORDER_ITEMS_LAYOUT_OI,
          {"INSERT INTO order_items (" COLS_OI ") SELECT " COLS_OI " FROM order_items_old"});
}

void step11(sql::Connection& db) {
  if (!sql_contains(db, "orders", "'bezahlt'")) return;
  db.execute("UPDATE orders SET status = 'angefragt' WHERE status = 'bezahlt'");
  rebuild(db, "orders", ORDERS_LAYOUT_C, {"INSERT INTO orders (" COLS_C ") SELECT " COLS_C " FROM orders_old"});
}

void step12(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "payments");
  if (cols.empty()) return;
  add_missing(db, "payments", cols, {{"payment_method_wallet", "TEXT"}});
}

void step13(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "orders");
  if (has(cols, "order_confirmation_sent_at") && !has(cols, "offer_sent_at")) {
    db.execute("ALTER TABLE orders RENAME COLUMN order_confirmation_sent_at TO offer_sent_at");
    cols.erase("order_confirmation_sent_at");
    cols.insert("offer_sent_at");
  }
  add_missing(db, "orders", cols,
              {{"offer_sent_at", "TEXT"},
               {"offer_number", "TEXT"},
               {"offer_created_at", "TEXT"},
               {"order_type", "TEXT NOT NULL DEFAULT 'individual'"},
               {"delivery_calculated_days", "INTEGER"},
               {"delivery_range_min", "INTEGER"},
               {"delivery_range_max", "INTEGER"},
               {"delivery_override_days", "INTEGER"},
               {"delivery_override_reason", "TEXT"},
               {"delivery_last_changed_at", "TEXT"}});
}

void step14(sql::Connection& db) {
  if (!sql_lacks(db, "orders", "'abgelaufen'")) return;
  rebuild(db, "orders", ORDERS_LAYOUT_D,
          {"INSERT INTO orders (" COLS_D_WITHOUT_EXPIRY ") SELECT " COLS_D_WITHOUT_EXPIRY " FROM orders_old"});
}

void step15(sql::Connection& db) {
  if (!sql_lacks(db, "orders", "'abgebrochen'")) return;
  rebuild(db, "orders", ORDERS_LAYOUT_E, {"INSERT INTO orders (" COLS_D ") SELECT " COLS_D " FROM orders_old"});
}

void step16(sql::Connection& db) {
  db.execute(ORDER_STATUS_HISTORY_TABLE);
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_order_status_history_order_id ON order_status_history(order_id, created_at)");
}

void step17(sql::Connection& db) {
  if (marker_set(db, MARKER_ORDER_STATUS_HISTORY)) return;
  _backfill_order_status_history(db);
  set_marker(db, MARKER_ORDER_STATUS_HISTORY);
}

void step18(sql::Connection& db) {
  add_missing(db, "order_items", columns_of(db, "order_items"),
              {{"quantity", "REAL"},
               {"printed_at", "TEXT"},
               {"manufacturer", "TEXT"},
               {"color_hex", "TEXT"},
               {"markup_percent", "REAL"},
               {"planned_start", "TEXT"},
               {"planned_printer_id", "INTEGER"}});
}

void step19(sql::Connection& db) {
  if (marker_set(db, MARKER_PRINTERS)) return;
  _migrate_printer_settings(db);
  set_marker(db, MARKER_PRINTERS);
}

void step20(sql::Connection& db) {
  add_missing(db, "printers", columns_of(db, "printers"),
              {{"connection", "TEXT NOT NULL DEFAULT 'cloud'"},
               {"lan_ip", "TEXT"},
               {"lan_access_code", "TEXT"},
               {"kind", "TEXT NOT NULL DEFAULT 'bambu'"}});
}

void step21(sql::Connection& db) {
  if (marker_set(db, MARKER_FILAMENTS)) return;
  _migrate_materials_to_filaments(db);
  set_marker(db, MARKER_FILAMENTS);
}

void step22(sql::Connection& db) {
  add_missing(db, "invoices", columns_of(db, "invoices"),
              {{"invoice_sent_at", "TEXT"},
               {"credit_for_invoice_id", "INTEGER REFERENCES invoices(id)"},
               {"retained_amount", "REAL"}});
}

void step23(sql::Connection& db) {
  if (!code_contains(db, "expenses", "CHECK")) return;
  rebuild(db, "expenses", EXPENSES_LAYOUT_X,
          {"INSERT INTO expenses (id, date, category, description, amount, receipt_path, created_at) "
           "SELECT id, date, CASE category WHEN 'material' THEN 'Material' WHEN 'strom' THEN 'Strom' "
           "WHEN 'werkzeug' THEN 'Werkzeug' WHEN 'software_sonstiges' THEN 'Software/Sonstiges' "
           "ELSE category END, description, amount, receipt_path, created_at FROM expenses_old"});
}

void step24(sql::Connection& db) {
  if (marker_set(db, MARKER_LEGAL_DOCUMENTS)) return;
  _migrate_legal_documents(db);
  set_marker(db, MARKER_LEGAL_DOCUMENTS);
}

void step25(sql::Connection& db) {
  if (!code_contains(db, "payments", "customer_id INTEGER NOT NULL")) return;
  rebuild(db, "payments", PAYMENTS_LAYOUT_P,
          {"INSERT INTO payments (" COLS_P_WITHOUT_LINK ") SELECT " COLS_P_WITHOUT_LINK " FROM payments_old"});
}

void step26(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "payments");
  if (has(cols, "payment_number")) return;
  add_missing(db, "payments", cols,
              {{"payment_number", "TEXT"},
               {"stripe_payment_intent_id", "TEXT"},
               {"stripe_charge_id", "TEXT"},
               {"customer_name", "TEXT"},
               {"customer_email", "TEXT"},
               {"description", "TEXT"},
               {"provider_reference", "TEXT"},
               {"receipt_pdf_path", "TEXT"},
               {"receipt_pdf_generated_at", "TEXT"}});
  _number_existing_payments(db);
}

void step27(sql::Connection& db) {
  _number_unnumbered_payments(db);
  db.execute("CREATE UNIQUE INDEX IF NOT EXISTS idx_payments_payment_number ON payments(payment_number)");
}

void step28(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "standalone_payment_links");
  if (cols.empty() || has(cols, "customer_name")) return;
  add_missing(db, "standalone_payment_links", cols, {{"customer_name", "TEXT"}, {"customer_email", "TEXT"}});
}

void step29(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "expenses");
  if (!has(cols, "payment_id")) {
    add_missing(db, "expenses", cols,
                {{"payment_id", "INTEGER REFERENCES payments(id) ON DELETE SET NULL"}, {"expense_type", "TEXT"}});
    _book_stripe_fees(db);
  }
  db.execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_expenses_payment_expense_type ON expenses(payment_id, expense_type)");
}

void step30(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "payments");
  if (has(cols, "refunded_amount")) return;
  add_missing(db, "payments", cols,
              {{"refunded_amount", "REAL"},
               {"refunded_at", "TEXT"},
               {"refund_reason", "TEXT"},
               {"stripe_refund_id", "TEXT"},
               {"credit_note_id", "INTEGER REFERENCES invoices(id) ON DELETE SET NULL"},
               {"refund_note", "TEXT"}});
  _move_refunds_to_payments(db);
}

void step31(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "orders");
  if (!has(cols, "tracking_number")) {
    add_column(db, "orders", {"tracking_number", "TEXT"});
    add_column(db, "orders", {"tracking_sent_at", "TEXT"});
  }
  add_missing(db, "orders", cols, {{"pickup_notified_at", "TEXT"}});
}

void step32(sql::Connection& db) {
  add_missing(db, "orders", columns_of(db, "orders"), {{"shipping_provider", "TEXT"}});
}

void step33(sql::Connection& db) {
  add_missing(db, "orders", columns_of(db, "orders"),
              {{"storno_regel_text", "TEXT"}, {"storno_regel_entgelt", "REAL"}});
}

void step34(sql::Connection& db) {
  if (marker_set(db, MARKER_STORNO_RULES)) return;
  _migrate_storno_settings(db);
  set_marker(db, MARKER_STORNO_RULES);
}

void step35(sql::Connection& db) {
  add_missing(db, "orders", columns_of(db, "orders"),
              {{"digital_consent_at", "TEXT"},
               {"digital_consent_text", "TEXT"},
               {"digital_consent_source", "TEXT"},
               {"digital_consent_note", "TEXT"},
               {"digital_delivered_at", "TEXT"},
               {"digital_delivery_email", "TEXT"}});
}

void step36(sql::Connection& db) {
  add_missing(db, "orders", columns_of(db, "orders"),
              {{"external_invoice_number", "TEXT"},
               {"external_invoice_at", "TEXT"},
               {"offer_payment_choice", "TEXT"},
               {"offer_accepted_at", "TEXT"},
               {"external_offer_number", "TEXT"}});
}

void step37(sql::Connection& db) {
  add_missing(db, "orders", columns_of(db, "orders"),
              {{"reference", "TEXT"}, {"own_order", "INTEGER NOT NULL DEFAULT 0"}});
}

void step38(sql::Connection& db) {
  add_missing(db, "customers", columns_of(db, "customers"), {{"internal", "INTEGER NOT NULL DEFAULT 0"}});
}

void step39(sql::Connection& db) {
  add_missing(db, "invoices", columns_of(db, "invoices"), {{"payment_way", "TEXT"}});
}

void step40(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "notifications");
  if (cols.empty()) return;
  add_missing(db, "notifications", cols, {{"quiet", "INTEGER NOT NULL DEFAULT 0"}});
}

void step41(sql::Connection& db) {
  add_missing(
      db, "order_items", columns_of(db, "order_items"),
      {{"article_id", "INTEGER"}, {"article_colors", "TEXT"}, {"stock_reserved", "INTEGER"}, {"filaments", "TEXT"}});
}

void step42(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "articles");
  if (cols.empty()) return;
  add_missing(db, "articles", cols,
              {{"plates", "TEXT"},
               {"shop_source", "TEXT"},
               {"shop_ref", "TEXT"},
               {"print_files", "TEXT"},
               {"hidden_images", "TEXT"},
               {"individual", "INTEGER NOT NULL DEFAULT 0"},
               {"wish_label", "TEXT"}});
}

void step43(sql::Connection& db) {
  add_missing(db, "order_items", columns_of(db, "order_items"), {{"wish_label", "TEXT"}, {"wish_text", "TEXT"}});
}

void step44(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "articles");
  if (cols.empty() || has(cols, "article_number")) return;
  add_column(db, "articles", {"article_number", "INTEGER"});
  _number_articles(db);
}

void step45(sql::Connection& db) {
  ColumnSet cols = columns_of(db, "article_filaments");
  if (cols.empty()) return;
  add_missing(db, "article_filaments", cols, {{"source_key", "TEXT"}});
}

void step46(sql::Connection& db) {
  add_missing(db, "orders", columns_of(db, "orders"),
              {{"machine_rate_per_hour", "REAL"},
               {"failure_buffer_percent", "REAL"},
               {"labor_rate_per_hour", "REAL"},
               {"packaging_cost_per_order", "REAL"}});
}

void step47(sql::Connection& db) {
  add_missing(db, "order_items", columns_of(db, "order_items"),
              {{"labor_minutes", "REAL"},
               {"machine_cost", "REAL"},
               {"buffer_cost", "REAL"},
               {"labor_cost", "REAL"},
               {"packaging_cost", "REAL"}});
}

// Every step has committed its own transaction; nothing is left to commit.
void step48(sql::Connection&) {}

// When an invoice was first handed out as a downloaded file: from then on
// it may have reached the customer and is never deleted.
void step50(sql::Connection& db) {
  add_missing(db, "invoices", columns_of(db, "invoices"), {{"handed_out_at", "TEXT"}});
}

// Indexes for the lookups of a busy shop: a customer's orders, invoices and
// payments, an order's parts and payments (its invoices: step55), and the parts counted by
// filament name (the expressions are those of the count on the filament list,
// which then reads only this index). Without them every customer page and
// list scans whole tables. The filament list's index holds every column of
// the table in the list's order, so a long list is read without sorting; a
// column added to filaments later belongs into it as well, otherwise each row
// is looked up in the table again, which is slower than the sort. The order
// list reads all orders newest first through the index on created_at instead
// of sorting its wide rows.
void step49(sql::Connection& db) {
  db.execute("CREATE INDEX IF NOT EXISTS idx_orders_customer_id ON orders(customer_id)");
  db.execute("CREATE INDEX IF NOT EXISTS idx_orders_created_at ON orders(created_at)");
  db.execute("CREATE INDEX IF NOT EXISTS idx_order_items_order_id ON order_items(order_id, sort_order)");
  db.execute("CREATE INDEX IF NOT EXISTS idx_invoices_customer_id ON invoices(customer_id)");
  db.execute("CREATE INDEX IF NOT EXISTS idx_payments_customer_id ON payments(customer_id)");
  db.execute("CREATE INDEX IF NOT EXISTS idx_payments_order_id ON payments(order_id)");
  db.execute("CREATE INDEX IF NOT EXISTS idx_payments_invoice_id ON payments(invoice_id)");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_filaments_list_order ON filaments("
      "manufacturer COLLATE NOCASE, material COLLATE NOCASE, color COLLATE NOCASE, id, color_hex, price_per_kg)");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_order_items_filament_name ON order_items("
      "lower(COALESCE(manufacturer, '')), lower(material), lower(COALESCE(color, ''))) "
      "WHERE material IS NOT NULL");
}

// The one-time tokens of the booking forms with the answer of their first
// post (JSON; NULL while that post is still running).
void step51(sql::Connection& db) {
  db.execute(
      "CREATE TABLE IF NOT EXISTS form_submissions (\n"
      "    token TEXT PRIMARY KEY,\n"
      "    answer TEXT,\n"
      "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
      ")");
  db.execute("CREATE INDEX IF NOT EXISTS idx_form_submissions_created_at ON form_submissions(created_at)");
}

// Indexes for the lookups by article and by invoice: an article's stock
// bookings, its filament slots and accessories and the order parts made of
// it (the article list reads these for every article), and an invoice's
// lines. Without them each of these lookups scans its whole table (the
// indexes of the yearly figures came with this step and are now those of
// step55).
void step52(sql::Connection& db) {
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_order_items_article_id ON order_items(article_id) "
      "WHERE article_id IS NOT NULL");
  db.execute("CREATE INDEX IF NOT EXISTS idx_article_stock_moves_article_id ON article_stock_moves(article_id, combo)");
  db.execute("CREATE INDEX IF NOT EXISTS idx_article_filaments_article_id ON article_filaments(article_id, slot)");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_article_accessories_article_id ON article_accessories(article_id, sort_order)");
  db.execute("CREATE INDEX IF NOT EXISTS idx_invoice_items_invoice_id ON invoice_items(invoice_id, sort_order)");
}

// The start page's reads: the newest invoices of the activity feed and the
// years of the invoices' issue dates for the year choice (the index of the
// orders in progress came with this step and is now that of step55).
void step53(sql::Connection& db) {
  db.execute("CREATE INDEX IF NOT EXISTS idx_invoices_created_at ON invoices(created_at)");
  db.execute("CREATE INDEX IF NOT EXISTS idx_invoices_issue_year ON invoices(strftime('%Y', issue_date))");
}

// The new-invoice form's reads, which every request of it makes: the
// customers by name (also the order editor's and the payment forms' choice
// of customer), read in the order of this index instead of sorted, and the
// orders that may still get an invoice, newest first. Only these orders'
// entries are in the second index, in the order the form lists them, with
// every column it reads, so the form neither reads the wide rows of all
// orders nor sorts them; the database takes a partial index for a query
// whose condition is its very text.
void step54(sql::Connection& db) {
  db.execute("CREATE INDEX IF NOT EXISTS idx_customers_name ON customers(name COLLATE NOCASE)");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_orders_invoiceable ON orders(created_at, id, order_number, customer_id, "
      "final_price, shipping_method, shipping_cost) WHERE status IN ('angefragt', 'in_arbeit', 'versendet', 'fertig')");
}

// Indexes that hold every column their reads need, so that the start page
// and the EÜR read no table row for them (each row looked up in a table
// costs more than the entry that found it):
// - the orders in progress (step 57);
// - an order's invoices apart from correction invoices, the oldest first,
//   with their status (this also serves every lookup of an order's
//   invoices);
// - the yearly and monthly figures, which pick the rows of a year by
//   strftime('%Y', ...) and sum them by strftime('%m', ...): indexes on
//   exactly these expressions find them without reading every invoice,
//   direct sale and expense of all years, in the order of their months (the
//   direct sales' index holds invoice_id too, which its condition reads);
// - the orders with an invoice made outside and not paid by card, whose sum
//   a shop that writes its invoices elsewhere sees on the start page, found
//   without a pass over all orders.
// The indexes they replace go, so that a database of an older version ends
// up with the same indexes as a new one.
void step55(sql::Connection& db) {
  for (const char* replaced : {"idx_orders_in_progress", "idx_invoices_order_id", "idx_invoices_paid_year",
                               "idx_payments_direct_year", "idx_expenses_year"})
    db.execute(std::string("DROP INDEX IF EXISTS ") + replaced);
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_order_state ON invoices(order_id, credit_for_invoice_id, id, status)");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_paid_months ON invoices(status, strftime('%Y', paid_date), "
      "strftime('%m', paid_date), paid_date, amount)");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_payments_direct_months ON payments(strftime('%Y', paid_at), "
      "strftime('%m', paid_at), paid_at, amount, refunded_amount, invoice_id) WHERE invoice_id IS NULL");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_orders_outside_invoice ON orders(status) "
      "WHERE external_invoice_at IS NOT NULL AND stripe_paid_at IS NULL");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_expenses_months ON expenses(strftime('%Y', date), strftime('%m', date), date, "
      "amount)");
}

// The planning board finds the planned parts of orders that are no longer
// asked for or in production through an index of the planned parts alone,
// instead of looking at every part of every order.
void step56(sql::Connection& db) {
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_order_items_planned ON order_items(planned_start) "
      "WHERE planned_start IS NOT NULL");
}

// The orders in progress, newest first (the order the start page counts and
// lists them in, the id settling orders of the same second), with the
// columns of their payment state, and with the customer, number and
// reference the planning board shows of each order, so that neither reads
// the wide order rows. The database takes a partial index only for a query
// whose condition is its very text. It replaces the index of the same
// orders without the board's columns.
void step57(sql::Connection& db) {
  db.execute("DROP INDEX IF EXISTS idx_orders_in_progress_state");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_orders_in_progress_columns ON orders(created_at, id, status, own_order, "
      "stripe_paid_at, stripe_payment_link_url, external_invoice_at, offer_accepted_at, offer_sent_at, "
      "offer_payment_choice, customer_id, order_number, reference) WHERE status IN ('angefragt', 'in_arbeit', "
      "'versendet')");
}

// The name and address an invoice was issued to: the customer record may
// change later, the invoice does not. Invoices made before keep the
// customer's address as it is now, the best that is known of it. And the
// refunds on invoices' payments that the year's income takes off, with the
// corrections of an invoice it asks for each of them.
void step58(sql::Connection& db) {
  const ColumnSet cols = columns_of(db, "invoices");
  if (!has(cols, "recipient_name")) {
    add_missing(db, "invoices", cols,
                {{"recipient_name", "TEXT"},
                 {"recipient_street", "TEXT"},
                 {"recipient_zip_code", "TEXT"},
                 {"recipient_city", "TEXT"}});
    db.execute(
        "UPDATE invoices SET (recipient_name, recipient_street, recipient_zip_code, recipient_city) = "
        "(SELECT name, street, zip_code, city FROM customers WHERE customers.id = invoices.customer_id)");
  }
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_credit_for ON invoices(credit_for_invoice_id) "
      "WHERE credit_for_invoice_id IS NOT NULL");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_payments_invoice_refunds ON payments(invoice_id, refunded_amount) "
      "WHERE invoice_id IS NOT NULL AND refunded_amount IS NOT NULL AND credit_note_id IS NULL");
}

// Removes comments; with `blank_literals` also the content of '...' literals.
std::string scan_sql(std::string_view sql, bool blank_literals) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
      out += ' ';
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      out += ' ';
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      out += c;
      ++i;
      while (i < n) {
        if (sql[i] == close) {
          // A doubled quote inside a literal or name stands for itself.
          if (close != ']' && i + 1 < n && sql[i + 1] == close) {
            if (!(blank_literals && c == '\'')) out.append(2, close);
            i += 2;
            continue;
          }
          break;
        }
        if (!(blank_literals && c == '\'')) out += sql[i];
        ++i;
      }
      if (i < n) {
        out += close;
        ++i;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string strip_sql_comments(std::string_view sql) {
  return scan_sql(sql, false);
}
std::string sql_code_only(std::string_view sql) {
  return scan_sql(sql, true);
}

std::optional<std::string> stored_table_sql(sql::Connection& db, std::string_view table) {
  auto row = db.query_one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  if (!row || !(*row)[0].is_text()) return std::nullopt;
  return strip_sql_comments((*row)[0].as_text());
}

const std::vector<MigrationStep>& migration_steps() {
  // Steps 49 to 54 run before step 48, which stays the last.
  // Step 22 runs before step 17: the event-log back-fill reads the invoice
  // columns that step 22 adds, so an old invoices table must have them first.
  // Steps 23 and 25 rebuild their tables with foreign keys off and
  // legacy_alter_table on as well: otherwise renaming payments rewrites the
  // expenses' reference to the dropped "payments_old", and dropping it
  // would clear every fee expense's payment.
  static const std::vector<MigrationStep> steps = {
      {1, "customers.customer_number", false, step01},
      {2, "orders layout A", true, step02},
      {3, "invoices layout I", true, step03},
      {4, "order_items.description", false, step04},
      {5, "order_items.item_price", false, step05},
      {6, "orders layout B, parts split", true, step06},
      {7, "orders shipping", false, step07},
      {8, "orders payment link", false, step08},
      {9, "orders.order_number", false, step09},
      {10, "order_items layout OI", true, step10},
      {11, "orders layout C", true, step11},
      {12, "payments.payment_method_wallet", false, step12},
      {13, "orders offer and delivery", false, step13},
      {14, "orders layout D", true, step14},
      {15, "orders layout E", true, step15},
      {16, "order_status_history", false, step16},
      {22, "invoices sent and credit columns", false, step22},
      {17, "order event log back-fill", false, step17},
      {18, "order_items planning", false, step18},
      {19, "first printer", false, step19},
      {20, "printers connection", false, step20},
      {21, "materials to filaments", false, step21},
      {23, "expenses layout X", true, step23},
      {24, "legal-text settings", false, step24},
      {25, "payments layout P", true, step25},
      {26, "payments numbers", false, step26},
      {27, "payments still without number", false, step27},
      {28, "standalone links payer", false, step28},
      {29, "fee expenses", false, step29},
      {30, "refunds to payments", false, step30},
      {31, "orders tracking", false, step31},
      {32, "orders.shipping_provider", false, step32},
      {33, "orders cancellation rule", false, step33},
      {34, "cancellation settings", false, step34},
      {35, "orders digital consent", false, step35},
      {36, "orders external documents", false, step36},
      {37, "orders reference and own order", false, step37},
      {38, "customers.internal", false, step38},
      {39, "invoices.payment_way", false, step39},
      {40, "notifications.quiet", false, step40},
      {41, "order_items articles", false, step41},
      {42, "articles shop and print data", false, step42},
      {43, "order_items wish", false, step43},
      {44, "articles numbers", false, step44},
      {45, "article_filaments.source_key", false, step45},
      {46, "orders cost rates", false, step46},
      {47, "order_items costs", false, step47},
      {49, "indexes of the lookups by customer, order and invoice", false, step49},
      {50, "invoices.handed_out_at", false, step50},
      {51, "form_submissions", false, step51},
      {52, "indexes of the lookups by article and invoice lines", false, step52},
      {53, "indexes of the start page", false, step53},
      {54, "indexes of the new-invoice form", false, step54},
      {55, "indexes that hold the start page's columns", false, step55},
      {56, "index of the planned parts", false, step56},
      {57, "index of the orders in progress with the board's columns", false, step57},
      {58, "invoices recipient address, indexes of the refunds on invoices", false, step58},
      {48, "commit", false, step48},
  };
  return steps;
}

void _migrate(sql::Connection& db) {
  // Foreign keys can only be switched outside a transaction: each step begins its own.
  for (const MigrationStep& step : migration_steps()) {
    if (step.rebuilds) {
      db.execute("PRAGMA foreign_keys = OFF");
      db.execute("PRAGMA legacy_alter_table = ON");
    }
    auto restore = [&] {
      if (!step.rebuilds) return;
      db.execute("PRAGMA legacy_alter_table = OFF");
      db.execute("PRAGMA foreign_keys = ON");
    };
    try {
      db.transaction(
          [&] {
            step.run(db);
            if (step_hook()) step_hook()(step.number);
          },
          sql::TransactionMode::Immediate);
    } catch (...) {
      try {
        restore();
      } catch (...) {
      }
      throw;
    }
    restore();
  }
}

namespace testing {
void set_step_hook(std::function<void(int step)> hook) {
  step_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace app::db
