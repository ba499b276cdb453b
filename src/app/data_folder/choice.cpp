/*
 * Judges a folder path typed by the user against the data folder in use: its data can be taken
 * over, the current data can be copied there, or it is refused with a reason. check_target is the
 * centre: it cleans the text, compares normalised paths, looks for a database, tries a write and
 * lastly weighs size against free space, ending at the first refusal. The path helpers, the folder
 * walk and the lock reading also serve the move, which tests again at its own start what may have
 * changed since the check. Apart from the program folder, fixed at first use, no state is kept
 * between calls.
 */
#include "app/data_folder/choice.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "app/core/config.h"
#include "app/core/formatting.h"
#include "sql/connection.h"
#include "support/files.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::data_folder {
namespace fs = std::filesystem;
using detail::_inside;
using std::chrono::system_clock;

namespace {

constexpr const char* MSG_EMPTY = "Bitte einen Ordner angeben.";
constexpr const char* MSG_NOT_FULL = "Bitte den vollständigen Pfad angeben, z. B. /home/name/Nextcloud/Norvelka.";
constexpr const char* MSG_SAME = "Das ist bereits der aktuelle Datenordner.";
constexpr const char* MSG_PROGRAM =
    "Der Datenordner darf nicht im Programmordner liegen – er ginge sonst bei einem Update oder beim Entfernen "
    "verloren.";
constexpr const char* MSG_IN_CURRENT = "Der neue Ordner darf nicht im aktuellen Datenordner liegen.";
constexpr const char* MSG_CONTAINS_CURRENT =
    "Der aktuelle Datenordner liegt in diesem Ordner – bitte einen anderen wählen.";
constexpr const char* MSG_FILE = "Unter diesem Pfad liegt eine Datei, kein Ordner.";
constexpr const char* MSG_UNREADABLE_DB = "Die Datenbank in diesem Ordner lässt sich nicht lesen.";
constexpr const char* MSG_OCCUPIED = "Der Ordner enthält schon andere Dateien. Bitte einen leeren Ordner wählen.";
// Names the sub-folder that step 9 of check_target spells out itself, so the two must change
// together.
constexpr const char* NOTE_SUBFOLDER =
    "Der gewählte Ordner enthält schon andere Dateien – deine Daten kommen deshalb in den Unterordner „Norvelka“.";
constexpr const char* MSG_NOT_WRITABLE =
    "In diesen Ordner kann nicht geschrieben werden (fehlende Rechte oder Laufwerk nicht verfügbar).";

// Fills only state and message; to_json emits nothing else for this state.
DataFolderCheck fehler(std::string message) {
  DataFolderCheck c;
  c.state = "fehler";
  c.message = std::move(message);
  return c;
}

// An empty user means the current one: HOME counts first, then the password entry of the real user
// id. An empty result means the home folder is unknown.
std::string home_of(std::string_view user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
    return {};
  }
  if (const passwd* pw = ::getpwnam(std::string(user).c_str())) return pw->pw_dir;
  return {};
}

// "~" and "~user" at the start become the home folder; anything else stays.
std::string expand_user(std::string_view text) {
  if (text.empty() || text[0] != '~') return std::string(text);
  const std::size_t slash = text.find('/');
  // The name lies between "~" and the first "/": in "~ina/Daten" the slash is at 4, so 3
  // characters from position 1 give "ina". For "~/Daten" the name is empty.
  const std::string_view user = text.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string home = home_of(user);
  // With the "~" left in place the text does not begin with "/", so check_target refuses it as no
  // full path.
  if (home.empty()) return std::string(text);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The rest keeps its own leading "/", which is why the home folder loses its trailing ones
  // first. A home of "/" still gives "//Daten"; _platform_form folds that.
  return home + std::string(slash == std::string_view::npos ? std::string_view() : text.substr(slash));
}

// Follows links. An error counts as "no" here and in the next two tests instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A link whose target is gone counts as missing, since the test looks at the target.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Changes A to Z only, so the bytes of UTF-8 letters stay whole.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool is_skip_name(const std::string& name) {
  for (std::string_view s : SKIP_NAMES) {
    if (name == s) return true;
  }
  return false;
}

