#include "app/zip_writer.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/text.h"

namespace app {

namespace {

bool ascii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// PDFs and images hold compressed data already: deflating them again costs
// time (seconds for a year's invoices) and gains next to nothing, so they
// are stored as they are.
bool already_compressed(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = support::text::lower(name.substr(dot + 1));
  return ext == "pdf" || ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "zip";
}

}  // namespace

ZipWriter::ZipWriter() {
  zip_error_t error;
  zip_error_init(&error);
  source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!source_) throw ZipError(zip_error_strerror(&error));
  // One reference for the archive, one kept to read the result after closing.
  zip_source_keep(source_);
  archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
  if (!archive_) {
    // The failed open took no reference: give back both.
    zip_source_free(source_);
    zip_source_free(source_);
    throw ZipError(zip_error_strerror(&error));
  }
}

ZipWriter::~ZipWriter() {
  if (archive_) zip_discard(archive_);
  zip_source_free(source_);
}

void ZipWriter::add_bytes(const std::string& name, std::string data, std::time_t mtime) {
  buffers_.push_back(std::make_unique<std::string>(std::move(data)));
  zip_source_t* src = zip_source_buffer(archive_, buffers_.back()->data(), buffers_.back()->size(), 0);
  if (!src) throw ZipError(zip_strerror(archive_));
  const zip_flags_t flags = ZIP_FL_OVERWRITE | (ascii(name) ? ZIP_FL_ENC_GUESS : ZIP_FL_ENC_UTF_8);
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), src, flags);
  if (index < 0) {
    zip_source_free(src);
    throw ZipError(zip_strerror(archive_));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  const zip_int32_t method = already_compressed(name) ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(archive_, i, method, 0) != 0 || zip_file_set_mtime(archive_, i, mtime, 0) != 0)
    throw ZipError(zip_strerror(archive_));
}

void ZipWriter::add_file(const std::string& name, const std::filesystem::path& path) {
  std::string data = support::files::read_file(path);
  const auto written = std::filesystem::last_write_time(path);
  const auto system = std::chrono::file_clock::to_sys(written);
  add_bytes(name, std::move(data), std::chrono::system_clock::to_time_t(system));
}

std::string ZipWriter::finish() {
  if (zip_close(archive_) != 0) throw ZipError(zip_strerror(archive_));
  archive_ = nullptr;
  std::string out;
  if (zip_source_open(source_) != 0) throw ZipError("ZIP-Archiv nicht lesbar");
  // A year's archive holds over a hundred megabytes: room for all of it at
  // once instead of growing the string as the chunks come.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(source_, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(static_cast<std::size_t>(st.size));
  char chunk[65536];
  zip_int64_t n;
  while ((n = zip_source_read(source_, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  zip_source_close(source_);
  if (n < 0) throw ZipError("ZIP-Archiv nicht lesbar");
  return out;
}

}  // namespace app
