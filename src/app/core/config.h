#pragma once
// Configuration: where the shop's data lives and the fixed values the rest of
// the program reads. Computed once per process, before any other thread starts,
// and only read afterwards.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace web {
class Application;
}

namespace app::config {

// The value of SECRET_KEY when the environment does not set one; the
// application factory treats it as "no key configured".
inline constexpr const char* SECRET_KEY_PLACEHOLDER = "tmp-unset-fill-key";
// The pointer file beside the program that names the data folder.
inline constexpr const char* POINTER_FILE_NAME = "datenordner.txt";
// The environment variable that overrides the data folder.
inline constexpr const char* DATA_DIR_ENV = "KESTRUN_DATA_DIR";
// The folder of the program's data below the user's data folder, and of its
// configuration (the pointer file and the move's files when they do not lie
// beside the program) below the user's configuration folder.
inline constexpr const char* USER_DATA_FOLDER_NAME = "norvelka";

struct Config {
  std::string SECRET_KEY;
  std::filesystem::path DATA_DIR;
  std::filesystem::path DATABASE;
  std::filesystem::path LEGACY_DATABASE;
  std::filesystem::path CUSTOMER_FILES_DIR;
  std::filesystem::path EXPENSE_FILES_DIR;
  std::filesystem::path INVOICE_FILES_DIR;
  std::filesystem::path PAYMENT_RECEIPT_FILES_DIR;
  std::int64_t KLEINUNTERNEHMER_LIMIT_VORJAHR = 25000;
  std::int64_t KLEINUNTERNEHMER_LIMIT_LAUFEND = 100000;

  // Not a configuration key: the program folder the values were formed for
  // (it holds app/ with schema.sql).
  std::filesystem::path base_dir;

  // The upper-case keys with their values as text, in declaration order,
  // for copying into the application's configuration mapping.
  std::vector<std::pair<std::string, std::string>> items() const;
};

// The program folder: the folder of the running executable, links resolved.
const std::filesystem::path& BASE_DIR();

// The folder of the program's own read-only files (templates, static files,
// schema, licences, news) for the program folder `base_dir`: app/ beside the
// executable when it is there (a build folder or an unpacked program folder),
// else share/norvelka of the prefix the program was installed into, whose
// bin/ is then `base_dir`. Falls back to app/ when neither exists, so that a
// missing file is reported by its usual path.
std::filesystem::path files_dir(const std::filesystem::path& base_dir);

// files_dir(BASE_DIR()), fixed when first asked.
const std::filesystem::path& FILES_DIR();

// The data-folder rule: a non-empty `env_value` (KESTRUN_DATA_DIR) is the
// folder, unchanged; else the trimmed content of datenordner.txt in
// `base_dir` when it is not empty; else that of datenordner.txt in
// `config_dir` (the per-user configuration folder; empty: none); else
// default_data_dir(base_dir). A pointer file that exists but cannot be read
// as UTF-8 text throws std::runtime_error.
std::filesystem::path resolve_data_dir(const std::filesystem::path& base_dir,
                                       const std::optional<std::string>& env_value,
                                       const std::filesystem::path& config_dir);
// The same with config_dir = known_user_config_dir().
std::filesystem::path resolve_data_dir(const std::filesystem::path& base_dir,
                                       const std::optional<std::string>& env_value);

// The data folder when neither the environment nor a pointer file names one:
// `base_dir`/data when it already holds a database (database.db, or
// kestrun.db of an older layout), else user_data_dir().
std::filesystem::path default_data_dir(const std::filesystem::path& base_dir);

// The per-user configuration folder of this platform: $XDG_CONFIG_HOME/norvelka
// when XDG_CONFIG_HOME is an absolute path, else <home>/.config/norvelka.
// Throws std::runtime_error when no home folder is known.
std::filesystem::path user_config_dir();
// The same, empty when no home folder is known.
std::filesystem::path known_user_config_dir();

// The per-user data folder of this platform: $XDG_DATA_HOME/norvelka when
// XDG_DATA_HOME is an absolute path, else <home>/.local/share/norvelka (HOME,
// else the home folder of the user account). Throws std::runtime_error when
// no home folder is known.
std::filesystem::path user_data_dir();

// Forms the configuration for `base_dir` from explicit environment values
// (nullopt = variable not set).
Config make_config(const std::filesystem::path& base_dir, const std::optional<std::string>& data_dir_env,
                   const std::optional<std::string>& secret_key_env);

// Forms the configuration for `base_dir` from this process's environment.
Config load_config(const std::filesystem::path& base_dir);

// The process's configuration: formed on first use for BASE_DIR() from the
// environment, never changed afterwards.
const Config& get();

// A path of the current application's configuration (DATA_DIR, DATABASE).
std::filesystem::path config_path(const char* key);

}  // namespace app::config

namespace app {

// The application's folder beside the program ("<program>/app").
const std::filesystem::path& root_path(const web::Application& app);
// The configuration key the factory keeps that folder under.
inline constexpr const char* ROOT_PATH_KEY = "ROOT_PATH";

}  // namespace app
