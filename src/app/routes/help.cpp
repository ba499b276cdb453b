// Blueprint `help` under /hilfe: the help overview and the quick-start guide,
// as a page and as a PDF printed by the shared headless browser.
#include <algorithm>
#include <cctype>

#include "app/backup.h"
#include "app/core/config.h"
#include "app/core/templating.h"
#include "app/core/version.h"
#include "app/routes/blueprints.h"
#include "platform/pdf_printer.h"
#include "web/response.h"

namespace app::routes::help {

namespace {

// The guide names the data folder in use, where the backups and the files
// they do not hold lie.
jinja::Dict base_context() {
  jinja::Dict context;
  context.set(std::string("app_name"), jinja::Value(version::APP_NAME));
  context.set(std::string("app_version"), jinja::Value(version::APP_VERSION));
  context.set(std::string("data_dir_path"), jinja::Value(config::config_path("DATA_DIR").string()));
  context.set(std::string("backup_keep_days"), jinja::Value(backup::KEEP_DAYS));
  return context;
}

web::Response index(web::Request&) {
  return render_page("help/index.html", base_context());
}

web::Response quickstart(web::Request&) {
  return render_page("help/schnellstart.html", base_context());
}

bool plain_token(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Errors of the browser run are left to the application's error page.
web::Response quickstart_pdf(web::Request& request) {
  const std::string html = render_template("help/schnellstart_pdf.html", base_context());
  platform::PdfOptions options;
  options.margin_top_mm = 15;
  options.margin_bottom_mm = 15;
  options.margin_left_mm = 15;
  options.margin_right_mm = 15;
  web::Response response(platform::PdfPrinter::shared().print(html, options));
  response.set_content_type("application/pdf");
  response.headers.set("Content-Disposition",
                       web::content_disposition(true, std::string(version::APP_NAME) + "-Schnellstart.pdf"));
  // The page waits for this cookie to know that the download has begun.
  if (const auto token = request.args.get("t"); token && plain_token(*token)) {
    web::CookieOptions cookie;
    cookie.max_age = 60;
    cookie.path = "/hilfe";
    cookie.http_only = false;
    cookie.same_site = "Lax";
    response.set_cookie("hilfe_pdf_fertig", *token, cookie);
  }
  return response;
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint blueprint("help", "/hilfe");
  static const bool built = [] {
    blueprint.route("/", "index", index);
    blueprint.route("/schnellstart", "quickstart", quickstart);
    blueprint.route("/schnellstart.pdf", "quickstart_pdf", quickstart_pdf);
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::help
