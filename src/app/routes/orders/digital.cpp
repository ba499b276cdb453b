// The delivery panel of a digital order's page: the delivery folder's files,
// the consent recorded by hand, the delivery by mail and the delivery marked
// by hand. Every view answers 404 for an order that is not digital.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/core/nav.h"
#include "app/web_security.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/digital.h"
#include "app/files.h"
#include "app/order_pages/digital_panel.h"
#include "app/orders/digital_panel.h"
#include "app/orders/files.h"
#include "app/routes/orders/common.h"
#include "app/routes/orders/views.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
using orders::RenamedUpload;

namespace {

// The digital order and its customer; the 404 page when there is none.
std::pair<sql::Row, sql::Row> get_digital_order(sql::Connection& db, std::int64_t order_id) {
  // The next step dereferences the result, so this relies on web::abort leaving the function and
  // not returning.
  auto found = orders::get_digital_order(db, order_id);
  if (!found) web::abort(404);
  return std::move(*found);
}

namespace fs = std::filesystem;

using db::is_set;

// The upload and the download both get their folder from here, so a file stored by one is looked
// for in the same place by the other.
fs::path delivery_folder(const sql::Row& customer, const sql::Row& order) {
  return files::digital_folder(customers::document_roots(), customer, order);
}

web::Response to_order_page(std::int64_t order_id) {
  return web::redirect(order_page(order_id));
}

// Whether `target` lies inside `folder` once every link is followed: a link
// inside the delivery folder must not lead out of it.
bool stays_inside(const fs::path& folder, const fs::path& target) {
  // fs::canonical follows links and needs an existing path. With the error code it reports a
  // failure instead of throwing, and a missing folder or file then counts as not inside.
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path real = fs::canonical(target, ec);
  if (ec) return false;
  // The paths are compared part by part, not as strings. With the folder /a/b, the target /a/bc/x
  // shares the string prefix "/a/b", but its second part "bc" differs from "b", so it is refused.
  auto b = base.begin();
  auto r = real.begin();
  for (; b != base.end(); ++b, ++r)
    if (r == real.end() || *b != *r) return false;
  // The target needs at least one part beyond the folder: /a/b/x passes, while /a/b itself does
  // not.
  return r != real.end();
}

}  // namespace

// Adds files to the delivery folder until the order is marked as delivered. The check on
// `digital_delivered_at` stands before the saving, so a refused post writes nothing.
web::Response upload_digital_file(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto [order, customer] = get_digital_order(db, order_id);
  if (is_set(order["digital_delivered_at"])) {
    web::flash("Die Dateien wurden bereits geliefert.", "error");
    return to_order_page(order_id);
  }
  // Both lists are filled by save_uploaded_files through the pointers and are read only after it
  // returns.
  std::vector<std::string> replaced;
  std::vector<RenamedUpload> renamed;
  const int saved = orders::save_uploaded_files(delivery_folder(customer, order), request.getlist_files("files"), false,
                                                &replaced, &renamed);
  if (saved > 0)
    web::flash(std::to_string(saved) + " Datei(en) hinzugefügt.", "success");
  else
    web::flash("Keine Datei ausgewählt.", "error");
  // Renamed and replaced files are reported apart from the count, so these notes appear whichever
  // message was chosen above.
  for (const RenamedUpload& upload : renamed) web::flash(orders::renamed_message(upload), "info");
  if (!replaced.empty()) web::flash(files::replaced_message(replaced), "info");
  return to_order_page(order_id);
}

