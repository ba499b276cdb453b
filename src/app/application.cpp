#include "app/application.h"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "app/context.h"
#include "app/errors.h"
#include "app/core/filters.h"
#include "app/db/connection.h"
#include "app/costing/filaments.h"
#include "app/core/formatting.h"
#include "app/core/numbers.h"
#include "app/form_limits.h"
#include "app/form_tokens.h"
#include "app/instance_lock.h"
#include "app/core/nav.h"
#include "app/notifications.h"
#include "app/orders/own_orders.h"
#include "app/payments/order_payments.h"
#include "app/payments/receipt_pdf.h"
#include "app/packages.h"
#include "app/routes/api.h"
#include "app/routes/blueprints.h"
#include "app/routes/costing_settings.h"
#include "app/routes/guards.h"
#include "app/routes/mail_notices.h"
#include "app/routes/company_settings.h"
#include "app/routes/legal.h"
#include "app/routes/system_settings.h"
#include "app/stripe_client.h"
#include "app/db/mail_signature.h"
#include "app/core/template_guard.h"
#include "app/core/templating.h"
#include "app/core/version.h"
#include "app/web_security.h"
#include "support/encoding.h"
#include "support/files.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/server.h"
#include "web/session.h"
#include "web/static_files.h"

namespace app {

namespace fs = std::filesystem;

namespace {

std::string random_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Zufallsquelle nicht verfuegbar");
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 0x0F];
  }
  return key;
}

bool ascii(const std::string& text) {
  for (unsigned char c : text)
    if (c > 0x7F) return false;
  return true;
}

// The memory the pages that list a whole table (or gather a year's
// documents) hold at most while they are made, measured on a busy shop
// (2,000 customers, 10,000 orders, 8,000 invoices and payments, 1,500
// expenses) with room to spare. The server admits these pages by it, so that
// a burst of them stays within its memory; every other page and request runs
// at once.
constexpr std::uint64_t MB = 1 << 20;
// What a page's queries may leave in the page cache while its text is made.
constexpr int READ_PAGES_KEPT = 256 * 1024;
constexpr std::pair<const char*, std::uint64_t> HEAVY_PAGES[] = {
    {"orders.index", 16 * MB},    {"invoices.index", 20 * MB}, {"payment_overview.index", 24 * MB},
    {"customers.index", 10 * MB}, {"materials.index", 6 * MB}, {"expenses.index", 10 * MB},
    {"articles.index", 10 * MB},  {"articles.search", 6 * MB}, {"search.index", 8 * MB},
    {"planning.index", 28 * MB},
};
// The documents made on request: the year's archive, the CSV exports and the
// PDFs printed anew for each download (what they hold here while the browser
// prints: the page's text and the finished file). They take seconds each, so
// they wait in a lane of their own, bounded in number and memory, where a
// burst of downloads never stands in front of the pages above.
constexpr std::pair<const char*, std::uint64_t> HEAVY_DOCUMENTS[] = {
    {"euer.export", 160 * MB},         {"customers.export", 10 * MB},        {"materials.export", 6 * MB},
    {"articles.export", 10 * MB},      {"orders.offer_pdf", 8 * MB},         {"orders.offer_preview", 8 * MB},
    {"invoices.form_preview", 8 * MB}, {"payments.invoice_preview", 8 * MB}, {"help.quickstart_pdf", 8 * MB},
};
// The pages among them that list every row of a table (a filter shows
// fewer) hold in proportion to its rows: at least these bytes per row, the
// costs above spread over the busy shop's rows (articles: what 300 of them
// hold together), so that a larger shop's page counts what it holds. The
// search tells its hits itself.
struct ListedTable {
  const char* endpoint;
  const char* table;
  std::uint64_t bytes_per_row;
};
constexpr ListedTable LISTED_TABLES[] = {
    {"orders.index", "orders", 1650},
    {"invoices.index", "invoices", 2600},
    {"payment_overview.index", "payments", 3100},
    {"customers.index", "customers", 5200},
    {"customers.export", "customers", 5200},
    {"expenses.index", "expenses", 6900},
    {"articles.index", "articles", 10240},
    {"articles.export", "articles", 10240},
    {"articles.search", "articles", 10240},
};

