/*
 * Turns an exception from the start into a German explanation and reports it in the log, on
 * standard error and in a GTK window. _start_failed() drives this: it looks up the data folder,
 * sets up logging if needed, and has _failure_reason() and _failure_text() build the texts. Each
 * of these preparations may fail itself without stopping the report. The check for unknown
 * command-line options and its usage text stand apart from that path.
 */
#include "desktop_app/start_failure.h"

#include <gtk/gtk.h>
#include <sqlite3.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "app/core/config.h"
#include "app/errors.h"
#include "app/db/connection.h"
#include "app/core/version.h"
#include "sql/error.h"
#include "support/log.h"

namespace desktop_app {
using detail::_failure_reason;
using detail::_failure_text;

namespace {
// Declared ahead because _start_failed() calls it before its definition at the end.
bool _show_error_window(const std::string& title, const std::string& headline, const std::string& details);
}  // namespace

namespace fs = std::filesystem;

namespace {

const support::log::Logger root("root");

constexpr const char* OWN_OPTIONS[] = {"--selbsttest"};

std::string quoted(const fs::path& path) {
  return "„" + path.string() + "“";
}

std::string folder_reason(const fs::filesystem_error& e) {
  // A filesystem_error can carry no path; the sentence then begins with a neutral "Ein Ordner"
  // instead of empty quotes.
  const fs::path& path = e.path1();
  const std::string where = path.empty() ? std::string("Ein Ordner") : "Der Ordner " + quoted(path);
  // On Linux these values are errno codes. Creating /home/x/notiz/daten where notiz is a regular
  // file gives ENOTDIR, for example, and so the sentence about a file in the path.
  switch (e.code().value()) {
    case ENOTDIR:
    case EEXIST:
      return where + " lässt sich nicht anlegen: der Pfad führt über eine Datei statt über einen Ordner.";
    case EACCES:
    case EPERM:
      return where + " lässt sich nicht anlegen oder nicht lesen: es fehlen die Rechte dafür.";
    case EROFS:
      return where + " liegt auf einem schreibgeschützten Laufwerk.";
    case ENOSPC:
      return "Auf dem Laufwerk von " + quoted(path) + " ist kein Platz mehr frei.";
    case ENOENT:
      return where + " ist nicht erreichbar (Laufwerk nicht verbunden?).";
    default:
      return where + " lässt sich nicht verwenden.";
  }
}

std::string database_reason(const sql::Error& e) {
  // Codes that mean the same to the user share one sentence; any code not listed gets the general
  // one at the end.
  switch (e.code()) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return std::string(app::DAMAGED_DATABASE_SENTENCE) +
             " Eine Sicherung liegt im Ordner „backups“ des Datenordners.";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "Die Datenbank ist von einem anderen Programm gesperrt.";
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return "Die Datenbank ist schreibgeschützt.";
    case SQLITE_CANTOPEN:
      return "Die Datenbank im Datenordner lässt sich nicht öffnen.";
    case SQLITE_FULL:
      return "Auf dem Laufwerk des Datenordners ist kein Platz mehr frei.";
    case SQLITE_IOERR:
      return "Die Datenbank lässt sich nicht lesen oder schreiben (Fehler beim Zugriff auf das Laufwerk).";
    default:
      return "Die Datenbank im Datenordner lässt sich nicht verwenden.";
  }
}

}  // namespace

std::optional<std::string> _unknown_option(const std::vector<std::string>& args) {
  // Starts at 1 to skip the program's name. Arguments without a leading "-" are taken as pages, so
  // "/kunden/" passes while "--hilfe" is returned; a lone "-" counts as an unknown option too.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') continue;
    bool own = false;
    for (const char* o : OWN_OPTIONS) own = own || a == o;
    if (!own) return a;
  }
  return std::nullopt;
}

