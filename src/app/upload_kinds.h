#pragma once
// What an upload's first bytes say about its kind, for the uploads the
// program takes for what their names say (a receipt, the logo, an article's
// picture, a 3MF project), and the German messages that refuse one whose
// content is of another kind.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/outcome.h"

namespace web {
class FileStorage;
}

namespace app::upload_kinds {

// The lower-case extensions whose content has a signature of its own: PNG,
// JPEG, GIF, WebP and PDF by their headers (a PDF may begin with white space
// before "%PDF-", as the legal texts' check allows), 3MF and ZIP by the ZIP
// archive's first local header.
inline constexpr std::array<std::string_view, 8> SIGNED_EXTENSIONS = {"png",  "jpg", "jpeg", "gif",
                                                                      "webp", "pdf", "3mf",  "zip"};

// Whether `head`, the first bytes of a file, begins like a file of the
// lower-case `extension`; true for an extension outside SIGNED_EXTENSIONS.
bool begins_as(std::string_view head, std::string_view extension);

// Whether the file at `path` begins like a file of the lower-case
// `extension`; true for an extension outside SIGNED_EXTENSIONS, false for a
// file that cannot be read.
bool content_matches(const std::filesystem::path& path, std::string_view extension);

// The kind of a lower-case extension as messages name it: "JPG" for jpg and
// jpeg, "WebP", else the extension in capitals.
std::string kind_label(std::string_view extension);

// The kinds of `extensions` as a German list of file kinds, each once:
// "JPG-, PNG- oder PDF-Dateien".
std::string kinds_text(const std::vector<std::string_view>& extensions);

// The last part of an uploaded file's name as the user's PC had it (either
// slash counts as a separator), for messages.
std::string display_name(std::string_view filename);

// Whether an upload's content is of the kind its name says (see
// content_matches); refused naming the file and then what is taken:
// "„scan.pdf“ ist dem Inhalt nach keine PDF-Datei. <takes>".
support::Outcome<> check_content(const web::FileStorage& upload, std::string_view extension, std::string_view takes);

}  // namespace app::upload_kinds
