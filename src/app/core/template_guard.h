#pragma once
// In the delivered program every template is compared with the digest fixed
// when the program was built, at the moment the engine loads it; a changed
// template, or a file the build did not know, is refused and never rendered.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "jinja/environment.h"

namespace web {
class Application;
}

namespace app {

class CheckedLoader : public jinja::FileSystemLoader {
 public:
  using Table = std::map<std::string, std::string, std::less<>>;
  // Templates from `folder`, checked against the build's table.
  explicit CheckedLoader(std::filesystem::path folder);
  CheckedLoader(std::filesystem::path folder, Table table);

  // The source of `name`, or nullopt when the file does not exist (the
  // engine's not-found error). Throws std::runtime_error "Programmdatei
  // verändert: Vorlage <name>. Bitte Norvelka neu installieren." when the
  // text differs from the expected digest or the name has none.
  std::optional<std::string> get_source(const std::string& name) override;

 private:
  Table table_;
};

// Installs the checked loader as the application's template loader; a
// development run keeps the plain file loader.
void _guard_templates(web::Application& app);

}  // namespace app
