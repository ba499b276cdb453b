/*
 * Wraps a view so that its run happens inside book_once under the posted token. A redirect from
 * the view becomes an Answer holding the messages flashed during that run, and a repeated post
 * gets that Answer replayed instead.
 */
#include "app/routes/form_tokens.h"

#include <nlohmann/json.hpp>

#include "app/core/nav.h"
#include "app/core/urls.h"
#include "app/db/connection.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::form_tokens {

web::View once_view(web::View view) {
  return [view = std::move(view)](web::Request& request) -> web::Response {
    const std::string token = posted_token(request);
    // Without a token, as on a plain GET, the view runs unguarded.
    if (token.empty()) return view(request);
    std::string back = "/";
    if (const auto referer = request.headers.get("Referer")) {
      const urls::SplitUrl from = urls::urlsplit(*referer);
      const std::string page = from.path + (from.query.empty() ? "" : "?" + from.query);
      if ((from.netloc.empty() || from.netloc == request.host()) && nav::is_local_target(page)) back = page;
    }
    web::Response response;
    const Reply reply = book_once(
        db::get_db(), token, back,
        [&]() -> std::optional<Answer> {
          const auto flashed = [] { return web::session().get("_flashes", nlohmann::json::array()); };
          // Messages already waiting are not part of this answer: with one waiting and one added,
          // only index 1 is copied.
          const std::size_t before = flashed().size();
          // Kept outside the callback, so a page that yields no Answer still reaches the browser.
          response = view(request);
          const auto location = response.location();
          if (response.status < 300 || response.status >= 400 || !location) return std::nullopt;
          Answer answer{*location, {}};
          const nlohmann::json after = flashed();
          for (std::size_t i = before; i < after.size(); ++i)
            if (after[i].is_array() && after[i].size() == 2 && after[i][0].is_string() && after[i][1].is_string())
              answer.messages.push_back({after[i][0].get<std::string>(), after[i][1].get<std::string>()});
          return answer;
        },
        Lock::BeforeBooking);
    if (reply.repeated) return give(reply.answer);
    return response;
  };
}

std::string posted_token(const web::Request& request) {
  return request.form.get(FIELD, "");
}

web::Response give(const Answer& answer) {
  // Message holds the category first, flash takes the text first.
  for (const Message& m : answer.messages) web::flash(m.text, m.category);
  return web::redirect(answer.location);
}

}  // namespace app::routes::form_tokens
