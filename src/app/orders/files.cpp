/*
 * Finds the folders of orders and parts, stores uploads in them under names that clash with
 * nothing the program relies on, and finds or deletes stored files by name. All uploads end in
 * save_uploaded_files, which sanitises a name, moves it aside if it is reserved or taken by a
 * folder, and then writes the file; the part and digital variants only choose the folder and the
 * form field. Looking up and deleting share stored_file as their gate. Folder paths need both the
 * customer and the order row, which is why the loaders return none unless both exist.
 */
#include "app/orders/files.h"

#include <algorithm>
#include <system_error>

#include "app/core/nav.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/network.h"
#include "app/orders/loaders.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/context.h"
#include "web/form_data.h"

namespace app::orders {

std::string order_file_url(std::int64_t order_id, const std::string& name) {
  const std::string id = support::int_str(order_id);
  // The last argument is a path put together by hand, so the name is percent-encoded there, while
  // the route parameters take it raw.
  return nav::url_or("orders.download_file", {{"order_id", id}, {"filename", name}},
                     "/auftraege/" + id + "/dateien/" + web::percent_encode(name, ""));
}

namespace fs = std::filesystem;

namespace {

constexpr const char* MSG_FILE_NOT_FOUND = "Datei wurde nicht gefunden.";

// If lowering throws, the text is used unchanged: the comparison then depends on letter case, but
// the upload goes on.
std::string lower(const std::string& text) {
  try {
    return support::text::lower(text);
  } catch (...) {
    return text;
  }
}

// Whether `folder` holds a sub-folder called `name` in any letter case (the
// rename of an upload onto it would fail, and on a Windows share the names
// are one).
bool names_sub_folder(const fs::path& folder, const std::string& name) {
  const std::string wanted = lower(name);
  std::error_code ec;
  // The error-code overloads keep a missing or unreadable folder from throwing; the loop ends and
  // the answer is false.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one entry whose type cannot be read does not end the scan.
    // symlink_status does not follow links, so a link to a directory does not count as a folder.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory &&
        lower(it->path().filename().string()) == wanted)
      return true;
  }
  return false;
}

// Whether an upload may not be stored in `folder` under `name`.
bool name_taken_by_folder(const fs::path& folder, const std::string& name, bool order_folder) {
  // A scheme name is taken even while no such folder exists yet, since the folder may be created
  // later.
  return (order_folder && files::is_scheme_folder_name(name)) || names_sub_folder(folder, name);
}

// `name` with `tag` put before its extension, the stem cut where the whole
// would be longer than a stored name may be (it must stay its own
// safe_file_name to be served).
std::string with_tag(const std::string& name, const std::string& tag) {
  std::size_t dot = name.rfind('.');
  // A dot in first place starts no extension: "plan.pdf" becomes "plan-Datei.pdf", but ".plan"
  // becomes ".plan-Datei".
  if (dot == std::string::npos || dot == 0) dot = name.size();
  const std::string extension = name.substr(dot);
  std::string stem = name.substr(0, dot);
  const std::size_t room = files::MAX_STORED_NAME_BYTES - tag.size() - extension.size();
  // The cut can leave a separator at the end of the stem; it is stripped so that none stands
  // before the tag.
  if (stem.size() > room) stem = std::string(support::text::rstrip(stem.substr(0, room), "._-"));
  return stem + tag + extension;
}

// The first of "<name>-Datei", "<name>-Datei-2", ... that no folder takes.
std::string free_file_name(const fs::path& folder, const std::string& name, bool order_folder) {
  // Each candidate is built from the original name, so numbers do not pile up: "x-Datei-2", not
  // "x-Datei-Datei-2". Only folders are avoided; a plain file of that name is replaced by the
  // upload.
  std::string candidate = with_tag(name, "-Datei");
  for (int n = 2; name_taken_by_folder(folder, candidate, order_folder); ++n)
    candidate = with_tag(name, "-Datei-" + std::to_string(n));
  return candidate;
}

// `name` with `prefix` before it, cut at the end of its stem where the whole
// would be longer than a stored name may be.
std::string with_prefix(const std::string& prefix, const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  const std::string extension = name.substr(dot);
  std::string stem = prefix + name.substr(0, dot);
  // The prefix is already part of the stem, so only the extension is subtracted, and the cut falls
  // at the far end, away from the prefix.
  const std::size_t room = files::MAX_STORED_NAME_BYTES - extension.size();
  if (stem.size() > room) stem = std::string(support::text::rstrip(stem.substr(0, room), "._-"));
  return stem + extension;
}

