#pragma once
// Ordered, self-guarding migration steps that bring a database of any earlier
// version to the current layout, with their data conversions and one-time
// back-fills. There is no schema version: every start runs every step and
// each step decides by its guard (a column, a word of the table's stored SQL
// or a settings marker) whether anything is left to do.
//
// Each step runs in a transaction of its own (BEGIN IMMEDIATE ... COMMIT):
// its guard, schema changes, data conversion and marker become durable
// together or not at all. Steps that rebuild a table switch foreign keys off
// and legacy_alter_table on around their transaction, so that renaming the
// old table leaves the references of other tables pointing at the table name.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.h"

namespace app::db {

struct MigrationStep {
  int number;
  const char* name;
  // Rebuilds a table: runs with foreign keys off and legacy_alter_table on.
  bool rebuilds;
  void (*run)(sql::Connection& db);
};

// The steps in the order they run.
const std::vector<MigrationStep>& migration_steps();

// Runs every step in order on `db` (an open connection with no transaction
// pending). A failing step is rolled back and its error passes on; the steps
// before it stay done.
void _migrate(sql::Connection& db);

// Settings markers of the one-time steps.
inline constexpr const char* MARKER_ORDER_STATUS_HISTORY = "order_status_history_backfilled_at";
inline constexpr const char* MARKER_PRINTERS = "printers_migrated_at";
inline constexpr const char* MARKER_FILAMENTS = "filaments_migrated_at";
inline constexpr const char* MARKER_LEGAL_DOCUMENTS = "legal_documents_migrated_at";
inline constexpr const char* MARKER_STORNO_RULES = "storno_rules_migrated_at";

// The stored CREATE statement of `table` with SQL comments removed, so that a
// word inside a comment never decides a guard; nullopt for a missing table.
std::optional<std::string> stored_table_sql(sql::Connection& db, std::string_view table);
// `sql` with comments removed (string literals and quoted names kept).
std::string strip_sql_comments(std::string_view sql);
// `sql` with comments removed and the content of string literals blanked, for
// guards that look for a keyword or a name rather than a quoted word.
std::string sql_code_only(std::string_view sql);

// Data conversions of single steps.
void _number_orders(sql::Connection& db);               // step 9
void _migrate_printer_settings(sql::Connection& db);    // step 19
void _migrate_legal_documents(sql::Connection& db);     // step 24
void _number_existing_payments(sql::Connection& db);    // step 26
void _number_unnumbered_payments(sql::Connection& db);  // step 27
void _book_stripe_fees(sql::Connection& db);            // step 29
void _move_refunds_to_payments(sql::Connection& db);    // step 30
void _migrate_storno_settings(sql::Connection& db);     // step 34
void _number_articles(sql::Connection& db);             // step 44

// One-time back-fills (steps 17 and 21).
void _backfill_order_status_history(sql::Connection& db);
void _migrate_materials_to_filaments(sql::Connection& db);

namespace testing {
// Called with the step's number just before the step's transaction commits;
// a hook that throws simulates a crash in the middle of that step.
void set_step_hook(std::function<void(int step)> hook);
}  // namespace testing

}  // namespace app::db
