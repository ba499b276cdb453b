// Cancellation rules and the shop's legal documents: switches, texts, the
// document mode and sources, footer links, document files and the legal PDFs
// that go with an offer or invoice mail.

#include <stdexcept>

#include "app/db/connection.h"
#include "app/db/settings.h"
#include "support/text.h"

namespace app::settings {

namespace fs = std::filesystem;

bool get_cancel_goodwill_allowed(sql::Connection& db) {
  return _get_bool_setting(db, CANCEL_GOODWILL_ALLOWED_KEY, true);
}
bool get_cancel_goodwill_requires_reason(sql::Connection& db) {
  return _get_bool_setting(db, CANCEL_GOODWILL_REQUIRES_REASON_KEY, true);
}
bool get_cancel_fee_increase_allowed(sql::Connection& db) {
  return _get_bool_setting(db, CANCEL_FEE_INCREASE_ALLOWED_KEY, false);
}

namespace {

std::string text_setting(sql::Connection& db, std::string_view key) {
  return db::get_setting(db, key).value_or("");
}

// "agb" and "_source_type" give "legal_agb_source_type", one of the keys that
// _migrate_legal_documents writes.
std::string doc_setting_key(std::string_view doc_key, std::string_view ending) {
  std::string key = "legal_";
  key += doc_key;
  key += ending;
  return key;
}

}  // namespace

std::string get_cancel_legal_reference(sql::Connection& db) {
  return text_setting(db, CANCEL_LEGAL_REFERENCE_KEY);
}
std::string get_return_address(sql::Connection& db) {
  return text_setting(db, RETURN_ADDRESS_KEY);
}
std::string get_small_trader_note(sql::Connection& db) {
  // Trimmed before the test, so a note of nothing but blanks gives the default too. The other
  // texts here are returned as stored.
  const std::string note(support::text::strip(text_setting(db, SMALL_TRADER_NOTE_KEY)));
  return note.empty() ? std::string(DEFAULT_SMALL_TRADER_NOTE) : note;
}
std::string get_legal_documents_version_label(sql::Connection& db) {
  return text_setting(db, LEGAL_DOCUMENTS_VERSION_LABEL_KEY);
}

std::string get_legal_documents_mode(sql::Connection& db) {
  const std::string mode = db::get_setting(db, LEGAL_DOCUMENTS_MODE_KEY, std::string("combined")).value_or("");
  // Whatever is stored, callers see one of two words: an absent, empty or unknown value reads as
  // "combined". Code elsewhere can therefore test for one mode and treat the rest as the other.
  return mode == "separate" ? "separate" : "combined";
}

std::string get_legal_doc_source_type(sql::Connection& db, std::string_view doc_key) {
  const std::string type =
      db::get_setting(db, doc_setting_key(doc_key, "_source_type"), std::string("upload")).value_or("");
  // As with the mode, every value but "url" falls back to "upload".
  return type == "url" ? "url" : "upload";
}

std::string get_legal_doc_source_url(sql::Connection& db, std::string_view doc_key) {
  return text_setting(db, doc_setting_key(doc_key, "_source_url"));
}

FooterLinks get_legal_footer_links(sql::Connection& db) {
  FooterLinks links;
  links.separate = get_legal_documents_mode(db) == "separate";
  links.terms_url = text_setting(db, LEGAL_TERMS_LINK_KEY);
  // The withdrawal address is filled in only in separate mode. One stored earlier is kept in the
  // settings but not handed out, and checkout_notice then falls back to the terms address.
  if (links.separate) links.withdrawal_url = text_setting(db, LEGAL_WITHDRAWAL_LINK_KEY);
  links.privacy_url = text_setting(db, LEGAL_PRIVACY_LINK_KEY);
  return links;
}

std::vector<const LegalDoc*> legal_docs_in_use(std::string_view mode) {
  if (mode == "separate") return {find_legal_doc("agb"), find_legal_doc("withdrawal")};
  return {find_legal_doc("combined")};
}

// Three outcomes: the path if the file exists, nullopt if it has not been provided, and an
// exception for an unknown key or a failed look-up. Callers may thus treat nullopt as a plain "not
// there".
std::optional<fs::path> get_legal_doc_path(const fs::path& data_dir, std::string_view doc_key) {
  const LegalDoc* doc = find_legal_doc(doc_key);
  if (!doc) throw std::out_of_range("unbekanntes Rechtsdokument: " + std::string(doc_key));
  fs::path path = data_dir / LEGAL_DOCS_FOLDER / doc->filename;
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  // exists() also returns false when the check itself fails, for example for lack of access
  // rights. That case is thrown, so that it does not pass for a document nobody has uploaded.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("Rechtsdokument nicht lesbar", path, ec);
  return std::nullopt;
}

std::optional<fs::path> get_legal_doc_path(sql::Connection&, std::string_view doc_key) {
  return get_legal_doc_path(current_data_dir(), doc_key);
}

// Decides which PDFs a mail must carry. Combined mode needs its one document for offers and
// invoices alike. In separate mode an offer takes the withdrawal document alone, while an invoice
// takes the terms and then the withdrawal document.
LegalAttachments resolve_legal_attachments(sql::Connection& db, const fs::path& data_dir, std::string_view order_type,
                                           std::string_view email_purpose) {
  LegalAttachments result;
  // For other orders and purposes the result has neither paths nor a missing label, which means
  // "nothing needed" rather than "something absent".
  if ((order_type != "standard" && order_type != "digital") || (email_purpose != "offer" && email_purpose != "invoice"))
    return result;
  std::vector<std::string_view> wanted;
  if (get_legal_documents_mode(db) == "combined")
    wanted = {"combined"};
  else if (email_purpose == "offer")
    wanted = {"withdrawal"};
  else
    wanted = {"agb", "withdrawal"};
  for (std::string_view key : wanted) {
    const std::optional<fs::path> path = get_legal_doc_path(data_dir, key);
    if (!path) {
      // All or nothing: paths already collected are dropped, so a mail cannot go out with half of
      // its documents. The label names the first one missing, in the order of the list.
      result.paths.clear();
      result.missing_label = std::string(find_legal_doc(key)->label);
      return result;
    }
    result.paths.push_back(*path);
  }
  return result;
}

LegalAttachments resolve_legal_attachments(sql::Connection& db, std::string_view order_type,
                                           std::string_view email_purpose) {
  // Individual orders and other purposes need no data folder at all.
  if ((order_type != "standard" && order_type != "digital") || (email_purpose != "offer" && email_purpose != "invoice"))
    return {};
  return resolve_legal_attachments(db, current_data_dir(), order_type, email_purpose);
}

// Differs from resolve_legal_attachments in two ways: separate mode lists the terms as well as the
// withdrawal document, and a missing file is left out while the others are still returned.
std::vector<std::pair<std::string, fs::path>> offer_legal_docs(sql::Connection& db, const fs::path& data_dir,
                                                               std::string_view order_type) {
  if (order_type != "standard" && order_type != "digital") return {};
  // The labels an offer names its attachments with, not the upload slots' labels.
  std::vector<std::pair<std::string_view, std::string_view>> wanted;
  if (get_legal_documents_mode(db) == "combined")
    wanted = {{"combined", "AGB und Widerrufsbelehrung"}};
  else
    wanted = {{"agb", "AGB"}, {"withdrawal", "Widerrufsbelehrung"}};
  std::vector<std::pair<std::string, fs::path>> docs;
  for (const auto& [key, label] : wanted)
    if (const std::optional<fs::path> path = get_legal_doc_path(data_dir, key)) docs.emplace_back(label, *path);
  return docs;
}

std::vector<std::pair<std::string, fs::path>> offer_legal_docs(sql::Connection& db, std::string_view order_type) {
  // Repeats the test of the other overload so that current_data_dir() is not called for orders
  // that need no documents.
  if (order_type != "standard" && order_type != "digital") return {};
  return offer_legal_docs(db, current_data_dir(), order_type);
}

}  // namespace app::settings