// The first of "Datei-<name>", "Datei-2-<name>", ... that no folder takes:
// the tag goes in front, since the document names are told by how they
// begin.
std::string free_document_name(const fs::path& folder, const std::string& name) {
  // "Rechnung-7.pdf" becomes "Datei-Rechnung-7.pdf", which no longer begins like a document.
  std::string candidate = with_prefix("Datei-", name);
  for (int n = 2; name_taken_by_folder(folder, candidate, true); ++n)
    candidate = with_prefix("Datei-" + std::to_string(n) + "-", name);
  return candidate;
}

// The uploads of one field, in posted order.
std::vector<const web::FileStorage*> files_of_field(const PostedFiles& posted, const std::string& field) {
  // The pointers lead into `posted`, which must outlive the result. A multimap keeps equal keys in
  // insertion order, hence the posted order.
  std::vector<const web::FileStorage*> found;
  const auto [first, last] = posted.equal_range(field);
  for (auto it = first; it != last; ++it) found.push_back(&it->second);
  return found;
}

}  // namespace

std::optional<OrderAndCustomer> load_order(std::int64_t order_id) {
  OrderAndCustomer found = get_order_and_customer(db::get_db(), order_id);
  if (!found.order || !found.customer) return std::nullopt;
  return found;
}

std::optional<OrderCustomerItem> load_item(std::int64_t order_id, std::int64_t item_id) {
  OrderCustomerItem found = get_order_customer_item(db::get_db(), order_id, item_id);
  if (!found.order || !found.customer || !found.item) return std::nullopt;
  return found;
}

fs::path order_folder_of(const sql::Row& customer, const sql::Row& order) {
  return files::order_folder(customers::document_roots(), customer, order);
}

fs::path item_folder_of(const sql::Row& customer, const sql::Row& order, std::int64_t item_id) {
  return files::order_item_folder(customers::document_roots(), customer, order, item_id);
}

std::optional<fs::path> stored_file(const fs::path& folder, const std::string& name) {
  // A name that sanitising would change is turned down, not corrected, so a file is reached only
  // under its exact stored name.
  if (name.empty() || files::safe_file_name(name) != name) return std::nullopt;
  const auto path = files::file_in_folder(folder, name);
  std::error_code ec;
  // A failed check counts as no file, because the error-code overload returns false instead of
  // throwing.
  if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
  return path;
}

support::Outcome<> remove_stored(const fs::path& folder, const std::string& name) {
  const auto path = stored_file(folder, name);
  if (!path) return support::Outcome<>::refused(MSG_FILE_NOT_FOUND);
  // A file that vanished since the check still gives ok, as remove then merely returns false;
  // other file-system errors throw.
  fs::remove(*path);
  return support::Outcome<>::ok({});
}

// COALESCE keeps the first print time when a part is marked again; clearing it and marking anew
// records a new time.
void set_item_printed(sql::Connection& db, std::int64_t item_id, bool printed) {
  db.transaction([&] {
    if (printed)
      db.execute("UPDATE order_items SET printed_at = COALESCE(printed_at, datetime('now')) WHERE id = ?", {item_id});
    else
      db.execute("UPDATE order_items SET printed_at = NULL WHERE id = ?", {item_id});
  });
}

support::Outcome<> open_order_folder(const sql::Row& customer, const sql::Row& order, const network::Asker& asker) {
  const fs::path folder = files::ensure_folder(order_folder_of(customer, order));
  return network::open_folder_on_server(folder, asker);
}

bool is_document_file_name(std::string_view name) {
  // Upper-casing A to Z alone is enough, since the prefixes hold only such letters and hyphens.
  // "rechnung-7.pdf" matches and "Rechnungen.pdf" does not, for want of the hyphen;
  // "Auftragsbestaetigung2.pdf" does, as that prefix has none.
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view prefix : {"ANGEBOT-", "AUFTRAGSBESTAETIGUNG", "RECHNUNG-", "ZAHLUNGSBELEG-"})
    if (upper.starts_with(prefix)) return true;
  return false;
}

