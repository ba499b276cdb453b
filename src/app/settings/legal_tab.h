#pragma once
// The legal tab of the settings page ("rechtliches"): what it shows (the
// legal documents of the current mode and stored files of the other mode
// with their sources, sizes and check state, the version label, the footer
// links, the archive of earlier versions, the texts for digital goods) and
// the saves of its mode, links and texts. The document files themselves are
// loaded, stored and removed by the legal watch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jinja/value.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}
namespace web {
class MultiDict;
}

namespace app::settings {

// The variables of the legal-texts section, the digital texts' included.
jinja::Dict rechtstexte_context(sql::Connection& db);
// One document slot as the section shows it; a key outside LEGAL_DOCS
// throws std::out_of_range.
jinja::Dict legal_doc_entry(sql::Connection& db, std::string_view doc_key);
// The archived versions (name, size label); empty when the archive cannot be
// read.
jinja::List legal_archive();
// The texts for digital goods: the shop's own (trimmed) and the defaults.
jinja::Dict digital_consent_context(sql::Connection& db);
// The PDF file name at the end of a linked address's path, or "".
std::string url_filename(const std::optional<std::string>& address);
// A file size as whole kilobytes ("2 KB"), halves to the even neighbour.
std::string size_label(std::uintmax_t bytes);

// Stores the documents mode ("separate" when posted so, else "combined")
// and the version label (trimmed).
void save_legal_documents(sql::Connection& db, const std::string& posted_mode, std::string_view posted_label);

// Stores the three footer links (trimmed). Refused, nothing kept, when one
// is neither blank nor an http:// or https:// address.
support::Outcome<> save_legal_links(sql::Connection& db, const web::MultiDict& form);

// Whether a link field's trimmed value may be stored: empty, or beginning
// with http:// or https://.
bool is_web_link(std::string_view value);

// Stores the texts for digital goods (trimmed; a default saved as shown is
// stored as empty, so it keeps following the shop). Refused when one is
// longer than 1,000 characters.
support::Outcome<> save_digital_texts(sql::Connection& db, std::string_view posted_consent,
                                      std::string_view posted_notice);

}  // namespace app::settings
