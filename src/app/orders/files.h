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
#include <vector>

#include "app/files.h"
#include "sql/row.h"
#include "web/request.h"
#include "web/response.h"

namespace sql {
class Connection;
}

namespace app::orders {

// An upload stored under another name than its own: its name is that of a
// sub-folder there, or one kept for the order folder's own folders.
struct RenamedUpload {
  std::string name;       // its safe_file_name
  std::string stored;     // the name it was stored under
  bool reserved = false;  // "Lieferung" or "Teil-<digits>" in an order folder
};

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
// extension (and a number when that is taken by a folder as well), and
// added to `renamed` when given. File-system errors throw; uploads stored
// before stay.
int _save_uploaded_files(const std::filesystem::path& folder, const std::vector<const web::FileStorage*>& files,
                         bool order_folder = false, std::vector<std::string>* replaced = nullptr,
                         std::vector<RenamedUpload>* renamed = nullptr);

// A part as the order editor read it from its form: its id and the token of
// its file input ("item_files_" + token).
struct ItemFiles {
  std::int64_t id = 0;
  std::optional<std::string> file_token;
};

// The uploads of each part's file input of the current request into that
// part's folder; parts without a token are skipped. Returns the sum stored.
int _save_item_files(const sql::Row& customer, const sql::Row& order_row, const std::vector<ItemFiles>& items);

// The uploads of the field "digital_files" of the current request into the
// delivery folder; 0 without touching the disk unless the order is digital.
int _save_digital_files(const sql::Row& customer, const sql::Row& order_row);

// Part id to the annotated files of its folder (empty for a part without a
// folder). Reads the folders only.
std::map<std::int64_t, std::vector<files::AnnotatedFileEntry>> _item_files_by_id(sql::Connection& db,
                                                                                 const sql::Row& customer,
                                                                                 const sql::Row& order,
                                                                                 const std::vector<sql::Row>& items);

// The views of the file routes, the printed switch and the folder opener.
web::Response upload_file(web::Request& request);
web::Response download_file(web::Request& request);
web::Response delete_file(web::Request& request);
web::Response upload_item_file(web::Request& request);
web::Response download_item_file(web::Request& request);
web::Response delete_item_file(web::Request& request);
web::Response toggle_item_printed(web::Request& request);
web::Response open_folder(web::Request& request);

}  // namespace app::orders