// Sends one file of the delivery folder. Every refused name gets the same 404, so the answer does
// not tell a missing file from a forbidden path.
web::Response download_digital_file(web::Request& request) {
  sql::Connection& db = db::get_db();
  const auto [order, customer] = get_digital_order(db, request.view_arg_int("order_id"));
  const fs::path folder = delivery_folder(customer, order);
  const std::string& name = request.view_arg("filename");
  // The name may hold sub-folder parts, but neither it nor a link inside the
  // folder may lead anywhere else.
  std::error_code ec;
  const fs::path relative(name);
  // The order of the tests matters. Joining an absolute path to the folder would drop the folder,
  // so that case is refused first. An empty name would mean the folder itself. Only a target
  // proven to lie inside is then tested for being a regular file, which keeps sub-folders from
  // being sent.
  if (name.empty() || relative.is_absolute() || !stays_inside(folder, folder / relative) ||
      !fs::is_regular_file(folder / relative, ec))
    web::abort(404);
  web::SendFileOptions options;
  // Only the exact value "1" asks for an attachment; a missing parameter reads as "" and does not.
  options.as_attachment = request.args.get("download", "") == "1";
  web::Response response = web::send_from_directory(folder, name, options);
  // The file's content comes from an upload, so the response passes through
  // web_security::user_file before it leaves.
  web_security::user_file(response);
  return response;
}

// Removes one file from the delivery. A message appears only when remove_delivery_file returns the
// name it removed; otherwise the request ends the same way but without a word.
web::Response delete_digital_file(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto [order, customer] = get_digital_order(db, order_id);
  if (const auto name = orders::remove_delivery_file(customer, order, request.view_arg("filename")))
    web::flash("Datei „" + *name + "“ wurde entfernt.", "success");
  // A script that sends this header gets an empty 204, since it stays on its page and has no use
  // for a redirect. A plain form post goes on to the redirect below.
  if (request.headers.get("X-Requested-With") == std::optional<std::string>("fetch")) return web::Response("", 204);
  return web::redirect(nav::resolve_back(order_page(order_id)));
}

// Copies the four form fields as they are, a missing one as "", and leaves judging them to
// order_pages::record_digital_consent. A refusal comes back as its error text and is shown on the
// order page.
web::Response record_digital_consent(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto [order, customer] = get_digital_order(db, order_id);
  app::order_pages::ConsentForm form;
  form.source = request.form.get("source", "");
  form.date = request.form.get("date", "");
  form.time = request.form.get("time", "");
  form.note = request.form.get("note", "");
  const auto recorded = app::order_pages::record_digital_consent(db, order, form);
  if (!recorded) {
    web::flash(recorded.error(), "error");
    return to_order_page(order_id);
  }
  web::flash("Die Zustimmung wurde eingetragen.", "success");
  return to_order_page(order_id);
}

// Mails the files to the customer. Success and failure both end on the order page and differ only
// in the message.
web::Response deliver_digital(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  // Called only for its 404 on an order that is missing or not digital; the rows are not needed,
  // because deliver_by_mail takes the order's id.
  get_digital_order(db, order_id);
  // Only DeliveryError becomes a message; any other exception leaves the view.
  try {
    const digital::Delivered sent = digital::deliver_by_mail(db, order_id);
    // With an invoice the text reads "Dateien und Rechnung wurden an … gesendet.", without one
    // "Dateien wurden an … gesendet."
    web::flash(std::string(sent.with_invoice ? "Dateien und Rechnung" : "Dateien") + " wurden an " + sent.recipient +
                   " gesendet.",
               "success");
  } catch (const digital::DeliveryError& e) {
    web::flash(std::string("Dateien wurden nicht gesendet: ") + e.what(), "error");
  }
  return to_order_page(order_id);
}

// Records a delivery made outside the mail path. The success message stands inside the try block
// after the call, so it is skipped when mark_delivered_manually throws.
web::Response mark_digital_delivered(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto [order, customer] = get_digital_order(db, order_id);
  try {
    digital::mark_delivered_manually(db, order, customer);
    web::flash("Die Lieferung wurde vermerkt, der Auftrag ist abgeschlossen.", "success");
  } catch (const digital::DeliveryError& e) {
    web::flash(e.what(), "error");
  }
  return to_order_page(order_id);
}

}  // namespace app::routes::order_pages