// Appends the files of this folder first, then goes down into its sub-folders. `top` is true only
// for the first call, so a "tmp" or "server.lock" deeper down is listed like any other name.
void walk_into(const fs::path& folder, bool top, std::vector<std::pair<fs::path, std::uintmax_t>>& out) {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;  // a folder that cannot be listed is passed over
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    std::error_code kind_ec;
    // This test follows links: a link to a folder lands in `dirs` and is dropped below, a link to
    // a file is listed with the size of its target.
    const bool dir = it->is_directory(kind_ec);
    if (dir) {
      if (top && is_skip_name(name)) continue;
      dirs.push_back(p);
    } else {
      if (top && (is_skip_name(name) || name == NOTICE_NAME)) continue;
      files.push_back(p);
    }
  }
  // Uses the throwing form of file_size: a dangling link or a file that has just vanished ends the
  // whole walk with filesystem_error, so no total is built from a partial list.
  for (const fs::path& f : files) out.emplace_back(f, fs::file_size(f));
  for (const fs::path& d : dirs) {
    std::error_code link_ec;
    if (fs::is_symlink(d, link_ec)) continue;  // links to folders are not followed
    walk_into(d, false, out);
  }
}

}  // namespace

const fs::path& BASE_DIR() {
  // Worked out once, at the first call; a later change of the working folder has no effect even
  // where the fallback was taken.
  static const fs::path dir = [] {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
  }();
  return dir;
}

fs::path user_config_dir() {
  return config::known_user_config_dir();
}

fs::path files_dir(const fs::path& program_dir, const fs::path& config_dir) {
  std::error_code ec;
  // Looks at the entry itself, so a pointer file that is a dangling link still counts. Only a
  // clear "not found" leads to the configuration folder; a status that cannot be read keeps the
  // program folder.
  const bool beside = fs::symlink_status(program_dir / MARKER_NAME, ec).type() != fs::file_type::not_found;
  if (beside || config_dir.empty()) return program_dir;
  return config_dir;
}

fs::path MARKER(const fs::path& dir) {
  return dir / MARKER_NAME;
}
fs::path REQUEST(const fs::path& dir) {
  return dir / REQUEST_NAME;
}
fs::path RESULT(const fs::path& dir) {
  return dir / RESULT_NAME;
}

support::json::Value DataFolderCheck::to_json() const {
  support::json::Value v = support::json::Value::object();
  v["state"] = state;
  if (state == "fehler") {
    v["message"] = message;
  } else if (state == "verwenden") {
    v["path"] = path;
    support::json::Value s = support::json::Value::object();
    if (summary) {
      s["orders"] = summary->orders;
      s["customers"] = summary->customers;
      s["changed"] = summary->changed;
    }
    // Without a summary this stays an empty object, so the field is present in either case.
    v["summary"] = std::move(s);
    v["note"] = note;
  } else {
    v["path"] = path;
    v["files"] = files;
    v["size"] = size;
    v["note"] = note;
  }
  return v;
}

bool changeable(const fs::path& program_dir, const fs::path& config_dir) {
  const char* env = std::getenv(DATA_DIR_ENV);
  if (env && *env) return false;
  // The nearest folder that exists must take the pointer file (or the folders
  // still to be made for it).
  fs::path probe = files_dir(program_dir, config_dir);
  while (!path_exists(probe) && probe.has_parent_path() && probe.parent_path() != probe) probe = probe.parent_path();
  // Making an entry in a folder needs both write and search permission. If ~/.config/norvelka is
  // missing, the loop above has gone up to ~/.config and that is tested; a plain file met on the
  // way up gives false.
  return is_dir(probe) && ::access(probe.c_str(), W_OK | X_OK) == 0;
}

std::string this_host() {
  // The buffer starts zeroed and its last byte is never offered to gethostname, so the text is
  // terminated even if the name is cut off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::optional<std::string> other_device_active(const fs::path& folder, system_clock::time_point now) {
  support::json::Value data;
  try {
    data = support::json::parse(support::files::read_file(folder / "server.lock"));
  } catch (...) {
    return std::nullopt;
  }
  if (!data.is_object()) return std::nullopt;
  std::string host;
  if (auto it = data.find("host"); it != data.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    host = it->get<std::string>();
  }
  // A missing, null or empty heartbeat stays 0, the start of 1970, and so counts as long stale.
  double heartbeat = 0;
  if (auto it = data.find("heartbeat"); it != data.end()) {
    const auto& hb = *it;
    if (hb.is_number()) {
      heartbeat = hb.get<double>();
    } else if (hb.is_boolean()) {
      heartbeat = hb.get<bool>() ? 1.0 : 0.0;
    } else if (hb.is_string()) {
      const std::string text = hb.get<std::string>();
      if (!text.empty()) {
        const std::optional<double> parsed = support::parse_float(text);
        if (!parsed) return std::nullopt;
        heartbeat = *parsed;
      }
    } else if (!hb.is_null()) {
      return std::nullopt;
    }
  }
  if (host.empty() || host == this_host()) return std::nullopt;
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  // At 119 seconds the lock is still live, at exactly 120 it is stale. A heartbeat ahead of this
  // clock gives a negative age and counts as live; the negated form makes a NaN stale.
  if (!(now_s - heartbeat < LOCK_STALE_SECONDS)) return std::nullopt;
  return host;
}