void register_blueprints(web::Application& app) {
  using namespace routes;
  app.register_blueprint(dashboard::bp());
  app.register_blueprint(customers::bp());
  app.register_blueprint(routes::orders::bp());
  app.register_blueprint(invoices::bp());
  // Views other modules add to the settings blueprint come before it is registered.
  legal::add_settings_views();
  costing_settings::add_settings_views();
  company_settings::add_settings_views();
  system_settings::add_settings_views();
  app.register_blueprint(settings::bp());
  app.register_blueprint(help::bp());
  app.register_blueprint(expenses::bp());
  app.register_blueprint(euer::bp());
  app.register_blueprint(routes::payments::bp());
  app.register_blueprint(payment_overview::bp());
  // Direct sales get their receipt from whoever records them.
  app::payments::install_receipt_maker();
  // A payment link switched off for a new invoice is checked for a last payment first.
  app::payments::install_order_payment_check();
  app.register_blueprint(payment_links::bp());
  app.register_blueprint(materials::bp());
  app.register_blueprint(articles::bp());
  app.register_blueprint(bambu::bp());
  app.register_blueprint(search::bp());
  app.register_blueprint(planning::bp());
  app.register_blueprint(quick_calc::bp());
  if (version::DEVELOPMENT_RUN) app.register_blueprint(dev_playground::bp());
  app.register_blueprint(setup::bp());
  app.register_blueprint(legal::bp());
  app.register_blueprint(update_routes::bp());
  app.register_blueprint(instance_lock::bp());
  for (const auto& [endpoint, bytes] : HEAVY_PAGES) app.set_endpoint_cost(endpoint, bytes);
  for (const auto& [endpoint, bytes] : HEAVY_DOCUMENTS)
    app.set_endpoint_cost(endpoint, bytes, web::HeavyKind::document);
}

}  // namespace

namespace {
// Fixes the session signing key: a configured key that is neither the
// placeholder nor empty is kept; otherwise the key of the key file in the
// data folder, made anew (64 lowercase hex digits) when the file is missing
// or holds fewer than 32 characters.
void _secret_key(web::Application& app, const config::Config& config) {
  const std::string& configured = config.SECRET_KEY;
  // An empty key would leave the session unsigned: it counts as unset.
  if (!configured.empty() && configured != config::SECRET_KEY_PLACEHOLDER) {
    app.config().secret_key = configured;
    app.config().values["SECRET_KEY"] = configured;
    return;
  }
  const fs::path file = config.DATA_DIR / SESSION_KEY_FILE;
  std::string key;
  try {
    const std::string content = support::files::read_file(file);
    // A file that is not ASCII text counts as unreadable.
    if (ascii(content)) key = std::string(support::text::strip(content));
  } catch (const std::exception&) {
  }
  if (key.size() < 32) {
    key = random_key();
    try {
      // Written beside and renamed over the old file, readable only by the user.
      support::files::write_atomic(file, key, 0600);
    } catch (const std::exception&) {
      // The new key then holds for this run only.
    }
  }
  app.config().secret_key = key;
  app.config().values["SECRET_KEY"] = key;
}
}  // namespace

std::unique_ptr<web::Application> create_app() {
  return create_app(config::get());
}

