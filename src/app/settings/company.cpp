#include "app/settings/company.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/formatting.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/files.h"
#include "app/pdf/images.h"
#include "app/readiness.h"
#include "app/form_support.h"
#include "app/upload_kinds.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/text.h"
#include "web/form_data.h"

namespace app::settings {

namespace {

namespace fs = std::filesystem;

// The largest tax number or VAT id the form takes, in characters.
constexpr std::size_t MAX_TAX_NUMBER_CHARACTERS = 40;

// Each company field with its label and the most characters it holds.
struct CompanyField {
  std::string_view field;
  std::string_view label;
  std::size_t max_characters;
};
constexpr std::array<CompanyField, 8> COMPANY_FIELD_RULES{{
    {"company_name", "Firmenname", 200},
    {"company_owner_name", "Name des Inhabers", 200},
    {"company_street", "Straße", 200},
    {"company_zip_code", "PLZ", 20},
    {"company_city", "Ort", 100},
    {"company_email", "E-Mail", 254},
    {"company_phone", "Telefon", 50},
    {"company_tax_number", "Steuernummer oder USt-IdNr.", MAX_TAX_NUMBER_CHARACTERS},
}};

const CompanyField* company_field_rule(std::string_view field) {
  for (const CompanyField& rule : COMPANY_FIELD_RULES)
    if (rule.field == field) return &rule;
  return nullptr;
}

// The extension the logo is stored under: the part after the last dot of
// the file name made safe, lower-cased (the whole safe name without a dot).
std::string logo_extension(std::string_view uploaded_name) {
  const std::string safe = files::safe_file_name(uploaded_name);
  const std::size_t dot = safe.rfind('.');
  return support::text::lower(dot == std::string::npos ? safe : safe.substr(dot + 1));
}

}  // namespace

std::string company_field_label(std::string_view field) {
  const CompanyField* rule = company_field_rule(field);
  return std::string(rule ? rule->label : field);
}

support::Outcome<> company_field_refusal(std::string_view field, std::string_view value) {
  // The postcode and the address are printed on every paper and mail: checked
  // by their form as the customer form checks an address.
  if (field == "company_zip_code" && !value.empty() && !customers::german_postcode_valid(std::string(value)))
    return support::Outcome<>::refused(std::string("Die PLZ hat fünf Ziffern, z. B. 50823 – bitte prüfen."));
  if (field == "company_email" && !value.empty() && !customers::email_valid(std::string(value)))
    return support::Outcome<>::refused(std::string("Die E-Mail-Adresse sieht nicht gültig aus."));
  const CompanyField* rule = company_field_rule(field);
  if (!rule || form_support::characters(value) <= rule->max_characters) return support::Outcome<>::ok({});
  return support::Outcome<>::refused("„" + std::string(rule->label) + "“ darf höchstens " +
                                     std::to_string(rule->max_characters) + " Zeichen lang sein.");
}

support::Outcome<> save_company(sql::Connection& db, const web::MultiDict& form, Drafts& drafts) {
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& [field, key] : COMPANY_FIELDS)
    values[std::string(field)] = form_support::trimmed(form, std::string(field));

  std::vector<std::string> missing;
  if (values["company_name"].empty()) missing.emplace_back("Firmenname");
  for (std::string& label : readiness::missing_company_fields(values)) missing.push_back(std::move(label));
  std::vector<std::string> refusals;
  if (!missing.empty()) refusals.push_back("Bitte noch ausfüllen: " + support::text::join(missing, ", ") + ".");
  for (const auto& [field, key] : COMPANY_FIELDS)
    if (const auto checked = company_field_refusal(field, values.at(std::string(field))); !checked)
      refusals.push_back(checked.error());
  if (!refusals.empty()) {
    // The page frame shows these values once instead of the stored ones.
    nlohmann::json draft = nlohmann::json::object();
    for (const auto& [field, value] : values) draft[field] = value;
    drafts.set(DraftForm::company, std::move(draft));
    return support::Outcome<>::refused(std::move(refusals));
  }
  db.transaction([&] {
    for (const auto& [field, key] : COMPANY_FIELDS) db::set_setting(db, key, values.at(std::string(field)));
  });
  return support::Outcome<>::ok({});
}

support::Outcome<bool> save_tax_number(sql::Connection& db, std::string_view posted) {
  const std::string value(support::text::strip(posted));
  if (value.empty()) return support::Outcome<bool>::refused("Bitte die Steuernummer oder USt-IdNr. eintragen.");
  if (!company_field_refusal("company_tax_number", value))
    return support::Outcome<bool>::refused("Die Steuernummer ist zu lang – bitte prüfen.");
  db.transaction([&] { db::set_setting(db, "company_tax_number", value); });
  return support::Outcome<bool>::ok(formatting::tax_id_label(std::string_view(value)).starts_with("USt-IdNr."));
}

support::Outcome<> save_logo(sql::Connection& db, const web::FileStorage* upload) {
  if (!upload || upload->filename().empty()) return support::Outcome<>::refused("Bitte eine Bilddatei auswählen.");
  const std::string extension = logo_extension(upload->filename());
  if (std::find(LOGO_ALLOWED_EXTENSIONS.begin(), LOGO_ALLOWED_EXTENSIONS.end(), extension) ==
      LOGO_ALLOWED_EXTENSIONS.end())
    return support::Outcome<>::refused("Logo muss eine PNG- oder JPG-Datei sein.");
  // Every document prints the logo: a file that is no image of its kind is
  // refused here, before anything of the old logo goes.
  const std::string takes = "Das Logo muss eine PNG- oder JPG-Datei sein.";
  if (auto taken = upload_kinds::check_content(*upload, extension, takes); !taken) return taken;
  if (!pdf::images::is_readable_logo(upload->path()))
    return support::Outcome<>::refused("\u201e" + upload_kinds::display_name(upload->filename()) +
                                       "\u201c l\u00e4sst sich nicht als Bild lesen. " + takes);
  const fs::path data_dir = current_data_dir();
  for (std::string_view e : LOGO_ALLOWED_EXTENSIONS) fs::remove(data_dir / ("logo." + std::string(e)));
  files::save_upload(*upload, data_dir / ("logo." + extension));

  // Only the last part of a path some browsers send along.
  std::string name = upload->filename();
  std::replace(name.begin(), name.end(), '\\', '/');
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  db.transaction([&] { db::set_setting(db, LOGO_UPLOAD_FILENAME_KEY, name); });
  return support::Outcome<>::ok({});
}

bool delete_logo(sql::Connection& db) {
  const auto path = get_logo_path();
  if (!path) return false;
  fs::remove(*path);
  db.transaction([&] { db::set_setting(db, LOGO_UPLOAD_FILENAME_KEY, ""); });
  return true;
}

}  // namespace app::settings
