/*
 * Turns the stored settings of the legal documents into the variables the legal section is
 * rendered from, and writes that section's posted forms back. For showing, rechtstexte_context is
 * the way in: it reads the mode, lets legal_doc_entry describe the document slots, and adds the
 * footer links, the archive list and the texts for digital goods. The two saves that can refuse
 * check their whole input before they open the transaction, so a refusal leaves the settings as
 * they were. The functions share nothing but the settings behind the connection.
 */
#include "app/settings/legal_tab.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/core/filters.h"
#include "app/core/urls.h"
#include "app/db/connection.h"
#include "app/db/digital_texts.h"
#include "app/legal_watch.h"
#include "app/form_support.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/text.h"
#include "web/form_data.h"

namespace app::settings {

namespace {

// The longest text for digital goods, in characters.
constexpr std::size_t MAX_DIGITAL_TEXT_CHARACTERS = 1000;

// A key that was never stored and one stored blank both read as "". legal_doc_entry asks
// db::get_setting itself where that difference matters.
std::string stored(sql::Connection& db, const std::string& key) {
  return db::get_setting(db, key).value_or("");
}

// A text of nothing but blanks comes out as "", so the form shows it as no text of the shop's own.
std::string stored_trimmed(sql::Connection& db, std::string_view key) {
  return std::string(support::text::strip(db::get_setting(db, key).value_or("")));
}

}  // namespace

bool is_web_link(std::string_view value) {
  return value.empty() || value.starts_with("http://") || value.starts_with("https://");
}

// One KB is 1024 bytes here. 2560 bytes are 2.5 and print as "2 KB", 3584 bytes are 3.5 and print
// as "4 KB", and 512 bytes or fewer print as "0 KB".
std::string size_label(std::uintmax_t bytes) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f KB", static_cast<double>(bytes) / 1024.0);
  return buffer;
}

// Works on the path alone, so a query or fragment does not hide the name: a path
// "/docs/AGB%20neu.PDF/" gives "AGB neu.PDF". A missing address is treated as an empty one and
// gives "".
std::string url_filename(const std::optional<std::string>& address) {
  std::string path = urls::urlsplit(address.value_or("")).path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The cut comes before the unquoting, so an encoded slash (%2F) inside the file name does not
  // split it.
  if (const std::size_t slash = path.rfind('/'); slash != std::string::npos) path.erase(0, slash + 1);
  // A "+" in a path is a plus sign, not a blank.
  std::string name = urls::unquote(path);
  // Only the copy used for the test is in lower case; the name returned keeps its spelling.
  return support::text::lower(name).ends_with(".pdf") ? name : std::string();
}

// The slot's own settings share the prefix "legal_" plus the key: for "agb" the last check is read
// from "legal_agb_checked_at". Renaming a document key would therefore cut it off from its stored
// values.
jinja::Dict legal_doc_entry(sql::Connection& db, std::string_view doc_key) {
  const LegalDoc* doc = find_legal_doc(doc_key);
  if (!doc) throw std::out_of_range("unbekanntes Dokument: " + std::string(doc_key));
  const std::string prefix = "legal_" + std::string(doc_key);
  const auto path = get_legal_doc_path(db, doc_key);
  const std::string url = get_legal_doc_source_url(db, doc_key);
  jinja::Dict entry;
  entry.set("label", jinja::Value(doc->label));
  entry.set("source_type", jinja::Value(get_legal_doc_source_type(db, doc_key)));
  entry.set("url", jinja::Value(url));
  // Unlike the dates and the error below, a missing upload name is passed on as none and not as
  // "", so the template can tell the two apart.
  const auto upload_filename = db::get_setting(db, prefix + "_upload_filename");
  entry.set("upload_filename", upload_filename ? jinja::Value(*upload_filename) : jinja::Value::none());
  entry.set("url_filename", jinja::Value(url_filename(url)));
  entry.set("has_file", jinja::Value(path.has_value()));
  // The size is read from disk on every call, and only when there is a path. file_size throws for
  // a path without a file.
  entry.set("size_label", path ? jinja::Value(size_label(std::filesystem::file_size(*path))) : jinja::Value::none());
  entry.set("checked_at", jinja::Value(format_local_date_de(stored(db, prefix + "_checked_at"))));
  entry.set("updated_at", jinja::Value(format_local_date_de(stored(db, prefix + "_updated_at"))));
  entry.set("last_error", jinja::Value(stored(db, prefix + "_last_error")));
  return entry;
}

// The list is complete or empty: an exception halfway also drops the entries gathered before it.
jinja::List legal_archive() {
  jinja::List list;
  try {
    for (const legal_watch::ArchivedVersion& version : legal_watch::archived_versions()) {
      jinja::Dict item;
      item.set("name", jinja::Value(version.name));
      item.set("size_label", jinja::Value(version.size_label));
      list.emplace_back(std::move(item));
    }
  } catch (const std::exception&) {
    // An unreadable archive must not take the settings page down with it.
    return {};
  }
  return list;
}

// The shop's own texts and the defaults are separate variables; an empty custom text means the
// default applies. The default notice is worked out from the database on each call, while the
// default consent text is a fixed template.
jinja::Dict digital_consent_context(sql::Connection& db) {
  jinja::Dict out;
  out.set("digital_consent_custom", jinja::Value(stored_trimmed(db, app::db::digital_texts::CONSENT_TEXT_KEY)));
  out.set("digital_consent_default", jinja::Value(app::db::digital_texts::DEFAULT_CONSENT_TEMPLATE));
  out.set("digital_notice_custom", jinja::Value(stored_trimmed(db, app::db::digital_texts::NOTICE_KEY)));
  out.set("digital_notice_default", jinja::Value(app::db::digital_texts::default_notice(db)));
  out.set("legal_withdrawal_link", jinja::Value(stored(db, std::string(LEGAL_WITHDRAWAL_LINK_KEY))));
  return out;
}

