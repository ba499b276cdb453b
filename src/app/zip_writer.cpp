#include "app/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <string>
#include <string_view>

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

ZipWriter::ZipWriter(const std::filesystem::path& path) {
  int code = 0;
  archive_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive_) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipError(message);
  }
}

ZipWriter::~ZipWriter() {
  if (archive_) zip_discard(archive_);
  if (source_) zip_source_free(source_);
}

void ZipWriter::add_source(const std::string& name, zip_source_t* src, std::time_t mtime) {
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

void ZipWriter::add_bytes(const std::string& name, std::string data, std::time_t mtime) {
  buffers_.push_back(std::make_unique<std::string>(std::move(data)));
  add_source(name, zip_source_buffer(archive_, buffers_.back()->data(), buffers_.back()->size(), 0), mtime);
}

void ZipWriter::add_file(const std::string& name, const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::filesystem::filesystem_error("add_file: open", path, std::error_code(errno, std::generic_category()));
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular)
    throw std::filesystem::filesystem_error("add_file: no regular file", path,
                                            std::make_error_code(std::errc::invalid_argument));
  // A length of -1: up to the end of the file; the time is the one just read.
  add_source(name, zip_source_file(archive_, path.c_str(), 0, -1), st.st_mtime);
}

void ZipWriter::close() {
  if (!archive_) throw ZipError("ZIP-Archiv ist schon geschlossen");
  if (zip_close(archive_) != 0) throw ZipError(zip_strerror(archive_));
  archive_ = nullptr;
}

std::string ZipWriter::finish() {
  close();
  if (!source_) throw ZipError("ZIP-Archiv liegt in einer Datei");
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
