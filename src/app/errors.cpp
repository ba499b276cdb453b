#include "app/errors.h"

#include <sqlite3.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <optional>

#include "app/backup.h"
#include "app/core/filters.h"
#include "app/core/templating.h"
#include "app/core/version.h"
#include "app/db/connection.h"
#include "sql/error.h"
#include "web/app.h"
#include "web/context.h"
#include "web/errors.h"
#include "web/request.h"

namespace app {

const std::map<int, std::pair<std::string, std::string>> ERROR_TEXTS = {
    {404,
     {"Seite nicht gefunden",
      "Diese Seite gibt es nicht (mehr) \u2013 vielleicht wurde der Eintrag gelöscht oder der Link ist veraltet."}},
    {405,
     {"Aktion nicht möglich",
      std::string("Diese Aktion kann so nicht ausgeführt werden. Bitte über die Schaltflächen in ") +
          version::APP_NAME + " arbeiten."}},
    {500,
     {"Etwas ist schiefgelaufen",
      "Bei dieser Aktion ist ein unerwarteter Fehler aufgetreten. Bereits gespeicherte Daten sind nicht betroffen. "
      "Bitte prüfe kurz, ob die Aktion trotzdem ausgeführt wurde, bevor du sie wiederholst."}},
};

namespace {

// Database faults that end a request, as pages with status 503: they pass
// when the other program lets go of the database or the drive can be
// written again, and the next try can succeed.
const std::pair<std::string, std::string> DATABASE_BUSY_TEXT = {
    "Datenbank belegt",
    std::string("Die Datenbank ist gerade von einem anderen Programm belegt, deshalb konnte die Aktion nicht "
                "ausgeführt werden. Bitte das andere Programm (z. B. eine Sicherung oder ein zweites ") +
        version::APP_NAME + ") beenden und es dann noch einmal versuchen."};
const std::pair<std::string, std::string> DATA_FOLDER_READ_ONLY_TEXT = {
    "Datenordner nicht beschreibbar",
    "Der Datenordner kann gerade nicht beschrieben werden (schreibgeschützt, voll oder das Laufwerk nicht "
    "verbunden), deshalb wurde nichts gespeichert. Bitte das Laufwerk prüfen und es dann noch einmal versuchen."};

// The data folder of the running application; empty when it has none configured.
std::filesystem::path configured_data_dir() {
  try {
    const std::any& value = web::current_app().config().values.at("DATA_DIR");
    if (const auto* text = std::any_cast<std::string>(&value)) return *text;
    if (const auto* path = std::any_cast<std::filesystem::path>(&value)) return *path;
  } catch (...) {
  }
  return {};
}

// A database damaged while the program runs: nothing the next try can mend,
// so the page says what happened and where the backups are instead of the
// general comfort that stored data are unaffected.
std::pair<std::string, std::string> damaged_database_text() {
  std::string text = std::string(DAMAGED_DATABASE_SENTENCE) + " Deshalb konnte die Aktion nicht ausgeführt werden.";
  const std::filesystem::path data_dir = configured_data_dir();
  if (!data_dir.empty()) text += " " + backup::restore_hint(data_dir);
  return {DAMAGED_DATABASE_TITLE, text};
}

// The text of a database fault the owner can do something about; none for
// every other error.
std::optional<std::pair<std::string, std::string>> database_fault_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const sql::BusyError&) {
    return DATABASE_BUSY_TEXT;
  } catch (const sql::Error& e) {
    switch (e.code()) {
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
        return damaged_database_text();
      case SQLITE_READONLY:
      case SQLITE_IOERR:
      case SQLITE_CANTOPEN:
      case SQLITE_FULL:
      case SQLITE_PERM:
        return DATA_FOLDER_READ_ONLY_TEXT;
      default:
        return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool is_database_fault(std::exception_ptr error) {
  return error && database_fault_text(error).has_value();
}

namespace {

// Faults the server finds in the request itself (before any view ran); a
// status not listed gets the text of 400.
const std::map<int, std::pair<std::string, std::string>> request_fault_texts = {
    {400,
     {"Anfrage nicht lesbar",
      "Die Anfrage kam unvollständig oder fehlerhaft an und wurde nicht ausgeführt. Bitte die Seite neu laden und es "
      "noch einmal versuchen."}},
    {413,
     {"Daten zu groß",
      "Die gesendeten Daten sind größer als erlaubt und wurden nicht angenommen. Bitte eine kleinere Datei wählen."}},
    {503,
     {"Gerade viel zu tun",
      "Gerade werden sehr viele Exporte und Dokumente auf einmal erstellt, deshalb wurde diese Anfrage nicht "
      "ausgeführt. Bitte es in einem Moment noch einmal versuchen."}},
    {414,
     {"Adresse zu lang",
      "Die Adresse ist zu lang und wurde nicht ausgeführt. Bitte einen kürzeren Suchbegriff oder weniger Filter "
      "wählen."}},
};

// The page (JSON {"error": title} under /api/) for the current request.
web::Response render_for_request(int code, const std::string& title, const std::string& text) {
  const web::Request& request = web::request();
  if (request.path.rfind("/api/", 0) == 0) return web::jsonify(nlohmann::json{{"error", title}}, code);
  std::optional<std::string> back_url;
  const auto referer = request.headers.get("Referer");
  if (referer && !referer->empty() && *referer != request.url()) back_url = *referer;
  return render_error_page(code, title, text, back_url);
}

}  // namespace

// A body bound as the 413 page names it ("20 MB", "2 GB").
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mb = 1024 * 1024, gb = 1024 * mb;
  if (bytes >= gb && bytes % gb == 0) return std::to_string(bytes / gb) + " GB";
  if (bytes >= mb && bytes % mb == 0) return std::to_string(bytes / mb) + " MB";
  if (bytes >= mb) return std::to_string(bytes / mb) + "," + std::to_string(bytes % mb * 10 / mb) + " MB";
  return std::to_string((bytes + 1023) / 1024) + " KB";
}

namespace {
// The built-in page, "{title}" and "{text}" filled in.
std::string _fallback_error_html(const std::string& raw_title, const std::string& raw_text) {
  // The texts are the program's own, but a folder name in them may hold "<" or "&".
  const std::string title = jinja::escape_html(raw_title);
  const std::string text = jinja::escape_html(raw_text);
  return "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         title +
         "</title>\n<style>\n"
         "body{font-family:system-ui,sans-serif;background:#fafafa;color:#171717;display:flex;"
         "align-items:center;justify-content:center;min-height:100vh;margin:0;padding:16px}\n"
         "@media (prefers-color-scheme: dark){body{background:#0a0a0a;color:#e5e5e5}}\n"
         "div{max-width:28rem;text-align:center}\n"
         "p{color:#737373;font-size:14px}\n"
         "a{color:inherit}\n"
         "</style>\n</head>\n<body>\n<div>\n<h1 style=\"font-size:20px\">" +
         title + "</h1>\n<p>" + text + "</p>\n<p><a href=\"/\">Zur Startseite</a></p>\n</div>\n</body>\n</html>\n";
}
}  // namespace

web::Response render_error_page(int code, const std::string& title, const std::string& text,
                                const std::optional<std::string>& back_url) {
  try {
    jinja::Dict context;
    context.set(std::string("code"), jinja::Value(code));
    context.set(std::string("title"), jinja::Value(title));
    context.set(std::string("text"), jinja::Value(text));
    context.set(std::string("back_url"), back_url ? jinja::Value(*back_url) : jinja::Value::none());
    context.set(std::string("occurred_at"), jinja::Value(local_timestamp_now()));
    return web::html(render_template("error.html", context), code);
  } catch (...) {
    web::current_app().logger().exception("Fehlerseite konnte nicht gerendert werden");
    return web::html(_fallback_error_html(title, text), code);
  }
}

namespace {
// The answer for status `code` in the current request.
web::Response _render(int code) {
  auto entry = ERROR_TEXTS.find(code);
  if (entry == ERROR_TEXTS.end()) entry = ERROR_TEXTS.find(500);
  return render_for_request(code, entry->second.first, entry->second.second);
}
}  // namespace

void register_error_pages(web::Application& app) {
  app.register_http_error_handler([](const web::HTTPException& error) -> std::optional<web::Response> {
    if (ERROR_TEXTS.count(error.code())) return _render(error.code());
    return std::nullopt;
  });
  app.register_request_fault_handler([](const web::HTTPException& error) -> std::optional<web::Response> {
    if (ERROR_TEXTS.count(error.code())) return _render(error.code());
    auto entry = request_fault_texts.find(error.code());
    if (entry == request_fault_texts.end()) entry = request_fault_texts.find(400);
    std::string text = entry->second.second;
    if (error.code() == 413 && web::request().body_limit)
      text += " Erlaubt sind höchstens " + size_text(*web::request().body_limit) + ".";
    return render_for_request(error.code(), entry->second.first, text);
  });
  app.register_exception_handler([&app](std::exception_ptr error) -> web::Response {
    const web::Request& request = web::request();
    try {
      std::rethrow_exception(error);
    } catch (...) {
      app.logger().exception("Unerwarteter Fehler bei " + request.method + " " + request.path);
    }
    if (const auto text = database_fault_text(error)) {
      // The page itself reads settings: with the database held by another
      // program that must not wait the whole busy time once more.
      try {
        db::get_db().set_busy_timeout(std::chrono::milliseconds(0));
      } catch (...) {
      }
      return render_for_request(503, text->first, text->second);
    }
    return _render(500);
  });
}

}  // namespace app
