/*
 * Runs the checks of the self-test one after another against one application and its in-process
 * client, and turns the outcome into output lines and an exit code. A check is a function that
 * returns a detail text when it passes and throws when it fails; check() catches the exception, so
 * the remaining checks still run. The temporary folder has to be named in KESTRUN_DATA_DIR before
 * self_test() creates the application. At the end browser, client and application are shut down in
 * that order, and only then is the folder deleted.
 */
#include "desktop_app/self_test.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "app/application.h"
#include "app/core/template_guard.h"
#include "app/core/templating.h"
#include "app/core/third_party.h"
#include "app/core/version.h"
#include "app/db/connection.h"
#include "app/terms.h"
#include "app/updater/updater.h"
#include "desktop_app/desktop_app.h"
#include "platform/pdf_printer.h"
#include "web/app.h"
#include "web/testing.h"

namespace desktop_app {

namespace fs = std::filesystem;

namespace {

// The pages of a fresh program: the start page (on a fresh folder a redirect
// to the wizard, which counts as an answer), the wizard, the system settings,
// help, the terms of use, and two static files.
constexpr const char* PAGE_PATHS[] = {
    "/",
    "/einrichtung/willkommen",
    "/einstellungen/?tab=system",
    "/hilfe/",
    "/hilfe/schnellstart",
    "/rechtliches/nutzungsbedingungen",
    "/static/css/app.css",
    "/static/icons/app.ico",
};

// The window layer's web view library: loading it proves the window can be built.
constexpr const char* WINDOW_LIBRARY = "libwebkit2gtk-4.1.so.0";

std::string demangled(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so the pointer frees it with std::free rather
  // than delete. When demangling fails, the raw type name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Bytes in a printable form: printable ASCII as it is, backslash and quote
// escaped, anything else as \xNN.
std::string printable(std::string_view bytes) {
  std::string out;
  // Read as unsigned, so that bytes from 0x80 up compare as 128 to 255 and give exactly two hex
  // digits; a signed char would turn negative here.
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Room for the backslash, the x, two digits and the closing zero: byte 0x00 becomes \x00,
      // byte 0xe4 becomes \xe4.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

void say(std::ostream& out, const std::string& line) {
  // Flushed line by line, so the results so far are visible even if a later check hangs or ends
  // the process.
  out << line << '\n' << std::flush;
}

std::string pages(web::TestClient& client) {
  std::string detail;
  for (const char* path : PAGE_PATHS) {
    const int status = client.get(path).status;
    // The first page with a status of 400 or more ends the check and the remaining paths are not
    // asked. Otherwise the detail grows to a list such as "/ 302, /hilfe/ 200".
    if (status >= 400) throw std::runtime_error(std::string(path) + " -> " + std::to_string(status));
    if (!detail.empty()) detail += ", ";
    detail += std::string(path) + " " + std::to_string(status);
  }
  const std::string version = app::terms::VERSION();
  const std::string text = app::terms::render_html().to_string();
  // A status below 400 alone does not prove that the terms are there, so the version must not be
  // the placeholder "?" and the rendered text must contain an expected word.
  if (version == "?" || text.find("Nutzungsrecht") == std::string::npos)
    throw std::runtime_error("Nutzungsbedingungen fehlen oder ohne Fassung");
  return detail + ", Nutzungsbedingungen Fassung " + version;
}

std::string protection(web::Application& application, web::TestClient& client) {
  // The cast gives null both for a missing loader and for one of another type, so either case
  // fails the check.
  if (!std::dynamic_pointer_cast<app::CheckedLoader>(app::template_loader(application)))
    throw std::runtime_error("Vorlagen werden nicht geprueft");
  if (application.blueprints().count("dev_playground")) throw std::runtime_error("/dev-Seiten im Setup");
  // Built by hand because the request needs an Origin header that is not our own. Only 403 passes:
  // a 404 from a renamed route would fail too, since it does not show that the origin was the
  // reason.
  web::TestRequest request;
  request.method = "POST";
  request.path = "/einstellungen/versandoptionen";
  request.headers.set("Origin", "https://fremde-seite.example");
  const int status = client.open(request).status;
  if (status != 403)
    throw std::runtime_error("Anfrage einer fremden Seite nicht abgewiesen (" + std::to_string(status) + ")");
  return "Vorlagen geprueft, fremde Anfragen abgewiesen";
}

std::string pdf(web::TestClient& client) {
  const auto response = client.get("/hilfe/schnellstart.pdf");
  const std::string body = response.data();
  // rfind with position 0 tests only the beginning of the body. On failure its first 40 bytes go
  // into the message, escaped, because they may be binary.
  if (response.status != 200 || body.rfind("%PDF", 0) != 0)
    throw std::runtime_error("Status " + std::to_string(response.status) + ", " + printable(body.substr(0, 40)));
  // Whole kilobytes, rounded down: 2047 bytes are shown as "1 KB".
  return std::to_string(body.size() / 1024) + " KB";
}

std::string window_library() {
  void* handle = dlopen(WINDOW_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    // dlerror() clears its message when it is read, so it is called once and the result kept.
    const char* error = dlerror();
    throw std::runtime_error(error ? error : WINDOW_LIBRARY);
  }
  dlclose(handle);
  return std::string("WebKitGTK 4.1 (") + WINDOW_LIBRARY + ") geladen";
}

std::string data_files(const StartConstants& c) {
  const app::third_party::Paths& shipped = app::third_party::paths();
  const fs::path wanted[] = {app::updater::NEWS_FILE(), shipped.LICENSE_DIR, app::db::schema_path(c.PROJECT_DIR),
                             shipped.NOTICES_FILE};
  std::string missing;
  // Collects every missing path before failing, so one run names them all. With the error code,
  // exists() answers false instead of throwing, so a path that cannot be examined counts as
  // missing.
  for (const fs::path& path : wanted) {
    std::error_code ec;
    if (fs::exists(path, ec)) continue;
    if (!missing.empty()) missing += ", ";
    missing += path.string();
  }
  if (!missing.empty()) throw std::runtime_error("fehlt: " + missing);
  return "";
}

}  // namespace

fs::path _prepare_self_test_folder() {
  // mkdtemp replaces the six X in place, so this must be a writable string; afterwards it holds
  // the real path.
  std::string templ = (fs::temp_directory_path() / "norvelka-selbsttest-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("Selbsttest-Ordner konnte nicht angelegt werden: " + templ);
  // The 1 overwrites a value already set, so the test does not run on a folder named by the
  // caller's environment.
  setenv("KESTRUN_DATA_DIR", templ.c_str(), 1);
  return templ;
}

void check(std::ostream& out, std::vector<std::string>& failures, const std::string& name,
           const std::function<std::string()>& func) {
  try {
    const std::string detail = func();
    say(out, "OK    " + name + (detail.empty() ? "" : " - " + detail));
  } catch (const std::exception& e) {
    failures.push_back(name);
    // typeid on the reference gives the thrown type, not std::exception, so the line names the
    // actual error class.
    const std::string kind = demangled(typeid(e));
    say(out, "FEHLER " + name + ": " + kind + "('" + e.what() + "')");
    std::cerr << "Selbsttest " << name << ": " << kind << ": " << e.what() << std::endl;
  }
}

int self_test(const StartConstants& c) {
  std::vector<std::string> failures;
  say(std::cout, std::string("VERSION ") + app::version::APP_VERSION);
  const char* folder = std::getenv("KESTRUN_DATA_DIR");
  // Copied before the application is created. Without the variable the path stays empty and
  // nothing is deleted at the end.
  const fs::path data_dir = folder ? fs::path(folder) : fs::path();

  std::unique_ptr<web::Application> application = app::create_app();
  std::unique_ptr<web::TestClient> client = application->test_client();
  check(std::cout, failures, "Seiten", [&] { return pages(*client); });
  check(std::cout, failures, "Schutz", [&] { return protection(*application, *client); });
  check(std::cout, failures, "PDF (DevTools/Chromium)", [&] { return pdf(*client); });
  check(std::cout, failures, "Programmfenster-Bibliothek", [] { return window_library(); });
  check(std::cout, failures, "Datendateien", [&] { return data_files(c); });
  // The browser that printed the PDF ends with the test, not with the process.
  platform::PdfPrinter::shared().shutdown();
  // The client was made from the application, so it goes first; both are gone before their data
  // folder is removed.
  client.reset();
  application.reset();

  if (!data_dir.empty()) {
    std::error_code ec;
    // A folder that cannot be removed completely does not change the result of the test.
    fs::remove_all(data_dir, ec);
  }
  if (failures.empty()) {
    say(std::cout, "SELBSTTEST OK");
    return 0;
  }
  std::string names;
  for (const std::string& name : failures) names += (names.empty() ? "" : ", ") + name;
  say(std::cout, "SELBSTTEST FEHLGESCHLAGEN: " + names);
  return 1;
}

}  // namespace desktop_app
