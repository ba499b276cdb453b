// The order page's files: the order's and its parts' uploads, downloads and
// deletions, the printed switch of a part and the folder opener.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/nav.h"
#include "app/web_security.h"
#include "app/db/connection.h"
#include "app/files.h"
#include "app/orders/files.h"
#include "app/orders/loaders.h"
#include "app/routes/orders/common.h"
#include "app/routes/orders/views.h"
#include "app/routes/this_pc.h"
#include "app/workflow/order_actions.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
namespace fs = std::filesystem;
using orders::RenamedUpload;

namespace {

constexpr const char* MSG_ORDER_OR_ITEM_NOT_FOUND = "Auftrag oder Teil wurde nicht gefunden.";
constexpr const char* MSG_NO_FILE = "Keine Datei ausgewählt.";
constexpr const char* MSG_FILE_DELETED = "Datei wurde gelöscht.";

web::Response to_order_page(std::int64_t order_id) {
  return web::redirect(web::url_for("orders.show", {{"order_id", order_id}}));
}

// Shared by both downloads. The name comes from the address, so orders::stored_file has to turn it
// into a path within the folder first; without a result the answer is 404. The requested name is
// also the download name, and the response passes through web_security::user_file because the
// content was uploaded.
web::Response serve(const fs::path& folder, const std::string& name) {
  const auto path = orders::stored_file(folder, name);
  if (!path) web::abort(404);
  web::SendFileOptions options;
  options.download_name = name;
  web::Response response = web::send_file(*path, options);
  web_security::user_file(response);
  return response;
}

// Deletes a file and turns the outcome into a message, so the callers just redirect afterwards.
// The call inside needs its orders:: prefix, because this helper has the same name and would
// otherwise be found first.
void remove_stored(const fs::path& folder, const std::string& name) {
  const auto removed = orders::remove_stored(folder, name);
  if (!removed) {
    web::flash(removed.error(), "error");
    return;
  }
  web::flash(MSG_FILE_DELETED, "success");
}

// The count, and the names an upload replaced or could not keep: no file
// goes without a word.
void flash_upload_count(int count, const std::vector<std::string>& replaced,
                        const std::vector<RenamedUpload>& renamed) {
  // Zero saved files is reported as no file chosen. The notes below do not depend on the count.
  if (count == 0)
    web::flash(MSG_NO_FILE, "error");
  else
    web::flash(std::to_string(count) + " Datei(en) hochgeladen.", "success");
  for (const RenamedUpload& upload : renamed) web::flash(orders::renamed_message(upload), "info");
  if (!replaced.empty()) web::flash(files::replaced_message(replaced), "info");
}

}  // namespace

// Stores files in the order's folder. An unknown order leads to the list with a message, because
// there is no order page to return to; the download and delete views answer 404 instead.
web::Response upload_file(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto found = orders::load_order(order_id);
  if (!found) {
    web::flash(MSG_ORDER_NOT_FOUND, "error");
    return to_order_list();
  }
  const fs::path folder = orders::order_folder_of(*found->customer, *found->order);
  // Filled by save_uploaded_files through the pointers, then passed to flash_upload_count, which
  // reports them after the count.
  std::vector<std::string> replaced;
  std::vector<RenamedUpload> renamed;
  const int count = orders::save_uploaded_files(folder, request.getlist_files("files"), true, &replaced, &renamed);
  flash_upload_count(count, replaced, renamed);
  return to_order_page(order_id);
}

// The folder is built from the loaded order and customer; only the filename is taken from the
// address, and serve checks it.
web::Response download_file(web::Request& request) {
  const auto found = orders::load_order(request.view_arg_int("order_id"));
  if (!found) web::abort(404);
  return serve(orders::order_folder_of(*found->customer, *found->order), request.view_arg("filename"));
}

// An unknown order is a 404, but a file that cannot be removed is only a message: remove_stored
// shows the reason and the order page follows either way.
web::Response delete_file(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto found = orders::load_order(order_id);
  if (!found) web::abort(404);
  remove_stored(orders::order_folder_of(*found->customer, *found->order), request.view_arg("filename"));
  return to_order_page(order_id);
}

// Like upload_file, but into the part's own folder. load_item takes both ids and gives a single
// empty result, so one message covers a missing order and a missing part, and the redirect goes to
// the list since the order itself may not exist.
web::Response upload_item_file(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  const std::int64_t item_id = request.view_arg_int("item_id");
  const auto found = orders::load_item(order_id, item_id);
  if (!found) {
    web::flash(MSG_ORDER_OR_ITEM_NOT_FOUND, "error");
    return to_order_list();
  }
  std::vector<std::string> replaced;
  std::vector<RenamedUpload> renamed;
  const int count = orders::save_uploaded_files(orders::item_folder_of(*found->customer, *found->order, item_id),
                                                request.getlist_files("files"), false, &replaced, &renamed);
  flash_upload_count(count, replaced, renamed);
  return to_order_page(order_id);
}

// The part's folder depends on its id as well as on the order and customer, so `item_id` is kept
// for building the path after the lookup.
web::Response download_item_file(web::Request& request) {
  const std::int64_t item_id = request.view_arg_int("item_id");
  const auto found = orders::load_item(request.view_arg_int("order_id"), item_id);
  if (!found) web::abort(404);
  return serve(orders::item_folder_of(*found->customer, *found->order, item_id), request.view_arg("filename"));
}

// Removes a file from the part's folder only; files stored in the order's folder go through
// delete_file.
web::Response delete_item_file(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  const std::int64_t item_id = request.view_arg_int("item_id");
  const auto found = orders::load_item(order_id, item_id);
  if (!found) web::abort(404);
  remove_stored(orders::item_folder_of(*found->customer, *found->order, item_id), request.view_arg("filename"));
  return to_order_page(order_id);
}

// Answers a script with JSON instead of a redirect. Despite the name nothing is flipped: the
// posted value is stored, so sending the same request twice gives the same result.
web::Response toggle_item_printed(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  const std::int64_t item_id = request.view_arg_int("item_id");
  // A part is always its order's: the parts go with their order.
  const auto found = orders::get_order_customer_item(db, order_id, item_id);
  // This check has to come before `*found.order` is used below; a found part implies a found
  // order.
  if (!found.item) web::abort(404);
  // A refusal is a 409 with "ok" false and the reason in "error"; a success carries only
  // "printed". Callers must therefore tell them apart by the status code or by "error", since "ok"
  // is absent on success.
  if (const auto allowed = workflow::may_mark_printed(*found.order); !allowed)
    return web::jsonify(nlohmann::json{{"ok", false}, {"error", allowed.error()}}, 409);
  // Only "1" means printed; a missing field or any other value marks the part as not printed.
  const bool printed = request.form.get("printed") == std::optional<std::string>("1");
  orders::set_item_printed(db, item_id, printed);
  return web::jsonify(nlohmann::json{{"printed", printed}});
}

// A POST from the order page, so that the origin check covers it; the folder
// is created for every caller but opens only for a request from this PC.
web::Response open_folder(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto found = orders::load_order(order_id);
  if (!found) {
    web::flash(MSG_ORDER_NOT_FOUND, "error");
    return to_order_list();
  }
  // this_pc::asker() describes who is asking, and open_order_folder uses it for its decision.
  // flash_refusal takes the outcome, and the redirect to the order page follows in either case.
  this_pc::flash_refusal(orders::open_order_folder(*found->customer, *found->order, this_pc::asker()));
  return to_order_page(order_id);
}

}  // namespace app::routes::order_pages
