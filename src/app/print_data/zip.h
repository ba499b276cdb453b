#pragma once
// Read-only access to the entries of a 3MF (ZIP) archive. Every entry is read
// whole and with a size cap: an entry larger than the cap reads like a damaged
// one, so a crafted archive cannot exhaust memory. The ZIP library checks each
// entry's checksum when it reaches the end of the entry.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct zip;

namespace app::print_data::zip {

// Largest entry that is read (uncompressed). Slicer settings and plate
// previews are a few hundred kilobytes; this leaves room for big projects.
inline constexpr std::uint64_t MAX_ENTRY_BYTES = 64ull * 1024 * 1024;

class Archive {
 public:
  // The archive at `path`, or nullopt when the file is missing, unreadable
  // or no ZIP archive. Entry names are UTF-8: names without the UTF-8 flag
  // are read as code page 437, as the ZIP format prescribes.
  static std::optional<Archive> open(const std::filesystem::path& path);

  Archive(Archive&&) noexcept = default;
  Archive& operator=(Archive&&) noexcept = default;
  ~Archive() = default;

  // Entry names in the order of the archive's directory (repeats kept).
  const std::vector<std::string>& names() const { return names_; }

  // The whole uncompressed content of entry `index`; nullopt when the entry
  // is damaged (checksum, compressed stream), encrypted, of an unsupported
  // method, or larger than `cap` bytes.
  std::optional<std::string> read(std::size_t index, std::uint64_t cap = MAX_ENTRY_BYTES) const;

 private:
  struct Closer {
    void operator()(::zip* z) const noexcept;
  };
  Archive(std::unique_ptr<::zip, Closer> handle, std::vector<std::string> names)
      : handle_(std::move(handle)), names_(std::move(names)) {}

  std::unique_ptr<::zip, Closer> handle_;
  std::vector<std::string> names_;
};

}  // namespace app::print_data::zip
