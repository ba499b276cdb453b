/*
 * Looks up a digital order together with its customer, and deletes single files from that order's
 * delivery folder. The removal works on the two rows the lookup returns: it touches only the file
 * system and does not test the order type again.
 */
#include "app/orders/digital_panel.h"

#include <filesystem>
#include <system_error>

#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/orders/files.h"
#include "app/orders/loaders.h"
#include "sql/connection.h"

namespace app::orders {

namespace {

namespace fs = std::filesystem;

using db::text_only;

bool is_digital(const sql::Row& order) {
  return text_only(order["order_type"]) == "digital";
}

fs::path delivery_folder(const sql::Row& customer, const sql::Row& order) {
  return files::digital_folder(customers::document_roots(), customer, order);
}

}  // namespace

std::optional<std::pair<sql::Row, sql::Row>> get_digital_order(sql::Connection& db, std::int64_t order_id) {
  OrderAndCustomer found = get_order_and_customer(db, order_id);
  // Both rows must exist before the order is dereferenced for its type, so the tests keep this
  // sequence.
  if (!found.order || !found.customer || !is_digital(*found.order)) return std::nullopt;
  return std::pair<sql::Row, sql::Row>{std::move(*found.order), std::move(*found.customer)};
}

std::optional<std::string> remove_delivery_file(const sql::Row& customer, const sql::Row& order,
                                                const std::string& requested) {
  // Files are stored under their safe name, so that is the one to delete; a
  // folder part of the address can therefore never reach outside.
  const std::string name = files::safe_file_name(requested);
  if (const auto path = files::file_in_folder(delivery_folder(customer, order), name)) {
    // symlink_status does not follow links, so a symbolic link is no regular file and stays. With
    // the error code, a failed removal ends in nullopt instead of an exception.
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(*path, ec)) && fs::remove(*path, ec)) return name;
  }
  return std::nullopt;
}

}  // namespace app::orders
