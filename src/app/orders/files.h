#pragma once
// Order and part files. Every order owns a folder inside its customer's
// folder, every part a folder "Teil-<id>" inside the order's; the folder is
// the record and a file is known by its name. Uploads are stored under their
// safe_file_name; files are served back only when the requested name is its
// own safe_file_name, through the hardened answer for user files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/files.h"
#include "app/orders/loaders.h"
#include "sql/row.h"
#include "support/outcome.h"
#include "web/form_data.h"

namespace app::network {
struct Asker;
}

namespace sql {
class Connection;
}

namespace app::orders {

// The address that serves the file `name` of the order's folder.
std::string order_file_url(std::int64_t order_id, const std::string& name);

// An upload stored under another name than its own: its name is that of a
// sub-folder there, or one kept for the order folder's own folders or its
// documents.
struct RenamedUpload {
  enum class Why {
    sub_folder,     // a sub-folder there has that name
    scheme_folder,  // "Lieferung" or "Teil-<digits>" in an order folder
    document,       // a document's name in an order folder (is_document_file_name)
  };
  std::string name;    // its safe_file_name
  std::string stored;  // the name it was stored under
  Why why = Why::sub_folder;
};

// Whether a file of this name in an order folder would pass for one of the
// documents the program makes and names so: an offer ("Angebot-..."), an
// order confirmation ("Auftragsbestaetigung..."), an invoice or correction
// invoice ("Rechnung-...") or a payment receipt ("Zahlungsbeleg-..."). The
// order page takes such files for its documents, so an upload must not
// carry such a name. Letter case does not count, as on a Windows share.
bool is_document_file_name(std::string_view name);

// The notice that tells the owner the name a renamed upload got.
std::string renamed_message(const RenamedUpload& upload);

// Stores each usable upload of one form field in `folder` under its
// safe_file_name and returns how many it stored; an existing file of that
// name is replaced, and its name is added to `replaced` when given. An
// empty list returns 0 and creates nothing; otherwise the folder is created
// first. Skipped: entries without a file name and names that sanitise to
// nothing. A name of an existing sub-folder (in any letter case) and, for an
// order folder (`order_folder`), a name of the scheme's sub-folders
// ("Lieferung", "Teil-<digits>") is stored with "-Datei" before its
// extension (and a number when that is taken by a folder as well); in an
// order folder a name of the program's documents (is_document_file_name)
// is stored with "Datei-" before it (and a number after
// that when a folder takes it), so that no upload replaces a document or
// passes for one. Each is added to `renamed` when given. File-system errors throw; uploads stored
// before stay.
int save_uploaded_files(const std::filesystem::path& folder, const std::vector<const web::FileStorage*>& files,
                        bool order_folder = false, std::vector<std::string>* replaced = nullptr,
                        std::vector<RenamedUpload>* renamed = nullptr);

// The files posted with a form by field name, each field's in posted order
// (as a request holds them).
using PostedFiles = std::multimap<std::string, web::FileStorage>;

// A part as the order editor read it from its form: its id and the token of
// its file input ("item_files_" + token).
struct ItemFiles {
  std::int64_t id = 0;
  std::optional<std::string> file_token;
};

// The uploads of each part's file input among `posted` into that part's
// folder; parts without a token are skipped. Returns the sum stored.
int save_item_files(const sql::Row& customer, const sql::Row& order_row, const std::vector<ItemFiles>& items,
                    const PostedFiles& posted);

// The uploads of the field "digital_files" among `posted` into the delivery
// folder; 0 without touching the disk unless the order is digital.
int save_digital_files(const sql::Row& customer, const sql::Row& order_row, const PostedFiles& posted);

// Part id to the annotated files of its folder (empty for a part without a
// folder). Reads the folders only.
std::map<std::int64_t, std::vector<files::AnnotatedFileEntry>> item_files_by_id(sql::Connection& db,
                                                                                const sql::Row& customer,
                                                                                const sql::Row& order,
                                                                                const std::vector<sql::Row>& items);

// Order and customer, or none (an order whose customer row is gone cannot
// have a folder); with the part `item_id` of that order.
std::optional<OrderAndCustomer> load_order(std::int64_t order_id);
std::optional<OrderCustomerItem> load_item(std::int64_t order_id, std::int64_t item_id);

// The folder of an order, and of one of its parts.
std::filesystem::path order_folder_of(const sql::Row& customer, const sql::Row& order);
std::filesystem::path item_folder_of(const sql::Row& customer, const sql::Row& order, std::int64_t item_id);

// The stored file `name` of `folder`: only a name that is its own
// safe_file_name and names a plain file there; none otherwise.
std::optional<std::filesystem::path> stored_file(const std::filesystem::path& folder, const std::string& name);

// Deletes the stored file `name` of `folder`; refused when there is none.
support::Outcome<> remove_stored(const std::filesystem::path& folder, const std::string& name);

// Marks a part printed now (kept when it was already) or not printed.
void set_item_printed(sql::Connection& db, std::int64_t item_id, bool printed);

// Creates the order's folder when missing and opens it on this PC
// (network::open_folder_on_server: refused for another device or a GET).
support::Outcome<> open_order_folder(const sql::Row& customer, const sql::Row& order, const network::Asker& asker);

}  // namespace app::orders
