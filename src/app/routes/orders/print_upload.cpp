// The print-data endpoint of the order form: a 3MF upload in, the form-ready
// print data of a print part out. Nothing is stored. The web layer already
// holds the upload in a uniquely named temporary file that goes with the
// request; the reader reads that file, so no second copy is made and no file
// of the request stays behind.
#include <cctype>
#include <string>

#include "app/db/connection.h"
#include "app/upload_kinds.h"
#include "app/print_data/reader.h"
#include "app/print_data/sources.h"
#include "app/routes/orders/views.h"
#include "web/response.h"

namespace app::routes::order_pages {

namespace {

web::Response refusal(const char* message) {
  return web::jsonify(nlohmann::json{{"ok", false}, {"message", message}});
}

bool ends_with_3mf(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".3mf") == 0;
}

}  // namespace

// POST /auftraege/druckdaten-lesen: the form-ready print data of an uploaded
// sliced 3MF file as JSON, or {"ok": false, "message": ...} with the reason.
web::Response read_print_data_upload(web::Request& request) {
  const web::FileStorage* upload = request.file("file");
  if (!upload || upload->filename().empty() || !ends_with_3mf(upload->filename()))
    return refusal("Nur 3MF-Dateien enthalten Druckdaten.");
  if (const auto taken = app::upload_kinds::check_content(*upload, "3mf", app::print_data::NOT_A_3MF_ARCHIVE); !taken)
    return refusal(taken.error().c_str());
  const std::optional<app::print_data::PrintData> data = app::print_data::read_print_data(upload->path());
  if (!data) return refusal("keine Slicer-Daten");
  if (data->source != "slice") return refusal("nicht geslict – .gcode.3mf exportieren");
  nlohmann::json out = {{"ok", true}};
  const support::json::Value source =
      app::print_data::to_json(app::print_data::source_json(db::get_db(), upload->filename(), *data));
  for (const auto& [key, value] : source.items()) out[key] = nlohmann::json(value);
  return web::jsonify(out);
}

}  // namespace app::routes::order_pages
