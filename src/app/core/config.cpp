#include "app/core/config.h"

#include <pwd.h>
#include <unistd.h>

#include <any>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/encoding.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"

namespace app::config {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Reads the pointer file whole; a file that is there but unreadable (no
// permission, a folder of that name, bytes that are not UTF-8) stops the start.
std::string read_pointer_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    throw std::runtime_error("Datenordner-Zeigerdatei ist ein Ordner: " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Datenordner-Zeigerdatei nicht lesbar: " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Datenordner-Zeigerdatei nicht lesbar: " + path.string());
  auto text = support::encoding::decode_utf8(bytes, /*strip_bom=*/true);
  if (!text) throw std::runtime_error("Datenordner-Zeigerdatei ist kein UTF-8-Text: " + path.string());
  return *text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Config::items() const {
  return {
      {"SECRET_KEY", SECRET_KEY},
      {"DATA_DIR", DATA_DIR.string()},
      {"DATABASE", DATABASE.string()},
      {"LEGACY_DATABASE", LEGACY_DATABASE.string()},
      {"CUSTOMER_FILES_DIR", CUSTOMER_FILES_DIR.string()},
      {"EXPENSE_FILES_DIR", EXPENSE_FILES_DIR.string()},
      {"INVOICE_FILES_DIR", INVOICE_FILES_DIR.string()},
      {"PAYMENT_RECEIPT_FILES_DIR", PAYMENT_RECEIPT_FILES_DIR.string()},
      {"KLEINUNTERNEHMER_LIMIT_VORJAHR", support::int_str(KLEINUNTERNEHMER_LIMIT_VORJAHR)},
      {"KLEINUNTERNEHMER_LIMIT_LAUFEND", support::int_str(KLEINUNTERNEHMER_LIMIT_LAUFEND)},
  };
}

const fs::path& BASE_DIR() {
  static const fs::path base = [] {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) exe = fs::absolute(fs::path("."));
    return exe.parent_path();
  }();
  return base;
}

fs::path files_dir(const fs::path& base_dir) {
  std::error_code ec;
  const fs::path beside = base_dir / "app";
  if (fs::is_directory(beside, ec)) return beside;
  const fs::path installed = (base_dir / ".." / "share" / "norvelka").lexically_normal();
  if (base_dir.filename() == "bin" && fs::is_directory(installed, ec)) return installed;
  return beside;
}

const fs::path& FILES_DIR() {
  static const fs::path dir = files_dir(BASE_DIR());
  return dir;
}

namespace {

// The trimmed content of a pointer file; nothing when it is missing or holds only white space.
std::optional<fs::path> pointer_in(const fs::path& folder) {
  if (folder.empty()) return std::nullopt;
  const fs::path pointer = folder / POINTER_FILE_NAME;
  std::error_code ec;
  if (!fs::exists(pointer, ec)) return std::nullopt;
  const std::string content = read_pointer_file(pointer);
  const std::string_view trimmed = support::text::strip(content);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

// The home folder: HOME, else the account's; empty when neither is known.
std::string home_folder() {
  std::string home = env("HOME").value_or("");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return home;
}

// The folder named by an XDG variable when it holds an absolute path (a
// relative one is to be ignored), else <home>/<fallback>; with "norvelka" below.
fs::path xdg_folder(const char* variable, const fs::path& fallback) {
  if (auto xdg = env(variable); xdg && !xdg->empty() && (*xdg)[0] == '/') return fs::path(*xdg) / USER_DATA_FOLDER_NAME;
  const std::string home = home_folder();
  if (home.empty()) throw std::runtime_error("Kein Benutzerordner bekannt (HOME ist nicht gesetzt).");
  return fs::path(home) / fallback / USER_DATA_FOLDER_NAME;
}

}  // namespace

fs::path resolve_data_dir(const fs::path& base_dir, const std::optional<std::string>& env_value,
                          const fs::path& config_dir) {
  // 1. The environment wins and is taken exactly as given.
  if (env_value && !env_value->empty()) return fs::path(*env_value);
  // 2. The pointer file beside the program, trimmed at both ends only; it
  //    wins over the per-user one, so an installation that keeps it there
  //    keeps its folder.
  if (auto folder = pointer_in(base_dir)) return *folder;
  // 3. The pointer file in the user's configuration folder, which a data-folder
  //    move writes when no pointer lies beside the program.
  if (auto folder = pointer_in(config_dir)) return *folder;
  return default_data_dir(base_dir);
}

fs::path resolve_data_dir(const fs::path& base_dir, const std::optional<std::string>& env_value) {
  if (env_value && !env_value->empty()) return fs::path(*env_value);
  return resolve_data_dir(base_dir, env_value, known_user_config_dir());
}

fs::path default_data_dir(const fs::path& base_dir) {
  // A data folder inside the program folder from an earlier start stays in
  // use, so that no shop loses its data by this rule changing.
  const fs::path beside = base_dir / "data";
  std::error_code ec;
  if (fs::exists(beside / "database.db", ec) || fs::exists(beside / "kestrun.db", ec)) return beside;
  // The per-user data folder: the program folder may be a build folder or a
  // folder an update replaces, which must not take the shop's data along.
  return user_data_dir();
}

fs::path user_config_dir() {
  return xdg_folder("XDG_CONFIG_HOME", fs::path(".config"));
}

fs::path known_user_config_dir() {
  try {
    return user_config_dir();
  } catch (const std::runtime_error&) {
    return {};
  }
}

fs::path user_data_dir() {
  return xdg_folder("XDG_DATA_HOME", fs::path(".local") / "share");
}

Config make_config(const fs::path& base_dir, const std::optional<std::string>& data_dir_env,
                   const std::optional<std::string>& secret_key_env) {
  Config c;
  c.base_dir = base_dir;
  c.SECRET_KEY = secret_key_env ? *secret_key_env : std::string(SECRET_KEY_PLACEHOLDER);
  c.DATA_DIR = resolve_data_dir(base_dir, data_dir_env);
  c.DATABASE = c.DATA_DIR / "database.db";
  c.LEGACY_DATABASE = c.DATA_DIR / "kestrun.db";
  c.CUSTOMER_FILES_DIR = c.DATA_DIR / "kunden";
  c.EXPENSE_FILES_DIR = c.DATA_DIR / "ausgaben";
  c.INVOICE_FILES_DIR = c.DATA_DIR / "rechnungen";
  c.PAYMENT_RECEIPT_FILES_DIR = c.DATA_DIR / "zahlungsbelege";
  return c;
}

Config load_config(const fs::path& base_dir) {
  return make_config(base_dir, env(DATA_DIR_ENV), env("SECRET_KEY"));
}

const Config& get() {
  static const Config config = load_config(BASE_DIR());
  return config;
}

}  // namespace app::config

namespace app {

const std::filesystem::path& root_path(const web::Application& app) {
  return std::any_cast<const std::filesystem::path&>(app.config().values.at(ROOT_PATH_KEY));
}

}  // namespace app

namespace app::config {

fs::path config_path(const char* key) {
  const std::any& value = web::current_app().config().values.at(key);
  if (const auto* text = std::any_cast<std::string>(&value)) return fs::path(*text);
  return std::any_cast<fs::path>(value);
}

}  // namespace app::config
