/*
 * Builds the dictionary of common template values afresh on each call of inject_status. A trial
 * query first decides whether the database is usable; the brand name, the update notice and the
 * feature flags are read from it only then, and otherwise keep their fallbacks. The notice comes
 * from a function that set_update_notice_function stores in the shared update_status; until one is
 * stored, the notice is none.
 */
#include "app/context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "app/packages.h"
#include "app/db/connection.h"
#include "app/core/version.h"
#include "support/shared_value.h"
#include "web/context.h"
#include "web/request.h"

namespace app {

namespace {

support::SharedValue<UpdateStatusFunction> update_status;

std::string host_name() {
  // Zero-filled and offered one byte short, so the name ends in a null byte even if the system
  // cuts it off.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) throw std::runtime_error("Rechnername nicht lesbar");
  return name;
}

std::string brand_name() {
  sql::Connection& db = db::get_db();
  // Tried in this order: a setting that is missing or empty passes on to the next, and APP_NAME is
  // the last resort.
  for (const char* key : {"company_name", "company_owner_name"}) {
    const auto value = db::get_setting(db, key);
    if (value && !value->empty()) return *value;
  }
  return version::APP_NAME;
}

// The document flags by name for the templates; a name the mapping does not
// hold counts as true.
class FeatureFlags : public jinja::Object {
 public:
  explicit FeatureFlags(std::map<std::string, bool> flags) : flags_(std::move(flags)) {}
  jinja::Value get_attr(std::string_view name) const override {
    const auto it = flags_.find(std::string(name));
    // With the empty map that inject_status passes when the database is down, every flag therefore
    // reads as true.
    return jinja::Value(it == flags_.end() || it->second);
  }
  std::string type_name() const override { return "feature_flags"; }

 private:
  std::map<std::string, bool> flags_;
};

}  // namespace

void set_update_notice_function(UpdateStatusFunction fn) {
  update_status.set(std::move(fn));
}

namespace {
// The update notice for the context; none when the database is not usable.
std::optional<std::string> _update_notice(bool db_connected) {
  if (!db_connected) return std::nullopt;
  const UpdateStatusFunction fn = update_status.get();
  if (!fn) return std::nullopt;
  try {
    return fn(db::get_db());
  } catch (...) {
    return std::nullopt;
  }
}
}  // namespace

jinja::Dict inject_status(const std::filesystem::path& static_folder) {
  bool db_connected = false;
  try {
    db::get_db().execute("SELECT 1");
    db_connected = true;
  } catch (...) {
  }

  std::string brand = version::APP_NAME;
  if (db_connected) {
    try {
      brand = brand_name();
    } catch (...) {
    }
  }

  std::int64_t css_version = 0;
  struct stat st {};
  // The time of the last change in whole seconds, so the number moves when the style sheet is
  // rewritten; it stays 0 when stat fails.
  if (::stat((static_folder / "css" / "app.css").c_str(), &st) == 0) css_version = st.st_mtim.tv_sec;

  bool remote_client = false;
  if (web::has_request_context()) {
    const std::string& addr = web::request().remote_addr;
    // Compared as text, so just these two spellings count as the same computer; outside a request
    // the value stays false.
    remote_client = addr != "127.0.0.1" && addr != "::1";
  }

  const auto notice = _update_notice(db_connected);

  std::map<std::string, bool> flags;
  if (db_connected) flags = packages::feature_flags(db::get_db());

  jinja::Dict context;
  context.set(std::string("db_connected"), jinja::Value(db_connected));
  context.set(std::string("brand_name"), jinja::Value(brand));
  context.set(std::string("css_version"), jinja::Value(css_version));
  context.set(std::string("remote_client"), jinja::Value(remote_client));
  context.set(std::string("server_host"), jinja::Value(host_name()));
  context.set(std::string("app_name"), jinja::Value(version::APP_NAME));
  context.set(std::string("app_id"), jinja::Value(version::APP_ID));
  context.set(std::string("update_notice"), notice ? jinja::Value(*notice) : jinja::Value::none());
  context.set(std::string("feature_flags"), jinja::Value(std::make_shared<const FeatureFlags>(std::move(flags))));
  return context;
}

}  // namespace app
