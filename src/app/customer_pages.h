#pragma once
// What the customer pages change and show beyond the records: looking a
// customer up, the customer page as template values, creating, changing and
// deleting a customer, opening a customer's folder, and the two steps of the
// CSV import as the pages run them (the upload waits as
// "tmp/kundenimport-<token>.csv" in the data folder between them).
//
// Every change commits here; the views only show the outcome.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/customers/import.h"
#include "app/customers/records.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/outcome.h"
#include "web/form_data.h"

namespace app::network {
struct Asker;
}

namespace app::customer_pages {

using customers::CustomerFormData;

// The customer row of `customer_id`, the internal customer included; none
// when there is none.
std::optional<sql::Row> find_customer(sql::Connection& db, std::int64_t customer_id);

// Everything customers/show.html shows of `customer`: its page context, key
// figures and latest activity.
jinja::Dict customer_page(sql::Connection& db, const sql::Row& customer);

// A customer just created.
struct NewCustomer {
  std::int64_t id = 0;
  std::int64_t number = 0;
};
// Creates the customer with the next customer number (both committed
// together) and its document folder.
NewCustomer create_customer(sql::Connection& db, const CustomerFormData& data);

// Stores the six form fields of the customer `customer_id`.
void update_customer(sql::Connection& db, std::int64_t customer_id, const CustomerFormData& data);

// Deletes the customer `customer_id` unless it is the internal customer (then
// nothing happens); refused when orders still refer to it.
support::Outcome<> delete_customer(sql::Connection& db, std::int64_t customer_id);

// Creates the customer's document folder when missing and opens it on this
// PC (network::open_folder_on_server: refused for another device or a GET).
support::Outcome<> open_customer_folder(const sql::Row& customer, const network::Asker& asker);

// The stored import file of a token ("tmp/kundenimport-<token>.csv"), or
// nullopt for an invalid token or a missing file.
std::optional<std::filesystem::path> import_path(const std::string& token);
// Deletes import files older than a day.
void cleanup_import_files();
// The column mapping posted as map_<field> (column indexes within `header`).
app::customers::csv_import::ColumnMapping mapping_from_form(const web::MultiDict& form,
                                                            const std::vector<std::string>& header);

// The preview step (customers/import.html, step "preview") of a new upload
// (`upload`, the field `file`; none when nothing was sent) or of the stored file of the posted `token` with the posted
// mapping. A new upload is kept for the run under a new token only when it
// could be read. Refused with the German reason when there is no file or it
// cannot be read (a stored file that cannot be read is removed).
support::Outcome<jinja::Dict> preview_import(sql::Connection& db, const web::MultiDict& form,
                                             const web::FileStorage* upload);

// The run of the posted `token`: a backup first, then the customers written
// in one transaction and their folders created. Returns the summary message;
// refused with the German reason when the file is gone or the backup failed
// (nothing is written then).
support::Outcome<std::string> run_import(sql::Connection& db, const web::MultiDict& form);

// ---- customer page ----

// One listed document. `missing` marks a document the shop should have
// (an invoice PDF) whose file is not on disk; it has no size.
struct FileEntry {
  std::string name;
  std::int64_t size = 0;
  std::string size_label;
  bool is_image = false;
  bool is_3d_preview = false;
  std::string download_url;
  bool missing = false;
};

struct ItemFileGroup {
  std::string label;
  std::vector<FileEntry> files;
};

struct OrderWithFiles {
  sql::Row order;
  std::string order_label;
  std::vector<ItemFileGroup> item_groups;
  std::vector<FileEntry> other_files;
};

struct CustomerPageContext {
  sql::Row customer;
  std::vector<sql::Row> orders;
  std::vector<OrderWithFiles> orders_with_files;
  std::map<std::int64_t, std::string> order_titles;
  std::map<std::int64_t, std::string> order_labels;
  std::vector<sql::Row> invoices;
  std::string back_url;
};

struct CustomerStats {
  std::int64_t orders = 0;
  std::int64_t active = 0;
  std::int64_t cancelled = 0;
  std::int64_t withdrawn = 0;
  double revenue = 0;
  double open = 0;
  std::string last_order;
  std::int64_t files = 0;
};

struct ActivityEntry {
  std::string label;
  std::string state;
  std::string order_label;
  std::string detail;
  std::string created_at;
  std::string url;
};

struct CustomerActivity {
  std::vector<ActivityEntry> activity;
  bool activity_more = false;
};

// Status vocabulary of invoices (the order vocabulary is app/orders/vocabulary.h).
const std::vector<std::pair<std::string, std::string>>& invoice_statuses();
const std::vector<std::pair<std::string, std::string>>& invoice_status_dots();

jinja::Dict page_values(const CustomerPageContext& ctx, const CustomerStats& stats, const CustomerActivity& activity);

}  // namespace app::customer_pages
