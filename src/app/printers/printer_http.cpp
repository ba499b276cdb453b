#include "app/printers/printer_http.h"

#include <string>

namespace app::printer_http {

std::string_view kind_label(std::string_view kind) {
    for (const auto& [key, label] : KINDS)
        if (key == kind) return label;
    return {};
}

bool is_configured(sql::Connection& db) {
    std::string placeholders;
    sql::Params params;
    for (const auto& kind : KINDS) {
        if (!placeholders.empty()) placeholders += ",";
        placeholders += "?";
        params.add(std::string(kind.first));
    }
    return db
        .query_one("SELECT id FROM printers WHERE kind IN (" + placeholders +
                       ") AND COALESCE(lan_ip, '') != '' ORDER BY sort_order, id LIMIT 1",
                   params)
        .has_value();
}

printers::HttpPrinterStatus get_status(std::int64_t) {
    // No polling entries yet: every printer reads as a first poll not yet finished.
    return printers::HttpPrinterStatus{std::string(printers::STATE_CONNECTING), std::nullopt, std::nullopt,
                                       std::nullopt};
}

}  // namespace app::printer_http
