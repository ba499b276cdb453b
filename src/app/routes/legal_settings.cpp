// The legal-document views of the settings page (tab "rechtliches"): the
// documents mode and version label, the footer links, and per document slot
// the fetch from its link, the upload, the file itself, the archive and the
// removal. Every post ends in a redirect to the tab's section with one
// flashed message; an unknown document key answers 404.
#include <algorithm>
#include <set>

#include "app/web_security.h"
#include "app/db/connection.h"
#include "app/legal_watch.h"
#include "app/routes/legal.h"
#include "app/routes/settings.h"
#include "app/settings/legal_tab.h"
#include "app/db/settings.h"
#include "web/errors.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::legal {

namespace {

namespace fs = std::filesystem;
namespace lw = app::legal_watch;

// The answer to a post is a redirect, so the browser loads the tab with a fresh request and
// reloading it does not send the form again.
web::Response back_to_tab() {
  return web::redirect(app::settings::settings_url("rechtliches", "rechtstexte"));
}

// Turns the doc_key of the address into its entry in the document table. The views call it before
// any other work, so an unknown key changes nothing. The dereference relies on web::abort not
// returning.
const app::settings::LegalDoc& doc_or_404(web::Request& request) {
  const app::settings::LegalDoc* doc = app::settings::find_legal_doc(request.view_arg("doc_key"));
  if (!doc) web::abort(404);
  return *doc;
}

web::Response rechtstexte_settings(web::Request& request) {
  // The input for the version label is named by the settings key itself, so the page's form has to
  // use that same constant. A field that was not posted is passed on as empty text.
  app::settings::save_legal_documents(
      db::get_db(), request.form.get("legal_documents_mode", ""),
      request.form.get(std::string(app::settings::LEGAL_DOCUMENTS_VERSION_LABEL_KEY), ""));
  web::flash("Rechtstexte wurden gespeichert.", "success");
  return back_to_tab();
}

web::Response save_legal_links(web::Request& request) {
  const auto outcome = app::settings::save_legal_links(db::get_db(), request.form);
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return back_to_tab();
  }
  web::flash("Links wurden gespeichert.", "success");
  return back_to_tab();
}

web::Response fetch_rechtstext(web::Request& request) {
  const app::settings::LegalDoc& doc = doc_or_404(request);
  // The key comes from the table entry, not from the address. A missing link field arrives as
  // empty text, and fetch_from_link decides what that means.
  const auto outcome = lw::fetch_from_link(db::get_db(), doc.key, request.form.get("source_url", ""));
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return back_to_tab();
  }
  web::flash(std::string(doc.label) + " wurde geladen.", "success");
  return back_to_tab();
}

web::Response upload_rechtstext(web::Request& request) {
  const app::settings::LegalDoc& doc = doc_or_404(request);
  const web::FileStorage* file = request.file("datei");
  // Without a posted file the pointer is null. Name and content are then both empty, and the
  // decision is left to upload_document, whose error text is flashed below.
  const auto outcome = lw::upload_document(db::get_db(), doc.key, file ? file->filename() : std::string(),
                                           file ? file->read() : std::string());
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return back_to_tab();
  }
  web::flash(std::string(doc.label) + " wurde gespeichert.", "success");
  return back_to_tab();
}

web::Response pdf_file(const fs::path& path) {
  std::error_code ec;
  // With the error code this overload does not throw: a path that is missing, a folder or
  // unreadable counts as no regular file and ends in 404.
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
  // The route takes a path, so a name with slashes such as alt/agb.pdf gets here too. It has to
  // equal a listed name as a whole. A file that disappears after this check still ends in the 404
  // of pdf_file.
  const auto versions = lw::archived_versions();
  if (std::none_of(versions.begin(), versions.end(), [&](const lw::ArchivedVersion& v) { return v.name == name; }))
    web::abort(404);
  return pdf_file(lw::archive_dir() / name);
}

web::Response delete_rechtstext(web::Request& request) {
  const app::settings::LegalDoc& doc = doc_or_404(request);
  lw::remove_document(db::get_db(), doc.key);
  web::flash(std::string(doc.label) + " wurde entfernt.", "success");
  return back_to_tab();
}

}  // namespace

void add_settings_views() {
  // The lambda captures nothing and makes its method set itself, so it can run after this function
  // has returned. The two file views name no methods and take the default of route.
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
