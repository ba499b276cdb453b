#pragma once
// The views' side of one booking per submit: the guard for views that answer
// a booking form themselves, the posted token and the answer given. The
// tokens and stored answers themselves are app/form_tokens; their names are
// reachable through this namespace too.

#include <string>

#include "app/form_tokens.h"
#include "web/blueprint.h"
#include "web/request.h"
#include "web/response.h"

namespace app::routes::form_tokens {

using namespace app::form_tokens;

// A view whose posts book at most once per token, for views that answer a
// booking form themselves (flash, then redirect): the token is taken before
// the view runs, and the redirect with the messages it flashed is stored as
// its answer. A view that answers otherwise (a page with the refusal) frees
// the token. A refused token leads back to the page the form was sent from.
web::View once_view(web::View view);

// The token a form posted ("" when it sent none).
std::string posted_token(const web::Request& request);

// The answer given in the views: its messages flashed, then a redirect to
// its address. Also the answer given again to a repeated post.
web::Response give(const Answer& answer);

}  // namespace app::routes::form_tokens
