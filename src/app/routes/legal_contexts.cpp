// What the legal tab of the settings page shows: the legal documents of the
// current mode (and stored files of the other mode) with their sources,
// sizes and check state, the version label, the footer links, the archive
// of earlier versions and the texts for digital goods; and the post that
// saves those texts.
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/core/urls.h"
#include "app/digital.h"
#include "app/db/connection.h"
#include "app/legal_watch.h"
#include "app/routes/company_settings_internal.h"
#include "app/settings/store.h"
#include "support/text.h"
#include "web/blueprint.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::company_settings {

namespace {

namespace s = app::settings;

std::string stored(sql::Connection& db, const std::string& key) {
  return db::get_setting(db, key).value_or("");
}

std::string stored_trimmed(sql::Connection& db, std::string_view key) {
  return std::string(support::text::strip(db::get_setting(db, key).value_or("")));
}

web::Response save_digital_consent(web::Request& request) {
  const std::string consent(support::text::strip(request.form.get("digital_consent_text", "")));
  const std::string notice(support::text::strip(request.form.get("digital_checkout_notice", "")));
  const web::Response back = web::redirect(s::_settings_url("rechtliches", "digitale-inhalte"));
  if (_characters(consent) > 1000 || _characters(notice) > 1000) {
    web::flash("Die Texte für digitale Inhalte dürfen höchstens 1.000 Zeichen lang sein.", "error");
    return back;
  }
  sql::Connection& db = db::get_db();
  // A default saved as shown is stored as empty, so it keeps following the
  // shop's name and legal-documents mode.
  digital::save_consent_text(db, consent);
  digital::save_notice_text(db, notice);
  db.commit();
  web::flash("Texte für digitale Inhalte wurden gespeichert.", "success");
  return back;
}

}  // namespace

std::size_t _characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string _size_label(std::uintmax_t bytes) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f KB", static_cast<double>(bytes) / 1024.0);
  return buffer;
}

std::string _url_filename(const std::optional<std::string>& address) {
  std::string path = urls::urlsplit(address.value_or("")).path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (const std::size_t slash = path.rfind('/'); slash != std::string::npos) path.erase(0, slash + 1);
  // A "+" in a path is a plus sign, not a blank.
  std::string name = urls::unquote(path);
  return support::text::lower(name).ends_with(".pdf") ? name : std::string();
}

jinja::Dict _legal_doc_entry(sql::Connection& db, std::string_view doc_key) {
  const s::LegalDoc* doc = s::find_legal_doc(doc_key);
  if (!doc) throw std::out_of_range("unbekanntes Dokument: " + std::string(doc_key));
  const std::string prefix = "legal_" + std::string(doc_key);
  const auto path = s::get_legal_doc_path(db, doc_key);
  const std::string url = s::get_legal_doc_source_url(db, doc_key);
  jinja::Dict entry;
  entry.set("label", jinja::Value(doc->label));
  entry.set("source_type", jinja::Value(s::get_legal_doc_source_type(db, doc_key)));
  entry.set("url", jinja::Value(url));
  const auto upload_filename = db::get_setting(db, prefix + "_upload_filename");
  entry.set("upload_filename", upload_filename ? jinja::Value(*upload_filename) : jinja::Value::none());
  entry.set("url_filename", jinja::Value(_url_filename(url)));
  entry.set("has_file", jinja::Value(path.has_value()));
  entry.set("size_label", path ? jinja::Value(_size_label(std::filesystem::file_size(*path))) : jinja::Value::none());
  entry.set("checked_at", jinja::Value(stored(db, prefix + "_checked_at")));
  entry.set("updated_at", jinja::Value(stored(db, prefix + "_updated_at")));
  entry.set("last_error", jinja::Value(stored(db, prefix + "_last_error")));
  return entry;
}

jinja::List _legal_archive() {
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

jinja::Dict _digital_consent_context(sql::Connection& db) {
  jinja::Dict out;
  out.set("digital_consent_custom", jinja::Value(stored_trimmed(db, digital::CONSENT_TEXT_KEY)));
  out.set("digital_consent_default", jinja::Value(digital::DEFAULT_CONSENT_TEMPLATE));
  out.set("digital_notice_custom", jinja::Value(stored_trimmed(db, digital::NOTICE_KEY)));
  out.set("digital_notice_default", jinja::Value(digital::default_notice(db)));
  out.set("legal_withdrawal_link", jinja::Value(stored(db, std::string(s::LEGAL_WITHDRAWAL_LINK_KEY))));
  return out;
}

void add_legal_tab_routes(web::Blueprint& bp) {
  bp.route("/digitale-inhalte", "save_digital_consent", save_digital_consent, {"POST"});
}

jinja::Dict _rechtstexte_context(sql::Connection& db) {
  const std::string mode = s::get_legal_documents_mode(db);
  const bool separate = mode == "separate";
  const std::vector<std::string_view> active =
      separate ? std::vector<std::string_view>{"agb", "withdrawal"} : std::vector<std::string_view>{"combined"};
  const std::vector<std::string_view> other =
      separate ? std::vector<std::string_view>{"combined"} : std::vector<std::string_view>{"agb", "withdrawal"};
  jinja::Dict docs;
  for (std::string_view key : active) docs.set(std::string(key), jinja::Value(_legal_doc_entry(db, key)));
  jinja::Dict inactive;
  for (std::string_view key : other) {
    jinja::Dict entry = _legal_doc_entry(db, key);
    const jinja::Value* has_file = entry.find(std::string_view("has_file"));
    if (has_file && has_file->truthy()) inactive.set(std::string(key), jinja::Value(std::move(entry)));
  }
  const s::FooterLinks links = s::get_legal_footer_links(db);
  jinja::Dict footer;
  footer.set("terms_url", jinja::Value(links.terms_url));
  footer.set("withdrawal_url", jinja::Value(links.withdrawal_url));
  footer.set("privacy_url", jinja::Value(links.privacy_url));
  footer.set("separate", jinja::Value(links.separate));

  jinja::Dict out;
  out.set("legal_documents_mode", jinja::Value(separate ? "separate" : "combined"));
  out.set("legal_docs", jinja::Value(std::move(docs)));
  out.set("legal_inactive_docs", jinja::Value(std::move(inactive)));
  out.set("legal_documents_version_label", jinja::Value(s::get_legal_documents_version_label(db)));
  out.set("legal_footer_links", jinja::Value(std::move(footer)));
  out.set("legal_archive", jinja::Value(_legal_archive()));
  for (auto& [key, value] : _digital_consent_context(db)) out.set(key, value);
  return out;
}

}  // namespace app::routes::company_settings
