#pragma once
// The two steps of the article import as its pages run them: the preview of
// an uploaded file with its column mapping, and the run (labelled backup,
// writing the ticked entries, image download on a pool of six threads).
// Between the two steps the upload waits as "tmp/artikelimport-<token>.csv"
// in the data folder; the pages carry only its token.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/article_import/analysis.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/outcome.h"
#include "web/form_data.h"

namespace app::article_import {

// The image download of an import run for one new article: the stored
// names. The catalogue's download_images (public addresses only); tests
// replace it to reach a loopback image server.
using ImageLoader = std::function<std::vector<std::string>(std::int64_t, const std::vector<std::string>&)>;
ImageLoader& import_image_loader();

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