// Slots of the current mode are listed even without a file, those of the other mode only with one.
// In combined mode with a file stored for "agb" alone, legal_docs holds "combined" and
// legal_inactive_docs holds "agb".
jinja::Dict rechtstexte_context(sql::Connection& db) {
  const std::string mode = get_legal_documents_mode(db);
  // Any value but "separate" counts as combined, the same fallback save_legal_documents uses.
  const bool separate = mode == "separate";
  const std::vector<std::string_view> active =
      separate ? std::vector<std::string_view>{"agb", "withdrawal"} : std::vector<std::string_view>{"combined"};
  const std::vector<std::string_view> other =
      separate ? std::vector<std::string_view>{"combined"} : std::vector<std::string_view>{"agb", "withdrawal"};
  jinja::Dict docs;
  for (std::string_view key : active) docs.set(std::string(key), jinja::Value(legal_doc_entry(db, key)));
  jinja::Dict inactive;
  for (std::string_view key : other) {
    jinja::Dict entry = legal_doc_entry(db, key);
    const jinja::Value* has_file = entry.find(std::string_view("has_file"));
    if (has_file && has_file->truthy()) inactive.set(std::string(key), jinja::Value(std::move(entry)));
  }
  const FooterLinks links = get_legal_footer_links(db);
  jinja::Dict footer;
  footer.set("terms_url", jinja::Value(links.terms_url));
  // The form shows what is stored: in the mode of one document the footer
  // leaves the withdrawal link out, but an unchanged save must keep it.
  footer.set("withdrawal_url", jinja::Value(stored(db, std::string(LEGAL_WITHDRAWAL_LINK_KEY))));
  footer.set("privacy_url", jinja::Value(links.privacy_url));
  footer.set("separate", jinja::Value(links.separate));

  jinja::Dict out;
  out.set("legal_documents_mode", jinja::Value(separate ? "separate" : "combined"));
  out.set("legal_docs", jinja::Value(std::move(docs)));
  out.set("legal_inactive_docs", jinja::Value(std::move(inactive)));
  out.set("legal_documents_version_label", jinja::Value(get_legal_documents_version_label(db)));
  out.set("legal_footer_links", jinja::Value(std::move(footer)));
  out.set("legal_archive", jinja::Value(legal_archive()));
  // These variables go in beside the others, not nested, so their names must differ from the ones
  // set above.
  for (auto& [key, value] : digital_consent_context(db)) out.set(key, value);
  return out;
}

// Changes only the mode and the label, not the document files. A file of the mode being left stays
// stored and then shows up among the inactive documents.
void save_legal_documents(sql::Connection& db, const std::string& posted_mode, std::string_view posted_label) {
  const std::string mode = posted_mode == "separate" ? "separate" : "combined";
  const std::string label(support::text::strip(posted_label));
  db.transaction([&] {
    db::set_setting(db, LEGAL_DOCUMENTS_MODE_KEY, mode);
    db::set_setting(db, LEGAL_DOCUMENTS_VERSION_LABEL_KEY, label);
  });
}

// Collects and checks the three links first and writes them afterwards, so a bad third link does
// not leave the first two changed. A field that was not sent reads as blank and clears its link,
// so a form must post all three.
support::Outcome<> save_legal_links(sql::Connection& db, const web::MultiDict& form) {
  std::vector<std::pair<std::string_view, std::string>> values;
  // The setting keys serve as the names of the form fields too; changing one means changing the
  // template with it.
  for (std::string_view key : {LEGAL_TERMS_LINK_KEY, LEGAL_WITHDRAWAL_LINK_KEY, LEGAL_PRIVACY_LINK_KEY}) {
    std::string value = form_support::trimmed(form, std::string(key));
    if (!is_web_link(value))
      return support::Outcome<>::refused("Bitte nur Links angeben, die mit http:// oder https:// beginnen.");
    values.emplace_back(key, std::move(value));
  }
  db.transaction([&] {
    for (const auto& [key, value] : values) db::set_setting(db, key, value);
  });
  return support::Outcome<>::ok({});
}

support::Outcome<> save_digital_texts(sql::Connection& db, std::string_view posted_consent,
                                      std::string_view posted_notice) {
  const std::string consent(support::text::strip(posted_consent));
  const std::string notice(support::text::strip(posted_notice));
  // Counted after trimming and in characters: 1,000 times "ä" is 2,000 bytes and still passes. One
  // text that is too long refuses both.
  if (form_support::characters(consent) > MAX_DIGITAL_TEXT_CHARACTERS ||
      form_support::characters(notice) > MAX_DIGITAL_TEXT_CHARACTERS)
    return support::Outcome<>::refused("Die Texte für digitale Inhalte dürfen höchstens 1.000 Zeichen lang sein.");
  // A default saved as shown is stored as empty, so it keeps following the
  // shop's name and legal-documents mode.
  db.transaction([&] {
    app::db::digital_texts::save_consent_text(db, consent);
    app::db::digital_texts::save_notice_text(db, notice);
  });
  return support::Outcome<>::ok({});
}

}  // namespace app::settings