std::unique_ptr<web::Application> create_app(const config::Config& config) {
  // 1. ".mjs" as text/javascript: the web layer's type table has it.
  // 2. The application with its folders beside the program.
  auto app_ptr = std::make_unique<web::Application>("app");
  web::Application& app = *app_ptr;
  const fs::path root = config::files_dir(config.base_dir);
  app.config().values[ROOT_PATH_KEY] = root;
  app.set_static_folder(root / "static", "/static");
  // Browsers ask for an icon at the root whatever a page names; the
  // program's own answers there.
  app.add_url_rule("/favicon.ico", "favicon", [icons = root / "static" / "icons"](web::Request&) {
    return web::send_static_file(icons, "app.ico");
  });
  setup_templating(app, root / "templates");

  // 3. Configuration.
  for (const auto& [key, value] : config.items()) app.config().values[key] = value;
  app.config().secret_key = config.SECRET_KEY;

  // 4. Template integrity check (delivered program only).
  _guard_templates(app);

  // 5.-7. Host and origin protection, response headers, test client.
  web_security::install_guard(app);
  // No form stores a field longer than what it holds.
  app.before_request([](web::Request&) { return form_limits::check_request(); });
  app.after_request([](web::Response& response) { web_security::add_headers(response); });
  app.set_test_client_factory([](web::Application& a) -> std::unique_ptr<web::TestClient> {
    return std::make_unique<web_security::SameOriginClient>(a);
  });

  // 8. The document font for PDF pages.
  const fs::path fonts = root / "static" / "fonts";
  add_template_global(
      app, "pdf_font_faces",
      jinja::Value::function([fonts](const jinja::CallArgs&) { return _pdf_font_faces(fonts); }, "pdf_font_faces"));

  // 9. Data folder and its document folders.
  for (const fs::path& folder : {config.DATA_DIR, config.CUSTOMER_FILES_DIR, config.EXPENSE_FILES_DIR,
                                 config.INVOICE_FILES_DIR, config.PAYMENT_RECEIPT_FILES_DIR})
    fs::create_directories(folder);

  // 10. Session signing key.
  _secret_key(app, config);

  // 11. Request size limits.
  if (!app.config().max_content_length) app.config().max_content_length = MAX_CONTENT_LENGTH;
  if (!app.config().max_form_memory_size) app.config().max_form_memory_size = MAX_FORM_MEMORY_SIZE;

  // 12. Database: connection teardown, legacy rename, schema and migrations.
  db::init_app(app, config);

  // 13. Page blueprints in their fixed order; the payment provider's state for the settings page.
  register_blueprints(app);
  form_limits::install_upload_limits(app);
  stripe_client::install();
  app::db::signature::install();
  routes::mail_notices::install();

  // 14. Back targets across post, redirect and get.
  app.after_request([](web::Response& response) { nav::keep_back_after_action(response); });

  // 15. Flashed messages into the notification log.
  app.before_request([](web::Request&) -> std::optional<web::Response> {
    notifications::remember_flash_count();
    return std::nullopt;
  });
  app.after_request([](web::Response& response) { notifications::log_flashes(response); });

  // 16. Own orders have no customer flows.
  routes::guards::register_own_order_guard(app);

  // 17. Template global `here`.
  add_template_global(app, "here",
                      jinja::Value::function([](const jinja::CallArgs&) { return jinja::Value(nav::here()); }, "here"));

  // The hidden one-time token of a form that books money.
  add_template_global(
      app, "form_token_field",
      jinja::Value::function([](const jinja::CallArgs&) { return jinja::Value::safe(form_tokens::hidden_field()); },
                             "form_token_field"));

  // 18. Template filters.
  add_template_filter(app, "de_date", [](const jinja::Value& v, const jinja::CallArgs&) { return _format_date_de(v); });
  add_template_filter(app, "groupby_day",
                      [](const jinja::Value& v, const jinja::CallArgs&) { return _group_by_day(v); });
  add_template_filter(app, "de_money",
                      [](const jinja::Value& v, const jinja::CallArgs&) { return numbers::format_money_de(v); });
  add_template_filter(app, "money_field",
                      [](const jinja::Value& v, const jinja::CallArgs&) { return numbers::format_money_field(v); });
  add_template_filter(app, "rate_field",
                      [](const jinja::Value& v, const jinja::CallArgs&) { return numbers::format_rate_field(v); });
  add_template_filter(app, "de_cost",
                      [](const jinja::Value& v, const jinja::CallArgs&) { return numbers::format_cost_de(v); });
  add_template_filter(app, "de_number", [](const jinja::Value& v, const jinja::CallArgs& a) {
    const int places = !a.args.empty() && a.args[0].is_int() ? static_cast<int>(a.args[0].as_int()) : 4;
    return numbers::format_number_de(v, places);
  });
  add_template_filter(app, "de_percent",
                      [](const jinja::Value& v, const jinja::CallArgs&) { return numbers::format_percent_de(v); });
  add_template_filter(app, "tax_id",
                      [](const jinja::Value& v, const jinja::CallArgs&) { return formatting::tax_id_label(v); });
  add_template_filter(app, "swatch_bg", [](const jinja::Value& v, const jinja::CallArgs&) {
    if (v.is_none() || v.is_undefined()) return jinja::Value(app::costing::filaments::swatch_css(std::nullopt));
    return jinja::Value(app::costing::filaments::swatch_css(v.is_string() ? v.str() : v.to_string()));
  });

  // 19. JSON API and notifications page.
  routes::api::add_rules(app);

  // 20. Common template context.
  const fs::path static_folder = root / "static";
  add_context_processor(app, [static_folder] { return inject_status(static_folder); });
  // The text of a page is made from what its view has read: the pages of
  // the database file that its queries left in the connection's cache (2 MB
  // after a whole table) are given back before it is made, not when the
  // request ends.
  add_context_processor(app, [] {
    try {
      sqlite3* handle = db::get_db().handle();
      int cached = 0, highest = 0;
      if (sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_USED, &cached, &highest, 0) == SQLITE_OK &&
          cached > READ_PAGES_KEPT)
        sqlite3_db_release_memory(handle);
    } catch (...) {
      // Without a database there is nothing to give back.
    }
    return jinja::Dict();
  });

  // 21. Document-mode guard; 22. first-run guard.
  routes::guards::register_package_guard(app);
  routes::setup::register_guard(app);

  // A page that lists a whole table is counted for its rows before it reads
  // them (last: a page a guard redirects reads nothing).
  app.before_request([](web::Request& request) -> std::optional<web::Response> {
    if (!request.endpoint) return std::nullopt;
    for (const ListedTable& listed : LISTED_TABLES)
      if (*request.endpoint == listed.endpoint) {
        const auto rows = db::get_db().query_one(std::string("SELECT COUNT(*) FROM ") + listed.table);
        if (rows) web::hold_memory(static_cast<std::uint64_t>((*rows)[0].as_int()) * listed.bytes_per_row);
        break;
      }
    return std::nullopt;
  });

  // 23. Error pages.
  register_error_pages(app);
  return app_ptr;
}

int serve(const std::string& host, int port, const std::function<void(int port)>& on_ready) {
  auto app = create_app();
  web::Server server(*app);
  const int bound = server.bind(host, port);
  if (on_ready) on_ready(bound);
  server.serve();
  return 0;
}

}  // namespace app
