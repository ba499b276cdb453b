#pragma once
// The two steps of the article import as its pages run them: the preview of
// an uploaded file with its column mapping, and the run (labelled backup,
// writing the ticked entries, image download on a pool of six threads within
// one bound for the whole download).
// Between the two steps the upload waits as "tmp/artikelimport-<token>.csv"
// in the data folder; the pages carry only its token.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/article_import/analysis.h"
#include "app/articles/image_download.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/outcome.h"
#include "web/form_data.h"

namespace app::article_import {

// The image download of an import run for one new article, every transfer
// ended by the deadline of the run's image phase: the stored names and what
// became of the other addresses. The catalogue's download_images (public
// addresses only); tests replace it to reach a loopback image server.
using ImageLoader = std::function<app::articles::DownloadResult(std::int64_t, const std::vector<std::string>&,
                                                                std::chrono::steady_clock::time_point deadline)>;
ImageLoader& import_image_loader();

// How long the image phase of one run may take in all: the new articles are
// written before it begins, and the run answers once it is over, whatever
// the image hosts do. Tests set a short one.
inline constexpr std::chrono::seconds IMAGE_PHASE_BOUND{90};
std::chrono::milliseconds& import_image_bound();

// The stored import file of a token ("tmp/artikelimport-<token>.csv"), or
// nullopt for an invalid token or a missing file.
std::optional<std::filesystem::path> import_path(const std::string& token);
// Deletes import files older than a day.
void cleanup_import_files();

// The column mapping posted as map_<field> (column indexes within `header`).
ColumnMapping mapping_from_form(const web::MultiDict& form, const std::vector<std::string>& header);

// The preview step (articles/import.html, step "preview") of a new upload
// (`upload`, the field `file`; none when nothing was sent) or of the stored file of the posted `token` with the posted
// mapping. A new upload is kept for the run under a new token. Refused with
// the German reason when there is no file or it cannot be read (an
// unreadable file is removed).
support::Outcome<jinja::Dict> preview_import(sql::Connection& db, const web::MultiDict& form,
                                             const web::FileStorage* upload);

// The run of the posted `token`: a backup first, then the ticked entries
// (`pick`, `kind_<position>`) written in one transaction, then, with
// `load_images`, the images of the new articles. Returns the summary
// message; refused with the German reason when the file is gone or the
// backup failed (nothing is written then).
support::Outcome<std::string> run_import(sql::Connection& db, const web::MultiDict& form);

}  // namespace app::article_import
