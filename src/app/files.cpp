/*
 * Turns database rows into the folder and file paths of the shop's documents and does the disk
 * work around them. The path builders nest, from the customer folder to the order folder to the
 * folder of an item or delivery, and text from a row must pass plain_name before it becomes part
 * of a path. An upload is written to a temporary file beside its target and then renamed over it.
 * An import file is looked up by its token, renamed aside for one run, and finally deleted or
 * renamed back.
 */
#include "app/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <array>
#include <cerrno>
#include <random>
#include <stdexcept>
#include <system_error>

#include "app/db/rows.h"
#include "app/instance_lock.h"
#include "app/db/settings.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/numbers.h"
#include "support/process.h"
#include "support/text.h"
#include "web/form_data.h"

namespace app::files {
namespace fs = std::filesystem;

namespace {

using db::truthy;

// A customer or order number: null, 0 and empty text count as 0.
std::int64_t number_or_zero(const sql::Value& v, std::string_view field) {
  if (!truthy(v)) return 0;
  if (v.is_number()) return v.as_int();
  // Non-empty text throws even when it consists of digits, so "42" stored as text is not parsed
  // into a number.
  throw std::invalid_argument(std::string(field) + " ist keine Zahl: " + v.repr());
}

// The sign goes on after the zeros: 42 gives "0042", -7 gives "-0007", and 12345 stays as it is.
std::string padded(std::int64_t n) {
  std::string digits = support::int_str(n < 0 ? -n : n);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return (n < 0 ? "-" : "") + digits;
}

// A stored value as text for a name ("None" for NULL).
using db::name_part;

// One folder or file name formed from stored data must stay one name.
bool plain_name(std::string_view name) {
  // A slash would add path levels, "." and ".." would mean the folder itself or its parent, and a
  // NUL would end the name early in system calls that take C strings.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The first four characters (code points) of a date text.
std::string first_four_chars(const std::string& s) {
  std::size_t i = 0;
  for (int n = 0; n < 4 && i < s.size(); ++n) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut falls between characters.
    // "2024-05-01" gives "2024", and a shorter text comes back whole.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// A null date throws instead of quietly filing the document in the root; only an empty text
// selects the root itself. A date such as "../x" is refused because its first four characters
// contain a slash.
fs::path year_folder(const fs::path& root, const sql::Value& date, std::string_view field) {
  if (!date.is_text()) throw std::invalid_argument(std::string(field) + " ist kein Datumstext: " + date.repr());
  const std::string year = first_four_chars(date.as_text());
  if (year.empty()) return root;
  if (!plain_name(year)) {
    throw support::UserError("Das Datum „" + date.as_text() + "“ ergibt keinen gültigen Jahresordner.");
  }
  return root / year;
}

// The check covers the finished name, so a stored number "12/3" is caught as "Rechnung-12/3.pdf".
// The bare number is passed along only for the message.
fs::path named_file(const fs::path& folder, const std::string& name, const std::string& number) {
  if (!plain_name(name)) throw support::UserError("Die Nummer „" + number + "“ ergibt keinen gültigen Dateinamen.");
  return folder / name;
}

// Serves as sort key and for comparing extensions. A directory can hold names of arbitrary bytes,
// and one failed conversion must not abort a whole listing.
std::string lower_or_same(const std::string& s) {
  try {
    return support::text::lower(s);
  } catch (...) {
    return s;  // not UTF-8: compare the bytes as they are
  }
}

}  // namespace

// The values are matched to the members by position. All four have the same type, so a swapped
// pair would still compile and send documents to the wrong root.
DocumentRoots DocumentRoots::for_data_dir(const fs::path& data_dir) {
  return DocumentRoots{data_dir / "kunden", data_dir / "ausgaben", data_dir / "rechnungen",
                       data_dir / "zahlungsbelege"};
}

// The column "internal" may be missing from the row, which then counts as an ordinary customer.
// Internal customers share one folder, and their number is not read.
fs::path customer_folder(const DocumentRoots& roots, const sql::Row& customer) {
  if (customer.contains("internal") && truthy(customer["internal"])) return roots.customer / "Eigene-Auftraege";
  return roots.customer / ("K-" + padded(number_or_zero(customer["customer_number"], "customer_number")));
}

// The row must already carry its order number: a null counts as 0 and would give "Auftrag-A-0000".
fs::path order_folder(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order) {
  return customer_folder(roots, customer) /
         ("Auftrag-A-" + padded(number_or_zero(order["order_number"], "order_number")));
}

// The id is not padded, unlike customer and order numbers. is_scheme_folder_name recognises the
// form "Teil-" plus digits, so both must change together.
fs::path order_item_folder(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order,
                           std::int64_t item_id) {
  return order_folder(roots, customer, order) / ("Teil-" + support::int_str(item_id));
}

// is_scheme_folder_name tests for this fixed name too; a new name here must be entered there as
// well.
fs::path digital_folder(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order) {
  return order_folder(roots, customer, order) / "Lieferung";
}

fs::path expense_folder(const DocumentRoots& roots) {
  return roots.expense;
}

fs::path invoice_folder(const DocumentRoots& roots, const sql::Row& invoice) {
  return year_folder(roots.invoice, invoice["issue_date"], "issue_date");
}

fs::path invoice_pdf_path(const DocumentRoots& roots, const sql::Row& invoice,
                          std::optional<std::string_view> credit_note_kind) {
  std::string suffix;
  if (truthy(invoice["credit_for_invoice_id"])) {
    // A correction without a given kind also ends in "-Storno". For an ordinary invoice the kind
    // is not looked at.
    suffix = (credit_note_kind && *credit_note_kind == "withdrawal") ? "-Widerruf" : "-Storno";
  }
  const std::string number = name_part(invoice["invoice_number"]);
  const fs::path folder = invoice_folder(roots, invoice);
  return named_file(folder, "Rechnung-" + number + suffix + ".pdf", number);
}

fs::path payment_receipt_folder(const DocumentRoots& roots, const sql::Row& payment) {
  return year_folder(roots.payment_receipt, payment["paid_at"], "paid_at");
}

fs::path payment_receipt_pdf_path(const DocumentRoots& roots, const sql::Row& payment) {
  const std::string number = name_part(payment["payment_number"]);
  const fs::path folder = payment_receipt_folder(roots, payment);
  return named_file(folder, "Zahlungsbeleg-" + number + ".pdf", number);
}

fs::path offer_pdf_path(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order) {
  // An order without an offer number yields "Angebot-None.pdf", so the number has to be assigned
  // before the path is asked for.
  const std::string number = name_part(order["offer_number"]);
  const fs::path folder = order_folder(roots, customer, order);
  return named_file(folder, "Angebot-" + number + ".pdf", number);
}

fs::path expense_receipt_path(const DocumentRoots& roots, std::int64_t expense_id, std::string_view extension) {
  // Explicit ranges keep the test independent of the locale. They also exclude dots and slashes,
  // which is why the name needs no plain_name check: id 17 with "pdf" gives "17.pdf". The same id
  // with another extension names a second file.
  const bool ok =
      !extension.empty() && extension.size() <= 10 && std::all_of(extension.begin(), extension.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
  if (!ok) throw support::UserError("Die Dateiendung „" + std::string(extension) + "“ ist nicht zulässig.");
  return roots.expense / (support::int_str(expense_id) + "." + std::string(extension));
}

std::optional<fs::path> file_in_folder(const fs::path& folder, std::string_view name) {
  // This judges the text of the name alone; what lies on disk under that name is left to
  // safe_join.
  if (!plain_name(name)) return std::nullopt;
  return support::files::safe_join(folder, name);
}

fs::path ensure_folder(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}

std::vector<FileEntry> list_files(const fs::path& folder) {
  std::vector<FileEntry> out;
  std::error_code ec;
  // symlink_status looks at the entry itself, while exists follows a link. Only a confirmed
  // absence returns the empty list; a folder that cannot be read goes on to directory_iterator,
  // which throws.
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return out;
  if (!fs::exists(folder, ec) && !ec) return out;  // a link to nothing

  struct Named {
    std::string key;
    fs::path path;
  };
  std::vector<Named> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.push_back(Named{lower_or_same(entry.path().filename().string()), entry.path()});
  }
  // The keys were computed once per entry, not in each comparison. Names that differ only in
  // letter case keep the order in which the directory delivered them.
  std::stable_sort(names.begin(), names.end(), [](const Named& a, const Named& b) { return a.key < b.key; });
  // Links are not listed: the downloads refuse them (a link may lead out of
  // the folder), so a listed link would only answer "not found".
  for (const Named& n : names) {
    // An entry deleted since the iteration has no regular type any more and drops out here too.
    if (fs::symlink_status(n.path, ec).type() != fs::file_type::regular) continue;
    const auto size = fs::file_size(n.path, ec);
    if (ec) continue;  // removed meanwhile
    out.push_back(FileEntry{n.path.filename().string(), static_cast<std::int64_t>(size)});
  }
  return out;
}

// The unit is chosen from the unrounded count, so 1048575 bytes still show as "1024.0 KB" and one
// byte more as "1.0 MB". There is no unit above MB.
std::string format_size(std::int64_t num_bytes) {
  if (num_bytes < 1024) return support::int_str(num_bytes) + " B";
  const double n = static_cast<double>(num_bytes);
  if (num_bytes < 1048576) return support::format_fixed(n / 1024.0, 1) + " KB";
  return support::format_fixed(n / 1048576.0, 1) + " MB";
}

AnnotatedFileEntry annotate_file(const FileEntry& f) {
  std::string ext;
  const std::size_t dot = f.name.rfind('.');
  if (dot != std::string::npos) ext = lower_or_same(f.name.substr(dot + 1));
  // A generic lambda, because the two extension arrays differ in length and therefore in type. A
  // name without a dot leaves ext empty, which is in neither array.
  auto in = [&](const auto& set) { return std::find(set.begin(), set.end(), ext) != set.end(); };
  return AnnotatedFileEntry{f.name, f.size, format_size(f.size), in(IMAGE_EXTENSIONS), in(MODEL_3D_EXTENSIONS)};
}

void open_folder(const fs::path& folder) {
  // The folder is created first so that the opener is not handed a missing path.
  ensure_folder(folder);
  const char* opener = std::getenv(FOLDER_OPENER_ENV);
  // A variable that is set but empty counts as unset and leads to xdg-open.
  support::process::start_detached({opener && *opener ? opener : "xdg-open", folder.string()});
}

namespace {

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Changes only a to z, whatever the locale, and keeps the length, so callers can use fixed offsets
// into the result.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The whole stem must match: "com1" and "Lpt9" do, "COM0", "COM10" and "CON2" do not.
bool windows_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> plain = {"AUX", "CON", "NUL", "PRN"};
  const std::string upper = ascii_upper(stem);
  if (std::find(plain.begin(), plain.end(), upper) != plain.end()) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// Uses the exception type that the std::filesystem calls throw, so callers of save_upload have one
// kind of error to handle.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes the descriptor and removes the temporary file unless released.
struct TemporaryTarget {
  int fd = -1;
  // Filled only once the file has been created, so a failed creation leaves the destructor nothing
  // to remove.
  fs::path path;
  bool keep = false;
  ~TemporaryTarget() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
};

// A new file ".<name>.<random>.tmp" beside `target`, created exclusively
// with the usual permissions (0666 less the umask). Of a long name only its
// beginning goes in, so that the temporary name stays within the 255 bytes
// a file name may have even when the target's own name uses them all.
void create_temporary(const fs::path& target, TemporaryTarget& temp) {
  // One generator per thread needs no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string name = target.filename().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The shift drops the top bit, so the number fits a signed 64-bit integer and shows no minus
    // sign.
    const std::string suffix = "." + support::int_str(random() >> 1) + ".tmp";
    // The suffix has at most 1 + 19 + 4 = 24 bytes, which leaves at least 255 - 1 - 24 = 230 for
    // the name, the full length safe_file_name allows.
    const std::size_t room = MAX_FILE_NAME_BYTES - 1 - suffix.size();
    const fs::path candidate = target.parent_path() / ("." + name.substr(0, room) + suffix);
    // O_EXCL makes the call fail on an existing entry, even a link, instead of opening it.
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp.fd = fd;
      temp.path = candidate;
      return;
    }
    // Only a name clash is worth another random number; a missing folder or a lack of permission
    // would fail again.
    if (errno != EEXIST) throw_errno("Temporäre Datei nicht anlegbar", candidate, errno);
  }
  throw_errno("Temporäre Datei nicht anlegbar", target, EEXIST);
}

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    // write may accept fewer bytes than offered, so the loop moves on by what was taken. After
    // EINTR nothing was written and the same piece is offered again.
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno("Schreiben fehlgeschlagen", path, errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// A cleaned name cut to MAX_STORED_NAME_BYTES: the end of the stem goes,
// the extension (up to 16 characters after the last dot) stays, so that the
// file still opens with its program.
std::string shortened(const std::string& name) {
  if (name.size() <= MAX_STORED_NAME_BYTES) return name;
  const std::size_t dot = name.rfind('.');
  // Counts the dot as well, hence the limit of 17 below. For a 250-byte name ending in ".stl" the
  // stem is cut to 226 bytes, and 226 + 4 gives 230.
  const std::size_t extension = dot == std::string::npos ? 0 : name.size() - dot;
  if (dot != std::string::npos && dot > 0 && extension <= 17) {
    const std::string stem(support::text::rstrip(name.substr(0, MAX_STORED_NAME_BYTES - extension), "._"));
    if (!stem.empty()) return stem + name.substr(dot);
  }
  // Reached without a usable extension or when the cut stem held nothing but dots and underscores.
  // The cleaned name is ASCII, so cutting by bytes splits no character.
  return std::string(support::text::rstrip(name.substr(0, MAX_STORED_NAME_BYTES), "._"));
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  // Has to run first: the decomposition can produce characters the later steps must see, such as
  // "/" from a full-width slash.
  std::string text = support::text::ascii_fallback(name);
  // Separators become blanks so that the parts stay apart: "a/b.stl" ends as "a_b.stl", not
  // "ab.stl".
  std::replace(text.begin(), text.end(), '\\', ' ');
  std::replace(text.begin(), text.end(), '/', ' ');
  std::string joined;
  for (std::string_view piece : support::text::split_whitespace(text)) {
    if (!joined.empty()) joined += '_';
    joined += piece;
  }
  std::string kept;
  for (char c : joined)
    if (ascii_alnum(c) || c == '_' || c == '.' || c == '-') kept += c;
  // Filtering came after joining, or blanks would have vanished before turning into "_": "Teil 1
  // (neu).stl" gives "Teil_1_neu.stl". Stripping the leading dot keeps stored names distinct from
  // the temporary ones.
  std::string result(support::text::strip(kept, "._"));
  // Must follow the stripping, which would take the added "_" off again: "con.txt" becomes
  // "_con.txt". Shortening comes last because this can add a byte.
  if (!result.empty() && windows_device_name(std::string_view(result).substr(0, result.find('.'))))
    result.insert(0, "_");
  return shortened(result);
}

bool is_scheme_folder_name(std::string_view name) {
  const std::string upper = ascii_upper(name);
  if (upper == "LIEFERUNG") return true;
  // Size 5 is the bare "TEIL-", which all_of would accept because it is true for an empty range.
  if (!upper.starts_with("TEIL-") || upper.size() == 5) return false;
  return std::all_of(upper.begin() + 5, upper.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Does not follow links, in line with list_files; a missing or unreadable target gives false.
bool is_stored_file(const fs::path& target) {
  std::error_code ec;
  return fs::symlink_status(target, ec).type() == fs::file_type::regular;
}

// Expects at least one name, as the sentence is built around the list.
std::string replaced_message(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return "Ersetzt, weil der Name schon vorhanden war: " + list + ".";
}

void save_upload(const web::FileStorage& upload, const fs::path& target) {
  // Declared first so that its destructor cleans up on every later throw, including a source that
  // cannot be opened.
  TemporaryTarget temp;
  create_temporary(target, temp);
  const fs::path& source = upload.path();
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno("Hochgeladene Datei nicht lesbar", source, errno);
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};
  // Copying in pieces of 262144 bytes keeps memory use independent of the upload's size.
  std::vector<char> buffer(1 << 18);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno("Hochgeladene Datei nicht lesbar", source, errno);
    }
    if (got == 0) break;
    write_all(temp.fd, buffer.data(), static_cast<std::size_t>(got), temp.path);
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the target
  // name on an incomplete file.
  if (::fsync(temp.fd) != 0) throw_errno("Schreiben fehlgeschlagen", temp.path, errno);
  const int fd = temp.fd;
  // Cleared before closing, because the destructor must not close the number again: another thread
  // may have been given it by then.
  temp.fd = -1;
  if (::close(fd) != 0) throw_errno("Schreiben fehlgeschlagen", temp.path, errno);
  // Both names lie in one folder, so the rename replaces the target in one step and readers see
  // the old or the new content. If it throws, keep is still false and the temporary file goes.
  fs::rename(temp.path, target);
  temp.keep = true;
}

fs::path import_dir() {
  const fs::path dir = app::settings::current_data_dir() / "tmp";
  fs::create_directories(dir);
  return dir;
}

bool is_import_token(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<fs::path> import_file(std::string_view prefix, std::string_view token) {
  if (!is_import_token(token)) return std::nullopt;
  fs::path path = import_dir() / (std::string(prefix) + std::string(token) + ".csv");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// The source is marked settled, or its destructor would try to rename a file that now belongs to
// the new object. Returning the object in an optional from take_import_file depends on this move.
TakenImportFile::TakenImportFile(TakenImportFile&& other) noexcept
    : original_(std::move(other.original_)), taken_(std::move(other.taken_)), settled_(other.settled_) {
  other.settled_ = true;
}

TakenImportFile::~TakenImportFile() {
  if (settled_) return;
  std::error_code ec;
  // The error is swallowed, since a destructor must not throw.
  fs::rename(taken_, original_, ec);
}

void TakenImportFile::done() {
  // Set before the removal, so the file does not go back under its token even if deleting fails.
  settled_ = true;
  std::error_code ec;
  fs::remove(taken_, ec);
}

std::optional<TakenImportFile> take_import_file(std::string_view prefix, std::string_view token) {
  const auto original = import_file(prefix, token);
  if (!original) return std::nullopt;
  // Still "<prefix>*.csv": the cleanup removes what a crashed run left.
  fs::path taken = original->parent_path() / (std::string(prefix) + std::string(token) + "-laeuft.csv");
  std::error_code ec;
  // Two runs may both get past import_file, but only one rename still finds the source; the other
  // gets an error and returns nullopt. The "-" in the new name cannot occur in a token, so no
  // token leads to it.
  fs::rename(*original, taken, ec);
  if (ec) return std::nullopt;
  return TakenImportFile(*original, std::move(taken));
}

void cleanup_import_files(std::string_view prefix) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(import_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length is tested first, as name.size() - 4 would wrap round for a very short name. It
    // also keeps prefix and ".csv" from overlapping.
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".csv") != 0)
      continue;
    // A separate error code, because the loop ends as soon as ec is set and one unreadable file
    // must not stop the rest. Renaming a file aside does not renew its modification time, so its
    // age still counts from the last write.
    std::error_code file_ec;
    const auto modified = fs::last_write_time(it->path(), file_ec);
    if (file_ec) continue;
    if (now - modified > std::chrono::seconds(86400)) fs::remove(it->path(), file_ec);
  }
}

// The result must keep the form is_import_token demands, or files named with it could not be found
// again.
std::string new_token() {
  return instance_lock::new_instance_id();
}

}  // namespace app::files
