/*
 * Serves one file of a folder through send_from_directory, with conditional answers switched on.
 */
#include "web/static_files.h"

namespace web {

Response send_static_file(const std::filesystem::path& folder, const std::string& filename) {
  SendFileOptions options;
  options.conditional = true;
  return send_from_directory(folder, filename, options);
}

}  // namespace web
