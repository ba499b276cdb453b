#pragma once
// Where the shop's documents lie inside the data folder and how their folders
// and files are named, plus the small operations every document page uses:
// create a folder, list one, size texts and display fields of a listed file.
//
// The naming operations only compute paths and never touch the disk. Writers
// call ensure_folder on the target folder right before writing; readers accept
// a missing folder. Every name formed from a stored field (a date, a document
// number) is checked to stay a single name inside its folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/row.h"

namespace web {
class FileStorage;
}

namespace app::files {

// The four document roots (CUSTOMER_FILES_DIR, EXPENSE_FILES_DIR,
// INVOICE_FILES_DIR, PAYMENT_RECEIPT_FILES_DIR of the configuration).
struct DocumentRoots {
  std::filesystem::path customer;
  std::filesystem::path expense;
  std::filesystem::path invoice;
  std::filesystem::path payment_receipt;

  // The roots below a data folder: kunden, ausgaben, rechnungen, zahlungsbelege.
  static DocumentRoots for_data_dir(const std::filesystem::path& data_dir);
};

// Lower-case extensions (without dot) that pages show as pictures / as a 3D preview.
inline constexpr std::array<std::string_view, 5> IMAGE_EXTENSIONS = {"png", "gif", "jpeg", "jpg", "webp"};
inline constexpr std::array<std::string_view, 2> MODEL_3D_EXTENSIONS = {"3mf", "stl"};

// Naming operations. Records are rows of customers, orders, invoices and
// payments (columns by name). A field the rule reads that the record lacks
// throws std::out_of_range; a value of the wrong kind (a null date, a customer
// number given as text) throws std::invalid_argument; a date or number that
// would leave its folder throws support::UserError.

// kunden/K-0042, or kunden/Eigene-Auftraege for the internal customer.
std::filesystem::path customer_folder(const DocumentRoots& roots, const sql::Row& customer);
// customer folder / Auftrag-A-0007
std::filesystem::path order_folder(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order);
// order folder / Teil-113
std::filesystem::path order_item_folder(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order,
                                        std::int64_t item_id);
// order folder / Lieferung
std::filesystem::path digital_folder(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order);
// The expense root itself.
std::filesystem::path expense_folder(const DocumentRoots& roots);
// rechnungen / first four characters of issue_date (no level for an empty date).
std::filesystem::path invoice_folder(const DocumentRoots& roots, const sql::Row& invoice);
// year folder / Rechnung-<number>[-Widerruf|-Storno].pdf; the suffix only for a
// correction invoice: "-Widerruf" for the kind "withdrawal", else "-Storno".
std::filesystem::path invoice_pdf_path(const DocumentRoots& roots, const sql::Row& invoice,
                                       std::optional<std::string_view> credit_note_kind = std::nullopt);
// zahlungsbelege / first four characters of paid_at.
std::filesystem::path payment_receipt_folder(const DocumentRoots& roots, const sql::Row& payment);
// year folder / Zahlungsbeleg-<number>.pdf
std::filesystem::path payment_receipt_pdf_path(const DocumentRoots& roots, const sql::Row& payment);
// order folder / Angebot-<offer_number>.pdf
std::filesystem::path offer_pdf_path(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order);

// The receipt of an expense: expense root / "<id>.<extension>". The extension
// (of an uploaded file) must be 1 to 10 letters or digits, else support::UserError.
std::filesystem::path expense_receipt_path(const DocumentRoots& roots, std::int64_t expense_id,
                                           std::string_view extension);

// `folder` / `name` when `name` is one plain file name that stays in the
// folder (no separator, not "." or "..", no NUL, not empty, no link leading
// out); nullopt otherwise. For uploaded and requested file names.
std::optional<std::filesystem::path> file_in_folder(const std::filesystem::path& folder, std::string_view name);

// Creates the folder and every missing parent (an existing folder is fine) and
// returns it. Errors go to the caller.
std::filesystem::path ensure_folder(const std::filesystem::path& folder);

// One listed file.
struct FileEntry {
  std::string name;
  std::int64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};

// A listed file with display fields.
struct AnnotatedFileEntry {
  std::string name;
  std::int64_t size = 0;
  std::string size_label;
  bool is_image = false;
  bool is_3d_preview = false;
  bool operator==(const AnnotatedFileEntry&) const = default;
};

// The regular files directly in `folder` (no links, whatever they point
// to), sorted by lower-cased name; empty for a missing folder, which is not
// created.
std::vector<FileEntry> list_files(const std::filesystem::path& folder);

// "0 B", "1023 B", "1.5 KB", "1024.0 KB", "1.0 MB", "5120.0 MB".
std::string format_size(std::int64_t num_bytes);

// The entry with size_label, is_image and is_3d_preview (by the lower-cased
// text after the last dot of the name).
AnnotatedFileEntry annotate_file(const FileEntry& f);

// The longest name a file may have on the file systems the data folder
// lives on, and the longest one an upload is stored under: room is left for
// the temporary name the upload is first written to and for a number that
// tells two uploads of one name apart.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;
inline constexpr std::size_t MAX_STORED_NAME_BYTES = 230;

// The name under which an uploaded file is stored: NFKD with everything
// outside ASCII dropped, "/" and "\\" as blanks, runs of white space as one
// "_", then only letters A-Z and a-z, digits, "_", "." and "-" kept, "." and
// "_" stripped from both ends, and "_" put in front of a Windows device name
// (CON, NUL, COM1 ... before the first "."), since the data folder may be
// shared with Windows PCs. A longer name than MAX_STORED_NAME_BYTES is cut
// at the end of its stem, the extension kept. Empty when nothing usable is
// left.
std::string safe_file_name(std::string_view name);

// Whether a name is one the folder scheme uses for sub-folders of an order
// folder: "Lieferung", or "Teil-" followed by digits. Letter case does not
// count, as on a Windows share.
bool is_scheme_folder_name(std::string_view name);

// Whether `target` is a stored file an upload of that name would replace.
bool is_stored_file(const std::filesystem::path& target);

// The note after an upload that replaced files of the same name:
// "Ersetzt, weil der Name schon vorhanden war: a.stl, b.stl."
std::string replaced_message(const std::vector<std::string>& names);

// Stores an upload as `target`: the content goes to a new temporary file in
// the target's folder (a name starting with "." that no stored name can
// have), which is removed when writing fails and otherwise renamed over the
// target, so a failed upload leaves an existing file as it was. The folder
// must exist. Errors throw std::filesystem::filesystem_error.
void save_upload(const web::FileStorage& upload, const std::filesystem::path& target);

// The data folder's folder for short-lived files of a request or of an
// import's two steps ("tmp"), created with its parents when missing. Needs
// an application context.
std::filesystem::path import_dir();

// A new random version-4 UUID as 32 lower-case hex digits, for names of
// short-lived files that no other request may guess or share.
std::string new_token();

// Whether a posted token is one new_token could have made: exactly 32
// lower-case hex digits. Only such a token ever becomes part of a file name.
bool is_import_token(std::string_view token);

// The import file "<prefix><token>.csv" in import_dir() when the token is
// valid and a regular file of that name exists; nullopt otherwise.
std::optional<std::filesystem::path> import_file(std::string_view prefix, std::string_view token);

// The import file of a token, taken by one run: moved aside under a name no
// token resolves to, so that a second run of the same token (a double click)
// finds no file. The move is atomic, so of two runs at once only one takes
// it. Unless the run calls done(), the file goes back under its token when
// this object ends (a run stopped before writing keeps its file).
class TakenImportFile {
 public:
  TakenImportFile(std::filesystem::path original, std::filesystem::path taken)
      : original_(std::move(original)), taken_(std::move(taken)) {}
  TakenImportFile(TakenImportFile&& other) noexcept;
  TakenImportFile& operator=(TakenImportFile&&) = delete;
  TakenImportFile(const TakenImportFile&) = delete;
  ~TakenImportFile();
  const std::filesystem::path& path() const { return taken_; }
  // The run is over: the file is deleted (one that is gone already is no error).
  void done();

 private:
  std::filesystem::path original_, taken_;
  bool settled_ = false;
};
// Takes the import file "<prefix><token>.csv"; nullopt for an invalid token
// or when there is no such file (never uploaded, cleaned up, or taken by
// another run).
std::optional<TakenImportFile> take_import_file(std::string_view prefix, std::string_view token);

// Deletes the files "<prefix>*.csv" in import_dir() whose last change lies
// more than 86400 seconds back. A file that cannot be examined or deleted is
// passed over.
void cleanup_import_files(std::string_view prefix);

// Creates the folder when needed and opens it in the desktop's file manager
// (xdg-open, not waited for). Throws when it cannot be created or started
// (support::process::StartError when there is no opener).
void open_folder(const std::filesystem::path& folder);
// The program that opens folders instead of xdg-open, given the folder as its
// one argument: tests name a recorder here so that no file manager opens.
inline constexpr const char* FOLDER_OPENER_ENV = "NORVELKA_FOLDER_OPENER";

}  // namespace app::files
