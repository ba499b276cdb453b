#pragma once
// The views of the company and document settings, one file each; the
// module's add_settings_views installs them on the settings blueprint.

namespace web {
class Blueprint;
}

namespace app::routes::company_settings {

// Company data, tax number and logo (tab "firma").
void add_company_data_routes(web::Blueprint& bp);

// Document modes, PDF design, expense categories and shipping options.
void add_document_routes(web::Blueprint& bp);

// The mail section: settings, form of address, password removal, test mail.
void add_mail_routes(web::Blueprint& bp);

// The cancellation section's post.
void add_storno_routes(web::Blueprint& bp);

// The post of the texts for digital goods.
void add_legal_tab_routes(web::Blueprint& bp);

}  // namespace app::routes::company_settings
