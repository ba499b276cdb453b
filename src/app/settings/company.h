#pragma once
// The company section of the settings tab "firma": the company data, the tax
// number (also saved from other pages) and the logo file in the data folder.
// Every save writes in one transaction and hands back its German refusals.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings/drafts.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}
namespace web {
class FileStorage;
class MultiDict;
}  // namespace web

namespace app::settings {

// The German label of a company field (a key of COMPANY_FIELDS), e.g.
// "Firmenname"; the field itself for another name.
std::string company_field_label(std::string_view field);

// Refuses one trimmed company field's value when it is longer than such a
// field holds (a name, a street, a postcode …).
support::Outcome<> company_field_refusal(std::string_view field, std::string_view value);

// Stores the posted company fields (COMPANY_FIELDS, trimmed). Refused with
// "Bitte noch ausfüllen: …" naming every required field left blank, or with
// the refusal of every field that is too long; the typed values (trimmed)
// then go into `drafts` for the next showing of the form.
support::Outcome<> save_company(sql::Connection& db, const web::MultiDict& form, Drafts& drafts);

// Stores the tax number or VAT id (trimmed). Refused when blank or longer
// than 40 characters. The value: whether it reads as a VAT id.
support::Outcome<bool> save_tax_number(sql::Connection& db, std::string_view posted);

// Puts the uploaded PNG or JPG in place as "logo.<ext>" of the data folder
// (replacing a logo of any other extension) and remembers its file name.
// Refused without a file, with another kind of file, with content that is
// not of the kind its name says and with an image documents cannot read.
support::Outcome<> save_logo(sql::Connection& db, const web::FileStorage* upload);

// Removes the logo file and its remembered name; false when there was none.
bool delete_logo(sql::Connection& db);

}  // namespace app::settings