std::string size_label(double num) {
  static const char* units[] = {"Bytes", "KB", "MB", "GB"};
  for (int i = 0; i < 4; ++i) {
    // The unit is chosen before rounding: 1536 becomes 1.5 and "1,5 KB", while 1048575 is just
    // under 1024 KB and prints as "1024,0 KB". GB is the last unit, however large the number.
    if (num < 1024 || i == 3) {
      if (i == 0) return support::format_fixed(num, 0) + " Bytes";
      std::string text = support::format_fixed(num, 1);
      if (const std::size_t dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
      return text + " " + units[i];
    }
    num /= 1024;
  }
  return {};
}

// Works on the text alone: ".." is folded and links are not resolved, so two paths to one folder
// through a link compare as different. The root becomes an empty string, which _inside relies on.
std::string _norm(const fs::path& path) {
  fs::path abs = path.is_absolute() ? path : fs::current_path() / path;
  std::string text = abs.lexically_normal().string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

namespace detail {
bool _inside(const fs::path& child, const fs::path& parent) {
  const std::string c = _norm(child);
  const std::string p = _norm(parent);
  // The "/" after the prefix keeps "/data2" from counting as inside "/data". For the root the
  // prefix is empty and the first character is that "/", so every absolute path lies inside it.
  return c == p || (c.size() > p.size() && c.compare(0, p.size(), p) == 0 && c[p.size()] == '/');
}
}  // namespace detail

// Dot files count as entries too, so a folder holding just one of them is not empty.
std::vector<fs::path> _visible_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    const std::string lower = lower_ascii(e.path().filename().string());
    if (lower == "desktop.ini" || lower == "thumbs.db") continue;
    out.push_back(e.path());
  }
  return out;
}

std::vector<std::pair<fs::path, std::uintmax_t>> _walk(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::uintmax_t>> out;
  if (!is_dir(folder)) return out;
  walk_into(folder, true, out);
  return out;
}

namespace {
// Counts of a database opened read-only; nothing when it cannot be read.
std::optional<DatabaseSummary> _db_summary(const fs::path& db_path) {
  try {
    sql::OpenOptions options;
    // Opened by its plain name: no URI, so "#", "%" and "?" in folder names do no harm.
    options.mode = sql::OpenMode::ReadOnly;
    options.busy_timeout = std::chrono::milliseconds(5000);
    options.foreign_keys = false;
    sql::Connection db(db_path, options);
    DatabaseSummary s;
    s.orders = db.scalar("SELECT COUNT(*) FROM orders").as_int();
    s.customers = db.scalar("SELECT COUNT(*) FROM customers WHERE COALESCE(internal, 0) = 0").as_int();
    db.close();
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0) return std::nullopt;
    s.changed = formatting::local_date_time(system_clock::from_time_t(st.st_mtime));
    return s;
  } catch (const sql::Error&) {
    return std::nullopt;
  }
}
}  // namespace

