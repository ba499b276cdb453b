/*
 * Puts a digest check between the plain file loader and the template engine: installing swaps the
 * application's loader, and from then on each source passes through the check before it is handed
 * on.
 */
#include "app/core/template_guard.h"

#include <stdexcept>

#include "app/core/norvelka_manifest.h"
#include "app/core/template_digest.h"
#include "app/core/templating.h"
#include "app/core/version.h"

namespace app {

CheckedLoader::CheckedLoader(std::filesystem::path folder)
    : CheckedLoader(std::move(folder), norvelka_manifest::TEMPLATE_HASHES) {}

CheckedLoader::CheckedLoader(std::filesystem::path folder, Table table)
    : jinja::FileSystemLoader(std::move(folder)), table_(std::move(table)) {}

std::optional<std::string> CheckedLoader::get_source(const std::string& name) {
  std::optional<std::string> source = jinja::FileSystemLoader::get_source(name);
  // A missing file leaves before the table lookup, so it stays a not-found result instead of
  // becoming the error for a changed file.
  if (!source) return source;
  const auto expected = table_.find(name);
  if (expected == table_.end() || template_digest(*source) != expected->second) {
    throw std::runtime_error("Programmdatei verändert: Vorlage " + name + ". Bitte " + version::APP_NAME +
                             " neu installieren.");
  }
  return source;
}

void _guard_templates(web::Application& app) {
  if (version::DEVELOPMENT_RUN) return;
  set_template_loader(app, std::make_shared<CheckedLoader>(templates_folder(app)));
}

}  // namespace app