std::string renamed_message(const RenamedUpload& upload) {
  const std::string stored = "; die Datei wurde als \u201e" + upload.stored + "\u201c gespeichert.";
  switch (upload.why) {
    case RenamedUpload::Why::scheme_folder:
      return "Der Name \u201e" + upload.name + "\u201c ist den Ordnern des Auftrags vorbehalten" + stored;
    case RenamedUpload::Why::document:
      return "Der Name \u201e" + upload.name + "\u201c ist den Dokumenten des Auftrags vorbehalten" + stored;
    // Leaves the switch for the return below, so that the function ends in a return on every path.
    case RenamedUpload::Why::sub_folder:
      break;
  }
  return "Ein Ordner hei\u00dft schon \u201e" + upload.name + "\u201c" + stored;
}

// Uploads are handled one by one, each written before the next is checked. Two of the same name in
// one call therefore both count, and the second replaces the first.
int save_uploaded_files(const fs::path& folder, const std::vector<const web::FileStorage*>& uploads, bool order_folder,
                        std::vector<std::string>* replaced, std::vector<RenamedUpload>* renamed) {
  if (uploads.empty()) return 0;
  files::ensure_folder(folder);
  int count = 0;
  for (const web::FileStorage* upload : uploads) {
    if (!upload || upload->filename().empty()) continue;
    std::string name = files::safe_file_name(upload->filename());
    if (name.empty()) continue;
    // Must come before the folder test: a document name that a folder also takes would otherwise
    // get its tag at the end and still begin like a document.
    if (order_folder && is_document_file_name(name)) {
      RenamedUpload moved{name, free_document_name(folder, name), RenamedUpload::Why::document};
      // Copied before `moved` is moved from below, which may leave its strings empty.
      name = moved.stored;
      if (renamed) renamed->push_back(std::move(moved));
    } else if (name_taken_by_folder(folder, name, order_folder)) {
      // When a scheme folder already exists both reasons apply, and the scheme is the one
      // reported.
      RenamedUpload moved{name, free_file_name(folder, name, order_folder),
                          order_folder && files::is_scheme_folder_name(name) ? RenamedUpload::Why::scheme_folder
                                                                             : RenamedUpload::Why::sub_folder};
      name = moved.stored;
      if (renamed) renamed->push_back(std::move(moved));
    }
    // Has to follow the renaming, to test the final name, and precede the save, after which the
    // file would exist in any case.
    if (replaced && files::is_stored_file(folder / name)) replaced->push_back(name);
    files::save_upload(*upload, folder / name);
    ++count;
  }
  return count;
}

int save_item_files(const sql::Row& customer, const sql::Row& order_row, const std::vector<ItemFiles>& items,
                    const PostedFiles& posted) {
  int count = 0;
  for (const ItemFiles& item : items) {
    if (!item.file_token || item.file_token->empty()) continue;
    // Token "a1" reads the field "item_files_a1". `order_folder` stays false, so a part's folder
    // accepts names such as "Rechnung-7.pdf" unchanged.
    count += save_uploaded_files(item_folder_of(customer, order_row, item.id),
                                 files_of_field(posted, "item_files_" + *item.file_token));
  }
  return count;
}

int save_digital_files(const sql::Row& customer, const sql::Row& order_row, const PostedFiles& posted) {
  const sql::Value& type = order_row["order_type"];
  // Checked before the folder is worked out, so uploads posted with an order of another type are
  // ignored.
  if (!type.is_text() || type.as_text() != "digital") return 0;
  return save_uploaded_files(files::digital_folder(customers::document_roots(), customer, order_row),
                             files_of_field(posted, "digital_files"));
}

std::map<std::int64_t, std::vector<files::AnnotatedFileEntry>> item_files_by_id(sql::Connection&,
                                                                                const sql::Row& customer,
                                                                                const sql::Row& order,
                                                                                const std::vector<sql::Row>& items) {
  std::map<std::int64_t, std::vector<files::AnnotatedFileEntry>> out;
  for (const sql::Row& item : items) {
    const std::int64_t id = item["id"].as_int();
    // Creates the entry before the folder is listed, so that a part without files still appears,
    // with an empty list.
    std::vector<files::AnnotatedFileEntry>& entries = out[id];
    for (const files::FileEntry& entry : files::list_files(item_folder_of(customer, order, id)))
      entries.push_back(files::annotate_file(entry));
  }
  return out;
}

}  // namespace app::orders