std::string _platform_form(std::string_view raw) {
  const std::string text = expand_user(raw);
  const bool absolute = !text.empty() && text[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // Runs up to and including the end of the text so that the last part is taken: "/a//./b/" yields
  // "a" and "b" and becomes "/a/b". At the end `i` passes the size and the loop stops.
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    const std::string part = text.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// The order of the steps matters: the comparisons of paths come before anything is opened or
// written, and later steps rely on the earlier ones, such as the target being a folder or missing
// after step 7.
DataFolderCheck check_target(const fs::path& current, std::optional<std::string_view> raw,
                             const CheckOptions& options) {
  // 1. The typed text without white space and quotes around it.
  std::string_view text = support::text::strip(raw.value_or(""));
  text = support::text::strip(text, "\"");
  if (text.empty()) return fehler(MSG_EMPTY);

  // 2. A full path.
  const std::string expanded = expand_user(text);
  // Also catches a "~name" whose home folder is unknown, since expand_user leaves it as typed.
  if (expanded.empty() || expanded[0] != '/') return fehler(MSG_NOT_FULL);
  fs::path target = _platform_form(text);

  // 3. to 6. Where the target lies.
  if (_norm(target) == _norm(current)) return fehler(MSG_SAME);
  if (_inside(target, options.base_dir)) return fehler(MSG_PROGRAM);
  // Equal paths would pass this test and the next as well; step 3 has already answered them with
  // its own message.
  if (_inside(target, current)) return fehler(MSG_IN_CURRENT);
  if (_inside(current, target)) return fehler(MSG_CONTAINS_CURRENT);

  // 7. A file in the way.
  if (path_exists(target) && !is_dir(target)) return fehler(MSG_FILE);

  // 8. Existing data.
  if (is_dir(target) && is_file(target / DB_NAME)) {
    // From here the folder is either taken over or refused. A damaged database must not fall
    // through to the copy, which would treat the folder as merely occupied.
    std::optional<DatabaseSummary> summary = _db_summary(target / DB_NAME);
    if (!summary) return fehler(MSG_UNREADABLE_DB);
    DataFolderCheck c;
    c.state = "verwenden";
    c.path = target.string();
    c.summary = std::move(summary);
    if (path_exists(target / NOTICE_NAME)) {
      c.note = std::string(
                   "Diese Daten wurden schon einmal in einen anderen Ordner umgezogen und sind deshalb "
                   "vielleicht nicht mehr aktuell. Details stehen in der Datei ") +
               NOTICE_NAME + " in diesem Ordner.";
    }
    return c;
  }

  // 9. An occupied folder: the data go into its sub-folder "Norvelka".
  std::string note;
  // A missing or empty folder skips this step and is used as it is.
  if (is_dir(target) && !_visible_entries(target).empty()) {
    const fs::path sub = target / "Norvelka";
    // The sub-folder already holds a database, so it is checked as if it had been typed. That call
    // ends in step 8 at the latest and does not go down further.
    if (is_dir(sub) && is_file(sub / DB_NAME)) return check_target(current, sub.string(), options);
    // Refuses a file of that name or a sub-folder with other content; a missing or empty one is
    // taken.
    if ((path_exists(sub) && !is_dir(sub)) || (is_dir(sub) && !_visible_entries(sub).empty())) {
      return fehler(MSG_OCCUPIED);
    }
    target = sub;
    note = NOTE_SUBFOLDER;
  }

  // 10. Write test in the nearest existing folder.
  fs::path probe = target;
  while (!path_exists(probe) && probe.parent_path() != probe) probe = probe.parent_path();
  {
    const fs::path test_file = probe / (".norvelka-test-" + std::to_string(::getpid()));
    // A real write finds what permission bits don't show, such as a drive mounted read-only. A
    // link already lying under this name is not followed; the open fails instead.
    const int fd = ::open(test_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0;
    if (ok) {
      ok = ::write(fd, "x", 1) == 1;
      // `ok` stands on the right so that the file is closed, and next deleted, even after a failed
      // write.
      ok = (::close(fd) == 0) && ok;
      ok = (::unlink(test_file.c_str()) == 0) && ok;
    }
    if (!ok) return fehler(MSG_NOT_WRITABLE);
  }

  // 11. What would be copied.
  const auto files = _walk(current);
  std::uintmax_t total = 0;
  for (const auto& f : files) total += f.second;

  // 12. Room for it.
  const std::uintmax_t free = options.free_space ? options.free_space(probe) : fs::space(probe).available;
  // A tenth more than the data plus a fixed 52428800 bytes: 100000000 bytes of data need 162428800
  // free. An empty data folder still needs the fixed part.
  const double need = static_cast<double>(total) * 1.1 + 52428800.0;
  if (static_cast<double>(free) < need) {
    return fehler("Auf diesem Laufwerk ist nicht genug Platz frei (" + size_label(static_cast<double>(free)) +
                  " frei, gebraucht " + size_label(static_cast<double>(total)) + ").");
  }

  DataFolderCheck c;
  c.state = "kopieren";
  c.path = target.string();
  c.files = static_cast<std::int64_t>(files.size());
  c.size = size_label(static_cast<double>(total));
  c.note = note;
  return c;
}

}  // namespace app::data_folder
