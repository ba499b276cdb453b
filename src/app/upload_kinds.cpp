/*
 * Compares the leading bytes of an uploaded file with the signature its extension calls for and
 * words the German refusal when they differ. check_content hands the upload's path to
 * content_matches, which reads the head of the file and lets begins_as judge it; the label and
 * name helpers serve the messages. Extensions must arrive in lower case, since they are compared
 * exactly and an unlisted spelling such as "PNG" passes unchecked.
 */
#include "app/upload_kinds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/text.h"
#include "web/form_data.h"

namespace app::upload_kinds {

namespace {

// substr clamps to the length of head, so a file shorter than the signature compares unequal
// instead of throwing.
bool starts(std::string_view head, std::string_view signature) {
  return head.substr(0, signature.size()) == signature;
}

// Up to the first 1024 bytes of a file; none when it cannot be opened.
std::optional<std::string> head_of(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string head(1024, '\0');
  std::size_t got = 0;
  // read may deliver fewer bytes than asked, hence the loop; a read error ends it like end of
  // file, leaving the bytes received so far.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

}  // namespace

bool begins_as(std::string_view head, std::string_view extension) {
  if (std::find(SIGNED_EXTENSIONS.begin(), SIGNED_EXTENSIONS.end(), extension) == SIGNED_EXTENSIONS.end()) return true;
  if (extension == "png") return starts(head, "\x89PNG\r\n\x1a\n");
  if (extension == "jpg" || extension == "jpeg") return starts(head, "\xff\xd8\xff");
  if (extension == "gif") return starts(head, "GIF87a") || starts(head, "GIF89a");
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. The length test must come before
  // substr(8, 4), which throws when head has fewer than 8 bytes.
  if (extension == "webp") return starts(head, "RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP";
  if (extension == "pdf") {
    const std::size_t start = head.find_first_not_of(" \t\n\r\v\f");
    return start != std::string_view::npos && head.substr(start, 5) == "%PDF-";
  }
  return starts(head, std::string_view("PK\x03\x04", 4));  // 3mf, zip
}

bool content_matches(const std::filesystem::path& path, std::string_view extension) {
  // Tested before the file is opened, so an unlisted extension passes even when the file is
  // unreadable.
  if (std::find(SIGNED_EXTENSIONS.begin(), SIGNED_EXTENSIONS.end(), extension) == SIGNED_EXTENSIONS.end()) return true;
  const std::optional<std::string> head = head_of(path);
  return head && begins_as(*head, extension);
}

std::string kind_label(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return "JPG";
  if (extension == "webp") return "WebP";
  return support::text::upper(extension);
}

std::string kinds_text(const std::vector<std::string_view>& extensions) {
  std::vector<std::string> labels;
  for (std::string_view e : extensions) {
    std::string label = kind_label(e);
    // Compares labels, not extensions, so jpg and jpeg together yield a single "JPG".
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
  }
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const bool last = i + 1 == labels.size();
    if (i > 0) out += last ? " oder " : ", ";
    // One label gives "PDF-Dateien", two give "JPG- oder PDF-Dateien", and an empty list gives an
    // empty text.
    out += labels[i] + (last ? "-Dateien" : "-");
  }
  return out;
}

std::string display_name(std::string_view filename) {
  const std::size_t cut = filename.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
}

support::Outcome<> check_content(const web::FileStorage& upload, std::string_view extension, std::string_view takes) {
  if (content_matches(upload.path(), extension)) return support::Outcome<>::ok({});
  return support::Outcome<>::refused("\u201e" + display_name(upload.filename()) + "\u201c ist dem Inhalt nach keine " +
                                     kind_label(extension) + "-Datei. " + std::string(takes));
}

}  // namespace app::upload_kinds
