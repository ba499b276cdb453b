#include "app/core/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/encoding.h"
#include "support/numbers.h"
#include "support/text.h"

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

fs::path _data_dir(const fs::path& base_dir, const std::optional<std::string>& env_value) {
  // 1. The environment wins and is taken exactly as given.
  if (env_value && !env_value->empty()) return fs::path(*env_value);
  // 2. The pointer file beside the program, trimmed at both ends only.
  fs::path pointer = base_dir / POINTER_FILE_NAME;
  std::error_code ec;
  if (fs::exists(pointer, ec)) {
    std::string content = read_pointer_file(pointer);
    std::string_view trimmed = support::text::strip(content);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  // 3. A data folder inside the program folder from an earlier start stays
  //    in use, so that no shop loses its data by this rule changing.
  const fs::path beside = base_dir / "data";
  if (fs::exists(beside / "database.db", ec) || fs::exists(beside / "kestrun.db", ec)) return beside;
  // 4. The per-user data folder: the program folder may be a build folder or
  //    a folder an update replaces, which must not take the shop's data along.
  return user_data_dir();
}

fs::path user_data_dir() {
  // Only an absolute XDG_DATA_HOME counts; a relative one is to be ignored.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return fs::path(*xdg) / USER_DATA_FOLDER_NAME;
  }
  std::string home = env("HOME").value_or("");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) throw std::runtime_error("Kein Benutzerordner bekannt (HOME ist nicht gesetzt).");
  return fs::path(home) / ".local" / "share" / USER_DATA_FOLDER_NAME;
}

Config make_config(const fs::path& base_dir, const std::optional<std::string>& data_dir_env,
                   const std::optional<std::string>& secret_key_env) {
  Config c;
  c.base_dir = base_dir;
  c.SECRET_KEY = secret_key_env ? *secret_key_env : std::string(SECRET_KEY_PLACEHOLDER);
  c.DATA_DIR = _data_dir(base_dir, data_dir_env);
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
