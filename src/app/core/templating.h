#pragma once
// The template engine connected to the application: one environment per
// application, created on the first render (every registration is done by
// then), with the application's loader, filters, globals and context
// processors, and the values every page template can use besides its own:
// `request`, `session`, `url_for` and `get_flashed_messages`.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jinja/environment.h"
#include "jinja/value.h"
#include "web/response.h"

namespace sql {
class Row;
class Value;
}  // namespace sql

namespace web {
class Application;
}

namespace app {

// Connects the engine to `app`: templates from `templates_folder` through a
// plain file loader until set_template_loader replaces it.
void setup_templating(web::Application& app, const std::filesystem::path& templates_folder);

// Replaces the loader; before the first render only.
void set_template_loader(web::Application& app, std::shared_ptr<jinja::Loader> loader);
std::shared_ptr<jinja::Loader> template_loader(const web::Application& app);
const std::filesystem::path& templates_folder(const web::Application& app);

// Template filters, registered on the environment when it is created.
void add_template_filter(web::Application& app, const std::string& name, jinja::Environment::Filter filter);

// A template global (also what blueprints register) as an engine value.
void add_template_global(web::Application& app, const std::string& name, jinja::Value value);
// A context processor in the engine's terms.
void add_context_processor(web::Application& app, std::function<jinja::Dict()> processor);

// The environment of `app`, created on first use.
jinja::Environment& jinja_env(web::Application& app);

// Renders a template of the current application: the context processors'
// values first, then `context` over them.
std::string render_template(const std::string& name, const jinja::Dict& context = {});
std::string render_template(web::Application& app, const std::string& name, const jinja::Dict& context = {});
// A customer mail's body: the template `name` (under mails/ of the
// templates folder) with `values` alone, HTML-escaped (the signature arrives
// as safe HTML); no page values, so that a mail reads the same from a page,
// a worker or a test.
std::string render_mail(const std::string& name, const jinja::Dict& values);
std::string render_mail(web::Application& app, const std::string& name, const jinja::Dict& values);
// The same as an HTML response.
// A database value as templates see it: NULL and blobs become none.
jinja::Value template_value(const sql::Value& value);
// A database row as a dict of its columns, each through template_value.
jinja::Value template_row(const sql::Row& row);

// The field names of the records of one list, shared by all of them.
struct RecordKeys {
  explicit RecordKeys(std::vector<std::string> names);
  // The place of `name` (of jinja::Dict::hash_key `hash`) in `names`, or -1.
  int find(std::string_view name, std::size_t hash) const;
  std::vector<std::string> names;
  std::vector<std::size_t> hashes;  // jinja::Dict::hash_key of each name
  // Open addressing by hash: the place of a name, -1 for an empty slot.
  std::vector<int> slots;
};
// A record of a long list as templates read it: `values[i]` under the name
// `keys->names[i]` (`record.name`, `record["name"]`; an unknown name is
// undefined). Made with far less work than a dict of the same values, which
// counts on a page of thousands of records; iterated it is not.
jinja::Value template_record(std::shared_ptr<const RecordKeys> keys, std::vector<jinja::Value> values);

web::Response render_page(const std::string& name, const jinja::Dict& context = {}, int status = 200);

}  // namespace app
