#pragma once
// The pieces of the company and document settings, one file each; the
// module's add_settings_views installs them on the settings blueprint.

#include <optional>
#include <string>
#include <string_view>

#include <cstdint>

#include "jinja/value.h"
#include "support/json.h"

namespace sql {
class Connection;
}
namespace web {
class Blueprint;
class Request;
}  // namespace web

namespace app::routes::company_settings {

// Company data, tax number and logo (tab "firma").
void add_company_data_routes(web::Blueprint& bp);

// Document modes, PDF design, expense categories and shipping options.
void add_document_routes(web::Blueprint& bp);

// The shipping providers the shipping form sent (field
// `shipping_providers_json`), cleaned; nullopt when it sent none.
std::optional<support::json::Value> _read_shipping_providers_form(const web::Request& request);

// The mail section: settings, form of address, password removal, test mail.
void add_mail_routes(web::Blueprint& bp);
// What the mail section shows (never the app password).
jinja::Dict _email_context(sql::Connection& db);

// Checks and stores a new secret key of the payment provider and makes sure
// the provider's fee category exists; nullopt when there is nothing to
// report (a blank key stores nothing). Never commits.
std::optional<std::string> _save_stripe_key(sql::Connection& db, const std::optional<std::string>& key);

// The cancellation section: the rule and texts it shows, and its post.
jinja::Dict _storno_context(sql::Connection& db);
void add_storno_routes(web::Blueprint& bp);

// The legal tab: the legal documents of the current mode with their
// sources, sizes and archive.
jinja::Dict _rechtstexte_context(sql::Connection& db);
jinja::Dict _legal_doc_entry(sql::Connection& db, std::string_view doc_key);
jinja::List _legal_archive();
// The texts for digital goods: the shop's own (trimmed) and the defaults.
jinja::Dict _digital_consent_context(sql::Connection& db);
// The post of the texts for digital goods.
void add_legal_tab_routes(web::Blueprint& bp);
// The PDF file name at the end of a linked address's path, or "".
std::string _url_filename(const std::optional<std::string>& address);
// The length of UTF-8 `text` in characters, not bytes: the limits of the
// settings forms are what the user sees.
std::size_t _characters(std::string_view text);
// A file size as whole kilobytes ("2 KB"), halves to the even neighbour.
std::string _size_label(std::uintmax_t bytes);

}  // namespace app::routes::company_settings
