// The legal-document views of the settings page (tab "rechtliches"): the
// documents mode and version label, the footer links, and per document slot
// the fetch from its link, the upload, the file itself, the archive and the
// removal. Every post ends in a redirect to the tab's section with one
// flashed message; an unknown document key answers 404.
#include <algorithm>
#include <set>

#include "app/core/web_security.h"
#include "app/db/connection.h"
#include "app/legal_watch.h"
#include "app/routes/legal.h"
#include "app/routes/settings.h"
#include "app/settings/store.h"
#include "support/text.h"
#include "web/errors.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::legal {

namespace {

namespace fs = std::filesystem;
namespace lw = app::legal_watch;

web::Response back_to_tab() {
  return web::redirect(app::settings::_settings_url("rechtliches", "rechtstexte"));
}

const app::settings::LegalDoc& doc_or_404(web::Request& request) {
  const app::settings::LegalDoc* doc = app::settings::find_legal_doc(request.view_arg("doc_key"));
  if (!doc) web::abort(404);
  return *doc;
}

std::string trimmed(web::Request& request, const std::string& field) {
  return std::string(support::text::strip(request.form.get(field, "")));
}

bool is_web_link(std::string_view value) {
  return value.empty() || value.starts_with("http://") || value.starts_with("https://");
}

web::Response rechtstexte_settings(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::string mode = request.form.get("legal_documents_mode", "") == "separate" ? "separate" : "combined";
  db::set_setting(db, app::settings::LEGAL_DOCUMENTS_MODE_KEY, mode);
  db::set_setting(db, app::settings::LEGAL_DOCUMENTS_VERSION_LABEL_KEY,
                  trimmed(request, std::string(app::settings::LEGAL_DOCUMENTS_VERSION_LABEL_KEY)));
  db.commit();
  web::flash("Rechtstexte wurden gespeichert.", "success");
  return back_to_tab();
}

web::Response save_legal_links(web::Request& request) {
  const std::string_view keys[] = {app::settings::LEGAL_TERMS_LINK_KEY, app::settings::LEGAL_WITHDRAWAL_LINK_KEY,
                                   app::settings::LEGAL_PRIVACY_LINK_KEY};
  std::vector<std::pair<std::string_view, std::string>> values;
  for (std::string_view key : keys) {
    std::string value = trimmed(request, std::string(key));
    if (!is_web_link(value)) {
      web::flash("Bitte nur Links angeben, die mit http:// oder https:// beginnen.", "error");
      return back_to_tab();
    }
    values.emplace_back(key, std::move(value));
  }
  sql::Connection& db = db::get_db();
  for (const auto& [key, value] : values) db::set_setting(db, key, value);
  db.commit();
  web::flash("Links wurden gespeichert.", "success");
  return back_to_tab();
}

web::Response fetch_rechtstext(web::Request& request) {
  const app::settings::LegalDoc& doc = doc_or_404(request);
  const std::string key(doc.key);
  const std::string label(doc.label);
  sql::Connection& db = db::get_db();
  std::string address = trimmed(request, "source_url");
  if (address.empty()) address = app::settings::get_legal_doc_source_url(db, key);
  const std::string url = lw::direct_url(address);
  db::set_setting(db, lw::_key(key, "source_type"), "url");
  db::set_setting(db, lw::_key(key, "source_url"), url);
  db::set_setting(db, lw::_key(key, "checked_at"), lw::_now());
  // Committed before the download: no write lock is held while it runs.
  db.commit();

  std::string content;
  try {
    content = lw::download(url);
  } catch (const lw::FetchError& error) {
    const std::string message = error.what();
    lw::_note_failure(db, key, message);
    db.commit();
    web::flash(label + " konnte nicht geladen werden: " + message, "error");
    return back_to_tab();
  }
  lw::_note_success(db, key);
  lw::store(db, key, content);
  db.commit();
  web::flash(label + " wurde geladen.", "success");
  return back_to_tab();
}

web::Response upload_rechtstext(web::Request& request) {
  const app::settings::LegalDoc& doc = doc_or_404(request);
  const std::string key(doc.key);
  const web::FileStorage* file = request.file("datei");
  const std::string content = file ? file->read() : std::string();
  if (!lw::_looks_like_pdf(content)) {
    web::flash("Bitte eine PDF-Datei auswählen.", "error");
    return back_to_tab();
  }
  sql::Connection& db = db::get_db();
  db::set_setting(db, lw::_key(key, "source_type"), "upload");
  db::set_setting(db, lw::_key(key, "upload_filename"), file->filename());
  lw::store(db, key, content);
  db.commit();
  web::flash(std::string(doc.label) + " wurde gespeichert.", "success");
  return back_to_tab();
}

web::Response pdf_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) web::abort(404);
  web::SendFileOptions options;
  options.mimetype = "application/pdf";
  options.download_name = path.filename().string();
  web::Response response = web::send_file(path, options);
  web_security::user_file(response);
  return response;
}

web::Response legal_doc_file(web::Request& request) {
  const app::settings::LegalDoc& doc = doc_or_404(request);
  return pdf_file(lw::legal_dir() / doc.filename);
}

web::Response legal_archive_file(web::Request& request) {
  // Only a name the archive lists: nothing else (no sub folder, no "..")
  // leaves this view.
  const std::string& name = request.view_arg("name");
  const auto versions = lw::archived_versions();
  if (std::none_of(versions.begin(), versions.end(), [&](const lw::ArchivedVersion& v) { return v.name == name; }))
    web::abort(404);
  return pdf_file(lw::archive_dir() / name);
}

web::Response delete_rechtstext(web::Request& request) {
  const app::settings::LegalDoc& doc = doc_or_404(request);
  sql::Connection& db = db::get_db();
  lw::archive_current(doc.key);
  db::set_setting(db, lw::_key(doc.key, "hash"), "");
  db.commit();
  web::flash(std::string(doc.label) + " wurde entfernt.", "success");
  return back_to_tab();
}

}  // namespace

void add_settings_views() {
  app::routes::settings::add_views("legal", [](web::Blueprint& bp) {
    const std::set<std::string> post = {"POST"};
    bp.route("/rechtstexte", "rechtstexte_settings", rechtstexte_settings, post);
    bp.route("/rechtstexte/links", "save_legal_links", save_legal_links, post);
    bp.route("/rechtstexte/<doc_key>/laden", "fetch_rechtstext", fetch_rechtstext, post);
    bp.route("/rechtstexte/<doc_key>/hochladen", "upload_rechtstext", upload_rechtstext, post);
    bp.route("/rechtstexte/<doc_key>/datei", "legal_doc_file", legal_doc_file);
    bp.route("/rechtstexte/archiv/<path:name>", "legal_archive_file", legal_archive_file);
    bp.route("/rechtstexte/<doc_key>/loeschen", "delete_rechtstext", delete_rechtstext, post);
  });
}

}  // namespace app::routes::legal
