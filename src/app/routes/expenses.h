#pragma once
// The shop's expense book (/ausgaben): records, their receipt files and the
// pieces the EÜR export shares with it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace web {
class FileStorage;
}

namespace app::routes::expenses {

// Accepted receipt file extensions, lower case, without the dot.
inline constexpr std::array<std::string_view, 4> RECEIPT_ALLOWED_EXTENSIONS = {"jpg", "jpeg", "png", "pdf"};

// "<id>.<ext>" exactly as given.
std::string _receipt_disk_name(std::int64_t expense_id, std::string_view ext);

// The lower-cased text after the last "." of a name, or "".
std::string receipt_extension(std::string_view name);

// The name stored in `receipt_path` for an uploaded file name with the given
// (lower-case) extension: the safe file name, or "Beleg.<ext>" when the safe
// name would not end in "." and that extension.
std::string stored_receipt_name(std::string_view upload_name, std::string_view ext);

// An upload kept under a temporary name in the receipt folder until the row
// that names it is committed.
class PendingReceipt {
 public:
  PendingReceipt() = default;
  PendingReceipt(const PendingReceipt&) = delete;
  PendingReceipt& operator=(const PendingReceipt&) = delete;
  // Removes the temporary file unless place() moved it.
  ~PendingReceipt();

  // The safe name for `receipt_path`, or nullopt when nothing was stored.
  const std::optional<std::string>& name() const { return name_; }
  // After the commit: moves the upload in place as "<id>.<ext>" and removes
  // the expense's other receipt files.
  void place();

  // Stores the upload under a temporary name (nothing for a missing file,
  // an empty name or a type outside RECEIPT_ALLOWED_EXTENSIONS).
  void stage(const std::filesystem::path& folder, std::int64_t expense_id, const web::FileStorage* file);

 private:
  std::optional<std::string> name_;
  std::filesystem::path folder_;
  std::filesystem::path temp_;
  std::string ext_;
  std::int64_t expense_id_ = 0;
};

// Removes every "<id>.*" file of the receipt folder (not "<id>a.pdf" or "<id>2.pdf").
void _delete_receipt_files(const std::filesystem::path& folder, std::int64_t expense_id);

}  // namespace app::routes::expenses
