#pragma once
// Error answers: 404, 405 and 500 as German pages (JSON {"error": title}
// under /api/), unexpected errors logged with their trace. A database held
// by another program past the busy wait, a data folder that cannot be
// written and a damaged database get pages of their own with status 503. Faults the server
// finds in the request itself (a body over the limit, an unreadable head or
// body) get German pages too, whatever their status. When error.html
// itself cannot be rendered, a page built into the program takes its place,
// so that an error answer never fails.

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "web/response.h"

namespace web {
class Application;
}

namespace app {

// The title of the page for a damaged database and its first sentence, the
// same a start on such a database reports; the page goes on with where the
// newest backup lies.
inline constexpr const char* DAMAGED_DATABASE_TITLE = "Datenbank beschädigt";
inline constexpr const char* DAMAGED_DATABASE_SENTENCE =
    "Die Datenbank im Datenordner ist beschädigt oder keine Datenbank von Norvelka.";

// Whether `error` is a database fault that has a 503 page of its own: the
// database held by another program past the busy wait, a data folder that
// cannot be written, a damaged database. A catch that turns errors into a
// message of its own lets these pass on, so that every page answers them
// with the same page and no half-done step is reported as something else.
bool is_database_fault(std::exception_ptr error);

// Status -> (title, text) of the error page.
extern const std::map<int, std::pair<std::string, std::string>> ERROR_TEXTS;

// error.html with code, title, text, back_url and occurred_at (local time
// now), status `code`; the built-in page when rendering fails (logged).
web::Response render_error_page(int code, const std::string& title, const std::string& text,
                                const std::optional<std::string>& back_url);

// Installs the handlers of HTTP errors and of every other error.
void register_error_pages(web::Application& app);

}  // namespace app
