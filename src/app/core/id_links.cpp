/*
 * Supplies nav::IdUrls with a builder that owns the endpoint, argument name and further values,
 * since it may run again after the constructor has returned.
 */
#include "app/core/id_links.h"

#include "web/app.h"

namespace app {

IdLinks::IdLinks(std::string endpoint, std::string id_name, std::vector<std::pair<std::string, std::string>> values)
    : urls_([endpoint = std::move(endpoint), id_name = std::move(id_name),
             values = std::move(values)](const std::string& id) {
        web::UrlValues url_values;
        url_values.add(id_name, id);
        for (const auto& [key, value] : values) url_values.add(key, value);
        return web::url_for(endpoint, url_values);
      }) {}

}  // namespace app
