/*
 * Opens a ZIP archive read-only through libzip and reads single entries into memory up to a size
 * cap. open collects the names of all entries, and read takes an index into that list. Failures in
 * either give nullopt, never a partial result.
 */
#include "app/print_data/zip.h"

#include <zip.h>

#include <algorithm>

namespace app::print_data::zip {

void Archive::Closer::operator()(::zip* z) const noexcept {
  if (z) zip_discard(z);  // read only: nothing to write back
}

std::optional<Archive> Archive::open(const std::filesystem::path& path) {
  int error = 0;
  ::zip* raw = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!raw) return std::nullopt;
  // From here the handle owns the archive, so the early returns below also release it.
  std::unique_ptr<::zip, Closer> handle(raw);
  const zip_int64_t count = zip_get_num_entries(raw, 0);
  if (count < 0) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(raw, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
    // A name that cannot be had fails the whole open; skipping it would shift later names away
    // from their archive index, which read uses for both.
    if (!name) return std::nullopt;
    names.emplace_back(name);
  }
  return Archive(std::move(handle), std::move(names));
}

std::optional<std::string> Archive::read(std::size_t index, std::uint64_t cap) const {
  if (index >= names_.size()) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(handle_.get(), index, 0, &st) != 0) return std::nullopt;
  // The stated size is only a hint: the reading below stops at the cap
  // whatever the directory claims.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > cap) return std::nullopt;
  zip_file_t* file = zip_fopen_index(handle_.get(), index, 0);
  if (!file) return std::nullopt;
  std::string data;
  // A stated size above the cap has already been refused, so this reserves at most `cap` bytes.
  if (st.valid & ZIP_STAT_SIZE) data.reserve(static_cast<std::size_t>(st.size));
  char buffer[64 * 1024];
  bool ok = true;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {  // damaged stream or checksum mismatch at the end
      ok = false;
      break;
    }
    if (n == 0) break;
    // Checked before appending, so `data` never grows beyond the cap; an entry of exactly `cap`
    // bytes still passes.
    if (data.size() + static_cast<std::uint64_t>(n) > cap) {
      ok = false;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // Reached after a failed read too, so the entry is closed on each path; an error reported on
  // closing also rejects the data.
  if (zip_fclose(file) != 0) ok = false;
  if (!ok) return std::nullopt;
  return data;
}

}  // namespace app::print_data::zip