std::string _usage(const std::string& option) {
  return "Unbekannte Option: " + option +
         "\n"
         "Aufruf: norvelka [SEITE]\n"
         "  SEITE          Seite, die das Programmfenster zuerst zeigt, z. B. /kunden/\n"
         "  --selbsttest   prüft das Programm mit einem leeren Datenordner und endet\n";
}

namespace detail {
// The exception's type is tried first, then the beginning of its message. The two message tests
// depend on the exact wording at the place that throws: if that wording changes, the user gets
// only the general sentence.
std::string _failure_reason(const std::exception& error) {
  if (const auto* e = dynamic_cast<const fs::filesystem_error*>(&error)) return folder_reason(*e);
  if (const auto* e = dynamic_cast<const sql::Error*>(&error)) return database_reason(*e);
  if (const auto* e = dynamic_cast<const app::db::LostDatabaseError*>(&error)) return e->reason();
  const std::string what = error.what();
  if (what.rfind("cannot bind to", 0) == 0)
    return "Der Server kann seine Adresse nicht belegen; ein anderes Programm nutzt sie vielleicht schon.";
  if (what.rfind("Datenordner-Zeigerdatei", 0) == 0)
    return std::string("Die Datei „") + app::config::POINTER_FILE_NAME + "“ neben dem Programm lässt sich nicht lesen.";
  return "Ein unerwarteter Fehler ist aufgetreten.";
}

std::string _failure_text(const std::exception& error, const std::optional<fs::path>& data_dir,
                          const fs::path& log_path) {
  // The first line must stay a complete headline, because _start_failed() cuts the text at the
  // first line break for the window.
  std::string text = std::string(app::version::APP_NAME) + " konnte nicht starten.\n" + _failure_reason(error) + "\n";
  if (data_dir) text += "Datenordner: " + data_dir->string() + "\n";
  text += std::string("Technische Ursache: ") + error.what() + "\n";
  text += "Protokoll: " + log_path.string() + "\n";
  return text;
}
}  // namespace detail

int _start_failed(const StartConstants& c, const std::exception& error, bool logging_ready) {
  // The data folder, when the configuration can be formed at all (an
  // unreadable pointer file is itself a reason for the failure).
  std::optional<fs::path> data_dir;
  // Reading the configuration may throw for the very reason being reported. Everything is caught,
  // and the text then leaves out the data folder line.
  try {
    data_dir = app::config::get().DATA_DIR;
  } catch (...) {
  }
  // A failure before the log was set up (a pending move) is logged all the same.
  if (!logging_ready) {
    // If the log cannot be set up, logging_ready stays false and the record is skipped, but the
    // other outputs still follow.
    try {
      _setup_logging(c);
      logging_ready = true;
    } catch (const std::exception&) {
    }
  }
  const std::string reason = _failure_reason(error);
  if (logging_ready) root.error("Start fehlgeschlagen: " + reason + " Ursache: " + error.what());
  const std::string text = _failure_text(error, data_dir, c.LOG_PATH);
  // Written before the window opens, since the window blocks until it is closed and may not appear
  // at all.
  std::cerr << text << std::flush;
  if (_has_display()) {
    // The text always contains a line break, so the split is well defined: "… konnte nicht
    // starten." becomes the headline and everything after it the details.
    const std::size_t first_line = text.find('\n');
    _show_error_window(START_FAILED_TITLE, text.substr(0, first_line), text.substr(first_line + 1));
  }
  return START_FAILED_EXIT;
}

namespace {
// The modal error window; false when no window could be shown.
bool _show_error_window(const std::string& title, const std::string& headline, const std::string& details) {
  // Unlike gtk_init, this returns false when no display can be opened instead of ending the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", headline.c_str());
  // Passed through "%s", as the headline is, so that a percent sign in a path or error message is
  // not read as a format directive.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // No main loop runs after the dialog, so the pending events are handled here; otherwise the
  // closed window could stay on the screen.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}
}  // namespace

}  // namespace desktop_app
