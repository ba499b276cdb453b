#pragma once
// Shared by the two files of the costing tab's views.

#include <string>

namespace web {
class Blueprint;
class Request;
}  // namespace web

namespace app::routes::costing_settings {

// The form field `name` without surrounding white space; empty when absent.
std::string trimmed_field(web::Request& request, const std::string& name);

// Adds the LAN and network printer forms (printer_forms.cpp).
void add_printer_form_views(web::Blueprint& bp);

}  // namespace app::routes::costing_settings
